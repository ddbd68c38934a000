// Fraction of a year between two dates under the spreadsheet's five
// day-count bases:
//   0 US (NASD) 30/360, 1 actual/actual, 2 actual/360, 3 actual/365,
//   4 European 30/360.
// Results are signed: an end before its start gives the negative of the
// fraction for the swapped pair. Dates are days since 1970-01-01 (proleptic
// Gregorian); every Date value has a calendar date, so no input overflows.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/column.h"
#include "kwargs/record.h"
#include "columnar/operand_kinds.h"

namespace qv::finance {

struct YearFracKwargs {
  std::optional<int32_t> basis;  // 0 when absent
};

}  // namespace qv::finance

template <>
struct qv::kw::Record<qv::finance::YearFracKwargs> {
  static constexpr const char* name = "YearFracKwargs";
  static constexpr auto fields = std::make_tuple(field("basis", &qv::finance::YearFracKwargs::basis));
};

namespace qv::finance {

// Day counts of an ordered pair (lo not after hi).
double calculate_30_360_us(int32_t lo, int32_t hi);
double calculate_actual_actual(int32_t lo, int32_t hi);
double calculate_30_360_eu(int32_t lo, int32_t hi);

// The signed fraction from `start` to `end`; `basis` must be 0..4.
double year_fraction(int32_t start, int32_t end, int basis);

// Operands: start, end; each dates (Date or Datetime) or a List of them per row.
const columnar::Signature& yearfrac_operands();

// "year_frac": Float64 for two Date/Datetime fields; List(Float64) when one or
// both are Lists of them. Fewer than two fields is fatal.
Field yearfrac_output_type(const std::vector<Field>& fields);

// Inputs: start, end (Date, Datetime or Lists of them). Fewer than two is
// fatal. Two List operands hold equally many dates in each row.
ColumnPtr yearfrac(const std::vector<ColumnPtr>& inputs, const YearFracKwargs& kwargs);

// Two one-chunk Date columns walked together up to the shorter one (no
// broadcasting); a null date gives a null row. Named "year_frac".
ColumnPtr yearfrac_scalar(const ColumnPtr& start, const ColumnPtr& end, int basis);

}  // namespace qv::finance
