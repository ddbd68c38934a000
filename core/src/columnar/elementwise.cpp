/*
 * Holds the non-template helpers of the element-wise framework: casting an operand to Float64 or
 * List(Float64), the row count, and the result field.
 */
#include "columnar/elementwise.h"

namespace qv::columnar {

ColumnPtr cast_f64_operand(const ColumnPtr& column) {
  return column->dtype().is_list() ? cast_list_f64(column) : cast_f64(column);
}

int64_t elementwise_rows(const std::vector<ColumnPtr>& cast_inputs) {
  int64_t longest_plain = 0, shortest_list = INT64_MAX;
  bool any_list = false;
  for (const ColumnPtr& c : cast_inputs) {
    // One empty input makes the whole result empty, even beside longer inputs.
    if (c->length() == 0) return 0;
    if (c->dtype().is_list()) {
      any_list = true;
      shortest_list = std::min(shortest_list, c->length());
    } else {
      longest_plain = std::max(longest_plain, c->length());
    }
  }
  // Example: plain inputs of 1 and 5 rows beside a List of 3 rows give 3; without the List they
  // give 5.
  return any_list ? shortest_list : longest_plain;
}

Field elementwise_output_type(const std::vector<Field>& fields, size_t n_inputs, std::string name) {
  bool any_list = false;
  // Only the first n_inputs fields are consulted; any later fields do not affect the type.
  for (size_t k = 0; k < n_inputs && !any_list; ++k) any_list = fields.at(k).dtype.is_list();
  return Field{std::move(name), any_list ? DataType::list(kFloat64) : kFloat64};
}

}  // namespace qv::columnar
