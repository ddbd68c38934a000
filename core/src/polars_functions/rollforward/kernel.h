// The roll-forward kernel: the body of the `rollforward` plugin function.
//
// Inputs, in order: one initial-value column per state, one column per entry
// of `input_columns` (List columns give one value per period, plain numeric or
// Boolean columns one value per row), then optionally the per-policy period
// counts. Every row is rolled forward period by period: values carried from
// the previous end of period, the contract boundary, the operations in program
// order, the lapse test. The result is the Struct column of output.h.
//
// A column of length 1 stands for every row. Runs on the calling thread; keeps
// nothing between calls.
#pragma once

#include <cstdint>
#include <vector>

#include "host/column.h"
#include "polars_functions/rollforward/program.h"

namespace qv::rollforward {

// One input column, flattened: row r of a list input spans
// values[offsets[r]] .. values[offsets[r + 1] - 1]; a scalar input has one
// value per row. `keep` holds the buffers alive.
struct OwnedListSlice {
  std::vector<int64_t> offsets;
  const double* values = nullptr;
  bool scalar = false;
  int64_t rows = 0;
  ColumnPtr keep;

  // A one-row input stands for every row.
  int64_t row_of(int64_t r) const { return rows == 1 ? 0 : r; }
  int64_t row_length(int64_t r) const { return offsets[row_of(r) + 1] - offsets[row_of(r)]; }
  const double* row_values(int64_t r) const { return values + (scalar ? row_of(r) : offsets[row_of(r)]); }
};

ColumnPtr rollforward_kernel(const std::vector<ColumnPtr>& inputs, const RollforwardKwargs& kw);

}  // namespace qv::rollforward
