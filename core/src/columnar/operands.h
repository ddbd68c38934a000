// Reading the Float64 operands of per-policy functions: a plain column (one
// number per row), a List column (one vector per row), or either.
//
// A plain column of one row stands for every row. Whether a List column of
// one row does too differs between functions, so its readers say so
// (`ListRows`). Which rows are null, and what a null does to a result, stays
// with each function: the readers only answer "is it valid" and "what is it".
//
// Rows are addressed by index; an index past the end of a column is a fatal
// error (checked), never a read out of bounds. The unchecked accessors of
// F64Plain are for loops whose row count the caller checked once before the
// loop (`require_rows`).
//
// Thread safety: readers are immutable once built and may be shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "host/column.h"
#include "support/error.h"

namespace qv::columnar {

// What a List column of one row stands for.
enum class ListRows {
  Own,        // its own row 0 only: row 1 and after are past the end
  Broadcast,  // every row, as a plain column of one row does
};

// One row of Float64 values; `validity` is already positioned at the row's first value.
struct F64Row {
  const double* values = nullptr;
  Bitmap validity;
  int64_t n = 0;

  bool valid(int64_t i) const { return validity.get(i); }
  double operator[](int64_t i) const { return values[i]; }
};

// A plain column cast to Float64 once (cast errors propagate), in one chunk.
class F64Plain {
 public:
  explicit F64Plain(const ColumnPtr& column);

  int64_t length() const { return length_; }
  bool broadcast() const { return length_ == 1; }
  bool has_nulls() const { return has_nulls_; }
  // The values and validity, indexed by the column's own rows.
  const double* values() const { return values_; }
  const ArrayView& view() const { return view_; }

  // Checked: null when the value is null; a row past the end of a longer column is fatal.
  std::optional<double> at(int64_t r) const;

  // Fatal unless the column supplies `rows` result rows (one row, or at least
  // `rows`); the message names `function`. Makes valid() and value() safe for r < rows.
  void require_rows(int64_t rows, std::string_view function) const;
  // Unchecked, for r below what require_rows admitted.
  bool valid(int64_t r) const { return !has_nulls_ || validity_.get(r * step_); }
  double value(int64_t r) const { return values_[r * step_]; }

 private:
  ColumnPtr column_;
  ArrayView view_;
  const double* values_ = nullptr;
  Bitmap validity_;
  int64_t length_ = 0;
  int64_t step_ = 1;  // 0 for a one-row column
  bool has_nulls_ = false;
};

// A List column in one chunk with its values cast to Float64 once. A failed
// cast is kept and raised by the first row that asks for its values, which is
// where a row-by-row cast would have failed.
class F64Lists {
 public:
  F64Lists(const ColumnPtr& list_column, ListRows one_row);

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

  // Child index range covered by the rows, and the values there (throws the
  // cast's error when the cast failed).
  int64_t values_begin() const;
  int64_t values_end() const;
  const double* values() const;
  // The cast values' validity, by child index.
  Bitmap values_validity() const;

 private:
  // The column's row that result row r reads; fatal past the end.
  int64_t checked(int64_t r) const;

  ColumnPtr original_;
  ArrayView rows_;
  ColumnPtr cast_;
  ArrayView values_;
  std::optional<Error> cast_error_;
  bool broadcast_ = false;
};

// A numeric operand that may be either: a List column paired element by
// element, or a plain column giving one number per row. Plain columns are cast
// on construction (errors propagate); List columns lazily.
class F64Operand {
 public:
  F64Operand(const ColumnPtr& column, ListRows one_row);

  const F64Lists* lists() const { return std::get_if<F64Lists>(&reader_); }
  const F64Plain* plain() const { return std::get_if<F64Plain>(&reader_); }
  bool is_list() const { return lists() != nullptr; }
  int64_t length() const;
  // Row r as a row of values: a list row's elements, or the plain value as a
  // row of one. A row past the end is fatal; a failed list cast throws.
  F64Row row(int64_t r) const;

 private:
  std::variant<F64Lists, F64Plain> reader_;
};

// Nulls among values [begin, end) of an array.
int64_t null_count_in(const ArrayView& v, int64_t begin, int64_t end);

}  // namespace qv::columnar
