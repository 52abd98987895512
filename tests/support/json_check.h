// A minimal JSON reader for tests: parses a whole text strictly (RFC 8259 grammar, one value,
// only whitespace around it) into a small tree, so that a test can both prove that a program's
// output is valid JSON and look at its fields.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json_check {

struct Value {
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    Kind Type = Kind::Null;
    bool Boolean = false;
    double Number = 0;
    std::string Text;                                   // strings, decoded (\u00XX and \udcXX as one byte)
    std::vector<Value> Items;                           // arrays
    std::vector<std::pair<std::string, Value>> Fields;  // objects, in order

    // Set on the value returned by Parse.
    bool Valid = false;
    std::string Error;

    // The field of an object; a null value when absent.
    const Value& At(std::string_view name) const;
};

// Parses the text; on failure Valid is false and Error says where.
Value Parse(std::string_view text);

}  // namespace json_check
