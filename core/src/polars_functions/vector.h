// fill_series: per-row arithmetic sequences, start, start + increment, ...,
// one list per row as long as the row's count (projection months, durations).
#pragma once

#include <cstdint>
#include <vector>

#include "host/column.h"
#include "kwargs/record.h"

namespace qv::vec {

struct FillSeriesKwargs {
  int64_t start;
  int64_t increment;
};

}  // namespace qv::vec

template <>
struct qv::kw::Record<qv::vec::FillSeriesKwargs> {
  static constexpr const char* name = "FillSeriesKwargs";
  static constexpr auto fields = std::make_tuple(field("start", &qv::vec::FillSeriesKwargs::start),
                                                 field("increment", &qv::vec::FillSeriesKwargs::increment));
};

namespace qv::vec {

// Log target of this family's functions.
inline constexpr const char* kLogTarget = "quorvane_core_lib::polars_functions::vector";

Field fill_series_output_type(const std::vector<Field>& fields);

// Input: an Int64 column of counts (no cast). A row with count n >= 0 gets
// n values k * increment + start (wrapping on overflow); a null or negative
// count gets a list holding one null.
ColumnPtr fill_series(const std::vector<ColumnPtr>& inputs, const FillSeriesKwargs& kwargs);

}  // namespace qv::vec
