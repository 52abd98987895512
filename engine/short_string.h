// Fixed-capacity length-prefixed strings: one length byte, then up to Max characters.
// Table names hold 192 characters, file names 64, extension settings 3, keys 100.
// Assigning longer input cuts it to Max; nothing is ever refused, but the string remembers that
// it was cut (WasCut), so that a file name that lost characters never reaches the OS: the cut
// text could name another file.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace engine {

template <size_t Max>
class ShortString {
    static_assert(Max <= 255, "the length must fit one byte");

public:
    ShortString() = default;
    ShortString(std::string_view s) { Assign(s); }  // NOLINT: implicit by design, cuts
    void Assign(std::string_view s) {
        size_t n = s.size() < Max ? s.size() : Max;
        cut_ = s.size() > Max;
        bytes_[0] = static_cast<uint8_t>(n);
        for (size_t i = 0; i < n; ++i) bytes_[i + 1] = static_cast<uint8_t>(s[i]);
    }
    // Takes a stored short string (length byte first); a length above Max is cut to Max.
    void AssignRaw(std::span<const uint8_t> lengthPrefixed) {
        size_t n = lengthPrefixed.empty() ? 0 : lengthPrefixed[0];
        cut_ = n > Max;
        if (n > Max) n = Max;
        if (n + 1 > lengthPrefixed.size()) n = lengthPrefixed.empty() ? 0 : lengthPrefixed.size() - 1;
        bytes_[0] = static_cast<uint8_t>(n);
        for (size_t i = 0; i < n; ++i) bytes_[i + 1] = lengthPrefixed[i + 1];
    }
    size_t Length() const { return bytes_[0]; }
    // True when the text assigned was longer than Max (or MarkCut said so): the characters
    // held are not the whole text the caller meant.
    bool WasCut() const { return cut_; }
    void MarkCut() { cut_ = true; }
    bool Empty() const { return bytes_[0] == 0; }
    std::string_view View() const {
        return {reinterpret_cast<const char*>(bytes_.data() + 1), bytes_[0]};
    }
    std::string Str() const { return std::string(View()); }
    // The whole stored form: length byte followed by Max character places.
    std::span<uint8_t, Max + 1> Raw() { return bytes_; }
    std::span<const uint8_t, Max + 1> Raw() const { return bytes_; }
    // Sets the length byte directly (callers that fill Raw() themselves); cut to Max.
    void SetLength(size_t n) { bytes_[0] = static_cast<uint8_t>(n > Max ? Max : n); }
    static constexpr size_t Capacity = Max;

    friend bool operator==(const ShortString& a, const ShortString& b) { return a.View() == b.View(); }

private:
    std::array<uint8_t, Max + 1> bytes_{};
    bool cut_ = false;  // not part of the stored form (Raw)
};

using TableName = ShortString<192>;
using FileName = ShortString<64>;
using Extension = ShortString<3>;
using KeyString = ShortString<100>;

}  // namespace engine
