// Present value of equal periodic payments plus a future value, with the
// spreadsheet sign convention (money paid out is negative).
//
// rate, nper, pmt (and fv, when given as a column) may each be a plain column
// or a List column, in any mix.
// Nulls give null elements or rows, never an error.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/column.h"
#include "kwargs/record.h"
#include "columnar/operand_kinds.h"

namespace qv::finance {

struct PvKwargs {
  std::optional<double> fv;    // future value for every row; 0 when absent
  std::optional<int32_t> typ;  // non-zero: payments at the beginning of each period
};

}  // namespace qv::finance

template <>
struct qv::kw::Record<qv::finance::PvKwargs> {
  static constexpr const char* name = "PvKwargs";
  static constexpr auto fields =
      std::make_tuple(field("fv", &qv::finance::PvKwargs::fv), field("typ", &qv::finance::PvKwargs::typ));
};

namespace qv::finance {

// One element. `w` is 1 for payments at the beginning of a period, else 0.
// The operation order is part of the result: keep it.
inline double pv_element(double rate, double nper, double pmt, double fv, double w) {
  if (std::fabs(rate) < 1e-12) return -(fv + pmt * nper);
  const double v = std::pow(1.0 + rate, -nper);
  const double a = w * rate + 1.0;
  const double b = (1.0 - v) * a;
  const double c = b / rate;
  const double d = pmt * c;
  return -(fv * v + d);
}

// Operands: rate, nper, pmt, fv; each numbers or a List of numbers per row.
const columnar::Signature& pv_operands();

// "pv": List(Float64) when any of the inputs (the first four) is a List, else
// Float64. Fewer than three fields is fatal.
Field pv_output_type(const std::vector<Field>& fields);

// Inputs: rate, nper, pmt and optionally fv (a column giving each row's, or
// each element's, future value in place of the keyword `fv`, which must then
// be absent), element-wise (vectors/elementwise.h): a plain
// result is named "pv", a List result is unnamed. List operands hold equally
// many elements in each row. A null plain value gives
// null elements beside one List input and a null row beside two. Fewer than
// three inputs is fatal; so is a plain column whose length is neither 1 nor
// enough for the result.
ColumnPtr pv(const std::vector<ColumnPtr>& inputs, const PvKwargs& kwargs);

}  // namespace qv::finance
