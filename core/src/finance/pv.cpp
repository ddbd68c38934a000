/*
 * Builds the pv column: pv takes three or four operands, turns the typ keyword into a 0/1 weight,
 * and passes each element to pv_element through the element-wise driver, with the keyword fv
 * standing in when no fourth column is given.
 */
#include "finance/pv.h"

#include "support/error.h"
#include "columnar/elementwise.h"

namespace qv::finance {

const columnar::Signature& pv_operands() {
  static const columnar::Signature signature{"pv",
                                             {{"rate", columnar::kNumberOrList},
                                              {"nper", columnar::kNumberOrList},
                                              {"pmt", columnar::kNumberOrList},
                                              {"fv", columnar::kNumberOrList}}};
  return signature;
}

Field pv_output_type(const std::vector<Field>& fields) {
  return columnar::elementwise_output_type(fields, fields.size() > 3 ? 4 : 3, "pv");
}

ColumnPtr pv(const std::vector<ColumnPtr>& inputs, const PvKwargs& kwargs) {
  if (inputs.size() < 3) throw_fatal("pv needs rate, nper and pmt inputs");
  // Any non-zero typ counts as payments at the start of each period: typ 2 gives w = 1, the same
  // as typ 1.
  const double w = kwargs.typ.value_or(0) != 0 ? 1.0 : 0.0;
  const columnar::ElementwiseRules rules{pv_operands(), "pv", "", columnar::PlainNull::RowBesideTwoLists};
  if (inputs.size() > 3) {
    // A fourth input and the fv keyword would both supply fv, so giving both raises rather than
    // choosing one.
    if (kwargs.fv) throw_compute("pv: fv is given twice, as an input and as a keyword; pass one of them");
    return columnar::elementwise<4>(
        rules, {inputs.at(0), inputs.at(1), inputs.at(2), inputs.at(3)},
        [w](double rate, double nper, double pmt, double fv) { return pv_element(rate, nper, pmt, fv, w); });
  }
  const double fv = kwargs.fv.value_or(0.0);
  return columnar::elementwise<3>(
      rules, {inputs.at(0), inputs.at(1), inputs.at(2)},
      [fv, w](double rate, double nper, double pmt) { return pv_element(rate, nper, pmt, fv, w); });
}

}  // namespace qv::finance
