// Present value of equal periodic payments plus a future value, with the
// spreadsheet sign convention (money paid out is negative).
//
// rate, nper and pmt may each be a plain column or a List column, in any mix.
// Nulls give null elements or rows, never an error.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/column.h"
#include "kwargs/record.h"

namespace qv::excel {

struct PvKwargs {
  std::optional<double> fv;    // future value for every row; 0 when absent
  std::optional<int32_t> typ;  // non-zero: payments at the beginning of each period
};

}  // namespace qv::excel

template <>
struct qv::kw::Record<qv::excel::PvKwargs> {
  static constexpr const char* name = "PvKwargs";
  static constexpr auto fields = std::make_tuple(field("fv", &qv::excel::PvKwargs::fv),
                                                 field("typ", &qv::excel::PvKwargs::typ));
};

namespace qv::excel {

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

// Float64 stays, a List of Float64 stays; other lists become List(Float64),
// anything else Float64. A failing cast throws the host's error.
ColumnPtr cast_to_float_if_needed(const ColumnPtr& col);

// "pv": List(Float64) when any of the first three inputs is a List, else Float64.
// Fewer than three fields is fatal.
Field pv_output_type(const std::vector<Field>& fields);

// Inputs: rate, nper, pmt. Fewer than three is fatal; so is a plain column
// whose length is neither 1 nor enough for the result.
ColumnPtr pv(const std::vector<ColumnPtr>& inputs, const PvKwargs& kwargs);

// The layouts, on one-chunk inputs already cast to Float64 or List(Float64);
// `w` as for pv_element. A plain column of one row stands for every row.
//
// pv_scalar: no List input; as many rows as the longest column (none when a
// column is empty and the others have one row), named "pv".
ColumnPtr pv_scalar(const ColumnPtr& rate, const ColumnPtr& nper, const ColumnPtr& pmt, double fv, double w);
// pv_lists: one, two or three List inputs; rows run to the shortest List
// column, each row's elements to its shortest list. A null List row gives a
// null row. A null plain value gives null elements with one List input and a
// null row with two. Unnamed.
ColumnPtr pv_lists(const ColumnPtr& rate, const ColumnPtr& nper, const ColumnPtr& pmt, double fv, double w);

}  // namespace qv::excel
