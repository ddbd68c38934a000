/*
 * Answers lookups against one assumption table, choosing a path by the shape of the keys.
 * lookup_series broadcasts length-1 keys and returns a typed empty result when there are no rows.
 * Plain keys go to the storage's scalar lookup, array storage first and hash storage otherwise.
 * Any list key goes to lookup_vector_fallback, which checks each key's outer length and, per row,
 * that all list keys have equal inner lengths before calling the storage's vector lookup.
 */
#include "tables/lookup.h"

#include <algorithm>

#include "host/builders.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/log.h"

namespace qv::tables {
namespace {

// Log target for the debug message of the hash-storage vector lookup.
constexpr const char* kTarget = "quorvane_core_lib::assumptions::table";

bool is_list(const ColumnPtr& c) { return c->dtype().id == TypeId::List; }

// Element count of row i of a list column; 0 for a null row.
int64_t inner_len(const Column& col, int64_t i) {
  const Scalar s = scalar_at(col, i);
  if (s.is_null()) return 0;
  // A non-null row of a List column must yield a List scalar whose start and end bound its items;
  // a row with start 4 and end 7 gives 3.
  if (s.kind != TypeId::List) throw_compute("Expected List type in compute_inner_len");
  return s.end - s.start;
}

// Renders key positions for the debug log, e.g. {0, 2} as "[0, 2]".
std::string positions_text(const std::vector<size_t>& positions) {
  std::string s = "[";
  for (size_t k = 0; k < positions.size(); ++k) s += (k ? ", " : "") + to_text(positions[k]);
  return s + "]";
}

// No rows: Float64, or List[Float64] when a key is a list, as a lookup of
// rows would give.
LookupResult empty_result(bool list) {
  ColumnPtr values = float64_builder(0).finish(list ? "inner" : "lookup");
  if (!list) return {values, false};
  Buffer offsets = Buffer::of<int64_t>(1);
  offsets.as<int64_t>()[0] = 0;
  // A List with zero rows still needs one offset of 0. any_nan is false, so every missing-key
  // policy passes it through unchanged.
  return {make_list("lookup_result", std::move(offsets), 0, values), false};
}

}  // namespace

LookupResult lookup_series(const AssumptionTable& table, const std::vector<ColumnPtr>& keys_in) {
  if (keys_in.size() != table.key_columns().size()) throw_error(ErrorKind::ShapeMismatch, "wrong # key columns");
  // Length-1 keys stand for every row: of the longest key, or of none when a
  // key is empty and the others have one row (an empty frame beside a literal).
  int64_t longest = 0;
  // Worked cases: key lengths 0 and 1 give longest 1 with an empty key, so the empty result;
  // lengths 5 and 1 broadcast the second key to 5; all keys empty gives longest 0.
  bool any_empty = false;
  for (const auto& k : keys_in) {
    longest = std::max(longest, k->length());
    any_empty = any_empty || k->length() == 0;
  }
  const bool any_list = std::any_of(keys_in.begin(), keys_in.end(), is_list);
  if (longest == 0 || (longest == 1 && any_empty)) return empty_result(any_list);
  std::vector<ColumnPtr> keys = keys_in;
  // At longest 1 every key already has length 1, since an empty key returned above, so nothing is
  // broadcast.
  if (longest > 1) {
    for (auto& k : keys) {
      if (k->length() == 1) k = broadcast(k, 0, longest);
    }
  }
  // List keys need per-row element expansion; plain keys take the scalar path of whichever storage
  // the table holds.
  if (any_list) return lookup_vector_fallback(table, keys);
  if (const auto* array = std::get_if<ArrayStorage>(&table.storage())) return array->lookup_scalar(keys);
  return std::get<HashStorage>(table.storage()).lookup_scalar(keys);
}

LookupResult lookup_vector_fallback(const AssumptionTable& table, const std::vector<ColumnPtr>& keys) {
  std::vector<size_t> list_positions;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (is_list(keys[k])) list_positions.push_back(k);
  }
  QV_ASSERT(!list_positions.empty());
  const size_t first = list_positions[0];
  // The first list key sets the row count that every list key must match; a plain key may have
  // length 1 or that count.
  const int64_t rows = keys[first]->length();
  for (size_t k = 0; k < keys.size(); ++k) {
    const int64_t len = keys[k]->length();
    if (is_list(keys[k])) {
      if (len != rows) {
        throw_error(ErrorKind::ShapeMismatch,
                    format("Vector length mismatch: expected {}, got {} for column {}", rows, len, k));
      }
    } else if (len != 1 && len != rows) {
      throw_error(ErrorKind::ShapeMismatch,
                  format("Scalar column {} has length {} but expected 1 or {} for broadcasting", k, len, rows));
    }
  }
  // With two or more list keys, each row's inner length must equal the first list key's: inner
  // lengths [3, 4] against [3, 5] fail at row 1 with 4 vs 5. Each column is rechunked once,
  // outside the row loop.
  if (list_positions.size() > 1) {
    const ColumnPtr lead = rechunk(keys[first]);
    for (size_t p = 1; p < list_positions.size(); ++p) {
      const ColumnPtr other = rechunk(keys[list_positions[p]]);
      for (int64_t i = 0; i < rows; ++i) {
        const int64_t a = inner_len(*lead, i), b = inner_len(*other, i);
        if (a != b) {
          throw_error(ErrorKind::ShapeMismatch,
                      format("ragged inner key lists at row {}: one vector key column has {} elements, another "
                             "has {}; inner lengths must match across all vector key columns",
                             i, a, b));
        }
      }
    }
  }
  // Array storage is given the row count and the list positions and does the whole batch itself;
  // only the hash path logs.
  if (const auto* array = std::get_if<ArrayStorage>(&table.storage())) {
    return array->lookup_vector_batch(keys, rows, list_positions);
  }
  QV_LOG_DEBUG(kTarget, "lookup_vector: vector_len={}, vector_indices={}", rows, positions_text(list_positions));
  return std::get<HashStorage>(table.storage()).lookup_vector(keys, rows, list_positions);
}

}  // namespace qv::tables
