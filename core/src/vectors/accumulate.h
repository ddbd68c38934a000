// accumulate: rolls a starting value through per-period factors and amounts,
// acc = acc * m[k] + a[k], the recurrence behind account values and reserves.
// accumulate_reverse runs the same recurrence from the last period back to the
// first (k = n-1 ... 0), starting from the value at the end of the last period:
// the backward recursion of reserves and present values. Both share one set of
// null, broadcast and length rules.
//
// Inputs: initial values (numbers, cast to Float64; length 1 broadcasts),
// multiply lists, add lists (Lists of numbers, equally long in each row).
// Output: List(Float64), one balance per period. Complete data takes a flat
// fast path; anything with a null the general path.
#pragma once

#include <vector>

#include "host/column.h"
#include "columnar/operand_kinds.h"

namespace qv::vectors {

const columnar::Signature& accumulate_operands();
const columnar::Signature& accumulate_reverse_operands();

Field accumulate_output_type(const std::vector<Field>& fields);
ColumnPtr accumulate(const std::vector<ColumnPtr>& inputs);

Field accumulate_reverse_output_type(const std::vector<Field>& fields);
ColumnPtr accumulate_reverse(const std::vector<ColumnPtr>& inputs);

}  // namespace qv::vectors
