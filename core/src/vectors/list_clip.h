// list_clip: every element of a per-policy vector bounded between a lower and
// an upper limit, min(max(x, lo), hi), where a NaN operand is ignored.
//
// Inputs: values (List), lower, upper. Each bound is a List column paired
// element by element with the values, or a plain column with one number per
// row (or one for all rows). List operands hold equally many elements in
// each row.
#pragma once

#include <vector>

#include "host/column.h"
#include "columnar/operand_kinds.h"

namespace qv::vectors {

// The element operation: a NaN bound has no effect, a NaN value becomes lo
// (then limited by hi), and lo > hi gives hi.
double clip(double x, double lo, double hi);

// Operands: values (a List of numbers per row), lower, upper (each numbers or a List of them).
const columnar::Signature& list_clip_operands();
Field list_clip_output_type(const std::vector<Field>& fields);
ColumnPtr list_clip(const std::vector<ColumnPtr>& inputs);

}  // namespace qv::vectors
