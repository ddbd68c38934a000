// curve_eval: one interest-rate curve, given entirely by its keyword record,
// evaluated at many times (a numeric column, or a List column of times per row).
//
// Methods: "linear" and "pchip" interpolate rate knots (flat beyond the ends);
// "log_linear" interpolates log discount factors; "svensson" and
// "smith_wilson" are closed forms. The last three return annual effective rates.
//
// Null times give null; NaN or infinite times give NaN without looking at the
// curve. Parameters are checked only when a time actually needs them, so a
// column of nulls succeeds whatever the record holds. Errors are ComputeError.
//
// Thread safety: no shared state; runs on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/column.h"
#include "kwargs/record.h"
#include "columnar/operand_kinds.h"

namespace qv::curves {

struct CurveEvalKwargs {
  std::string method;
  std::optional<std::vector<double>> xs;
  std::optional<std::vector<double>> ys;
  std::optional<std::vector<double>> slopes;
  std::optional<std::string> extrapolation;
  std::optional<double> b0;
  std::optional<double> b1;
  std::optional<double> b2;
  std::optional<double> b3;
  std::optional<double> tau1;
  std::optional<double> tau2;
  std::optional<std::vector<double>> u;
  std::optional<std::vector<double>> zeta;
  std::optional<double> omega;
  std::optional<double> alpha;
};

}  // namespace qv::curves

template <>
struct qv::kw::Record<qv::curves::CurveEvalKwargs> {
  using K = qv::curves::CurveEvalKwargs;
  static constexpr const char* name = "CurveEvalKwargs";
  static constexpr auto fields = std::make_tuple(
      field("method", &K::method), field("xs", &K::xs), field("ys", &K::ys), field("slopes", &K::slopes),
      field("extrapolation", &K::extrapolation), field("b0", &K::b0), field("b1", &K::b1), field("b2", &K::b2),
      field("b3", &K::b3), field("tau1", &K::tau1), field("tau2", &K::tau2), field("u", &K::u),
      field("zeta", &K::zeta), field("omega", &K::omega), field("alpha", &K::alpha));
};

namespace qv::curves {

// The curve's value at one time T (the reference path: checks the record on
// every call; throws the method's error when T needs a parameter that is bad).
double curve_eval_one(const CurveEvalKwargs& kw, double t);

// Operands of curve_eval and curve_discount: times (numbers or a List of
// them per row); of curve_forward: start and end, each the same.
const columnar::Signature& curve_eval_operands();
const columnar::Signature& curve_discount_operands();
const columnar::Signature& curve_forward_operands();

// Result field: the first input's name; List[Float64] for a List input, else Float64.
Field curve_eval_output_type(const std::vector<Field>& fields);

// Body: evaluates the first input column (further inputs are ignored).
ColumnPtr curve_eval(const std::vector<ColumnPtr>& inputs, const CurveEvalKwargs& kw);

// curve_discount: the curve's discount factor at each time, in the same column
// shapes as curve_eval. Exactly 1 at t = 0 for every method; null for t < 0 (a
// null time too); NaN for NaN or infinite times. log_linear gives exp of the
// interpolated log factor, smith_wilson its price function, the others
// (1 + r(t))^-t with r the annual effective rate.
double curve_discount_one(const CurveEvalKwargs& kw, double t);  // NaN for t < 0
Field curve_discount_output_type(const std::vector<Field>& fields);
ColumnPtr curve_discount(const std::vector<ColumnPtr>& inputs, const CurveEvalKwargs& kw);

// curve_forward: the annual effective forward rate between times start and end,
// (DF(start) / DF(end))^(1 / (end - start)) - 1, element by element over the two
// inputs (plain or List, in any mix, as pv; List operands equally long in
// each row). A negative time gives null; start equal to end is a ComputeError
// naming the time.
Field curve_forward_output_type(const std::vector<Field>& fields);
ColumnPtr curve_forward(const std::vector<ColumnPtr>& inputs, const CurveEvalKwargs& kw);

}  // namespace qv::curves
