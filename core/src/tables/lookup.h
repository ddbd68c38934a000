// Lookups against one assumption table: one key series per key column, in the
// table's key order, each either a plain column (one key per row) or a List
// column (one list of keys per row, e.g. an attained age per month).
//
// Length-1 key series are broadcast to the longest length first. With plain
// keys only the result is Float64; with any list key it is List[Float64]
// shaped like the first list key. Absent keys give NaN, never null or an error.
#pragma once

#include <vector>

#include "tables/table.h"

namespace qv::tables {

// ShapeMismatch for a wrong key count or unequal lengths (see the vector
// path's own shape errors); otherwise never fails on key values.
LookupResult lookup_series(const AssumptionTable& table, const std::vector<ColumnPtr>& keys);

// The lookup when at least one key series is a list (called by lookup_series).
LookupResult lookup_vector_fallback(const AssumptionTable& table, const std::vector<ColumnPtr>& keys);

}  // namespace qv::tables
