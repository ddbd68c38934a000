// fill_series: per-row arithmetic sequences, start, start + increment, ...,
// one list per row as long as the row's count (projection months, durations).
//
// sequence_sizes: the same sizing rule as a check for lists that Polars itself
// builds from counts (a projection schedule's axes): a clear error before
// anything is allocated, where an impossible size would abort the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/column.h"
#include "kwargs/record.h"
#include "columnar/operand_kinds.h"

namespace qv::vectors {

struct FillSeriesKwargs {
  int64_t start;
  int64_t increment;
};

struct SequenceSizesKwargs {
  int64_t extra;     // values a row holds beyond its count (1 for n + 1 period boundaries)
  std::string what;  // what the lists are, for messages: "the schedule's axes"
};

}  // namespace qv::vectors

template <>
struct qv::kw::Record<qv::vectors::SequenceSizesKwargs> {
  static constexpr const char* name = "SequenceSizesKwargs";
  static constexpr auto fields = std::make_tuple(field("extra", &qv::vectors::SequenceSizesKwargs::extra),
                                                 field("what", &qv::vectors::SequenceSizesKwargs::what));
};

template <>
struct qv::kw::Record<qv::vectors::FillSeriesKwargs> {
  static constexpr const char* name = "FillSeriesKwargs";
  static constexpr auto fields = std::make_tuple(field("start", &qv::vectors::FillSeriesKwargs::start),
                                                 field("increment", &qv::vectors::FillSeriesKwargs::increment));
};

namespace qv::vectors {

// Log target of this family's functions.
inline constexpr const char* kLogTarget = "quorvane_core_lib::polars_functions::vector";

// Operands: counts (integers of any width).
const columnar::Signature& fill_series_operands();

Field fill_series_output_type(const std::vector<Field>& fields);

// Input: a column of integer counts, cast to Int64 (a count outside its
// range fails). A row with count n >= 0 gets n values k * increment + start
// (wrapping on overflow); a null or negative count gets a list holding one
// null. Counts adding up to more values than a result can hold fail before
// anything is allocated.
ColumnPtr fill_series(const std::vector<ColumnPtr>& inputs, const FillSeriesKwargs& kwargs);

// Operands: counts (integers of any width).
const columnar::Signature& sequence_sizes_operands();
Field sequence_sizes_output_type(const std::vector<Field>& fields);

// Input: counts (integers of any width). Returns them as Int64, unchanged,
// when lists of count + extra values per row (none for a null or negative
// count) fit in this process: otherwise a count + extra beyond Int64, or
// values adding up beyond it, fail naming `what`, and a total larger than the
// process can be given fails as a result buffer of that size would
// (host/memory.h), counting 8 bytes a value.
ColumnPtr sequence_sizes(const std::vector<ColumnPtr>& inputs, const SequenceSizesKwargs& kwargs);

}  // namespace qv::vectors
