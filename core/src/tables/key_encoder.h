// Key encoders: the values of one key column as dense unsigned 32-bit codes,
// the coordinates of an array-stored table's cells along one axis.
//
// Every code is below the encoder's size. A value without a code (null, out of
// range, unknown text, unsupported kind) yields kMissingCode, which the array
// storage treats as no cell.
//
// Categorical values are identified by their category text, never by their
// physical code: the host re-codes categorical chunks at the plugin boundary,
// so a physical code means nothing outside its own chunk.
//
// Thread safety: encoders are immutable once built and may be read by any
// number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/column.h"
#include "host/scalar.h"

namespace qv::tables {

inline constexpr uint32_t kMissingCode = 0xFFFFFFFFu;

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Category text -> dense code (0, 1, 2 ... in order of first appearance).
using CategoryMapping = std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>;

class KeyEncoder {
 public:
  enum class Kind { IntegerRange, SortedStrings, CategoricalPhysical, CategoryMap };

  // Chooses the variant from the column's data type. ComputeError for a
  // Float64 key with a fraction (or NaN, infinity) and for unsupported types.
  static KeyEncoder from_column(const Column& col);
  static KeyEncoder integer_range(int64_t offset, uint64_t size);
  // A copy of a table's category mapping.
  static KeyEncoder category_map(const CategoryMapping& mapping);

  Kind kind() const { return kind_; }
  uint64_t size() const { return size_; }
  int64_t offset() const { return offset_; }

  // The code of one value, or nullopt.
  std::optional<uint32_t> encode(const Scalar& value) const;
  // One code per row (kMissingCode where encode gives nullopt). Never fails.
  std::vector<uint32_t> encode_column(const Column& col) const;

  // An encoder bound to one chunk, for encoding it range by range (a
  // categorical chunk's dictionary is translated once, here).
  class ChunkCoder {
   public:
    ChunkCoder(const KeyEncoder& encoder, const ArrayView& view);
    // Codes of rows [start, start + len) into out[0 .. len).
    void encode(int64_t start, int64_t len, uint32_t* out) const;

   private:
    const KeyEncoder* encoder_;
    ArrayView view_;
    bool by_dictionary_ = false;
    std::vector<uint32_t> dictionary_codes_;
  };

 private:
  KeyEncoder(Kind kind, int64_t offset, uint64_t size, std::shared_ptr<const CategoryMapping> index)
      : kind_(kind), offset_(offset), size_(size), index_(std::move(index)) {}

  std::optional<uint32_t> code_of_int(int64_t v) const;
  std::optional<uint32_t> code_of_text(std::string_view text) const;
  bool accepts_text_of(TypeId kind) const;

  Kind kind_;
  int64_t offset_ = 0;
  uint64_t size_ = 0;
  std::shared_ptr<const CategoryMapping> index_;  // text variants only
};

// The Int64 equal to a Float64, when there is one: the value is whole and
// inside the signed 64-bit range (1e21 equals no Int64; NaN and infinities
// equal none).
std::optional<int64_t> f64_to_exact_i64(double v);

}  // namespace qv::tables
