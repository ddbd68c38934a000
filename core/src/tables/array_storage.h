// Array storage: an assumption table as a dense, row-major array of Float64
// cells with one axis per key column.
//
// A lookup encodes each key column (KeyEncoder), combines the codes into one
// flat cell index and reads the cell: a few multiply-adds per row, no hashing.
// Empty cells hold NaN, as do rows whose source value was null.
//
// Thread safety: immutable after the build; any number of lookups may run at
// once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tables/key_encoder.h"
#include "tables/lookup_result.h"
#include "host/frame.h"

namespace qv::tables {

// Key column name -> its category mapping (String and Categorical keys).
using CategoryMappings = std::map<std::string, CategoryMapping, std::less<>>;

// Arrays above this many bytes are not suitable (100 MiB, 13,107,200 cells).
inline constexpr uint64_t kArrayMemoryLimit = 104857600;

class ArrayStorage {
 public:
  // The storage, or nullopt when the table is too sparse (under one row per
  // ten cells) or too large; errors (bad key types, null or duplicate keys,
  // a value column that is not Float64) are thrown.
  static std::optional<ArrayStorage> build_with_mappings(const DataFrame& df, const std::vector<std::string>& keys,
                                                         const std::string& value_column,
                                                         const CategoryMappings* mappings);

  // One Float64 per row, named "lookup"; NaN for absent, null or unencodable
  // keys. ShapeMismatch when the key series differ in length.
  LookupResult lookup_scalar(const std::vector<ColumnPtr>& keys) const;

  // List[Float64] named "lookup_result", shaped like the first list key
  // (list_positions[0]); the caller has checked the shapes (equal row counts,
  // equal list lengths per row, scalar keys of length `rows`).
  LookupResult lookup_vector_batch(const std::vector<ColumnPtr>& keys, int64_t rows,
                                   const std::vector<size_t>& list_positions) const;

  const std::vector<KeyEncoder>& encoders() const { return encoders_; }
  const std::vector<uint64_t>& strides() const { return strides_; }
  uint64_t capacity() const { return values_.size(); }
  double cell(uint64_t i) const { return values_.at(i); }
  // The cells, row-major (capacity() of them).
  const double* cells() const { return values_.data(); }

 private:
  ArrayStorage(std::vector<KeyEncoder> encoders, std::vector<uint64_t> strides, std::vector<double> values)
      : encoders_(std::move(encoders)), strides_(std::move(strides)), values_(std::move(values)) {}

  // out[r] = values[sum code_k[r] * stride_k] for r < n, NaN for a missing
  // code; code_k[r] is codes[k * stride + r]. True if any out[r] is NaN.
  bool gather(const uint32_t* codes, size_t stride, int64_t n, double* out) const;
  // Rows [first, last) of one or two Int32/Int64 key columns without nulls on
  // integer axes, read without codes; true when a NaN was written.
  bool gather_direct(const std::vector<ColumnPtr>& cols, int64_t first, int64_t last, double* out) const;

  std::vector<KeyEncoder> encoders_;
  std::vector<uint64_t> strides_;
  std::vector<double> values_;
};

}  // namespace qv::tables
