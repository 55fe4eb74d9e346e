/*
 * Converts a JSON array of row objects to CSV in two passes. The first pass collects column names
 * in first-seen order and decides, column by column, whether numbers are written as floats. The
 * second pass writes the header and one line per object row. Non-object rows are skipped in both
 * passes and produce no line.
 */
#include "csv.h"

#include <algorithm>
#include <cmath>

namespace bx {
namespace {

// Quotes only a cell that holds a comma, double quote, newline or carriage return, and doubles any
// inner quotes. So a"b is written as "a""b" inside quotes, while plain text passes unchanged.
std::string quote(const std::string& cell) {
    if (cell.find_first_of(",\"\n\r") == std::string::npos) return cell;
    std::string out = "\"";
    for (char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// NaN floats are written empty, like nulls. In a float column an integer 2 becomes 2.0 through
// float_repr; elsewhere it keeps its integer text. Arrays and objects become one-line JSON.
std::string cell_text(const Json& v, bool float_column) {
    if (v.is_null()) return "";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) return "";
        if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
        return float_repr(d);
    }
    if (v.is_number()) return float_column ? float_repr(v.get<double>()) : v.dump();
    return dump_json(v, -1);
}

}  // namespace

std::string rows_to_csv(const Json& rows) {
    std::vector<std::string> columns;
    if (rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_object()) continue;
            for (auto it = row.begin(); it != row.end(); ++it) {
                if (std::find(columns.begin(), columns.end(), it.key()) == columns.end()) columns.push_back(it.key());
            }
        }
    }
    if (columns.empty()) return "\n";
    // A column is numeric-float when it holds floats and nothing but numbers/nulls.
    std::vector<bool> float_column(columns.size(), false);
    for (size_t c = 0; c < columns.size(); ++c) {
        bool any_float = false, only_numbers = true;
        for (const auto& row : rows) {
            if (!row.is_object()) continue;
            auto it = row.find(columns[c]);
            // A missing or null cell marks its column as float. Rows {a:1} and {b:2} therefore
            // give a,b then 1.0, then ,2.0.
            if (it == row.end() || it->is_null()) { any_float = true; continue; }  // missing cells are NaN
            if (it->is_number_float()) any_float = true;
            else if (!it->is_number()) only_numbers = false;
        }
        float_column[c] = any_float && only_numbers;
    }
    std::string out;
    for (size_t c = 0; c < columns.size(); ++c) {
        if (c) out += ',';
        out += quote(columns[c]);
    }
    out += '\n';
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        for (size_t c = 0; c < columns.size(); ++c) {
            if (c) out += ',';
            auto it = row.find(columns[c]);
            // An absent key writes nothing between the commas, which gives an empty cell.
            if (it != row.end()) out += quote(cell_text(*it, float_column[c]));
        }
        out += '\n';
    }
    return out;
}

}  // namespace bx
