/*
 * Turns filled offset and value buffers into List columns. list_over wraps the values as an "item"
 * child column with its own validity, then builds the list over it with row validity.
 * f64_list_checked first validates plain vector offsets with offsets_problem, then copies them
 * into a Buffer.
 */
#include "columnar/list_builder.h"

#include <cstring>

#include "support/fmt.h"

namespace qv::columnar {

ColumnPtr list_over(std::string name, const DataType& item, size_t item_width, Buffer offsets, int64_t rows,
                    Buffer values, ValidityBuilder row_validity, ValidityBuilder value_validity) {
  QV_ASSERT(rows >= 0 && offsets.size() >= (static_cast<size_t>(rows) + 1) * sizeof(int64_t));
  // The last offset is the number of values the rows cover; the values buffer may hold more than
  // this.
  const int64_t n_values = offsets.as<int64_t>()[rows];
  QV_ASSERT(n_values >= 0 && static_cast<size_t>(n_values) * item_width <= values.size());
  const int64_t value_nulls = value_validity.null_count();
  ColumnPtr items =
      make_primitive("item", item, std::move(values), n_values, value_validity.finish(), value_nulls);
  const int64_t row_nulls = row_validity.null_count();
  return make_list(std::move(name), std::move(offsets), rows, std::move(items), row_validity.finish(), row_nulls);
}

std::string offsets_problem(const std::vector<int64_t>& offsets) {
  if (offsets.empty()) return "offsets must have at least one entry";
  if (offsets.front() < 0) return "the first offset must not be negative";
  for (size_t i = 1; i < offsets.size(); ++i) {
    // Example: {0, 2, 1} gives "offsets decrease at position 2"; equal neighbours are allowed and
    // make empty rows.
    if (offsets[i] < offsets[i - 1]) return format("offsets decrease at position {}", i);
  }
  return {};
}

ColumnPtr f64_list_checked(std::string name, const std::vector<int64_t>& offsets, Buffer values) {
  if (std::string problem = offsets_problem(offsets); !problem.empty()) {
    throw_compute("invalid offsets: " + problem);
  }
  // The vector is only borrowed, so its entries are copied into a Buffer the column can own.
  Buffer copy = Buffer::of<int64_t>(offsets.size());
  std::memcpy(copy.data(), offsets.data(), offsets.size() * sizeof(int64_t));
  // The row count is one less than the offset count, so a single offset {0} gives zero rows.
  return f64_list(std::move(name), std::move(copy), static_cast<int64_t>(offsets.size()) - 1, std::move(values));
}

}  // namespace qv::columnar
