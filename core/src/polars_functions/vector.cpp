/*
 * For each row of an Int64 counts column, builds a list of that many wrapping arithmetic steps,
 * starting at kwargs.start and stepping by kwargs.increment. fill_series passes over the chunks
 * twice. The first pass adds up the list lengths so the builder is sized exactly, and the second
 * pushes each row. A null or negative count gets a one-element list whose element is null.
 * fill_series_output_type reports List(Int64) whatever fields it is given.
 */
#include "polars_functions/vector.h"

#include <cstdint>

#include "host/builders.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/log.h"
#include "vectors/list_builder.h"

namespace qv::vec {
namespace {

std::string render_columns(const std::vector<ColumnPtr>& columns) {
  std::string out = "[";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    out += columns[i]->debug_string();
  }
  return out + "]";
}

// Wrapping two's-complement steps: the values are k * increment + start mod 2^64.
void fill_row(int64_t* dst, int64_t n, int64_t start, int64_t increment) {
  // Unsigned arithmetic makes the wraparound defined: start 1, increment 2 and n 3 give 1, 3, 5.
  uint64_t v = static_cast<uint64_t>(start);
  const uint64_t step = static_cast<uint64_t>(increment);
  for (int64_t k = 0; k < n; ++k) {
    dst[k] = static_cast<int64_t>(v);
    v += step;
  }
}

}  // namespace

Field fill_series_output_type(const std::vector<Field>&) { return Field{"list_int64", DataType::list(kInt64)}; }

ColumnPtr fill_series(const std::vector<ColumnPtr>& inputs, const FillSeriesKwargs& kwargs) {
  QV_LOG_INFO(kLogTarget, "fill_series called with inputs: {}", render_columns(inputs));
  const ColumnPtr& counts = inputs.at(0);
  if (counts->dtype().id != TypeId::Int64) {
    throw_error(ErrorKind::SchemaMismatch,
                format("invalid series dtype: expected `Int64`, got `{}` for series with name `{}`",
                       counts->dtype().short_name(), counts->name()));
  }

  // Sizes first, so the values are written once into buffers of their final size.
  const int64_t rows = counts->length();
  int64_t total = 0;
  for (size_t c = 0; c < counts->n_chunks(); ++c) {
    const ArrayView v = counts->chunk(c);
    const int64_t* n = v.values<int64_t>();
    for (int64_t i = 0; i < v.length(); ++i) {
      // Must match the second pass's choice of one slot for a null or negative count, or the
      // builder's total would differ from the values pushed.
      const int64_t len = (v.is_valid(i) && n[i] >= 0) ? n[i] : 1;
      if (__builtin_add_overflow(total, len, &total)) {
        throw_compute(
            format("fill_series: the counts add up to more than {} values, more than any result can "
                   "hold; ask for shorter sequences",
                   INT64_MAX));
      }
    }
  }

  vectors::I64ListBuilder out(rows, total);
  for (size_t c = 0; c < counts->n_chunks(); ++c) {
    const ArrayView v = counts->chunk(c);
    const int64_t* n = v.values<int64_t>();
    for (int64_t i = 0; i < v.length(); ++i) {
      if (v.is_valid(i) && n[i] >= 0) {
        // push_row's returned pointer is where the row's n[i] values are written in place.
        fill_row(out.push_row(n[i]), n[i], kwargs.start, kwargs.increment);
      } else {
        out.push_row(1);
        // The one slot pushed above becomes the null that stands for the bad count.
        out.set_null_in_row(0);
      }
    }
  }
  ColumnPtr result = out.finish(counts->name());
  QV_LOG_INFO(kLogTarget, "fill_series completed");
  return result;
}

}  // namespace qv::vec
