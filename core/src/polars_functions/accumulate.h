// accumulate: rolls a starting value through per-period factors and amounts,
// acc = acc * m[k] + a[k], the recurrence behind account values and reserves.
//
// Inputs: initial values (plain column, cast to Float64; length 1 broadcasts),
// multiply lists, add lists. Output: List(Float64), one balance per period.
// Complete data takes a flat fast path; anything with a null the general path.
#pragma once

#include <vector>

#include "host/column.h"

namespace qv::vec {

Field accumulate_output_type(const std::vector<Field>& fields);
ColumnPtr accumulate(const std::vector<ColumnPtr>& inputs);

}  // namespace qv::vec
