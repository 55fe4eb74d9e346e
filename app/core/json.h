#pragma once
// JSON values as the program writes and reads them.
//
// Records keep their key order (nlohmann::ordered_json). Writing follows the
// program's file format: two-space indentation, non-ASCII kept as is, floats
// in their shortest round-trip form ("1e-09", "100000.0") and non-finite
// numbers as the bare literals NaN, Infinity and -Infinity. Reading accepts
// those literals back.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace bx {

using Json = nlohmann::ordered_json;

// Shortest text that reads back to the same double, in the classic
// scripting-language form: fixed notation for exponents -4..15 with at least
// one digit after the point, scientific ("1e-09", "1.5e+16") otherwise.
std::string float_repr(double value);

// indent < 0 writes one line with ", " and ": " separators.
std::string dump_json(const Json& value, int indent = 2);

// Throws nlohmann::json::parse_error on invalid input.
Json parse_json(std::string_view text);

// A number's value, or nullopt for null, a missing key or a non-number.
std::optional<double> json_number(const Json& object, std::string_view key);

// Text of a scalar the way a script's str() shows it: "None", "True"/"False",
// numbers via float_repr (integers as integers), strings unchanged.
std::string json_str(const Json& value);

}  // namespace bx
