// The roll-forward kernel: the body of the `rollforward` plugin function.
//
// Inputs, in order: one initial-value column per state, one column per entry
// of `input_columns` (List columns give one value per period, plain numeric or
// Boolean columns one value per row), then optionally the per-policy period
// counts. Every row is rolled forward period by period: values carried from
// the previous end of period, the contract boundary, the operations in program
// order, the lapse test. The result is the Struct column of output.h.
//
// A column of length 1 stands for every row. Keeps nothing between calls. A
// large call runs its rows in ranges on the thread pool (support/row_split.h).
// How the inputs are read is in inputs.h.
#pragma once

#include <vector>

#include "host/column.h"
#include "rollforward/program.h"

namespace qv::rollforward {

ColumnPtr rollforward_kernel(const std::vector<ColumnPtr>& inputs, const RollforwardKwargs& kw);

}  // namespace qv::rollforward
