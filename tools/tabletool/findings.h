// What a check found: problems (damage: exit status 1), failures to read (exit status 2) and
// notes (what was not checked, and why). Every problem is counted; the first Limit are kept
// for printing.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tabletool {

struct Finding {
    std::string Area;  // "data", "index", "key 2", "records", ...
    std::string Message;
};

class Findings {
public:
    explicit Findings(int limit) : limit_(limit) {}
    void Problem(std::string area, std::string message);
    // A problem printed before every other one, kept whatever the limit.
    void LeadingProblem(std::string area, std::string message);
    void Unreadable(std::string area, std::string message);
    void Note(std::string message) { notes_.push_back(std::move(message)); }

    int Total() const { return total_; }
    bool AnyUnreadable() const { return unreadable_; }
    // The message of the first Unreadable finding; empty when there was none.
    const std::string& FirstUnreadable() const { return firstUnreadable_; }
    const std::vector<Finding>& Kept() const { return kept_; }
    const std::vector<std::string>& Notes() const { return notes_; }
    int ExitStatus() const;

private:
    void Keep(std::string area, std::string message);

    int limit_;
    int total_ = 0;
    bool unreadable_ = false;
    std::string firstUnreadable_;
    std::vector<Finding> kept_;
    std::vector<std::string> notes_;
};

// A JSON string literal: quotes, \" \\ \n \t \r escaped, other control bytes and every byte
// above 0x7F as \u00XX (table text is bytes, read as Latin-1), so the output is valid JSON and
// valid UTF-8 whatever the files hold.
std::string JsonString(std::string_view text);
// A JSON string literal for a file name or a report text that holds one: its bytes as they are
// where they are UTF-8 (so the string is the name), control bytes escaped as in JsonString, and
// each byte that is no part of well-formed UTF-8 as the lone surrogate \udcXX (U+DC80..U+DCFF,
// the byte 0xXX): a reader maps those back to the bytes and has the file's name again, as
// Python's "surrogateescape" does.
std::string JsonNameString(std::string_view name);
// A byte as two lowercase hex digits.
std::string HexByte(uint8_t byte);

}  // namespace tabletool
