/*
 * Implements the ArrayView readers, which read one Arrow array's validity bits, strings, list
 * ranges and dictionary codes at a row index shifted by the array's offset. It also implements
 * Chunk's ownership of an array and Column's summaries. Column builds an ArrayView over each chunk
 * with the column's data type, and null counts and debug text all read through those views. Chunk
 * takes over an array by clearing the source's release callback, then calls that callback once
 * when it is destroyed.
 */
#include "host/column.h"

#include <cstring>

#include "host/array_tree.h"
#include "host/builders.h"
#include "support/error.h"
#include "support/fmt.h"

namespace qv {

// ---------------------------------------------------------------- ArrayView

int64_t ArrayView::null_count() const {
  // A Null-typed array counts every row as null, whatever its buffers hold. A non-negative
  // null_count from the producer is used as given, and only -1 starts a scan of the bitmap.
  if (dtype->id == TypeId::Null) return arr->length;
  if (arr->null_count >= 0) return arr->null_count;
  const Bitmap b = validity();
  if (!b.bits) return 0;
  int64_t n = 0;
  for (int64_t i = 0; i < arr->length; ++i) n += !b.get(i);
  return n;
}

int64_t ArrayView::count_nulls() const {
  if (dtype->id == TypeId::Null) return arr->length;
  // Reads buffers[0] directly instead of going through validity(), which hides the bitmap whenever
  // null_count is 0.
  if (arr->n_buffers == 0 || arr->buffers[0] == nullptr) return 0;
  const Bitmap b{static_cast<const uint8_t*>(arr->buffers[0]), arr->offset};
  int64_t n = 0;
  for (int64_t i = 0; i < arr->length; ++i) n += !b.get(i);
  return n;
}

Bitmap ArrayView::validity() const {
  // A null_count of 0 drops the bitmap, so every row reads as valid without touching buffers[0]. A
  // count of -1 keeps the bitmap.
  if (arr->n_buffers == 0 || arr->null_count == 0) return Bitmap{};
  return Bitmap{static_cast<const uint8_t*>(arr->buffers[0]), arr->offset};
}

bool ArrayView::is_valid(int64_t i) const {
  // Null-typed arrays have no validity buffer to consult, so every row is reported null here.
  if (dtype->id == TypeId::Null) return false;
  return validity().get(i);
}

bool ArrayView::bool_value(int64_t i) const {
  const auto* bits = static_cast<const uint8_t*>(arr->buffers[1]);
  const int64_t k = arr->offset + i;
  // Bits are stored least-significant first: with offset 0, row 10 is bit 2 of byte 1.
  return (bits[k >> 3] >> (k & 7)) & 1;
}

std::string_view ArrayView::str(int64_t i) const {
  const int64_t k = arr->offset + i;
  switch (dtype->phys) {
    case kPhysView: {
      // 16-byte views: length, then either 12 inline bytes or prefix, buffer index, offset.
      const auto* view = static_cast<const uint8_t*>(arr->buffers[1]) + 16 * k;
      int32_t len;
      std::memcpy(&len, view, 4);
      // Strings of at most 12 bytes are stored inside the view itself, right after the 4-byte
      // length.
      if (len <= 12) return {reinterpret_cast<const char*>(view + 4), static_cast<size_t>(len)};
      int32_t buf_index, offset;
      std::memcpy(&buf_index, view + 8, 4);
      std::memcpy(&offset, view + 12, 4);
      // buffers[2 + index] must be a data buffer. The last buffer holds the sizes of the variadic
      // buffers, so it is out of range.
      QV_ASSERT(buf_index >= 0 && 2 + buf_index < arr->n_buffers - 1);
      const auto* data = static_cast<const char*>(arr->buffers[2 + buf_index]);
      return {data + offset, static_cast<size_t>(len)};
    }
    case kPhysLarge: {
      const auto* offs = static_cast<const int64_t*>(arr->buffers[1]);
      const auto* data = static_cast<const char*>(arr->buffers[2]);
      // Offsets are absolute positions in data. For example, offsets 3 and 7 at row k give the 4
      // bytes from 3 up to 7.
      return {data + offs[k], static_cast<size_t>(offs[k + 1] - offs[k])};
    }
    default: {
      const auto* offs = static_cast<const int32_t*>(arr->buffers[1]);
      const auto* data = static_cast<const char*>(arr->buffers[2]);
      return {data + offs[k], static_cast<size_t>(offs[k + 1] - offs[k])};
    }
  }
}

std::pair<int64_t, int64_t> ArrayView::list_range(int64_t i) const {
  const int64_t k = arr->offset + i;
  if (dtype->id == TypeId::Array) {
    // Polars before 2 exports a sliced fixed-size array with its values
    // already cut to its rows and the offset meant for the validity only;
    // values too short for the offset to apply can only be read that way.
    const int64_t width = dtype->width;
    // Example: width 2, offset 3, length 2 and 4 child values. Since 4 < (3 + 2) * 2 = 10, row 0
    // maps to [0, 2) instead of [6, 8).
    const bool values_cut = arr->children[0]->length < (arr->offset + arr->length) * width;
    const int64_t row = values_cut ? i : k;
    return {row * width, (row + 1) * width};
  }
  if (dtype->phys == kPhysSmall) {
    const auto* offs = static_cast<const int32_t*>(arr->buffers[1]);
    return {offs[k], offs[k + 1]};
  }
  const auto* offs = static_cast<const int64_t*>(arr->buffers[1]);
  return {offs[k], offs[k + 1]};
}

ArrayView ArrayView::child(int64_t i) const {
  QV_ASSERT(i >= 0 && i < arr->n_children);
  const DataType* t = nullptr;
  // A struct child takes its field's type, and every other nested type takes the inner type.
  if (dtype->id == TypeId::Struct) t = &dtype->fields->at(static_cast<size_t>(i)).dtype;
  else t = &dtype->inner_type();
  return ArrayView{arr->children[i], t};
}

uint32_t ArrayView::cat_code(int64_t i) const {
  const int64_t k = arr->offset + i;
  switch (dtype->phys) {
    // phys gives the byte width of a code here. 8-byte codes are narrowed to 32 bits, and any
    // width other than 1, 2 or 8 is read as 4 bytes.
    case 1: return static_cast<const uint8_t*>(arr->buffers[1])[k];
    case 2: return static_cast<const uint16_t*>(arr->buffers[1])[k];
    case 8: return static_cast<uint32_t>(static_cast<const uint64_t*>(arr->buffers[1])[k]);
    default: return static_cast<const uint32_t*>(arr->buffers[1])[k];
  }
}

ArrayView ArrayView::dictionary() const {
  QV_ASSERT(arr->dictionary != nullptr);
  return ArrayView{arr->dictionary, &dtype->inner_type()};
}

// ---------------------------------------------------------------- Chunk

Chunk::Chunk(ArrowArray* src) : array_(*src) {
  // The ArrowArray struct is copied in the initializer, and clearing the source's release leaves
  // this chunk as the only one that frees the tree. The source must still own it.
  QV_ASSERT(src->release != nullptr);
  src->release = nullptr;
}

Chunk::~Chunk() {
  if (array_.release) array_.release(&array_);
}

// ---------------------------------------------------------------- Column

Column::Column(std::string name, DataType dtype, std::vector<ChunkPtr> chunks)
    : name_(std::move(name)), dtype_(std::move(dtype)), chunks_(std::move(chunks)) {
  // The column length is the sum of its chunk lengths, fixed at construction.
  for (const auto& c : chunks_) length_ += c->array().length;
}

int64_t Column::null_count() const {
  int64_t n = 0;
  // Adds up each chunk's null_count, so chunks that report -1 are scanned here.
  for (size_t i = 0; i < chunks_.size(); ++i) n += chunk(i).null_count();
  return n;
}

ArrayView Column::single() const {
  QV_ASSERT(chunks_.size() == 1);
  return chunk(0);
}

bool any_empty(std::initializer_list<ColumnPtr> columns) {
  for (const ColumnPtr& c : columns) {
    // Returns true at the first column with zero rows. An empty list gives false.
    if (c->length() == 0) return true;
  }
  return false;
}

namespace {

std::string value_text(const ArrayView& v, int64_t i) {
  // Renders one row for debug_string. Nulls print as null and text is quoted.
  if (!v.is_valid(i)) return "null";
  const DataType& t = *v.dtype;
  switch (t.id) {
    case TypeId::Float64: return to_text(v.values<double>()[i]);
    case TypeId::Float32: return to_text(static_cast<double>(v.values<float>()[i]));
    case TypeId::Int8: return to_text(static_cast<int64_t>(v.values<int8_t>()[i]));
    case TypeId::Int16: return to_text(static_cast<int64_t>(v.values<int16_t>()[i]));
    case TypeId::Int32: return to_text(static_cast<int64_t>(v.values<int32_t>()[i]));
    case TypeId::Int64: return to_text(v.values<int64_t>()[i]);
    case TypeId::UInt8: return to_text(static_cast<uint64_t>(v.values<uint8_t>()[i]));
    case TypeId::UInt16: return to_text(static_cast<uint64_t>(v.values<uint16_t>()[i]));
    case TypeId::UInt32: return to_text(static_cast<uint64_t>(v.values<uint32_t>()[i]));
    case TypeId::UInt64: return to_text(v.values<uint64_t>()[i]);
    case TypeId::Boolean: return v.bool_value(i) ? "true" : "false";
    case TypeId::String: return quoted(v.str(i));
    case TypeId::Categorical:
    case TypeId::Enum: return quoted(v.cat_text(i));
    case TypeId::List: {
      auto [s, e] = v.list_range(i);
      ArrayView c = v.child();
      std::string out = "[";
      // list_range gives positions in the child, so k indexes the child directly. A row of 25
      // values prints its first 10 followed by ', …'.
      for (int64_t k = s; k < e && k < s + 10; ++k) {
        if (k > s) out += ", ";
        out += value_text(c, k);
      }
      if (e - s > 10) out += ", …";
      return out + "]";
    }
    // Types without a branch here, such as Date or Decimal, print as an ellipsis.
    default: return "…";
  }
}

}  // namespace

std::string Column::debug_string() const {
  // Appended piecewise: GCC 12 at -O3 misreads `"literal" + std::string&&` (-Wrestrict).
  std::string out = "shape: (";
  out += std::to_string(length_);
  out += ",)\nSeries: '";
  out += name_;
  out += "' [";
  out += dtype_.short_name();
  out += "]\n[\n";
  int64_t shown = 0;
  // At most 10 rows are printed in total, counted across all chunks together, so later chunks are
  // skipped once the limit is reached.
  for (size_t c = 0; c < chunks_.size() && shown < 10; ++c) {
    ArrayView v = chunk(c);
    for (int64_t i = 0; i < v.length() && shown < 10; ++i, ++shown) {
      out += '\t';
      out += value_text(v, i);
      out += '\n';
    }
  }
  // The trailing ellipsis depends on the full column length, not on how many rows were printed.
  if (length_ > 10) out += "\t…\n";
  return out + "]";
}

}  // namespace qv
