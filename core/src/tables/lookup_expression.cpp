/*
 * Implements the lookup expression. It resolves a table by name from the current registry, or by
 * version from the pins, and runs lookup_series. It then applies the on_missing policy to the NaN
 * values that mark absent keys. Fill and null rebuild the Float64 or List[Float64] column with NaN
 * replaced or made null. Raise scans row by row, counting misses and showing up to three with
 * their key values. Before raising, key dtypes are compared with the table's key columns, so a
 * text key against a numeric table key, or the reverse, is reported as a dtype mismatch instead.
 */
#include "tables/lookup_expression.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tables/lookup.h"
#include "tables/pins.h"
#include "tables/registry.h"
#include "host/builders.h"
#include "support/error.h"
#include "support/fmt.h"
#include "host/scalar.h"
#include "support/log.h"
#include "columnar/list_builder.h"

namespace qv::tables {
namespace {

constexpr const char* kTarget = "quorvane_core_python::assumptions";
// Most misses shown in the raise error; later misses are only counted.
constexpr size_t kSamples = 3;

// The Float64 values a result holds: the column itself, or a List's items.
struct FlatValues {
  ArrayView view;
  int64_t begin = 0, end = 0;
};

// For a List, all rows' items are taken as one contiguous run of the child, from row 0's start to
// the last row's end: ranges [10,13) and [13,15) give [10,15). A List with no rows gives an empty
// span.
FlatValues flat_values(const ArrayView& v) {
  if (v.dtype->id != TypeId::List) return {v, 0, v.length()};
  if (v.length() == 0) return {v.child(), 0, 0};
  return {v.child(), v.list_range(0).first, v.list_range(v.length() - 1).second};
}

// With nulls present, a NaN in a null slot is ignored. Without nulls, x != x (true only for NaN)
// is ORed over up to 1024 values before the early exit is tested.
bool any_nan(const FlatValues& f) {
  const double* x = f.view.values<double>();
  if (f.view.has_nulls()) {
    for (int64_t i = f.begin; i < f.end; ++i) {
      if (std::isnan(x[i]) && f.view.is_valid(i)) return true;
    }
    return false;
  }
  // Branch-free blocks (vectorised), checked once per block.
  constexpr int64_t kBlock = 1024;
  for (int64_t b = f.begin; b < f.end; b += kBlock) {
    const int64_t e = std::min(f.end, b + kBlock);
    bool found = false;
    for (int64_t i = b; i < e; ++i) found |= x[i] != x[i];
    if (found) return true;
  }
  return false;
}

// Float64 values with their validity.
struct FilledValues {
  Buffer values;
  ValidityBuilder validity;
};

// A copy of values[begin, begin + n) with every NaN replaced by `fill`, or
// made null when `fill` is nullopt; validity is kept otherwise.
FilledValues replace_nan(const ArrayView& values, int64_t begin, int64_t n, std::optional<double> fill) {
  FilledValues out{Buffer::of<double>(static_cast<size_t>(n > 0 ? n : 1)), ValidityBuilder(n)};
  double* y = out.values.as<double>();
  const double* x = values.values<double>() + begin;
  for (int64_t i = 0; i < n; ++i) {
    const bool valid = values.is_valid(begin + i);
    const bool missing = valid && std::isnan(x[i]);
    // A slot stays valid if it was valid and either holds a number or a fill exists. With fill
    // 0.5, NaN becomes a valid 0.5; with nullopt it becomes null over a stored 0.0. Null slots
    // stay null with their old value.
    out.validity.set(i, valid && (!missing || fill.has_value()));
    y[i] = !missing ? x[i] : fill.value_or(0.0);
  }
  return out;
}

ColumnPtr apply_fill(const ColumnPtr& result, std::optional<double> fill) {
  // Rechunked so that single() yields the one array to rebuild.
  const ColumnPtr col = rechunk(result);
  const ArrayView v = col->single();
  if (v.dtype->id != TypeId::List) {
    FilledValues filled = replace_nan(v, 0, v.length(), fill);
    const int64_t nulls = filled.validity.null_count();
    return make_primitive(col->name(), kFloat64, std::move(filled.values), v.length(), filled.validity.finish(),
                          nulls);
  }
  // For a List, outer validity and row boundaries come from the input; only the items are
  // refilled.
  const int64_t n = v.length();
  Buffer offsets = Buffer::of<int64_t>(static_cast<size_t>(n) + 1);
  int64_t* offs = offsets.as<int64_t>();
  const FlatValues flat = flat_values(v);
  ValidityBuilder validity(n);
  offs[0] = 0;
  for (int64_t i = 0; i < n; ++i) {
    // Offsets are rebased to 0 because only the span's items are copied: ranges [10,13) and
    // [13,15) become offsets 0, 3, 5.
    offs[i + 1] = v.list_range(i).second - flat.begin;
    validity.set(i, v.is_valid(i));
  }
  // The items of every row lie contiguously in [flat.begin, flat.end).
  FilledValues filled = replace_nan(flat.view, flat.begin, flat.end - flat.begin, fill);
  return columnar::f64_list(col->name(), std::move(offsets), n, std::move(filled.values), std::move(validity),
                            std::move(filled.validity));
}

// A plain row misses when it is null or NaN. A List row misses when any valid item is NaN; a null
// List row does not count.
bool row_missing(const ArrayView& v, int64_t i) {
  if (v.dtype->id != TypeId::List) return !v.is_valid(i) || std::isnan(v.values<double>()[i]);
  if (!v.is_valid(i)) return false;
  auto [s, e] = v.list_range(i);
  const ArrayView items = v.child();
  for (int64_t k = s; k < e; ++k) {
    if (items.is_valid(k) && std::isnan(items.values<double>()[k])) return true;
  }
  return false;
}

// Key values for one missed row. A length-1 key is a broadcast literal, so its only value is
// shown; a key too short for the row shows "?".
std::string sample_text(const std::vector<ColumnPtr>& keys, int64_t row) {
  std::string text = format(" (row {}: ", row);
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k) text += ", ";
    const Column& col = *keys[k];
    const int64_t at = col.length() == 1 ? 0 : row;
    if (at < col.length()) {
      text += format("{}={}", col.name(), display_scalar(scalar_at(col, at)));
    } else {
      text += format("{}=?", col.name());
    }
  }
  return text + ")";
}

void raise_if_missing(const ColumnPtr& result, const std::vector<ColumnPtr>& keys, const std::string& table) {
  const ColumnPtr col = rechunk(result);
  const ArrayView v = col->single();
  // The cheap NaN scan runs first, so a result without NaN returns before the row walk; past it,
  // the function always throws.
  if (!any_nan(flat_values(v))) return;
  int64_t missing = 0;
  std::string samples;
  for (int64_t i = 0; i < v.length(); ++i) {
    if (!row_missing(v, i)) continue;
    // Samples stop at kSamples, but missing keeps counting every row.
    if (static_cast<size_t>(missing) < kSamples) samples += sample_text(keys, i);
    ++missing;
  }
  throw_compute(
      format("Lookup on table '{}' has {} row(s) with missing keys (or NaN-valued entries); first "
             "misses:{}. Keys must exist in the table (exact match). To give missing keys a value instead "
             "of failing, pass on_missing=\"nan\" (NaN), on_missing=\"null\" (null) or "
             "fill_value=<number> to Table(...) or lookup(...).",
             table, missing, samples));
}

}  // namespace

// Only the dtypes matter: a single List key makes the whole result List[Float64].
Field lookup_output_type(const std::vector<Field>& fields) {
  bool any_list = false;
  for (const auto& f : fields) any_list = any_list || f.dtype.id == TypeId::List;
  return Field{"lookup_result", any_list ? DataType::list(kFloat64) : kFloat64};
}

namespace {

TablePtr table_by_name(const std::string& name) {
  const RegistryPtr registry = get_global_assumption_registry();
  // The list of table names is formatted only when debug logging is on for this target.
  if (log::enabled(log::Level::Debug, kTarget)) {
    QV_LOG_DEBUG(kTarget, "lookup_by_table_and_hash: Looking for table '{}'. Available tables: {}", name,
                 quoted_names(registry->list_tables()));
  }
  TablePtr table = registry->get_table(name);
  if (!table) {
    throw_compute(
        format("Table '{}' not found in AssumptionTableRegistry. Available tables: {}. Registry has {} "
               "tables.",
               name, quoted_names(registry->list_tables()), registry->size()));
  }
  return table;
}

enum class KeyKind { Number, Text, Other };

// What a key holds, for a plain column or a List's items; nullopt for a Null
// column, which matches nothing whatever the table.
std::optional<KeyKind> key_kind(const DataType& dtype) {
  // For a List the item type decides, so List[Int64] counts as a Number.
  const DataType& t = dtype.is_list() ? dtype.inner_type() : dtype;
  if (t.id == TypeId::Null) return std::nullopt;
  if (t.is_numeric()) return KeyKind::Number;
  if (t.id == TypeId::String || t.is_categorical()) return KeyKind::Text;
  return KeyKind::Other;
}

// Fails when a key's type could never match the table's key: text against
// numbers or numbers against text (a likely slip, e.g. ages read as strings),
// which the "raise" policy would otherwise report as missing keys. Other
// types (Boolean, dates) are left to that report.
void check_key_types(const AssumptionTable& table, const std::vector<ColumnPtr>& keys, const std::string& name) {
  // Table key dtypes are read from the first part's columns in key order; a table with no parts
  // skips the check.
  const auto& parts = table.rows().parts;
  if (parts.empty()) return;
  const auto& columns = parts.front().columns();
  for (size_t k = 0; k < keys.size() && k < columns.size(); ++k) {
    const DataType& table_type = columns[k]->dtype();
    const auto want = key_kind(table_type), got = key_kind(keys[k]->dtype());
    // Only a definite Number-against-Text clash fails. Null, Other and equal kinds pass, so an
    // integer key against a float table key is not reported here.
    if (!want || !got || *want == *got || *want == KeyKind::Other || *got == KeyKind::Other) continue;
    const DataType& probe = keys[k]->dtype().is_list() ? keys[k]->dtype().inner_type() : keys[k]->dtype();
    // The suggested cast follows the table's key: String for text, Float64 for a float key,
    // otherwise Int64.
    const std::string to = *want == KeyKind::Text  ? "pl.String"
                           : table_type.is_float() ? "pl.Float64"
                                                   : "pl.Int64";
    throw_error(ErrorKind::SchemaMismatch,
                format("lookup on table '{}': the dtypes differ: key `{}` is {} but the table's key '{}' is {}, "
                       "so no value could match. Cast the key, e.g. pl.col(\"{}\").cast({}).",
                       name, keys[k]->name(), probe.short_name(), table.key_columns()[k], table_type.short_name(),
                       keys[k]->name(), to));
  }
}

TablePtr table_by_version(const std::string& name, uint64_t version) {
  // Pinned versions are tried first, then the name's current table if it still has that version.
  TablePtr table = table_version(name, version);
  if (!table) {
    throw_compute(
        format("the version of table '{}' this lookup was built from (version {}) is no longer held in this "
               "process: {}. To read what the name holds when the query runs, look the table up by name "
               "(quorvane.lookup(\"{}\", ...)).",
               name, version, kUnheldVersionCauses, name));
  }
  return table;
}

}  // namespace

ColumnPtr lookup_by_table_and_hash(const std::vector<ColumnPtr>& keys, const AssumptionLookupKwargs& kwargs) {
  // keys[0] is read below for the row count, so an empty key list is rejected first.
  if (keys.empty()) throw_compute("Lookup requires at least one key column.");
  const std::string& name = kwargs.table_name;
  // With a version, that version is used whatever the name now holds; without one, the name is
  // resolved at call time.
  const TablePtr table = kwargs.version ? table_by_version(name, *kwargs.version) : table_by_name(name);
  bool any_list = false;
  for (const auto& k : keys) any_list = any_list || k->dtype().id == TypeId::List;
  QV_LOG_DEBUG(kTarget, "Lookup '{}': {} rows, {} keys, mode={}, storage={}", name, keys[0]->length(), keys.size(),
               any_list ? "vector" : "scalar", storage_mode_text(table->storage_mode()));
  const LookupResult result = lookup_series(*table, keys);
  // The dtype check runs only when a NaN exists and the policy would raise, so its SchemaMismatch
  // pre-empts the missing-key error. Lookups that find every key, or that fill, skip it.
  if (result.any_nan && raises_on_missing(kwargs.on_missing)) check_key_types(*table, keys, name);
  return apply_missing_policy(result, keys, name, kwargs.on_missing, kwargs.fill_value);
}

bool raises_on_missing(const std::optional<std::string>& on_missing) {
  // An absent policy compares unequal to every word, so nullopt raises, as do unknown words and
  // case variants such as "NaN".
  return on_missing != "fill" && on_missing != "nan" && on_missing != "null";
}

ColumnPtr apply_missing_policy(const LookupResult& result, const std::vector<ColumnPtr>& keys,
                               const std::string& table, const std::optional<std::string>& on_missing,
                               std::optional<double> fill_value) {
  if (!result.any_nan) return result.column;  // nothing for any policy to do
  const std::string policy = on_missing.value_or("raise");
  // Without fill_value the fill is NaN, so values stay NaN; the column is still rebuilt.
  if (policy == "fill") return apply_fill(result.column, fill_value.value_or(std::nan("")));
  if (policy == "null") return apply_fill(result.column, std::nullopt);
  // The storage's result is returned as is, NaN included.
  if (policy == "nan") return result.column;
  // The return after this call is reached only when raise_if_missing finds no NaN, which can
  // happen because any_nan may be true without one.
  raise_if_missing(result.column, keys, table);
  return result.column;
}

}  // namespace qv::tables
