// Spreadsheet NPV of each row's cash flows at a rate: the first flow is
// discounted one period.
//
// Values are a List of flows per row; the rate a plain number per row. A
// plain column or List column of one row stands for every row. A row with a
// null rate or flow, or a rate of -1, gives null; operands of the wrong type
// raise.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "columnar/operand_kinds.h"
#include "host/column.h"

namespace qv::finance {

// Σ v[i] / (1 + rate)^(i + 1): the first flow is discounted one period.
// Null when 1 + rate is 0.
std::optional<double> npv_of(double rate, const double* v, size_t n);

const columnar::Signature& npv_operands();
Field npv_output_type(const std::vector<Field>& fields);

// Inputs: rate, values.
ColumnPtr npv(const std::vector<ColumnPtr>& inputs);

}  // namespace qv::finance
