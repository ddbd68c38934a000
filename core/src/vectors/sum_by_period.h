// sum_by_period: a portfolio's totals per period. Adds the List rows of a
// column element by element into one list, total[k] = sum over rows of
// row[k], the explode / group-by-index / sum of a block's cash-flow vectors.
//
// An aggregation: one input (a List column of numbers, cast to Float64; a
// Boolean counts 1 for true, as everywhere numbers are read), one
// output row of List(Float64) as long as the longest row. A shorter row adds
// nothing past its end; null rows and null elements are skipped. Rows are
// added in their order, so the totals do not depend on how the column is
// chunked. No valid row at all (an empty or all-null column) gives [].
#pragma once

#include <vector>

#include "host/column.h"
#include "columnar/operand_kinds.h"

namespace qv::vectors {

// Operands: values (a List of numbers per row).
const columnar::Signature& sum_by_period_operands();
Field sum_by_period_output_type(const std::vector<Field>& fields);
ColumnPtr sum_by_period(const std::vector<ColumnPtr>& inputs);

}  // namespace qv::vectors
