// A List(Float64) result built in two passes over the rows: first every row's
// length (or null), then the element values into one contiguous child.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/builders.h"
#include "host/column.h"

namespace qv::excel {

class ListResult {
 public:
  explicit ListResult(int64_t rows);

  // Pass 1, rows strictly in order: a present row of `len` elements, or a null row.
  void add_row(int64_t len) {
    offsets_[next_ + 1] = offsets_[next_] + len;
    ++next_;
  }
  void add_null_row() {
    offsets_[next_ + 1] = offsets_[next_];
    rows_valid_.set_null(next_);
    ++next_;
  }

  // Between the passes: sizes the child from the row lengths.
  void allocate();

  // Pass 2: the first child index of `row`, and the child's values.
  int64_t start(int64_t row) const { return offsets_[row]; }
  double* values() { return child_->data(); }
  void set_null_value(int64_t k) { child_->set_null(k); }

  ColumnPtr finish(std::string name);

 private:
  int64_t rows_;
  int64_t next_ = 0;
  Buffer offsets_buf_;
  int64_t* offsets_;
  ValidityBuilder rows_valid_;
  std::optional<Float64Builder> child_;
};

}  // namespace qv::excel
