/*
 * Writes and reads JSON in the program's own text form on top of nlohmann. dump_value walks the
 * tree itself so that separators, indentation and number text follow that form, and it leaves only
 * string escaping to the library. Parsing first swaps the bare NaN, Infinity and -Infinity
 * literals, which the library rejects, for marker strings. After the parse it turns those markers
 * back into doubles.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace bx {
namespace {

// Markers that stand in for the non-finite literals while nlohmann parses:
// written escaped into the text, they come back as these control-character strings.
constexpr std::string_view NAN_MARK = "\x01NaN\x01";
constexpr std::string_view POS_INF_MARK = "\x01+Inf\x01";
constexpr std::string_view NEG_INF_MARK = "\x01-Inf\x01";
constexpr std::string_view NAN_TEXT = "\\u0001NaN\\u0001";
constexpr std::string_view POS_INF_TEXT = "\\u0001+Inf\\u0001";
constexpr std::string_view NEG_INF_TEXT = "\\u0001-Inf\\u0001";

// With ensure_ascii off, non-ASCII text is kept as is. The replace handler writes invalid UTF-8 as
// U+FFFD instead of throwing.
void dump_string(std::string& out, const std::string& s) {
    out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void dump_number(std::string& out, const Json& v) {
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else out += float_repr(d);
    } else {
        out += v.dump();
    }
}

// With indent >= 0, each item goes on its own line indented by indent times depth spaces, and
// indent 0 gives newlines with no indentation. With indent < 0, everything goes on one line.
// Example: {"a":[1,2]} written compactly is {"a": [1, 2]}; with indent 2 the 1 sits four spaces
// deep. Empty containers stay {} or [] in both modes.
void dump_value(std::string& out, const Json& v, int indent, int depth) {
    const bool pretty = indent >= 0;
    auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<size_t>(indent * level), ' ');
    };
    switch (v.type()) {
    case Json::value_t::object: {
        if (v.empty()) { out += "{}"; return; }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += pretty ? "," : ", ";
            first = false;
            if (pretty) newline(depth + 1);
            dump_string(out, it.key());
            out += ": ";
            dump_value(out, it.value(), indent, depth + 1);
        }
        if (pretty) newline(depth);
        out += '}';
        return;
    }
    case Json::value_t::array: {
        if (v.empty()) { out += "[]"; return; }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += pretty ? "," : ", ";
            first = false;
            if (pretty) newline(depth + 1);
            dump_value(out, item, indent, depth + 1);
        }
        if (pretty) newline(depth);
        out += ']';
        return;
    }
    case Json::value_t::string: dump_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; return;
    // The types left here are the numeric ones: signed, unsigned and float.
    default: dump_number(out, v); return;
    }
}

// Replaces NaN / Infinity / -Infinity outside strings by marker strings.
std::string mark_non_finite(std::string_view text, bool& found) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            out += c;
            // A backslash and the character after it are copied together, so an escaped quote does
            // not end the string.
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') { in_string = true; out += c; continue; }
        auto starts = [&](std::string_view word) { return text.substr(i, word.size()) == word; };
        std::string_view mark, word;
        // -Infinity has to be matched at its minus sign. Otherwise the minus would be copied
        // alone, followed by a quoted marker, and the parser would reject the text.
        if (starts("NaN")) { mark = NAN_TEXT; word = "NaN"; }
        else if (starts("-Infinity")) { mark = NEG_INF_TEXT; word = "-Infinity"; }
        else if (starts("Infinity")) { mark = POS_INF_TEXT; word = "Infinity"; }
        if (!word.empty()) {
            found = true;
            out += '"';
            out += mark;
            out += '"';
            i += word.size() - 1;
            continue;
        }
        out += c;
    }
    return out;
}

// Only values are examined, because iterating an object visits its values; a key spelled like a
// marker stays a string key.
void unmark_non_finite(Json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == NAN_MARK) v = std::nan("");
        else if (s == POS_INF_MARK) v = HUGE_VAL;
        else if (s == NEG_INF_MARK) v = -HUGE_VAL;
    } else if (v.is_structured()) {
        for (auto& item : v) unmark_non_finite(item);
    }
}

}  // namespace

// Scientific to_chars without a precision yields the shortest digits that read back to the same
// double; the rest of the function only rearranges them. Examples: 1e+05 has point 6, so digit 1
// is padded to 100000.0. 1.2e-04 has point -3 and gives 0.00012. 1.25e+01 gives 12.5. Zero gives
// 0.0. 1e-05 lies outside -4..15 and stays 1e-05.
std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci looks like "-1.2345e+02": split into sign, digits and exponent.
    bool negative = sci[0] == '-';
    size_t e = sci.find('e');
    std::string mant = sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
    int exp10 = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (char c : mant) if (c != '.') digits += c;
    std::string out = negative ? "-" : "";
    if (exp10 >= -4 && exp10 < 16) {
        int point = exp10 + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-point), '0');
            out += digits;
        } else if (static_cast<size_t>(point) >= digits.size()) {
            out += digits;
            out.append(static_cast<size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<size_t>(point));
            out += '.';
            out += digits.substr(static_cast<size_t>(point));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    char ebuf[16];
    // The exponent gets an explicit sign and at least two digits, as in 1.5e+16.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += ebuf;
    return out;
}

std::string dump_json(const Json& value, int indent) {
    std::string out;
    dump_value(out, value, indent, 0);
    return out;
}

// found lets the function skip walking the parsed tree when the text had no non-finite literal.
Json parse_json(std::string_view text) {
    bool found = false;
    std::string marked = mark_non_finite(text, found);
    Json v = Json::parse(marked);
    if (found) unmark_non_finite(v);
    return v;
}

// nlohmann does not count booleans as numbers, so true gives nullopt; integers come back as
// doubles.
std::optional<double> json_number(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::string json_str(const Json& value) {
    if (value.is_null()) return "None";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_float()) return float_repr(value.get<double>());
    if (value.is_number()) return value.dump();
    return dump_json(value, -1);
}

}  // namespace bx
