// The roll-forward kernel's inputs, read once before any period runs: the
// columns cast and merged into one chunk each, the number of policy rows, and
// each row's period count.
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
#include "rollforward/program.h"
#include "columnar/operand_kinds.h"
#include "columnar/operands.h"

namespace qv::rollforward {

// The per-policy period counts; a one-row column stands for every row.
struct PeriodCounts {
  const int64_t* values = nullptr;
  int64_t rows = 0;
  ColumnPtr keep;
  int64_t at(int64_t r) const { return values[rows == 1 ? 0 : r]; }
};

// The inputs as the shared readers give them: a column of one row stands for
// every row, a List column's included.
struct KernelInputs {
  std::vector<columnar::F64Plain> inits;     // one per state
  std::vector<columnar::F64Operand> slices;  // one per entry of input_columns
  std::optional<PeriodCounts> counts;        // when the program names a column of them

  // The first list input, which decides the rows' lengths; null when every
  // input is scalar.
  const columnar::F64Lists* lead() const;
};

// The kernel's operands in input order: each state's initial value
// (numbers), each input column (numbers or a List of numbers per row), then
// the per-policy period counts (integers) when the program names them.
columnar::Signature rollforward_operands(const RollforwardKwargs& kw);

// Reads the state-initial columns, the input columns and the period counts,
// in that order. Requires as many inputs as the program counts.
KernelInputs read_inputs(const std::vector<ColumnPtr>& inputs, const RollforwardKwargs& kw);

// The number of policy rows: the length the inputs share, where an input of a
// single row stands for every row. Inputs that disagree are an error naming them.
int64_t policy_count(const KernelInputs& in, const RollforwardKwargs& kw);

// Under a uniform schedule every row of `lead` holds n_periods values; the
// first row that does not is an error explaining the expected length.
void check_uniform(const columnar::F64Lists& lead, uint64_t n_periods);

// Each row's period count, up to the first row that cannot run: its count is
// negative, or a list input's length in that row differs from the count.
struct RowPeriods {
  std::vector<int64_t> periods;      // rows before the first that cannot run
  std::optional<std::string> error;  // that row's error; its earlier rows' own errors come first
};

// The period counts of rows 0 .. n - 1: the per-policy counts if given, else
// the lead input's lengths, else n_periods for every row.
RowPeriods row_periods(const KernelInputs& in, int64_t n, const RollforwardKwargs& kw);

}  // namespace qv::rollforward
