// list_shift and survival: each row's List moved along its periods.
//
// list_shift(values, n, fill): element k of a row is values[k - n] where that
// is inside the row, else `fill` (n > 0 moves the values later, n < 0
// earlier). survival(p, start): the probability of being in force at the
// start of each period, `start` then the running product of p, as long as p
// (p's last element is not used).
//
// `n`, `fill` and `start` are one value per row (or one for all rows). A null
// List row gives an empty list (as list_pow and accumulate do), a null `n` or
// `start` a row of nulls, a null `fill` null vacated places. In survival a
// null p[k] makes element k + 1 null and every later one NaN. A `n` that is
// not a whole number fails naming the row.
//
// Thread safety: no shared state.
#pragma once

#include <vector>

#include "host/column.h"
#include "columnar/operand_kinds.h"

namespace qv::vectors {

const columnar::Signature& list_shift_operands();
Field list_shift_output_type(const std::vector<Field>& fields);
ColumnPtr list_shift(const std::vector<ColumnPtr>& inputs);

const columnar::Signature& survival_operands();
Field survival_output_type(const std::vector<Field>& fields);
ColumnPtr survival(const std::vector<ColumnPtr>& inputs);

}  // namespace qv::vectors
