// A List(Float64) result built in two passes, its values split over threads.
//
// `length(r)` runs for every row in row order on the calling thread: it does
// the row's checks (a failing check throws there, the error a row-by-row run
// gives) and returns the row's length (0 for an empty row, kNullRow for a
// null row, which `fill` never sees). `fill(r, dst,
// null)` then writes row r's values to dst[0, length) and calls null(k) for
// each element k it leaves null; rows of a large call are filled on several
// threads at once (support/row_split.h), so `fill` only reads shared state.
//
// Thread safety: as `fill` allows.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/column.h"
#include "support/row_split.h"
#include "columnar/list_builder.h"

namespace qv::columnar {

// What `length` returns for a null row.
inline constexpr int64_t kNullRow = -1;

template <class Length, class Fill>
ColumnPtr list_rows(std::string name, int64_t rows, Length length, Fill fill) {
  auto out = F64ListBuilder::lengths_first(rows);
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t n = length(r);
    if (n == kNullRow) out.add_null_row();
    else out.add_row(n);
  }
  out.allocate_values();
  split::rows_marking(
      rows, out.row_start(rows),
      [&](int64_t first, int64_t last, std::vector<int64_t>& nulls) {
        for (int64_t r = first; r < last; ++r) {
          const int64_t start = out.row_start(r);
          if (out.row_start(r + 1) == start) continue;
          fill(r, out.values() + start, [&](int64_t k) { nulls.push_back(start + k); });
        }
      },
      [&](int64_t k) { out.set_null_value(k); });
  return out.finish(std::move(name));
}

}  // namespace qv::columnar
