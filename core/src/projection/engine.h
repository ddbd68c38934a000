// The projection engine: a compiled program (program.h) run over every
// policy of a call, kLanes policies ("lanes") at a time.
//
// Each block of lanes runs the program's stages in order: a pass runs its
// code once per period (forward in period order, backward in reverse), every
// instruction over all lanes at once; a scalar stage runs its code once.
// Every lane's arithmetic is its own and in the order the formulas state, so
// a policy's results do not depend on its neighbours, on the block it falls
// in, nor on how the call is split over threads (the shared row splitter,
// over whole blocks).
//
// Errors before any work: a malformed program, an input that is not numeric,
// a List input whose length differs from the policy's periods (naming the
// row, the input and both lengths), a shared vector shorter than a policy's
// periods, a curve with bad parameters, a table version no longer held, and
// results larger than memory can hold. During the run: a lookup miss under
// the "raise" rule, naming the row, the period and the keys (the lowest
// failing row's, as on one thread).
#pragma once

#include <vector>

#include "host/column.h"
#include "projection/program.h"

namespace qv::projection {

// Policies per block.
inline constexpr size_t kLanes = 64;

// One row per policy: Struct "projection" (see projection_output_type).
ColumnPtr projection_kernel(const std::vector<ColumnPtr>& inputs, const ProjectionKwargs& kw);

// One row: per variable field the sums over policies of each period's value,
// added in row order (as long as the longest policy); per scalar field the
// sum over policies (nulls skipped).
ColumnPtr projection_totals_kernel(const std::vector<ColumnPtr>& inputs, const ProjectionKwargs& kw);

}  // namespace qv::projection
