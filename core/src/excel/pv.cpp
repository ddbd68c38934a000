/*
 * Evaluates pv_element per element through the shared elementwise driver, over rate, nper, pmt and
 * an optional fourth fv column; fv and payment timing otherwise come from keywords.
 */
#include "excel/pv.h"

#include "support/error.h"
#include "vectors/elementwise.h"

namespace qv::excel {

const vectors::Signature& pv_operands() {
  static const vectors::Signature signature{"pv",
                                            {{"rate", vectors::kNumberOrList},
                                             {"nper", vectors::kNumberOrList},
                                             {"pmt", vectors::kNumberOrList},
                                             {"fv", vectors::kNumberOrList}}};
  return signature;
}

Field pv_output_type(const std::vector<Field>& fields) {
  // Counts fv as a fourth operand only when it arrives as a column.
  return vectors::elementwise_output_type(fields, fields.size() > 3 ? 4 : 3, "pv");
}

ColumnPtr pv(const std::vector<ColumnPtr>& inputs, const PvKwargs& kwargs) {
  if (inputs.size() < 3) throw_fatal("pv needs rate, nper and pmt inputs");
  // Any non-zero typ, not only 1, means payments at period start and gives w = 1.0.
  const double w = kwargs.typ.value_or(0) != 0 ? 1.0 : 0.0;
  const vectors::ElementwiseRules rules{pv_operands(), "pv", "", vectors::PlainNull::RowBesideTwoLists};
  if (inputs.size() > 3) {
    if (kwargs.fv) throw_compute("pv: fv is given twice, as an input and as a keyword; pass one of them");
    return vectors::elementwise<4>(
        rules, {inputs.at(0), inputs.at(1), inputs.at(2), inputs.at(3)},
        [w](double rate, double nper, double pmt, double fv) { return pv_element(rate, nper, pmt, fv, w); });
  }
  // Without an fv column the keyword value, or 0, is captured once and used for every element.
  const double fv = kwargs.fv.value_or(0.0);
  return vectors::elementwise<3>(
      rules, {inputs.at(0), inputs.at(1), inputs.at(2)},
      [fv, w](double rate, double nper, double pmt) { return pv_element(rate, nper, pmt, fv, w); });
}

}  // namespace qv::excel
