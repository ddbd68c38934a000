// in_force_terms: an in-force schedule's policy terms, in whole months, checked
// before any period is counted from them.
//
// A term is a count: a fraction (72.7 months) or a negative term is no term,
// and taking it as one (truncating it, or counting no periods) would value a
// policy silently wrong, so either fails naming the row.
#pragma once

#include <vector>

#include "host/column.h"
#include "columnar/operand_kinds.h"

namespace qv::vectors {

// Operands: terms (numbers: integers, floats, Decimal or Boolean).
const columnar::Signature& in_force_terms_operands();
Field in_force_terms_output_type(const std::vector<Field>& fields);

// Input: the terms in months. Returns them as Int64, nulls kept. A term that
// is not a whole number (NaN and infinities included), is negative, or lies
// beyond Int64 fails with a ComputeError naming the row and the value.
ColumnPtr in_force_terms(const std::vector<ColumnPtr>& inputs);

}  // namespace qv::vectors
