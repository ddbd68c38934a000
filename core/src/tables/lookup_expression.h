// The lookup expression `lookup_by_table_and_hash`: per row, a registered
// table's value for the row's key combination, with a policy for keys that are
// not in the table.
//
// Policies (`on_missing`, compared byte for byte): "fill" replaces NaN by
// `fill_value` (NaN when absent), "nan" keeps NaN, "null" turns NaN into null,
// anything else ("raise", absent, unknown words) fails when any result is NaN,
// naming how many rows missed and showing the first three with their key
// values.
//
// Key types: a text key (String, Categorical, Enum) never matches a numeric
// table key and a number never matches a text one. Such keys miss; under
// "raise" the error is a SchemaMismatch saying that the dtypes differ (naming
// both and the cast to make) rather than a list of missing keys.
//
// Table: with `version`, exactly that table version (see pins.h), whatever
// the name holds now; a version no longer held is an error that says how to
// keep it. Without, the table the name holds when the call runs.
//
// Thread safety: reads one registry snapshot (or one pinned table) per call, without
// holding a lock while it looks up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tables/lookup_result.h"
#include "host/column.h"

namespace qv::tables {

struct AssumptionLookupKwargs {
  std::string table_name;
  std::optional<std::string> on_missing;
  std::optional<double> fill_value;
  std::optional<uint64_t> version;
};

// "lookup_result": List(Float64) when any key is a List, else Float64.
Field lookup_output_type(const std::vector<Field>& fields);

// The compute body: key columns in the table's key order.
ColumnPtr lookup_by_table_and_hash(const std::vector<ColumnPtr>& keys, const AssumptionLookupKwargs& kwargs);

// True unless the policy gives missing keys a value ("fill", "nan", "null").
bool raises_on_missing(const std::optional<std::string>& on_missing);

// The missing-key policy applied to a lookup's result: `keys` are the lookup's
// key columns as given (for the misses shown), `table` the name shown.
ColumnPtr apply_missing_policy(const LookupResult& result, const std::vector<ColumnPtr>& keys,
                               const std::string& table, const std::optional<std::string>& on_missing,
                               std::optional<double> fill_value);

}  // namespace qv::tables
