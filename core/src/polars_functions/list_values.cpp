/*
 * Reads List and plain columns as Float64 and builds List(Float64) results. F64Lists rechunks a
 * List column and casts its values once in the constructor; a failed cast is kept, and row(),
 * values() and cast_has_nulls() rethrow it, while lengths and row validity stay readable from the
 * uncast rows. F64Scalar casts eagerly and reads a one-row column at index 0 for every row.
 * F64ListBuilder takes rows in order, exactly as many as declared, before finish().
 */
#include "polars_functions/list_values.h"

#include <bit>

#include "host/cast.h"

namespace qv::vec {

// Counts bit by bit until the bitmap position (offset + i) reaches a byte boundary, then whole
// bytes by popcount, then the tail; e.g. offset 3, range [2, 20): i = 2..4 singly, one byte for i
// = 5..12, then i = 13..19 singly.
int64_t null_count_in(const ArrayView& v, int64_t begin, int64_t end) {
  // A Null-typed array has every position null; no validity bitmap or an empty range means zero
  // nulls.
  if (v.dtype->id == TypeId::Null) return end - begin;
  const Bitmap b = v.validity();
  if (!b.bits || begin >= end) return 0;
  int64_t n = 0;
  int64_t i = begin;
  for (; i < end && ((b.offset + i) & 7) != 0; ++i) n += !b.get(i);
  for (; i + 8 <= end; i += 8) n += 8 - std::popcount(b.bits[(b.offset + i) >> 3]);
  for (; i < end; ++i) n += !b.get(i);
  return n;
}

// ---------------------------------------------------------------- F64Lists

F64Lists::F64Lists(const ColumnPtr& list_column) : original_(rechunk(list_column)) {
  QV_ASSERT(original_->dtype().is_list());
  // Lengths and row validity come from the uncast rows, so they work even when the cast below
  // fails.
  rows_ = original_->single();
  try {
    cast_ = rechunk(cast_list_f64(original_));
    values_ = cast_->single().child();
  } catch (const Error& e) {
    // Kept rather than thrown, so construction succeeds and only callers that need cast values see
    // the error.
    cast_error_ = e;
  }
}

int64_t F64Lists::checked(int64_t r) const {
  QV_ASSERT(r >= 0 && r < rows_.length());
  return r;
}

int64_t F64Lists::row_length(int64_t r) const {
  auto [s, e] = rows_.list_range(checked(r));
  return e - s;
}

F64Row F64Lists::row(int64_t r) const {
  auto [s, e] = rows_.list_range(checked(r));
  // The range is read first, so a bad row index asserts before any cast error is thrown.
  if (cast_error_) throw *cast_error_;
  Bitmap valid = values_.validity();
  // The validity is shifted by the row's start s, so index 0 of the row reads child value s,
  // matching the values pointer.
  valid.offset += s;
  return F64Row{values_.values<double>() + s, valid, e - s};
}

F64Row F64Lists::row_or_fatal(int64_t r) const {
  // Turns the kept cast error into a fatal error that carries its display text.
  if (cast_error_) throw_fatal("cast of a list row to Float64 failed: " + cast_error_->display());
  return row(r);
}

int64_t F64Lists::values_begin() const {
  // The first row's start; with ranges [4, 6) and [6, 9) the covered child range is 4..9. Zero
  // rows give 0.
  return rows_.length() == 0 ? 0 : rows_.list_range(0).first;
}

int64_t F64Lists::values_end() const {
  return rows_.length() == 0 ? 0 : rows_.list_range(rows_.length() - 1).second;
}

const double* F64Lists::values() const {
  if (cast_error_) throw *cast_error_;
  return values_.values<double>();
}

bool F64Lists::has_nulls() const {
  // Reads the uncast child, so values the cast turns null are not counted here.
  return rows_.has_nulls() || null_count_in(rows_.child(), values_begin(), values_end()) > 0;
}

bool F64Lists::cast_has_nulls() const {
  if (cast_error_) throw *cast_error_;
  // Reads the cast child over the same range, so nulls the cast produced are counted.
  return null_count_in(values_, values_begin(), values_end()) > 0;
}

// ---------------------------------------------------------------- F64Scalar

F64Scalar::F64Scalar(const ColumnPtr& column) : column_(rechunk(cast_f64(column))) {
  view_ = column_->single();
}

std::optional<double> F64Scalar::at(int64_t r) const {
  // A one-row column is read at index 0 whatever r is.
  const int64_t i = broadcast() ? 0 : r;
  QV_ASSERT(i >= 0 && i < view_.length());
  if (!view_.is_valid(i)) return std::nullopt;
  return view_.values<double>()[i];
}

F64Operand f64_operand(const ColumnPtr& column) {
  // A List column's cast happens in the F64Lists constructor; any other column is cast by
  // F64Scalar.
  if (column->dtype().is_list()) return F64Operand(std::in_place_type<F64Lists>, column);
  return F64Operand(std::in_place_type<F64Scalar>, column);
}

// ---------------------------------------------------------------- F64ListBuilder

F64ListBuilder::F64ListBuilder(int64_t rows, int64_t value_capacity)
    : rows_(rows),
      capacity_(value_capacity),
      offsets_(Buffer::of<int64_t>(static_cast<size_t>(rows) + 1)),
      values_(Buffer::of<double>(static_cast<size_t>(value_capacity > 0 ? value_capacity : 1))),
      row_validity_(rows),
      value_validity_(value_capacity) {
  // Offsets hold rows + 1 entries; entry 0 is the start of the first row.
  offsets_.as<int64_t>()[0] = 0;
}

double* F64ListBuilder::push_row(int64_t n) {
  // row_start_ is remembered so set_null_in_row can address the row just pushed; rows of 2 then 3
  // values give offsets 0, 2, 5.
  QV_ASSERT(row_count_ < rows_ && n >= 0 && n <= capacity_ - used_);
  row_start_ = used_;
  used_ += n;
  offsets_.as<int64_t>()[++row_count_] = used_;
  return values_.as<double>() + row_start_;
}

void F64ListBuilder::set_null_in_row(int64_t i) {
  // A null slot still gets a defined value in the buffer.
  values_.as<double>()[row_start_ + i] = 0.0;
  value_validity_.set_null(row_start_ + i);
}

void F64ListBuilder::push_null_row() {
  push_row(0);
  // A zero-length row marked null; row_count_ was already advanced, so its index is row_count_ -
  // 1.
  row_validity_.set_null(row_count_ - 1);
}

ColumnPtr F64ListBuilder::finish(std::string name) {
  QV_ASSERT(row_count_ == rows_);
  // Null counts are read before finish() consumes each validity builder.
  const int64_t value_nulls = value_validity_.null_count();
  // The values column holds only the used_ values, not the whole capacity.
  ColumnPtr values = make_primitive("item", kFloat64, std::move(values_), used_,
                                    value_validity_.finish(), value_nulls);
  const int64_t row_nulls = row_validity_.null_count();
  return make_list(std::move(name), std::move(offsets_), rows_, values, row_validity_.finish(), row_nulls);
}

}  // namespace qv::vec
