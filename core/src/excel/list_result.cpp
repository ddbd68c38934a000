/*
 * Sets up and completes the two-pass list: row offsets and validity first, then one Float64 child
 * sized from the final offset.
 */
#include "excel/list_result.h"

#include "support/error.h"

namespace qv::excel {

ListResult::ListResult(int64_t rows)
    : rows_(rows),
      offsets_buf_(Buffer::of<int64_t>(static_cast<size_t>(rows) + 1)),
      offsets_(offsets_buf_.as<int64_t>()),
      rows_valid_(rows) {
  offsets_[0] = 0;
}

void ListResult::allocate() {
  QV_ASSERT(next_ == rows_);
  // offsets_[rows_] is the total element count; row lengths 2, null, 3 give offsets 0, 2, 2, 5 and
  // a child of 5.
  child_.emplace(float64_builder(offsets_[rows_]));
}

ColumnPtr ListResult::finish(std::string name) {
  QV_ASSERT(child_.has_value());
  ColumnPtr values = child_->finish("item");
  const int64_t nulls = rows_valid_.null_count();
  return make_list(std::move(name), std::move(offsets_buf_), rows_, values, rows_valid_.finish(), nulls);
}

}  // namespace qv::excel
