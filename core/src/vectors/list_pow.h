// list_pow: every element of a per-policy vector raised to a power.
//
// Inputs: base, exponent. A List base pairs with a List exponent element by
// element, or with a plain exponent column (one number per row, or one for
// all rows); a plain base (one number per row, or one for all rows) pairs
// with a List exponent the same way. Two plain columns give a plain Float64
// result. Two List operands hold equally many elements in each row.
#pragma once

#include <vector>

#include "host/column.h"
#include "columnar/operand_kinds.h"

namespace qv::vectors {

// Operands: base, exponent; each numbers or a List of numbers per row.
const columnar::Signature& list_pow_operands();
Field list_pow_output_type(const std::vector<Field>& fields);
ColumnPtr list_pow(const std::vector<ColumnPtr>& inputs);

}  // namespace qv::vectors
