// A data frame: an ordered set of equally long columns, addressed by name.
#pragma once

#include <string_view>
#include <vector>

#include "host/column.h"

namespace qv {

class DataFrame {
 public:
  DataFrame() = default;
  // Fails with ShapeMismatch when the columns differ in length and with
  // Duplicate when two share a name.
  explicit DataFrame(std::vector<ColumnPtr> columns);

  int64_t height() const { return height_; }
  size_t width() const { return columns_.size(); }
  const std::vector<ColumnPtr>& columns() const { return columns_; }

  // The column of that name; ColumnNotFound when there is none.
  const ColumnPtr& column(std::string_view name) const;
  // The column of that name viewed as Float64: SchemaMismatch for another type.
  const ColumnPtr& float64_column(std::string_view name) const;

 private:
  std::vector<ColumnPtr> columns_;
  int64_t height_ = 0;
};

}  // namespace qv
