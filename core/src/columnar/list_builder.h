// Building List results of per-policy functions (List(Float64), and List(Int64)
// for sequences): the one place where list offsets, row validity and value
// validity become a column.
//
// Three ways in, after how a function learns its row lengths:
//   - one pass: rows appended in order with their values, into a values buffer
//     sized once by an upper bound (`ListBuilder(rows, value_capacity)`);
//   - two passes: every row's length first, then the values written by index
//     (`ListBuilder::lengths_first(rows)`, `allocate_values()`, `row_start()`);
//   - given buffers: offsets and values already filled elsewhere, taken over
//     without copying (`f64_list`), or offsets checked and copied first
//     (`f64_list_checked`).
//
// Null rows appended by the builder are empty. A null value's slot holds 0.
// Rows past the count given, or values past the capacity, are fatal (checked).
//
// Thread safety: a builder is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/builders.h"
#include "host/column.h"
#include "support/error.h"

namespace qv::columnar {

// A List column with `item` values over filled buffers, without copying:
// `offsets` holds rows + 1 int64, never decreasing (row r spans values
// offsets[r] to offsets[r + 1]); `values` at least offsets[rows] items of
// `item_width` bytes. A default validity builder means no nulls.
ColumnPtr list_over(std::string name, const DataType& item, size_t item_width, Buffer offsets, int64_t rows,
                    Buffer values, ValidityBuilder row_validity, ValidityBuilder value_validity);

// list_over for Float64 values.
inline ColumnPtr f64_list(std::string name, Buffer offsets, int64_t rows, Buffer values,
                          ValidityBuilder row_validity = ValidityBuilder(),
                          ValidityBuilder value_validity = ValidityBuilder()) {
  return list_over(std::move(name), kFloat64, sizeof(double), std::move(offsets), rows, std::move(values),
                   std::move(row_validity), std::move(value_validity));
}

// Empty when `offsets` are well formed (at least one entry, the first not
// negative, never decreasing), else what is wrong with them.
std::string offsets_problem(const std::vector<int64_t>& offsets);

// A List(Float64) column of offsets.size() - 1 rows over `values` (at least
// offsets.back() doubles), no nulls; the offsets are copied. Malformed offsets
// are a ComputeError "invalid offsets: ...".
ColumnPtr f64_list_checked(std::string name, const std::vector<int64_t>& offsets, Buffer values);

template <class T>
struct ItemType;
template <>
struct ItemType<double> {
  static const DataType& get() { return kFloat64; }
};
template <>
struct ItemType<int64_t> {
  static const DataType& get() { return kInt64; }
};

template <class T>
class ListBuilder {
 public:
  // One pass: `rows` rows, appended in order, holding at most `value_capacity` values in all.
  ListBuilder(int64_t rows, int64_t value_capacity) : ListBuilder(rows) { allocate(value_capacity); }

  // Two passes: append every row's length (add_row / add_null_row), then
  // allocate_values(), then write each row's values from row_start(r).
  static ListBuilder lengths_first(int64_t rows) { return ListBuilder(rows); }

  // ---- one pass
  // Appends a row of n values and returns where to write them.
  T* push_row(int64_t n) {
    QV_ASSERT(allocated_ && n >= 0 && n <= capacity_ - used_);
    append(n);
    return values_.template as<T>() + row_start_;
  }
  void push_empty_row() { push_row(0); }
  void push_null_row() {
    push_row(0);
    row_validity_.set_null(row_count_ - 1);
  }
  // Marks value i of the row last pushed as null.
  void set_null_in_row(int64_t i) { set_null_value(row_start_ + i); }

  // ---- two passes
  void add_row(int64_t n) {
    QV_ASSERT(!allocated_ && n >= 0);
    append(n);
  }
  void add_null_row() {
    add_row(0);
    row_validity_.set_null(row_count_ - 1);
  }
  // Sizes the values to the lengths added; every row must have been added.
  void allocate_values() {
    QV_ASSERT(row_count_ == rows_);
    allocate(used_);
  }
  // The first value index of row r (valid once r's length is known).
  int64_t row_start(int64_t r) const { return offset_data_[r]; }

  // ---- either way
  T* values() { return values_.template as<T>(); }
  // Marks value k (counted from the first row's first value) as null.
  void set_null_value(int64_t k) {
    values_.template as<T>()[k] = T{};
    value_validity_.set_null(k);
  }
  // The values' validity by value index, for loops that write the values and
  // mark their nulls themselves.
  ValidityBuilder& value_validity() { return value_validity_; }

  // Every row must have been appended.
  ColumnPtr finish(std::string name) {
    QV_ASSERT(allocated_ && row_count_ == rows_);
    return list_over(std::move(name), ItemType<T>::get(), sizeof(T), std::move(offsets_), rows_,
                     std::move(values_), std::move(row_validity_), std::move(value_validity_));
  }

 private:
  explicit ListBuilder(int64_t rows)
      : rows_(rows),
        offsets_(Buffer::of<int64_t>(static_cast<size_t>(rows) + 1)),
        offset_data_(offsets_.template as<int64_t>()),
        row_validity_(rows) {
    offset_data_[0] = 0;
  }

  void append(int64_t n) {
    QV_ASSERT(row_count_ < rows_);
    row_start_ = used_;
    used_ += n;
    offset_data_[++row_count_] = used_;
  }

  void allocate(int64_t capacity) {
    capacity_ = capacity;
    values_ = Buffer::of<T>(static_cast<size_t>(capacity > 0 ? capacity : 1));
    value_validity_ = ValidityBuilder(capacity);
    allocated_ = true;
  }

  int64_t rows_;
  int64_t capacity_ = 0;
  int64_t row_count_ = 0, used_ = 0, row_start_ = 0;
  bool allocated_ = false;
  Buffer offsets_;
  int64_t* offset_data_;  // the heap block stays put when the builder moves
  Buffer values_;
  ValidityBuilder row_validity_, value_validity_;
};

using F64ListBuilder = ListBuilder<double>;
using I64ListBuilder = ListBuilder<int64_t>;

}  // namespace qv::columnar
