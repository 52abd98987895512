/*
 * Parses a JSON text into a tree of Value by recursive descent. One Reader moves a single position
 * forward through the text; its methods return false on failure and callers pass that straight up,
 * so the first error ends the parse. Strings are built as raw bytes, which lets table text and
 * file names that are no UTF-8 come through escapes. Parse records success and the error message
 * on the root; after a failure the root may hold a partly filled tree, so Valid must be checked
 * first.
 */
#include "support/json_check.h"

#include <cstdint>
#include <cstdlib>

namespace json_check {
namespace {

// Good for one Document call, since the position and error are not reset. It only views the text,
// which must outlive it.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool Document(Value& v) {
        SkipSpace();
        if (!ParseValue(v, 0)) return false;
        SkipSpace();
        return pos_ == text_.size() || Fail("text after the value");
    }
    const std::string& Error() const { return error_; }

private:
    // Bounds the recursion, and so the stack, on deeply nested input. The root is at depth 0, so a
    // value inside 64 nested arrays is accepted and one inside 65 is not.
    static constexpr int MaxNesting = 64;

    bool Fail(const std::string& what) {
        // Keeps the first message, which comes from the innermost method and is the most exact.
        // The offset is where reading stopped, which can be just past the offending byte.
        if (error_.empty()) error_ = what + " at offset " + std::to_string(pos_);
        return false;
    }
    void SkipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }
    bool Literal(std::string_view word) {
        // substr stops at the end of the text, so a cut-off "tru" just compares unequal. What
        // follows the word is left to the caller: "truex" passes here and fails on the x.
        if (text_.substr(pos_, word.size()) != word) return Fail("unknown literal");
        pos_ += word.size();
        return true;
    }
    bool ParseValue(Value& v, int depth) {
        if (depth > MaxNesting) return Fail("nesting too deep");
        if (pos_ >= text_.size()) return Fail("value expected");
        const char c = text_[pos_];
        if (c == '{') return ParseObject(v, depth);
        if (c == '[') return ParseArray(v, depth);
        if (c == '"') {
            v.Type = Value::Kind::String;
            return ParseString(v.Text);
        }
        if (c == 't' || c == 'f') {
            v.Type = Value::Kind::Boolean;
            v.Boolean = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        // Type is left as the Value was constructed.
        if (c == 'n') return Literal("null");
        // Everything else is tried as a number, so a stray letter or bracket is reported as "digit
        // expected".
        return ParseNumber(v);
    }
    bool Digits() {
        const size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ > start || Fail("digit expected");
    }
    bool ParseNumber(Value& v) {
        const size_t start = pos_;
        // ParseValue has already checked that a character is there, so this read needs no bounds
        // test.
        if (text_[pos_] == '-') ++pos_;
        // A leading zero stands alone: "012" reads as 0 and leaves "12", which the caller rejects
        // as unexpected text.
        if (pos_ < text_.size() && text_[pos_] == '0') {
            ++pos_;
        } else if (!Digits()) {
            return false;
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (!Digits()) return false;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (!Digits()) return false;
        }
        v.Type = Value::Kind::Number;
        // The copy is needed because strtod wants a terminated string, which a view into the text
        // is not. The grammar was checked above, so forms strtod would also take, such as hex or
        // "inf", do not get here.
        v.Number = std::strtod(std::string(text_.substr(start, pos_ - start)).c_str(), nullptr);
        return true;
    }
    static int HexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // The character a one-letter escape stands for; 0 for a letter that is no escape.
    static char Unescaped(char letter) {
        // The two strings pair up by index: n is at 5 in Letters and the newline at 5 in Meanings.
        // A new escape must go at the same place in both.
        static constexpr std::string_view Letters = "\"\\/bfnrt", Meanings = "\"\\/\b\f\n\r\t";
        const size_t at = Letters.find(letter);
        return at == std::string_view::npos ? 0 : Meanings[at];
    }
    // The four hex digits of a u escape: 0000..00FF as that byte (table text is bytes),
    // DC80..DCFF as the byte 80..FF (how file names that are no UTF-8 are escaped), any other
    // character outside the surrogates as its UTF-8 bytes.
    bool ParseByteEscape(std::string& out) {
        int code = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = pos_ < text_.size() ? HexValue(text_[pos_++]) : -1;
            if (h < 0) return Fail("bad \\u escape");
            code = code * 16 + h;
        }
        // An escaped 00E9 gives the single byte E9, while a raw é in the text gives its two UTF-8
        // bytes. DC80 masked with FF gives 80.
        if (code <= 0xFF || (code >= 0xDC80 && code <= 0xDCFF)) {
            out += static_cast<char>(code & 0xFF);
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            // Surrogate pairs are not joined, so a character above FFFF can only be given as raw
            // UTF-8.
            return Fail("\\u escape of a surrogate (not expected here)");
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            // Example: 20AC gives E2, 82, AC.
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        return true;
    }
    // A raw character of two to four bytes: decoded to its code point, which must need exactly
    // that many bytes and be no surrogate nor above U+10FFFF (RFC 3629).
    bool ParseUtf8(unsigned char lead, std::string& out) {
        const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        if (extra == 0 || lead > 0xF4) return Fail("byte above 0x7F that starts no UTF-8 character");
        // The mask keeps the lead's payload bits: 1F, 0F or 07 for one, two or three further
        // bytes. For E2 82 AC the code goes 2, 82, 20AC.
        uint32_t code = lead & (0x3F >> extra);
        out += static_cast<char>(lead);
        for (int i = 0; i < extra; ++i) {
            if (pos_ >= text_.size() || (static_cast<unsigned char>(text_[pos_]) & 0xC0) != 0x80)
                return Fail("UTF-8 character cut short");
            code = code << 6 | (static_cast<unsigned char>(text_[pos_]) & 0x3F);
            out += text_[pos_++];
        }
        // The smallest code that needs each length, indexed by `extra`. It rejects overlong forms:
        // C0 80 decodes to 0, below 80.
        static constexpr uint32_t Least[] = {0, 0x80, 0x800, 0x10000};
        if (code < Least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return Fail("malformed UTF-8 character");
        return true;
    }
    // Expects the position on the opening quote and appends to `out`, so callers pass an empty
    // string.
    bool ParseString(std::string& out) {
        ++pos_;  // the opening quote
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"') return true;
            if (c < 0x20) return Fail("raw control character in a string");
            if (c >= 0x80) {
                if (!ParseUtf8(c, out)) return false;
                continue;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            // A backslash as the last character ends the loop and is reported as an unterminated
            // string.
            if (pos_ >= text_.size()) break;
            const char letter = text_[pos_++];
            if (letter == 'u') {
                if (!ParseByteEscape(out)) return false;
                continue;
            }
            const char meaning = Unescaped(letter);
            if (meaning == 0) return Fail("bad escape");
            out += meaning;
        }
        return Fail("unterminated string");
    }
    bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    // The elements of an array or object after its opening bracket, up to `close`: each read by
    // element(), separated by commas.
    template <typename Element>
    bool ParseElements(char close, Element element) {
        ++pos_;  // the opening bracket
        SkipSpace();
        // An empty list is accepted only here, before the first element. After a comma another
        // element is required, so "[1,]" fails.
        if (At(close)) return ++pos_, true;
        for (;;) {
            SkipSpace();
            if (!element()) return false;
            SkipSpace();
            if (At(',')) {
                ++pos_;
                continue;
            }
            if (At(close)) return ++pos_, true;
            return Fail(std::string("',' or '") + close + "' expected");
        }
    }
    bool ParseArray(Value& v, int depth) {
        v.Type = Value::Kind::Array;
        return ParseElements(']', [&] {
            Value item;
            // The depth grows by one per array or object level; passing it on unchanged would
            // disable the nesting limit.
            if (!ParseValue(item, depth + 1)) return false;
            v.Items.push_back(std::move(item));
            return true;
        });
    }
    bool ParseObject(Value& v, int depth) {
        v.Type = Value::Kind::Object;
        return ParseElements('}', [&] {
            if (!At('"')) return Fail("field name expected");
            std::string name;
            if (!ParseString(name)) return false;
            SkipSpace();
            if (!At(':')) return Fail("':' expected");
            ++pos_;
            SkipSpace();
            Value field;
            if (!ParseValue(field, depth + 1)) return false;
            // Fields keep their text order, and a repeated name is stored again, not rejected or
            // overwritten.
            v.Fields.emplace_back(std::move(name), std::move(field));
            return true;
        });
    }

    std::string_view text_;
    size_t pos_ = 0;
    std::string error_;
};

}  // namespace

// A name that is not there gives a shared empty Value, so lookups can be chained without a test at
// each step. With repeated names the first wins. A found reference lives only as long as this
// Value's Fields are unchanged.
const Value& Value::At(std::string_view name) const {
    static const Value Missing;
    for (const auto& [key, value] : Fields)
        if (key == name) return value;
    return Missing;
}

Value Parse(std::string_view text) {
    Value v;
    Reader reader(text);
    // Document has to run before Error is read, as it is what fills the message.
    v.Valid = reader.Document(v);
    v.Error = reader.Error();
    return v;
}

}  // namespace json_check
