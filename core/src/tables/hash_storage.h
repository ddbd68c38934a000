// Hash storage: an assumption table as a map from a 64-bit row hash of the key
// values to the Float64 value.
//
// Each key value becomes a 64-bit code through its column's ColumnCodec; the
// codes of a row are mixed into one row hash. Key values are not stored, so
// distinct key rows with equal row hashes are detected at build time and
// rejected. Serves any table, sparse or dense, and is the only storage that
// can be appended to.
//
// Matching follows the same rule as the array storage: numbers match numbers
// by value (3, 3u and 3.0 are one key; 2^64 - 1 is not -1), texts match texts
// by text (String, Categorical and Enum values alike: the host re-codes
// categorical chunks, so physical codes are not identities), and a number
// never matches a text.
//
// Thread safety: immutable after the build. Scalar lookups spread their rows
// over the process-wide thread pool; every other entry point runs on the
// calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tables/lookup_result.h"
#include "host/frame.h"
#include "support/hash_map.h"

namespace qv::tables {

enum class ColumnCodec : uint8_t { String, Float64, Integer };

// "String", "Float64", "Integer".
std::string_view codec_name(ColumnCodec codec);
// String for String and Categorical columns, Float64 for Float64, else Integer.
ColumnCodec codec_for(const DataType& dtype);

// Codes of rows [start, start + len) of a chunk view; ok[i] is 0 where a
// value has no code (null, or a kind the codec cannot encode).
void encode_codes(ColumnCodec codec, const ArrayView& view, int64_t start, int64_t len, uint64_t* codes,
                  uint8_t* ok);

// The row hash of one key row's codes: the codes, in key order, through the
// keyed hasher, whatever the number of keys. Every code is mixed with the
// process keys before it meets the next one, so distinct key rows collide
// only by chance (a plain XOR-multiply of raw codes made (-1, -1) hash like
// (1, 1)). `seed` is a fresh hasher, copied per row in hot loops.
inline uint64_t row_hash(const hash::KeyedHasher& seed, const uint64_t* codes, size_t n_keys) {
  hash::KeyedHasher h = seed;
  for (size_t k = 0; k < n_keys; ++k) h.write_u64(codes[k]);
  return h.finish();
}
uint64_t row_hash(const uint64_t* codes, size_t n_keys);

class HashStorage {
 public:
  using ValueMap = HashMap64<double>;

  HashStorage(std::vector<ColumnCodec> codecs, ValueMap values)
      : codecs_(std::move(codecs)), values_(std::move(values)) {}

  // ComputeError for a null or unencodable key, a duplicate key row or a
  // row-hash collision; SchemaMismatch for a value column that is not Float64.
  static HashStorage build(const DataFrame& df, const std::vector<std::string>& keys,
                           const std::string& value_column);

  // One Float64 per row named "lookup"; NaN where keys are null, unencodable
  // or absent. ShapeMismatch when the key series differ in length.
  LookupResult lookup_scalar(const std::vector<ColumnPtr>& keys) const;

  // List[Float64] shaped like the first list key (list_positions[0]), one
  // value per element; the caller has checked the shapes as for the array
  // storage's vector lookup.
  LookupResult lookup_vector(const std::vector<ColumnPtr>& keys, int64_t rows,
                             const std::vector<size_t>& list_positions) const;

  const std::vector<ColumnCodec>& codecs() const { return codecs_; }
  const ValueMap& values() const { return values_; }

 private:
  std::vector<ColumnCodec> codecs_;
  ValueMap values_;
};

namespace testing {
// Test-only: the next hash build gives every row the same row hash, so that
// the collision check (otherwise met only by chance) can be exercised.
void arm_row_hash_collision();
}  // namespace testing

}  // namespace qv::tables
