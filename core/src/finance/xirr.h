// Spreadsheet XNPV and XIRR of each row's dated cash flows (NPV: finance/npv.h).
//
// Values are a List of flows per row; dates a List of Date (or Datetime, by
// its calendar date) per row; the rate a plain number per row. A plain column
// or List column of one row stands for every row.
//
// As with irr, a row that has no result (a null flow or date, a date before
// the first, every flow on one date, a rate at or below -1 where it cannot be
// raised to the power, no sign change, no convergence) gives null. Operands of
// the wrong type raise (each function declares its operands:
// vectors/operand_kinds.h), and so do flows and dates of unequal length in a
// row (vectors/list_lengths.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "finance/irr.h"
#include "host/column.h"
#include "columnar/operand_kinds.h"

namespace qv::finance {

// Σ v[i] / (1 + rate)^t[i], with t[i] the years (days / 365) from the first
// date. Null when 1 + rate is not positive.
std::optional<double> xnpv_of(double rate, const double* v, const double* t, size_t n);

const columnar::Signature& xnpv_operands();
const columnar::Signature& xirr_operands();

Field xnpv_output_type(const std::vector<Field>& fields);
Field xirr_output_type(const std::vector<Field>& fields);

// Inputs: rate, values, dates.
ColumnPtr xnpv(const std::vector<ColumnPtr>& inputs);
// Inputs: values, dates, and optionally a Float64 guess per row (null rows
// use the keyword guess, else 0.1). The rate at which xnpv_of is zero: Newton
// (or Halley) steps from the guess, then a bracket search and bisection.
ColumnPtr xirr(const std::vector<ColumnPtr>& inputs, const IrrKwargs& kwargs);

}  // namespace qv::finance
