// Assumption tables: one registered rate table (mortality, lapse, ...) built
// once from a data frame with key columns and a Float64 value column into a
// lookup structure, and never modified afterwards.
//
// Build picks the storage: the dense array storage when asked for ("array") or
// when the table is dense and small enough ("auto"), otherwise the hash
// storage. An append builds a new table from an existing hash-stored one plus
// new rows; the existing table is left as it was.
//
// Thread safety: tables are immutable; any number of threads may read one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tables/array_storage.h"
#include "tables/hash_storage.h"
#include "host/frame.h"

namespace qv::tables {

enum class StorageMode : uint8_t { Hash = 0, Array = 1, Auto = 2 };

// "hash", "array" or "auto" in any letter case; ComputeError otherwise.
StorageMode parse_storage_mode(std::string_view text);
// Debug names: "Hash", "Array", "Auto".
std::string_view storage_mode_name(StorageMode mode);
// Reported for a built table: "hash" or "array".
std::string_view storage_mode_text(StorageMode mode);

using TableStorage = std::variant<ArrayStorage, HashStorage>;

// The rows a table was built from: one frame per registration or append,
// each holding the key columns (in key order) and then the value column. Kept
// so that a table can be given back (snapshots, pickled handles); the frames
// share their buffers with the data the caller handed in.
struct TableRows {
  std::vector<DataFrame> parts;
};

class AssumptionTable;
using TablePtr = std::shared_ptr<const AssumptionTable>;

class AssumptionTable {
 public:
  AssumptionTable(std::vector<std::string> key_columns, TableStorage storage,
                  std::shared_ptr<const TableRows> rows = nullptr);

  // Builds in the requested mode; errors are thrown (see the failure table of
  // each storage), and nothing is kept on failure.
  static TablePtr build_with_mode(const DataFrame& df, const std::vector<std::string>& keys,
                                  const std::string& value_column, StorageMode mode);
  // The append: this table's entries plus the new rows, as a new hash-stored
  // table.
  TablePtr build_combined(const DataFrame& df, const std::vector<std::string>& keys,
                          const std::string& value_column) const;

  const std::vector<std::string>& key_columns() const { return key_columns_; }
  std::vector<std::string> get_key_columns_owned() const { return key_columns_; }
  const TableStorage& storage() const { return storage_; }
  StorageMode storage_mode() const { return mode_; }
  // Unique within the process for every table built (never reused), so that
  // a lookup can name exactly this table.
  uint64_t version() const { return version_; }
  // The source rows (empty parts for a table built without them).
  const TableRows& rows() const;
  // Rows over all parts.
  int64_t row_count() const;
  // Bytes held: the lookup structure plus the source rows' buffers.
  uint64_t memory_bytes() const;

 private:
  std::vector<std::string> key_columns_;
  TableStorage storage_;
  StorageMode mode_;
  std::shared_ptr<const TableRows> rows_;
  uint64_t version_;
};

// Category text -> code in order of first appearance, nulls skipped, for a
// String or Categorical column (categoricals by their category text).
CategoryMapping extract_category_mapping(const Column& col);

namespace testing {
// Test-only: makes the next table build fail with a fatal error (not a user
// error), to exercise the registry's poisoning. Never armed in normal use.
void arm_fatal_build();
}  // namespace testing

}  // namespace qv::tables
