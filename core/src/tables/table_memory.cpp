// Bytes held by a table: its lookup structure and the buffers of its source
// rows. Buffers are counted from the Arrow layout (the C interface carries no
// buffer sizes), over the whole buffer a sliced array points into.

#include "tables/table.h"

namespace qv::tables {
namespace {

uint64_t bitmap_bytes(int64_t bits) { return static_cast<uint64_t>((bits + 7) / 8); }

uint64_t text_bytes(const ArrowArray& a, uint8_t phys, int64_t slots) {
  if (phys == kPhysView) {
    // Views of 16 bytes, then the data buffers, whose sizes the last buffer
    // lists (one int64 per data buffer).
    uint64_t bytes = static_cast<uint64_t>(slots) * 16;
    if (a.n_buffers < 3 || a.buffers[a.n_buffers - 1] == nullptr) return bytes;
    const auto* sizes = static_cast<const int64_t*>(a.buffers[a.n_buffers - 1]);
    for (int64_t b = 0; b < a.n_buffers - 3; ++b) bytes += static_cast<uint64_t>(sizes[b]);
    return bytes;
  }
  if (a.n_buffers < 3 || a.buffers[1] == nullptr) return 0;
  if (phys == kPhysSmall) {
    const int32_t end = static_cast<const int32_t*>(a.buffers[1])[slots];
    return static_cast<uint64_t>(slots + 1) * 4 + static_cast<uint64_t>(end);
  }
  const int64_t end = static_cast<const int64_t*>(a.buffers[1])[slots];
  return static_cast<uint64_t>(slots + 1) * 8 + static_cast<uint64_t>(end);
}

uint64_t array_bytes(const ArrowArray& a, const DataType& t) {
  const int64_t slots = a.offset + a.length;
  uint64_t bytes = a.n_buffers > 0 && a.buffers[0] != nullptr ? bitmap_bytes(slots) : 0;
  if (const size_t w = fixed_width(t.id); w > 0) return bytes + static_cast<uint64_t>(slots) * w;
  switch (t.id) {
    case TypeId::Boolean: return bytes + bitmap_bytes(slots);
    case TypeId::String:
    case TypeId::Binary: return bytes + text_bytes(a, t.phys, slots);
    case TypeId::Categorical:
    case TypeId::Enum: {
      bytes += static_cast<uint64_t>(slots) * (t.phys == 0 ? 4 : t.phys);
      if (a.dictionary != nullptr && t.inner) bytes += array_bytes(*a.dictionary, *t.inner);
      return bytes;
    }
    default: return bytes;  // key and value columns are of the kinds above
  }
}

uint64_t column_bytes(const Column& col) {
  uint64_t bytes = 0;
  for (size_t c = 0; c < col.n_chunks(); ++c) bytes += array_bytes(col.chunk_ptr(c)->array(), col.dtype());
  return bytes;
}

}  // namespace

uint64_t AssumptionTable::memory_bytes() const {
  uint64_t bytes = 0;
  if (const auto* array = std::get_if<ArrayStorage>(&storage_)) {
    bytes += array->capacity() * sizeof(double);
  } else if (const auto* hash = std::get_if<HashStorage>(&storage_)) {
    bytes += hash->values().memory_bytes();
  }
  for (const DataFrame& part : rows_->parts) {
    for (const ColumnPtr& col : part.columns()) bytes += column_bytes(*col);
  }
  return bytes;
}

}  // namespace qv::tables
