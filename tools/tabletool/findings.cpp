#include "tools/tabletool/findings.h"

#include <algorithm>
#include <cstdint>
#include <ostream>

#include "tools/tabletool/tabletool.h"

namespace tabletool {

void Findings::Keep(std::string area, std::string message) {
    ++total_;
    // With a limit of 0 nothing is kept, yet total_ still decides ExitStatus.
    if (static_cast<int>(kept_.size()) < limit_) kept_.push_back({std::move(area), std::move(message)});
}

void Findings::Problem(std::string area, std::string message) { Keep(std::move(area), std::move(message)); }

void Findings::LeadingProblem(std::string area, std::string message) {
    ++total_;
    kept_.insert(kept_.begin(), {std::move(area), std::move(message)});
    if (static_cast<int>(kept_.size()) > std::max(limit_, 1)) kept_.pop_back();
}

void Findings::Unreadable(std::string area, std::string message) {
    if (!unreadable_) firstUnreadable_ = message;
    unreadable_ = true;
    Keep(std::move(area), std::move(message));
}

int Findings::ExitStatus() const {
    // A failed read outranks damage: three problems and one unreadable file give ExitUnreadable.
    if (unreadable_) return ExitUnreadable;
    return total_ > 0 ? ExitProblems : ExitSound;
}

void PrintJsonUnreadable(std::ostream& out, std::string_view command, std::string_view table, int status,
                         std::string_view error) {
    out << "{\"command\": " << JsonString(command) << ", \"table\": " << JsonNameString(table)
        << ", \"exitStatus\": " << status << ", \"error\": " << JsonNameString(error) << "}\n";
}

std::string HexByte(uint8_t byte) {
    static constexpr char Digits[] = "0123456789abcdef";
    return {Digits[byte >> 4], Digits[byte & 0xF]};
}

namespace {

// The escape of a byte JSON forbids raw: the short forms, else \u00XX; empty when it may stand.
std::string ControlEscape(uint8_t byte) {
    switch (byte) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return byte < 0x20 || byte == 0x7F ? "\\u00" + HexByte(byte) : std::string();
    }
}

// The length of the well-formed UTF-8 sequence starting at text[at] (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF); 0 when the byte starts none.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<uint8_t>(text[at + i]) : uint8_t{0}; };
    const uint8_t lead = byte(0);
    const auto tail = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return byte(1) >= low && byte(1) <= high && tail(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const uint8_t low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return byte(1) >= low && byte(1) <= high && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string JsonString(std::string_view text) {
    std::string json = "\"";
    for (char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        if (std::string escape = ControlEscape(byte); !escape.empty())
            json += escape;
        else if (byte < 0x80)
            json += c;
        else
            json += "\\u00" + HexByte(byte);
    }
    return json + "\"";
}

std::string JsonNameString(std::string_view name) {
    std::string json = "\"";
    for (size_t at = 0; at < name.size();) {
        const auto byte = static_cast<uint8_t>(name[at]);
        if (std::string escape = ControlEscape(byte); !escape.empty()) {
            json += escape;
            ++at;
        } else if (byte < 0x80) {
            json += name[at++];
        } else if (const size_t length = Utf8SequenceLength(name, at); length > 0) {
            json += name.substr(at, length);
            at += length;
        } else {
            json += "\\udc" + HexByte(byte);  // a byte that is no UTF-8: U+DC80..U+DCFF stands for it
            ++at;
        }
    }
    return json + "\"";
}

}  // namespace tabletool
