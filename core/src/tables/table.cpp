/*
 * Builds assumption tables and appends to them. build_with_mode gives text keys a text-to-code
 * mapping and tries array storage unless hash is asked for, falling back to hash storage.
 * build_combined checks that a new frame matches the table's keys, encodes its rows into row
 * hashes, rejects any hash already present, and returns a new hash-stored table. Every table keeps
 * its key and value columns as parts in TableRows and takes its version from a process-wide atomic
 * counter. A test hook can make the next build throw a fatal error.
 */
#include "tables/table.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "support/error.h"
#include "support/fmt.h"
#include "support/log.h"

namespace qv::tables {
namespace {

constexpr const char* kTarget = "quorvane_core_lib::assumptions::table";

// Set by arm_fatal_build and cleared by the exchange in the next build, so each arming fails
// exactly one build.
std::atomic<bool> g_fatal_build_armed{false};
// fetch_add hands each constructed table the current value and moves on, so the first table gets 1
// and concurrent builds never share a version.
std::atomic<uint64_t> g_next_version{1};

bool is_text_key(const DataType& t) { return t.id == TypeId::String || t.id == TypeId::Categorical; }

}  // namespace

namespace testing {
void arm_fatal_build() { g_fatal_build_armed.store(true); }
}  // namespace testing

// Only ASCII letters are lowered, so "ARRAY" parses but other characters must match exactly; the
// error quotes the text as given.
StorageMode parse_storage_mode(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "hash") return StorageMode::Hash;
  if (lower == "array") return StorageMode::Array;
  if (lower == "auto") return StorageMode::Auto;
  throw_compute(format("Invalid storage mode: '{}'. Use 'hash', 'array', or 'auto'", text));
}

std::string_view storage_mode_name(StorageMode mode) {
  switch (mode) {
    case StorageMode::Hash: return "Hash";
    case StorageMode::Array: return "Array";
    case StorageMode::Auto: return "Auto";
  }
  // Reached only for a value outside the three enumerators.
  return "Auto";
}

// Auto falls under "hash"; a constructed table's mode is only Array or Hash.
std::string_view storage_mode_text(StorageMode mode) { return mode == StorageMode::Array ? "array" : "hash"; }

CategoryMapping extract_category_mapping(const Column& col) {
  CategoryMapping mapping;
  for (size_t c = 0; c < col.n_chunks(); ++c) {
    const ArrayView v = col.chunk(c);
    for (int64_t i = 0; i < v.length(); ++i) {
      if (!v.is_valid(i)) continue;
      const Scalar s = scalar_at(v, i);
      // Non-text scalars without text are skipped. Codes follow first appearance across chunks:
      // texts "M", "F", "M" give M->0, F->1.
      if (s.kind != TypeId::String && !s.has_text) continue;
      if (mapping.find(s.text) == mapping.end()) mapping.emplace(s.text, static_cast<uint32_t>(mapping.size()));
    }
  }
  return mapping;
}

AssumptionTable::AssumptionTable(std::vector<std::string> key_columns, TableStorage storage,
                                 std::shared_ptr<const TableRows> rows)
    : key_columns_(std::move(key_columns)),
      storage_(std::move(storage)),
      mode_(std::holds_alternative<ArrayStorage>(storage_) ? StorageMode::Array : StorageMode::Hash),
      rows_(rows ? std::move(rows) : std::make_shared<const TableRows>()),
      version_(g_next_version.fetch_add(1)) {}

const TableRows& AssumptionTable::rows() const { return *rows_; }

int64_t AssumptionTable::row_count() const {
  int64_t n = 0;
  for (const DataFrame& part : rows_->parts) n += part.height();
  return n;
}

namespace {

// The key columns and then the value column of `df`, as the table keeps them.
DataFrame source_part(const DataFrame& df, const std::vector<std::string>& keys, const std::string& value_column) {
  std::vector<ColumnPtr> columns;
  columns.reserve(keys.size() + 1);
  for (const auto& key : keys) columns.push_back(df.column(key));
  columns.push_back(df.column(value_column));
  return DataFrame(std::move(columns));
}

}  // namespace

TablePtr AssumptionTable::build_with_mode(const DataFrame& df, const std::vector<std::string>& keys,
                                          const std::string& value_column, StorageMode mode) {
  // The flag is cleared before the throw, so the following build runs normally.
  if (g_fatal_build_armed.exchange(false)) throw_fatal("deliberate fatal error in a table build (test only)");
  // A table without keys has no rows to tell apart, and lookups need a key.
  if (keys.empty()) {
    throw_compute(
        "an assumption table needs at least one key column, got none; name the key column(s) that "
        "lookups match on");
  }

  // Text keys get a mapping built from their texts: category codes of the
  // host are per chunk, so the texts are the identity.
  CategoryMappings mappings;
  for (const auto& name : keys) {
    const Column& col = *df.column(name);
    if (!is_text_key(col.dtype())) continue;
    CategoryMapping mapping = extract_category_mapping(col);
    const size_t n = mapping.size();
    mappings.insert_or_assign(name, std::move(mapping));
    if (col.dtype().id == TypeId::String) {
      QV_LOG_DEBUG(kTarget, "Auto-cast string key '{}' to categorical with {} unique values", name, n);
    } else {
      QV_LOG_DEBUG(kTarget, "Extracted mapping for categorical key '{}' with {} unique values", name, n);
    }
  }

  auto rows = std::make_shared<TableRows>();
  if (mode != StorageMode::Hash) {
    // nullopt means the data does not suit array storage. Under Auto the fallback to hash is
    // silent; under Array it logs a warning.
    std::optional<ArrayStorage> array = ArrayStorage::build_with_mappings(df, keys, value_column, &mappings);
    if (array) {
      // The source part is recorded only once a storage has been built, so a throwing build leaves
      // nothing behind.
      rows->parts.push_back(source_part(df, keys, value_column));
      return std::make_shared<const AssumptionTable>(keys, std::move(*array), std::move(rows));
    }
    if (mode == StorageMode::Array) QV_LOG_WARN(kTarget, "Array storage not suitable, falling back to hash");
  }
  HashStorage hash = HashStorage::build(df, keys, value_column);
  rows->parts.push_back(source_part(df, keys, value_column));
  return std::make_shared<const AssumptionTable>(keys, std::move(hash), std::move(rows));
}

TablePtr AssumptionTable::build_combined(const DataFrame& df, const std::vector<std::string>& keys,
                                         const std::string& value_column) const {
  if (keys.size() != key_columns_.size()) {
    throw_compute(format("Key count mismatch: existing table has {} keys, new data has {} keys",
                         key_columns_.size(), keys.size()));
  }
  for (size_t k = 0; k < keys.size(); ++k) {
    if (keys[k] != key_columns_[k]) {
      throw_compute(format("Key name mismatch at position {}: existing table has '{}', new data has '{}'", k,
                           key_columns_[k], keys[k]));
    }
  }
  const auto* existing = std::get_if<HashStorage>(&storage_);
  if (!existing) {
    throw_compute(
        "Cannot append to table using array storage. This is a temporary limitation. Please use "
        "StorageMode::Hash when building tables that will need append operations.");
  }
  const std::vector<ColumnCodec>& codecs = existing->codecs();
  std::vector<ColumnPtr> key_cols;
  for (size_t k = 0; k < keys.size(); ++k) {
    key_cols.push_back(df.column(keys[k]));
    const ColumnCodec fresh = codec_for(key_cols.back()->dtype());
    // Only the string versus non-string class of the codec must match. A key may change between
    // non-string types, and its values are then encoded with the existing codec.
    if ((codecs[k] == ColumnCodec::String) != (fresh == ColumnCodec::String)) {
      throw_compute(format("Codec mismatch for key '{}': existing type {}, new type {}", keys[k],
                           codec_name(codecs[k]), codec_name(fresh)));
    }
  }

  // A copy, so the existing table's values stay untouched.
  HashStorage::ValueMap merged = existing->values();
  // Rechunked into one chunk so that the value at row j can be read by index j.
  const ColumnPtr value_col = rechunk(df.float64_column(value_column));
  const ArrayView vals = value_col->single();
  const int64_t height = df.height();
  const size_t nk = keys.size();
  std::vector<std::vector<uint64_t>> codes(nk, std::vector<uint64_t>(static_cast<size_t>(height)));
  std::vector<std::vector<uint8_t>> ok(nk, std::vector<uint8_t>(static_cast<size_t>(height)));
  for (size_t k = 0; k < nk; ++k) {
    int64_t pos = 0;
    for (size_t c = 0; c < key_cols[k]->n_chunks(); ++c) {
      const ArrayView v = key_cols[k]->chunk(c);
      // Each chunk's codes land at the running position pos, so codes[k][j] is row j of the whole
      // column.
      encode_codes(codecs[k], v, 0, v.length(), codes[k].data() + pos, ok[k].data() + pos);
      pos += v.length();
    }
  }

  // Capacity is rounded up to a power of two, and is at least 1 for an empty frame: height 5 gives
  // 8, height 0 gives 1.
  HashStorage::ValueMap fresh(std::bit_ceil(static_cast<size_t>(std::max<int64_t>(height, 1))));
  std::vector<uint64_t> row(nk);
  for (int64_t j = 0; j < height; ++j) {
    for (size_t k = 0; k < nk; ++k) {
      if (!ok[k][static_cast<size_t>(j)]) {
        throw_compute(format(
            "null or unencodable key value in column '{}' at source row {} while appending to table", keys[k], j));
      }
      row[k] = codes[k][static_cast<size_t>(j)];
    }
    // A null value is stored as NaN.
    const double value = vals.is_valid(j) ? vals.values<double>()[j] : std::numeric_limits<double>::quiet_NaN();
    // Entries are keyed by the row hash alone. Two rows of the new frame with the same key codes
    // do not error; the later row's value wins.
    fresh.insert_or_assign(row_hash(row.data(), nk), value);
  }
  bool clash = false;
  // All new keys are checked before any is merged, so one existing key combination rejects the
  // whole append.
  fresh.for_each([&](uint64_t h, double) { clash = clash || merged.contains(h); });
  if (clash) {
    throw_compute("Duplicate key found during append. Cannot append data with existing key combinations.");
  }
  merged.reserve(merged.size() + fresh.size());
  fresh.for_each([&](uint64_t h, double v) { merged.insert_or_assign(h, v); });
  // The earlier parts are carried over and the new frame is added as one more part.
  auto rows = std::make_shared<TableRows>(*rows_);
  rows->parts.push_back(source_part(df, keys, value_column));
  // The result is a separate table with its own new version, keeping the existing codecs.
  return std::make_shared<const AssumptionTable>(key_columns_, HashStorage(codecs, std::move(merged)),
                                                 std::move(rows));
}

}  // namespace qv::tables
