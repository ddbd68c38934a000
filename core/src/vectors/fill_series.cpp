/*
 * Builds per-row integer sequences from a column of counts, and checks list sizes built from
 * counts, before anything is allocated. Both entry points first bring the counts to Int64 through
 * counts_as_int64, which turns a cast that nulls a value into an error naming its row. fill_series
 * makes two passes over the chunks: one sums the final value count with overflow checks, and a
 * second writes each row into a list builder sized from that sum. sequence_sizes runs only the
 * summing pass, adding kwargs.extra to each row, then asks require_memory about the total and
 * returns the counts unchanged.
 */
#include "vectors/fill_series.h"

#include <algorithm>
#include <cstdint>

#include "host/builders.h"
#include "host/cast.h"
#include "host/memory.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/log.h"
#include "columnar/list_builder.h"

namespace qv::vectors {
namespace {

// Joins each column's debug_string inside brackets for the entry log of fill_series, so two
// columns give "[a, b]".
std::string render_columns(const std::vector<ColumnPtr>& columns) {
  std::string out = "[";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    out += columns[i]->debug_string();
  }
  return out + "]";
}

// The counts as Int64. Other integer types are cast; a count outside the
// Int64 range (UInt64, 128-bit types) fails, naming its row.
ColumnPtr counts_as_int64(const ColumnPtr& counts) {
  if (counts->dtype().id == TypeId::Int64) return counts;
  ColumnPtr cast_counts = rechunk(cast(counts, kInt64));
  // A cast that keeps the null count has lost no value, so the row search below runs only when the
  // count grew.
  if (cast_counts->null_count() == counts->null_count()) return cast_counts;
  const ColumnPtr source = rechunk(counts);
  const ArrayView before = source->single(), after = cast_counts->single();
  for (int64_t r = 0; r < before.length(); ++r) {
    if (before.is_valid(r) && !after.is_valid(r)) {
      throw_compute(
          format("fill_series: row {}: `counts` holds a count outside the Int64 range; no list can be "
                 "that long",
                 r));
    }
  }
  // Reached only when the null counts differ but no row went from valid to null.
  throw_fatal("fill_series: a cast to Int64 lost a value but no row shows it");
}

// Wrapping two's-complement steps: the values are k * increment + start mod 2^64.
void fill_row(int64_t* dst, int64_t n, int64_t start, int64_t increment) {
  // Stepping in uint64_t wraps modulo 2^64 without signed overflow, so start INT64_MAX with
  // increment 1 gives INT64_MAX and then INT64_MIN.
  uint64_t v = static_cast<uint64_t>(start);
  const uint64_t step = static_cast<uint64_t>(increment);
  for (int64_t k = 0; k < n; ++k) {
    dst[k] = static_cast<int64_t>(v);
    v += step;
  }
}

}  // namespace

const columnar::Signature& fill_series_operands() {
  static const columnar::Signature signature{"fill_series", {{"counts", columnar::Kind::Integers}}};
  return signature;
}

Field fill_series_output_type(const std::vector<Field>&) { return Field{"list_int64", DataType::list(kInt64)}; }

const columnar::Signature& sequence_sizes_operands() {
  static const columnar::Signature signature{"sequence_sizes", {{"counts", columnar::Kind::Integers}}};
  return signature;
}

// The result keeps the input field's name, typed Int64.
Field sequence_sizes_output_type(const std::vector<Field>& fields) { return Field{fields.at(0).name, kInt64}; }

ColumnPtr sequence_sizes(const std::vector<ColumnPtr>& inputs, const SequenceSizesKwargs& kwargs) {
  const ColumnPtr counts = counts_as_int64(inputs.at(0));
  int64_t total = 0, row = 0;
  for (size_t c = 0; c < counts->n_chunks(); ++c) {
    const ArrayView v = counts->chunk(c);
    const int64_t* n = v.values<int64_t>();
    for (int64_t i = 0; i < v.length(); ++i, ++row) {
      // A null count adds nothing to the total.
      if (!v.is_valid(i)) continue;
      int64_t len = 0;
      // A count plus extra past Int64 fails naming the row, so INT64_MAX with extra 1 fails here.
      if (__builtin_add_overflow(n[i], kwargs.extra, &len)) {
        throw_compute(format("{}: row {} has a count of {}, more than any list can hold; ask for fewer periods",
                             kwargs.what, row, n[i]));
      }
      // A negative len counts as zero values, so a count of -5 with extra 1 adds nothing.
      if (__builtin_add_overflow(total, std::max<int64_t>(len, 0), &total)) {
        throw_compute(
            format("{}: the counts add up to more than {} values, more than any result can hold; ask "
                   "for fewer periods",
                   kwargs.what, INT64_MAX));
      }
    }
  }
  require_memory(static_cast<uint64_t>(total), sizeof(int64_t), kwargs.what);
  // The caller gets the Int64 counts, not the original column.
  return counts;
}

ColumnPtr fill_series(const std::vector<ColumnPtr>& inputs, const FillSeriesKwargs& kwargs) {
  QV_LOG_INFO(kLogTarget, "fill_series called with inputs: {}", render_columns(inputs));
  const ColumnPtr counts = counts_as_int64(inputs.at(0));

  // Sizes first, so the values are written once into buffers of their final size.
  const int64_t rows = counts->length();
  int64_t total = 0;
  for (size_t c = 0; c < counts->n_chunks(); ++c) {
    const ArrayView v = counts->chunk(c);
    const int64_t* n = v.values<int64_t>();
    for (int64_t i = 0; i < v.length(); ++i) {
      // A null or negative count still takes one slot for its single null element, so counts 3,
      // null and -2 give a total of 5.
      const int64_t len = (v.is_valid(i) && n[i] >= 0) ? n[i] : 1;
      if (__builtin_add_overflow(total, len, &total)) {
        throw_compute(
            format("fill_series: the counts add up to more than {} values, more than any result can "
                   "hold; ask for shorter sequences",
                   INT64_MAX));
      }
    }
  }

  columnar::I64ListBuilder out(rows, total);
  for (size_t c = 0; c < counts->n_chunks(); ++c) {
    const ArrayView v = counts->chunk(c);
    const int64_t* n = v.values<int64_t>();
    for (int64_t i = 0; i < v.length(); ++i) {
      if (v.is_valid(i) && n[i] >= 0) {
        // push_row hands back the row's n slots, and fill_row writes them.
        fill_row(out.push_row(n[i]), n[i], kwargs.start, kwargs.increment);
      } else {
        // One slot with its element nulled gives a list holding one null, not a null row.
        out.push_row(1);
        out.set_null_in_row(0);
      }
    }
  }
  ColumnPtr result = out.finish(counts->name());
  QV_LOG_INFO(kLogTarget, "fill_series completed");
  return result;
}

}  // namespace qv::vectors
