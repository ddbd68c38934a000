// The roll-forward kernel's inputs, read once before any period runs: the
// columns flattened into plain arrays, the number of policy rows, and each
// row's period count.
//
// Every error is a ComputeError starting "rollforward: " (cast failures as the
// cast reports them). The readers check in a fixed order (state-initial
// values, then the input columns in program order, then the period counts), so
// a bad call always reports the same first error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// One state's initial values; a one-row column stands for every row.
struct StateInit {
  const double* values = nullptr;
  int64_t rows = 0;
  ColumnPtr keep;
  double at(int64_t r) const { return values[rows == 1 ? 0 : r]; }
};

// The per-policy period counts; a one-row column stands for every row.
struct PeriodCounts {
  const int64_t* values = nullptr;
  int64_t rows = 0;
  ColumnPtr keep;
  int64_t at(int64_t r) const { return values[rows == 1 ? 0 : r]; }
};

struct FlatInputs {
  std::vector<StateInit> inits;         // one per state
  std::vector<OwnedListSlice> slices;   // one per entry of input_columns
  std::optional<PeriodCounts> counts;   // when the program names a column of them

  // The first list input, which decides the rows' lengths; null when every
  // input is scalar.
  const OwnedListSlice* lead() const;
};

// Reads the state-initial columns, the input columns and the period counts,
// in that order. Requires as many inputs as the program counts.
FlatInputs read_inputs(const std::vector<ColumnPtr>& inputs, const RollforwardKwargs& kw);

// The number of policy rows: the length the inputs share, where an input of a
// single row stands for every row. Inputs that disagree are an error naming them.
int64_t policy_count(const FlatInputs& in, const RollforwardKwargs& kw);

// Under a uniform schedule every row of `lead` holds n_periods values; the
// first row that does not is an error explaining the expected length.
void check_uniform(const OwnedListSlice& lead, uint64_t n_periods);

// Each row's period count, up to the first row that cannot run: its count is
// negative, or a list input's length in that row differs from the count.
struct RowPeriods {
  std::vector<int64_t> periods;      // rows before the first that cannot run
  std::optional<std::string> error;  // that row's error; its earlier rows' own errors come first
};

// The period counts of rows 0 .. n - 1: the per-policy counts if given, else
// the lead input's lengths, else n_periods for every row.
RowPeriods row_periods(const FlatInputs& in, int64_t n, const RollforwardKwargs& kw);

}  // namespace qv::rollforward
