// Select-and-ultimate lookups: one rate per (issue age, duration) read from two
// registered tables in one pass.
//
// The select part is keyed by (issue age, duration) over durations 1..s, where
// s, the select period, is its largest duration; the ultimate part is keyed by
// attained age. For duration d <= s the rate is the select cell (issue age, d);
// beyond, the ultimate cell at issue age + d + age_offset. A duration below 1
// finds no cell. Both parts must be array-stored with whole-number keys, which
// their registration ensures.
//
// Keys are plain columns or List columns (one key per projection month) in any
// mix; one-row columns stand for every row. A null key gives a null rate, a
// null list row a null row; keys without a cell (or a NaN cell) follow the
// missing-key policy of lookups (see lookup_expression.h). Under "raise" the
// message names the issue age, duration and attained age of the first misses
// and the range each missed.
//
// Parts: with both versions, exactly those table versions (see pins.h), so a
// handle reads the parts it was made with whatever the names hold later; a
// version no longer held is an error that says how to keep it. Without, the
// parts the names hold when the call runs, read from one registry snapshot.
//
// Thread safety: reads one registry snapshot (or the pinned parts) per call,
// without locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/column.h"

namespace qv::tables {

struct SelectUltimateKwargs {
  std::string name;  // the table's name, for the result and messages
  std::string select_table;
  std::string ultimate_table;
  int64_t age_offset = -1;
  std::optional<std::string> on_missing;
  std::optional<double> fill_value;
  std::optional<uint64_t> select_version;
  std::optional<uint64_t> ultimate_version;
};

// Keys beyond this magnitude are no age or duration; they find no cell, and
// sums of keys and the offset stay far from overflow.
inline constexpr int64_t kSelectUltimateKeyLimit = int64_t{1} << 40;

// "lookup_result": List(Float64) when either key is a List, else Float64.
Field select_ultimate_output_type(const std::vector<Field>& fields);

// The compute body: keys (issue age, duration).
ColumnPtr lookup_select_ultimate(const std::vector<ColumnPtr>& keys, const SelectUltimateKwargs& kwargs);

}  // namespace qv::tables
