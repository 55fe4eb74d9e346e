/*
 * Pins the text forms of the JSON layer: float_repr, the indented and single-line output of
 * dump_json, the NaN and Infinity literals accepted by parse_json, and the spellings of json_str.
 * The expected strings use Python's repr and json spellings, so files written here read like the
 * script output.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace bx;

// The shortest digits that round-trip are used; integral values keep ".0", and exponent form
// starts below 1e-4 and at 1e16, with at least two exponent digits, as in "1e-05".
TEST(Json, FloatReprIsShortestRoundTrip) {
    struct Case { double v; const char* text; };
    const Case cases[] = {
        {1.0, "1.0"},          {0.1, "0.1"},         {1e-9, "1e-09"},       {-76.38506712345678, "-76.38506712345678"},
        {100000.0, "100000.0"}, {1e16, "1e+16"},      {1.5e16, "1.5e+16"},   {123456789012345.0, "123456789012345.0"},
        {0.0001, "0.0001"},    {0.00001, "1e-05"},   {-0.0, "-0.0"},        {2.0341, "2.0341"},
        {1.2e-05, "1.2e-05"},  {1e22, "1e+22"},      {5e-324, "5e-324"},    {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_repr(c.v), c.text);
}

// Keys stay in insertion order, non-ASCII text is written raw, non-finite values become bare NaN,
// Infinity and -Infinity, indentation is two spaces and an empty object prints as {}.
TEST(Json, DumpKeepsOrderUnicodeAndNonFinite) {
    Json j = Json::object();
    j["zeta"] = 1;
    j["name"] = "\u03c9B97X \u00c5";
    j["mw"] = std::numeric_limits<double>::quiet_NaN();
    j["inf"] = std::numeric_limits<double>::infinity();
    j["ninf"] = -std::numeric_limits<double>::infinity();
    j["list"] = Json::array({1.0, 2.5, nullptr, true});
    j["empty"] = Json::object();
    const char* expected =
        "{\n  \"zeta\": 1,\n  \"name\": \"\u03c9B97X \u00c5\",\n  \"mw\": NaN,\n  \"inf\": Infinity,\n"
        "  \"ninf\": -Infinity,\n  \"list\": [\n    1.0,\n    2.5,\n    null,\n    true\n  ],\n  \"empty\": {}\n}";
    EXPECT_EQ(dump_json(j), expected);
    // Indent -1 gives one line with ", " separators, and the inner quote is escaped.
    EXPECT_EQ(dump_json(Json::array({1, "a\"b"}), -1), "[1, \"a\\\"b\"]");
}

TEST(Json, ParseAcceptsNonFiniteLiteralsOutsideStrings) {
    // The literals are recognised only outside strings, so the string value "NaN Infinity" stays
    // text.
    Json j = parse_json(R"({"a": NaN, "b": [Infinity, -Infinity], "s": "NaN Infinity", "k": 1e-09})");
    EXPECT_TRUE(std::isnan(j["a"].get<double>()));
    EXPECT_TRUE(std::isinf(j["b"][0].get<double>()));
    EXPECT_LT(j["b"][1].get<double>(), 0);
    EXPECT_EQ(j["s"], "NaN Infinity");
    EXPECT_EQ(j["k"].get<double>(), 1e-9);
    // Round trip keeps order and values.
    Json again = parse_json(dump_json(j));
    EXPECT_EQ(again["s"], "NaN Infinity");
    EXPECT_EQ(again.begin().key(), "a");
}

TEST(Json, StrFormsMatchScriptOutput) {
    EXPECT_EQ(json_str(nullptr), "None");
    EXPECT_EQ(json_str(true), "True");
    EXPECT_EQ(json_str(3), "3");
    // A float zero keeps its ".0", unlike the integer 3.
    EXPECT_EQ(json_str(0.0), "0.0");
    EXPECT_EQ(json_str("x"), "x");
}
