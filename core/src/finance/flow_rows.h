// What npv, xnpv and xirr share: the rows of a call, each row's cash flows
// read in place, and a Float64 result filled in row ranges over threads.
//
// Thread safety: pure functions; rows_of_results runs its body on several
// threads at once over disjoint rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "columnar/operands.h"
#include "finance/irr.h"
#include "host/builders.h"
#include "host/column.h"
#include "support/row_split.h"

namespace qv::finance {

// Rows of the result: every operand has one row (standing for all) or this
// many; other lengths are a ComputeError naming `function`.
int64_t result_rows(const std::vector<ColumnPtr>& inputs, const char* function);

// The cash flows: a List of numbers per row (the operand declarations check the type).
columnar::F64Lists flow_lists(const ColumnPtr& col);

// One row's flows, read in place; false when the row or a flow is null.
bool read_flows(const columnar::F64Lists& lists, int64_t r, const double*& v, size_t& n);

// Work a call on `rows` rows of these flows carries: its flows, counted as
// many steps each (a lone row broadcast counts once per result row).
int64_t flow_work(const columnar::F64Lists& values, int64_t rows);

// A Float64 result of `rows` rows, split in ranges over threads: body(first,
// last, results) writes rows [first, last) through `results`; rows are each
// computed on their own, so the ranges change no result.
template <class Body>
ColumnPtr rows_of_results(const char* name, int64_t rows, int64_t work, Body body) {
  Float64Builder out = float64_builder(rows);
  split::rows_marking(
      rows, work,
      [&](int64_t first, int64_t last, std::vector<int64_t>& nulls) {
        body(first, last, RangeResults{out.data(), &nulls});
      },
      [&](int64_t i) { out.set_null(i); });
  return out.finish(name);
}

}  // namespace qv::finance
