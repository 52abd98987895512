/*
 * Tallies what a check reports, turns the tally into an exit status, and renders bytes as text for
 * the output. Problem and Unreadable both go through Keep, so a failed read counts in the total as
 * well.
 */
#include "tools/tabletool/findings.h"

#include <cstdint>

#include "tools/tabletool/tabletool.h"

namespace tabletool {

void Findings::Keep(std::string area, std::string message) {
    ++total_;
    // With a limit of 0 nothing is kept, yet total_ still decides ExitStatus.
    if (static_cast<int>(kept_.size()) < limit_) kept_.push_back({std::move(area), std::move(message)});
}

void Findings::Problem(std::string area, std::string message) { Keep(std::move(area), std::move(message)); }

void Findings::Unreadable(std::string area, std::string message) {
    unreadable_ = true;
    Keep(std::move(area), std::move(message));
}

int Findings::ExitStatus() const {
    // A failed read outranks damage: three problems and one unreadable file give ExitUnreadable.
    if (unreadable_) return ExitUnreadable;
    return total_ > 0 ? ExitProblems : ExitSound;
}

std::string HexByte(uint8_t byte) {
    static constexpr char Digits[] = "0123456789abcdef";
    return {Digits[byte >> 4], Digits[byte & 0xF]};
}

std::string JsonString(std::string_view text) {
    std::string json = "\"";
    for (char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        switch (c) {
            case '"': json += "\\\""; break;
            case '\\': json += "\\\\"; break;
            case '\n': json += "\\n"; break;
            case '\r': json += "\\r"; break;
            case '\t': json += "\\t"; break;
            default:
                if (byte >= 0x20 && byte < 0x7F) {
                    json += c;
                } else {
                    json += "\\u00" + HexByte(byte);
                }
        }
    }
    return json + "\"";
}

}  // namespace tabletool
