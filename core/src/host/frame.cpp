/*
 * Builds a data frame from columns and checks on construction that all columns have the height of
 * the first and that no name repeats. Columns are looked up by name with a linear scan, and
 * float64_column also requires the Float64 type. Each failure throws a typed error whose message
 * names the columns involved.
 */
#include "host/frame.h"

#include "support/error.h"
#include "support/fmt.h"

namespace qv {

DataFrame::DataFrame(std::vector<ColumnPtr> columns) : columns_(std::move(columns)) {
  // An empty list leaves the height at zero and skips every check.
  if (columns_.empty()) return;
  height_ = columns_.front()->length();
  for (size_t i = 0; i < columns_.size(); ++i) {
    const Column& c = *columns_[i];
    if (c.length() != height_) {
      throw_error(ErrorKind::ShapeMismatch,
                  format("could not create a new DataFrame: height of column '{}' ({}) does not "
                         "match height of column '{}' ({})",
                         c.name(), c.length(), columns_.front()->name(), height_));
    }
    // Each column is compared with every earlier one, so the check is quadratic in width; the
    // first repeat found throws.
    for (size_t j = 0; j < i; ++j) {
      if (columns_[j]->name() == c.name()) {
        throw_error(ErrorKind::Duplicate, format("column with name '{}' has more than one occurrence", c.name()));
      }
    }
  }
}

const ColumnPtr& DataFrame::column(std::string_view name) const {
  for (const auto& c : columns_) {
    if (c->name() == name) return c;
  }
  std::string valid = "[";
  for (size_t i = 0; i < columns_.size(); ++i) valid += (i ? ", " : "") + quoted(columns_[i]->name());
  throw_error(ErrorKind::ColumnNotFound,
              format("unable to find column {}; valid columns: {}]", quoted(name), valid));
}

const ColumnPtr& DataFrame::float64_column(std::string_view name) const {
  const ColumnPtr& col = column(name);
  if (col->dtype().id != TypeId::Float64) {
    throw_error(ErrorKind::SchemaMismatch, format("invalid series dtype: expected `Float64`, got `{}` for `{}`",
                                                  col->dtype().short_name(), name));
  }
  return col;
}

}  // namespace qv
