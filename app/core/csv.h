#pragma once
// Table rows (a JSON array of objects) as CSV text: header of the keys in
// first-seen order, one line per row, no index column, minimal quoting.
// Cells follow the tabular conventions of the files users already have:
// null/NaN empty, booleans True/False, a numeric column holding any float
// writes all its numbers as floats ("2.0"). An empty table is a lone "\n".
#include "json.h"

#include <string>

namespace bx {

std::string rows_to_csv(const Json& rows);

}  // namespace bx
