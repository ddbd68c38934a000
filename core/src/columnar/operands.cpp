/*
 * Reads columns as Float64. F64Plain casts a plain column once and rechunks it, throwing any cast
 * error at once. F64Lists rechunks a List column and casts its values, but keeps a failed cast and
 * rethrows it only when values are asked for. F64Operand picks one of the two by the column's data
 * type. null_count_in counts the null bits in a range of an array.
 */
#include "columnar/operands.h"

#include <bit>

#include "host/cast.h"
#include "support/fmt.h"

namespace qv::columnar {

int64_t null_count_in(const ArrayView& v, int64_t begin, int64_t end) {
  // A Null-typed array has every value null.
  if (v.dtype->id == TypeId::Null) return end - begin;
  const Bitmap b = v.validity();
  // Without a bitmap nothing is null; an empty or reversed range counts zero.
  if (!b.bits || begin >= end) return 0;
  int64_t n = 0;
  int64_t i = begin;
  // Bit by bit until the bitmap position is byte-aligned, then whole bytes by popcount, then the
  // tail. With offset 3 over [0, 20), i=0..4 go singly, one byte covers i=5..12, and i=13..19 go
  // singly.
  for (; i < end && ((b.offset + i) & 7) != 0; ++i) n += !b.get(i);
  for (; i + 8 <= end; i += 8) n += 8 - std::popcount(b.bits[(b.offset + i) >> 3]);
  for (; i < end; ++i) n += !b.get(i);
  return n;
}

// ---------------------------------------------------------------- F64Plain

F64Plain::F64Plain(const ColumnPtr& column) : column_(rechunk(cast_f64(column))) {
  view_ = column_->single();
  values_ = view_.values<double>();
  validity_ = view_.validity();
  length_ = view_.length();
  // A step of 0 makes value(r) and valid(r) read row 0 for every r.
  step_ = length_ == 1 ? 0 : 1;
  has_nulls_ = view_.has_nulls();
}

std::optional<double> F64Plain::at(int64_t r) const {
  const int64_t i = broadcast() ? 0 : r;
  QV_ASSERT(i >= 0 && i < length_);
  if (!view_.is_valid(i)) return std::nullopt;
  return values_[i];
}

void F64Plain::require_rows(int64_t rows, std::string_view function) const {
  // Not a user error by design: the host hands over columns of matching length.
  if (length_ != 1 && length_ < rows) {
    throw_fatal(format("{}: a column of {} rows cannot supply {} rows", function, length_, rows));
  }
}

// ---------------------------------------------------------------- F64Lists

F64Lists::F64Lists(const ColumnPtr& list_column, ListRows one_row) : original_(rechunk(list_column)) {
  QV_ASSERT(original_->dtype().is_list());
  rows_ = original_->single();
  // Only a one-row column read as Broadcast maps every row to 0; Own keeps the range check.
  broadcast_ = one_row == ListRows::Broadcast && rows_.length() == 1;
  try {
    cast_ = rechunk(cast_list_f64(original_));
    // A failed cast is kept, so lengths and validity still work and the error surfaces from the
    // first values request.
    values_ = cast_->single().child();
  } catch (const Error& e) {
    cast_error_ = e;
  }
}

int64_t F64Lists::checked(int64_t r) const {
  if (broadcast_) return 0;
  QV_ASSERT(r >= 0 && r < rows_.length());
  return r;
}

int64_t F64Lists::row_length(int64_t r) const {
  auto [s, e] = rows_.list_range(checked(r));
  return e - s;
}

F64Row F64Lists::row(int64_t r) const {
  auto [s, e] = rows_.list_range(checked(r));
  if (cast_error_) throw *cast_error_;
  Bitmap valid = values_.validity();
  // The validity is shifted so that index 0 is the row's first value.
  valid.offset += s;
  return F64Row{values_.values<double>() + s, valid, e - s};
}

F64Row F64Lists::row_or_fatal(int64_t r) const {
  if (cast_error_) throw_fatal("cast of a list row to Float64 failed: " + cast_error_->display());
  return row(r);
}

// The range spans only the rows' values, so child values outside a sliced column are not counted.
int64_t F64Lists::values_begin() const { return rows_.length() == 0 ? 0 : rows_.list_range(0).first; }

int64_t F64Lists::values_end() const {
  return rows_.length() == 0 ? 0 : rows_.list_range(rows_.length() - 1).second;
}

const double* F64Lists::values() const {
  if (cast_error_) throw *cast_error_;
  return values_.values<double>();
}

Bitmap F64Lists::values_validity() const {
  if (cast_error_) throw *cast_error_;
  return values_.validity();
}

bool F64Lists::has_nulls() const {
  return rows_.has_nulls() || null_count_in(rows_.child(), values_begin(), values_end()) > 0;
}

bool F64Lists::cast_has_nulls() const {
  if (cast_error_) throw *cast_error_;
  return null_count_in(values_, values_begin(), values_end()) > 0;
}

// ---------------------------------------------------------------- F64Operand

namespace {

std::variant<F64Lists, F64Plain> read_operand(const ColumnPtr& column, ListRows one_row) {
  if (column->dtype().is_list())
    return std::variant<F64Lists, F64Plain>(std::in_place_type<F64Lists>, column, one_row);
  return std::variant<F64Lists, F64Plain>(std::in_place_type<F64Plain>, column);
}

}  // namespace

F64Operand::F64Operand(const ColumnPtr& column, ListRows one_row) : reader_(read_operand(column, one_row)) {}

int64_t F64Operand::length() const {
  return std::visit([](const auto& reader) { return reader.length(); }, reader_);
}

F64Row F64Operand::row(int64_t r) const {
  if (const F64Lists* l = lists()) return l->row(r);
  const F64Plain& p = *plain();
  const int64_t i = p.broadcast() ? 0 : r;
  QV_ASSERT(i >= 0 && i < p.length());
  const Bitmap b = p.view().validity();
  // The plain value becomes a row of one, its validity positioned at i.
  return F64Row{p.values() + i, Bitmap{b.bits, b.offset + i}, 1};
}

}  // namespace qv::columnar
