// Columns and chunks: the host's column model.
//
// A `Column` is immutable and shared (ColumnPtr): a name, a data type and one or
// more chunks. A `Chunk` owns one Arrow array tree (imported from the host or
// built here) and calls its release callback when the last reference goes.
// `ArrayView` is a non-owning typed window on one array of that tree; it honours
// the array's `offset` for values and validity and stays valid while the chunk
// lives.
//
// Thread safety: columns and chunks are immutable after construction and may be
// read from any number of threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/arrow_c.h"
#include "host/dtype.h"

namespace qv {

// Validity bitmap window; `bits == nullptr` means every slot is valid.
struct Bitmap {
  const uint8_t* bits = nullptr;
  int64_t offset = 0;
  bool get(int64_t i) const {
    if (!bits) return true;
    const int64_t k = offset + i;
    return (bits[k >> 3] >> (k & 7)) & 1;
  }
};

// Non-owning view of one Arrow array whose layout matches `dtype`.
struct ArrayView {
  const ArrowArray* arr = nullptr;
  const DataType* dtype = nullptr;

  int64_t length() const { return arr->length; }
  int64_t offset() const { return arr->offset; }
  // Counts nulls when the producer left null_count unknown (-1).
  int64_t null_count() const;
  // Counts the unset validity bits, whatever null_count says.
  int64_t count_nulls() const;
  bool has_nulls() const { return null_count() > 0; }
  Bitmap validity() const;
  bool is_valid(int64_t i) const;

  // Primitive values, already advanced by the array offset: values<double>()[i].
  template <class T>
  const T* values() const {
    return static_cast<const T*>(arr->buffers[1]) + arr->offset;
  }
  // Boolean value bit at i (bit-packed layout).
  bool bool_value(int64_t i) const;
  // Text at i for String/Binary (Utf8View, 32- and 64-bit offset layouts).
  std::string_view str(int64_t i) const;
  // List rows: [start, end) in the child's index space (32- or 64-bit offsets).
  // Fixed-size arrays: [i*width, (i+1)*width) shifted by the offset (unless
  // the values are too short for it: then they start at the array's row 0).
  std::pair<int64_t, int64_t> list_range(int64_t i) const;
  // Child array: the list's values, a struct field, an array's values.
  ArrayView child(int64_t i = 0) const;
  // Categorical/Enum: the physical code at i and the dictionary as a String view.
  uint32_t cat_code(int64_t i) const;
  ArrayView dictionary() const;
  // Text of the category at i (requires is_valid(i)).
  std::string_view cat_text(int64_t i) const { return dictionary().str(cat_code(i)); }
};

// One owned Arrow array tree.
class Chunk {
 public:
  // Takes over `src`'s contents (src->release becomes null).
  explicit Chunk(ArrowArray* src);
  ~Chunk();
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  const ArrowArray& array() const { return array_; }

 private:
  ArrowArray array_;
};

using ChunkPtr = std::shared_ptr<const Chunk>;

class Column;
using ColumnPtr = std::shared_ptr<const Column>;

class Column {
 public:
  Column(std::string name, DataType dtype, std::vector<ChunkPtr> chunks);

  const std::string& name() const { return name_; }
  const DataType& dtype() const { return dtype_; }
  int64_t length() const { return length_; }
  int64_t null_count() const;
  size_t n_chunks() const { return chunks_.size(); }
  const ChunkPtr& chunk_ptr(size_t i) const { return chunks_.at(i); }
  ArrayView chunk(size_t i) const { return ArrayView{&chunks_.at(i)->array(), &dtype_}; }

  // The single chunk of a one-chunk column (fatal otherwise); see rechunk().
  ArrayView single() const;

  // Host's debug rendering of the column header: shape and dtype, e.g.
  // `shape: (3,)\nSeries: 'a' [f64]` followed by up to 10 values.
  std::string debug_string() const;

 private:
  std::string name_;
  DataType dtype_;
  std::vector<ChunkPtr> chunks_;
  int64_t length_ = 0;
};

// Chunk merging: a column with exactly one chunk holding the same rows (the
// column itself when it already has one chunk).
ColumnPtr rechunk(const ColumnPtr& col);

// Rows [offset, offset + length) of `col` as a new column sharing the buffers.
ColumnPtr slice(const ColumnPtr& col, int64_t offset, int64_t length);

// The value at `row` repeated `n` times (a fresh one-chunk column).
ColumnPtr broadcast(const ColumnPtr& col, int64_t row, int64_t n);

// True when one of `columns` has no rows. An element-wise result over them has
// none either: a one-row operand stands for every row of an empty column too
// (an empty frame beside plain values), so nothing is read from it.
bool any_empty(std::initializer_list<ColumnPtr> columns);

}  // namespace qv
