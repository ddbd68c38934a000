/*
 * Clips each list element between its lower and upper bound by handing clip to the shared
 * three-operand elementwise driver, which applies the broadcast and null rules.
 */
#include "vectors/list_clip.h"

#include <cmath>

#include "columnar/elementwise.h"
#include "columnar/operand_kinds.h"

namespace qv::vectors {

// fmax and fmin return the other operand when one is NaN, so clip(5, NaN, 3) is fmin(5, 3) = 3.
double clip(double x, double lo, double hi) { return std::fmin(std::fmax(x, lo), hi); }

const columnar::Signature& list_clip_operands() {
  using columnar::Kind;
  static const columnar::Signature signature{
      "list_clip",
      {{"values", Kind::NumberLists}, {"lower", columnar::kNumberOrList}, {"upper", columnar::kNumberOrList}}};
  return signature;
}

Field list_clip_output_type(const std::vector<Field>& fields) {
  // With no fields the function's own name is used, and elements are always Float64.
  return Field{fields.empty() ? "list_clip" : fields[0].name, DataType::list(kFloat64)};
}

// A null bound fails the call naming its row, before the row's own null; a
// null row gives an empty list.
ColumnPtr list_clip(const std::vector<ColumnPtr>& inputs) {
  const std::string name = inputs.at(0)->name();
  // The values column's name fills both name slots of the rules, and the labels follow operand
  // order.
  const columnar::ElementwiseRules rules{list_clip_operands(),
                                         name,
                                         name,
                                         columnar::PlainNull::Fails,
                                         columnar::NullListRow::Empty,
                                         {"values", "lower bound", "upper bound"}};
  return columnar::elementwise<3>(rules, {inputs.at(0), inputs.at(1), inputs.at(2)}, clip);
}

}  // namespace qv::vectors
