/*
 * Computes spreadsheet NPV per row: npv reads a rate column and a List column of flows and fills
 * results range by range, with npv_of discounting each row; a row with an invalid rate, unreadable
 * flows, or 1 + rate exactly 0 becomes null.
 */
#include "finance/npv.h"

#include "finance/flow_rows.h"

namespace qv::finance {

std::optional<double> npv_of(double rate, const double* v, size_t n) {
  const double b = 1.0 + rate;
  if (b == 0.0) return std::nullopt;
  // d becomes (1 + rate)^(k+1) by repeated multiplication, so there is no pow per flow: rate 0.1
  // with flows 110 and 121 gives 100 + 100 = 200.
  double sum = 0.0, d = 1.0;
  for (size_t k = 0; k < n; ++k) {
    d *= b;
    sum += v[k] / d;
  }
  return sum;
}

const columnar::Signature& npv_operands() {
  static const columnar::Signature signature{
      "npv", {{"rate", columnar::Kind::Numbers}, {"values", columnar::Kind::NumberLists}}};
  return signature;
}

Field npv_output_type(const std::vector<Field>& fields) {
  (void)fields.at(1);
  return Field{"npv", kFloat64};
}

ColumnPtr npv(const std::vector<ColumnPtr>& inputs) {
  const int64_t rows = result_rows({inputs.at(0), inputs.at(1)}, "npv");
  const columnar::F64Plain rate = columnar::F64Plain(inputs[0]);
  const columnar::F64Lists values = flow_lists(inputs[1]);
  rate.require_rows(rows, "npv");
  return rows_of_results("npv", rows, flow_work(values, rows), [&](int64_t first, int64_t last, RangeResults out) {
    for (int64_t r = first; r < last; ++r) {
      std::optional<double> res;
      const double* v;
      size_t n;
      if (rate.valid(r) && read_flows(values, r, v, n)) res = npv_of(rate.value(r), v, n);
      out.set_opt(r, res.has_value(), res.value_or(0.0));
    }
  });
}

}  // namespace qv::finance
