// Reading per-policy vectors as Float64 and building List(Float64) results:
// the pieces every list function of this family shares.
//
// Rows are addressed by index; an index past the end of a column is a fatal
// error (checked), never a read out of bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "host/builders.h"
#include "host/column.h"
#include "support/error.h"

namespace qv::vec {

// One row of Float64 values; `validity` is already positioned at the row's first value.
struct F64Row {
  const double* values = nullptr;
  Bitmap validity;
  int64_t n = 0;

  bool valid(int64_t i) const { return validity.get(i); }
  double operator[](int64_t i) const { return values[i]; }
};

// A List column in one chunk with its values cast to Float64 once. A failed
// cast is kept and raised by the first row that asks for its values, which is
// where a row-by-row cast would have failed.
class F64Lists {
 public:
  explicit F64Lists(const ColumnPtr& list_column);

  int64_t length() const { return rows_.length(); }
  const ArrayView& rows() const { return rows_; }
  bool is_valid(int64_t r) const { return rows_.is_valid(checked(r)); }
  int64_t row_length(int64_t r) const;
  // Values of row r; throws the cast's error when the cast failed.
  F64Row row(int64_t r) const;
  // As row(), but a failed cast is fatal.
  F64Row row_or_fatal(int64_t r) const;
  // Null rows or null values under the column's rows, before the cast.
  bool has_nulls() const;
  // Null values under the column's rows after the cast (unparsable text, ...).
  bool cast_has_nulls() const;

  // Child index range covered by the rows, and the values there (cast must have succeeded).
  int64_t values_begin() const;
  int64_t values_end() const;
  const double* values() const;

 private:
  int64_t checked(int64_t r) const;

  ColumnPtr original_;
  ArrayView rows_;
  ColumnPtr cast_;
  ArrayView values_;
  std::optional<Error> cast_error_;
};

// A plain column cast to Float64 (cast errors propagate), read per result row:
// its single value for every row when it has one row, else the value at the row.
class F64Scalar {
 public:
  explicit F64Scalar(const ColumnPtr& column);

  int64_t length() const { return view_.length(); }
  bool broadcast() const { return view_.length() == 1; }
  // Null when the value is null; a row past the end of a longer column is fatal.
  std::optional<double> at(int64_t r) const;
  const ArrayView& view() const { return view_; }

 private:
  ColumnPtr column_;
  ArrayView view_;
};

// A numeric operand of a list function: a List column paired element by
// element, or a plain column giving one number per row.
using F64Operand = std::variant<F64Lists, F64Scalar>;
// Plain columns are cast here (errors propagate); List columns lazily.
F64Operand f64_operand(const ColumnPtr& column);

// Nulls among values [begin, end) of an array.
int64_t null_count_in(const ArrayView& v, int64_t begin, int64_t end);

// A List(Float64) result built in buffers sized once: rows are appended in
// order; value capacity is an upper bound checked on every row.
class F64ListBuilder {
 public:
  F64ListBuilder(int64_t rows, int64_t value_capacity);

  // Appends a row of n values and returns where to write them.
  double* push_row(int64_t n);
  // Marks value i of the row last pushed as null.
  void set_null_in_row(int64_t i);
  void push_empty_row() { push_row(0); }
  void push_null_row();
  ColumnPtr finish(std::string name);

 private:
  int64_t rows_, capacity_;
  int64_t row_count_ = 0, used_ = 0, row_start_ = 0;
  Buffer offsets_, values_;
  ValidityBuilder row_validity_, value_validity_;
};

}  // namespace qv::vec
