// Chunk merging, slicing and broadcasting: rows of one or more arrays copied
// into one freshly built chunk.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "host/array_tree.h"
#include "host/builders.h"
#include "host/column.h"
#include "support/error.h"

namespace qv {
namespace {

// A run of rows to copy: `length` rows of `view` beginning at row `start`. The merge functions
// read values by `start + i` through the view; concat_primitive and concat_struct also add the
// view's own offset for raw buffer or child access.
struct Segment {
  ArrayView view;
  int64_t start;
  int64_t length;
};

// Row count of the merged chunk, used to size every output buffer; an empty segment list gives 0.
int64_t total_length(const std::vector<Segment>& segs) {
  int64_t n = 0;
  for (const auto& s : segs) n += s.length;
  return n;
}

// Validity of the concatenated rows; no buffer when nothing is null.
std::optional<Buffer> concat_validity(const std::vector<Segment>& segs, int64_t n, int64_t* nulls) {
  ValidityBuilder vb(n);
  int64_t pos = 0;
  for (const auto& s : segs) {
    // Rows are read only where a segment is of Null type or carries a bitmap; other segments are
    // skipped, but `pos` still advances past them so later segments land at the right output rows.
    if (s.view.dtype->id == TypeId::Null || s.view.validity().bits) {
      for (int64_t i = 0; i < s.length; ++i) vb.set(pos + i, s.view.is_valid(s.start + i));
    }
    pos += s.length;
  }
  *nulls = vb.null_count();
  return vb.finish();
}

ChunkPtr concat(const DataType& dtype, const std::vector<Segment>& segs, DataType* out_type);

// Copies each segment's values as one contiguous block of `w` bytes per row, then builds validity
// separately. Example: Int32 (w 4), a segment with start 2 on a view whose offset is 3 reads from
// byte 4*(3+2) = 20 of the values buffer.
ChunkPtr concat_primitive(const DataType& dtype, const std::vector<Segment>& segs) {
  const size_t w = fixed_width(dtype.id);
  // Only types with a nonzero fixed_width may reach here; the dispatcher's default branch sends
  // every id it does not handle itself.
  QV_ASSERT(w > 0);
  const int64_t n = total_length(segs);
  Buffer values(w * static_cast<size_t>(n));
  auto* dst = values.as<uint8_t>();
  for (const auto& s : segs) {
    const auto* src = static_cast<const uint8_t*>(s.view.arr->buffers[1]) + w * (s.view.offset() + s.start);
    if (s.length) std::memcpy(dst, src, w * static_cast<size_t>(s.length));
    dst += w * static_cast<size_t>(s.length);
  }
  int64_t nulls = 0;
  auto validity = concat_validity(segs, n, &nulls);
  std::vector<Buffer> bufs;
  // Slot 0 stays an empty Buffer when concat_validity returns nothing, keeping the
  // validity-then-values buffer order of the output chunk.
  bufs.push_back(validity ? std::move(*validity) : Buffer());
  bufs.push_back(std::move(values));
  return make_chunk(n, nulls, std::move(bufs));
}

// Rebuilds the bit-packed values one row at a time because segments may begin at any bit. The
// buffer is zeroed first so only true bits need setting; output row 10 sets bit 2 of byte 1 (10>>3
// = 1, 10&7 = 2).
ChunkPtr concat_boolean(const std::vector<Segment>& segs) {
  const int64_t n = total_length(segs);
  Buffer bits((static_cast<size_t>(n) + 7) / 8);
  bits.zero();
  auto* b = bits.as<uint8_t>();
  int64_t pos = 0;
  for (const auto& s : segs) {
    for (int64_t i = 0; i < s.length; ++i, ++pos) {
      if (s.view.bool_value(s.start + i)) b[pos >> 3] |= static_cast<uint8_t>(1u << (pos & 7));
    }
  }
  int64_t nulls = 0;
  auto validity = concat_validity(segs, n, &nulls);
  std::vector<Buffer> bufs;
  bufs.push_back(validity ? std::move(*validity) : Buffer());
  bufs.push_back(std::move(bits));
  return make_chunk(n, nulls, std::move(bufs));
}

// Two passes: the first sums the byte lengths of valid rows so the data buffer is allocated once
// at its exact size, the second copies text and writes 64-bit offsets. Null rows add no bytes and
// repeat the previous offset: rows "ab", null, "c" give offsets 0, 2, 2, 3 and 3 data bytes.
ChunkPtr concat_string(const std::vector<Segment>& segs) {
  const int64_t n = total_length(segs);
  size_t total = 0;
  for (const auto& s : segs)
    for (int64_t i = 0; i < s.length; ++i)
      if (s.view.is_valid(s.start + i)) total += s.view.str(s.start + i).size();
  Buffer offsets = Buffer::of<int64_t>(static_cast<size_t>(n) + 1);
  Buffer data(total);
  auto* o = offsets.as<int64_t>();
  int64_t pos = 0, row = 0;
  o[0] = 0;
  for (const auto& s : segs) {
    for (int64_t i = 0; i < s.length; ++i, ++row) {
      if (s.view.is_valid(s.start + i)) {
        auto text = s.view.str(s.start + i);
        // Empty strings skip the copy; their offset entry still repeats the previous one.
        if (!text.empty()) std::memcpy(data.as<char>() + pos, text.data(), text.size());
        pos += static_cast<int64_t>(text.size());
      }
      o[row + 1] = pos;
    }
  }
  int64_t nulls = 0;
  auto validity = concat_validity(segs, n, &nulls);
  std::vector<Buffer> bufs;
  bufs.push_back(validity ? std::move(*validity) : Buffer());
  bufs.push_back(std::move(offsets));
  bufs.push_back(std::move(data));
  return make_chunk(n, nulls, std::move(bufs));
}

// Writes new offsets from each row's list_range, then concatenates the referenced child rows
// recursively into one child chunk. Consecutive ranges in the same child array merge into one
// segment: ranges [0,2) and [2,5) become start 0 length 5, while a following range [7,9) starts a
// new segment because child rows 5 and 6 are not referenced.
ChunkPtr concat_list(const DataType& dtype, const std::vector<Segment>& segs, DataType* out_type) {
  const int64_t n = total_length(segs);
  Buffer offsets = Buffer::of<int64_t>(static_cast<size_t>(n) + 1);
  auto* o = offsets.as<int64_t>();
  std::vector<Segment> child_segs;
  int64_t pos = 0, row = 0;
  o[0] = 0;
  // Child rows are copied in runs: Polars may leave gaps under null rows.
  for (const auto& s : segs) {
    ArrayView child = s.view.child();
    for (int64_t i = 0; i < s.length; ++i, ++row) {
      auto [b, e] = s.view.list_range(s.start + i);
      pos += e - b;
      o[row + 1] = pos;
      // Empty or null lists add no child rows but still get their offset entry above.
      if (e == b) continue;
      Segment* last = child_segs.empty() ? nullptr : &child_segs.back();
      if (last && last->view.arr == child.arr && last->start + last->length == b) {
        last->length += e - b;
      } else {
        child_segs.push_back(Segment{child, b, e - b});
      }
    }
  }
  DataType child_type;
  // The child's reported type is kept so layout changes deeper down, such as a string's offset
  // width, show up in the list type.
  auto child = concat(dtype.inner_type(), child_segs, &child_type);
  int64_t nulls = 0;
  auto validity = concat_validity(segs, n, &nulls);
  std::vector<Buffer> bufs;
  bufs.push_back(validity ? std::move(*validity) : Buffer());
  bufs.push_back(std::move(offsets));
  *out_type = DataType::list(child_type);
  // Offsets were written as int64, so the list is marked with the 64-bit offset layout.
  out_type->phys = kPhysLarge;
  return make_chunk(n, nulls, std::move(bufs), {child});
}

// Each field is concatenated independently over the same row ranges as the parent, so every child
// comes out with n rows; the rebuilt field types carry whatever layout the recursive calls chose.
ChunkPtr concat_struct(const DataType& dtype, const std::vector<Segment>& segs, DataType* out_type) {
  const int64_t n = total_length(segs);
  std::vector<ChunkPtr> children;
  std::vector<Field> fields;
  for (size_t f = 0; f < dtype.fields->size(); ++f) {
    std::vector<Segment> child_segs;
    for (const auto& s : segs) {
      // Struct children are indexed with the parent's offset added.
      child_segs.push_back(Segment{s.view.child(static_cast<int64_t>(f)), s.view.offset() + s.start, s.length});
    }
    DataType child_type;
    children.push_back(concat((*dtype.fields)[f].dtype, child_segs, &child_type));
    fields.push_back(Field{(*dtype.fields)[f].name, child_type});
  }
  int64_t nulls = 0;
  auto validity = concat_validity(segs, n, &nulls);
  std::vector<Buffer> bufs;
  bufs.push_back(validity ? std::move(*validity) : Buffer());
  *out_type = DataType::structure(std::move(fields));
  return make_chunk(n, nulls, std::move(bufs), std::move(children));
}

// Categoricals are re-coded by text into one dictionary (codes are not stable
// identities across chunks).
ChunkPtr concat_categorical(const DataType& dtype, const std::vector<Segment>& segs, DataType* out_type) {
  const int64_t n = total_length(segs);
  std::unordered_map<std::string, uint32_t> codes;
  std::vector<std::optional<std::string>> texts;
  Buffer values = Buffer::of<uint32_t>(static_cast<size_t>(n));
  auto* v = values.as<uint32_t>();
  int64_t row = 0;
  // An Enum's declared categories are seeded first so they keep codes 0..k-1 in their listed
  // order; texts found in the rows but not declared are appended after them.
  if (dtype.id == TypeId::Enum && dtype.categories) {
    for (const auto& c : *dtype.categories) {
      codes.emplace(c, static_cast<uint32_t>(texts.size()));
      texts.emplace_back(c);
    }
  }
  for (const auto& s : segs) {
    for (int64_t i = 0; i < s.length; ++i, ++row) {
      // Null rows are written as code 0 and hidden by the validity bitmap built below.
      v[row] = 0;
      if (!s.view.is_valid(s.start + i)) continue;
      std::string text(s.view.cat_text(s.start + i));
      // emplace inserts only unseen text, so each distinct text gets the next free code: chunks
      // reading a, b and then b, c yield a=0, b=1, c=2.
      auto [it, fresh] = codes.emplace(text, static_cast<uint32_t>(texts.size()));
      if (fresh) texts.emplace_back(std::move(text));
      v[row] = it->second;
    }
  }
  auto dict = make_string("", texts);
  int64_t nulls = 0;
  auto validity = concat_validity(segs, n, &nulls);
  std::vector<Buffer> bufs;
  bufs.push_back(validity ? std::move(*validity) : Buffer());
  bufs.push_back(std::move(values));
  ArrowArray a;
  // The dictionary is the string column built from texts in code order, attached as its first
  // chunk.
  build_array(n, nulls, std::move(bufs), {}, dict->chunk_ptr(0), &a);
  *out_type = dtype;
  // 4 records the 4-byte uint32 codes written above, matching the index-width meaning of phys for
  // categoricals; inner takes the dictionary's own string type.
  out_type->phys = 4;
  out_type->inner = std::make_shared<const DataType>(dict->dtype());
  return std::make_shared<const Chunk>(&a);
}

ChunkPtr concat(const DataType& dtype, const std::vector<Segment>& segs, DataType* out_type) {
  *out_type = dtype;
  switch (dtype.id) {
    case TypeId::Null: {
      const int64_t n = total_length(segs);
      // Null columns carry no buffers: all n rows are counted as null.
      return make_chunk(n, n, {});
    }
    case TypeId::Boolean: return concat_boolean(segs);
    case TypeId::String:
    // concat_string always writes 64-bit offsets, so every String/Binary input layout becomes the
    // large one.
    case TypeId::Binary: out_type->phys = kPhysLarge; return concat_string(segs);
    case TypeId::List: return concat_list(dtype, segs, out_type);
    case TypeId::Struct: return concat_struct(dtype, segs, out_type);
    case TypeId::Categorical:
    case TypeId::Enum: return concat_categorical(dtype, segs, out_type);
    case TypeId::Array:
      // Fixed-size arrays have no merge path; requesting one throws InvalidOperation naming the
      // type's long form.
      throw Error(ErrorKind::InvalidOperation, "merging chunks of " + dtype.long_name() + " is not supported");
    default: return concat_primitive(dtype, segs);
  }
}

// Wraps the single merged chunk in a new column that keeps the name but takes the type concat
// reports, which can differ from col's in physical layout.
ColumnPtr from_segments(const Column& col, const std::vector<Segment>& segs) {
  DataType t;
  auto chunk = concat(col.dtype(), segs, &t);
  return std::make_shared<Column>(col.name(), t, std::vector<ChunkPtr>{chunk});
}

}  // namespace

// A column already in one chunk is returned as is; otherwise every chunk is copied whole into one
// new chunk. With zero chunks the segment list is empty and the result is one chunk of 0 rows.
ColumnPtr rechunk(const ColumnPtr& col) {
  if (col->n_chunks() == 1) return col;
  std::vector<Segment> segs;
  for (size_t i = 0; i < col->n_chunks(); ++i) segs.push_back(Segment{col->chunk(i), 0, col->chunk(i).length()});
  return from_segments(*col, segs);
}

// Builds the slice without copying row data here, by narrowing each overlapping chunk's offset and
// length. Example: chunks of 4 and 6 rows, offset 3, length 4: chunk 0 overlaps [3,4) and keeps 1
// row from its row 3; chunk 1 (start 4) overlaps [4,7) and keeps its first 3 rows.
ColumnPtr slice(const ColumnPtr& col, int64_t offset, int64_t length) {
  QV_ASSERT(offset >= 0 && length >= 0 && offset + length <= col->length());
  std::vector<ChunkPtr> out;
  int64_t start = 0;
  for (size_t i = 0; i < col->n_chunks(); ++i) {
    const ChunkPtr& c = col->chunk_ptr(i);
    const int64_t len = c->array().length;
    const int64_t lo = std::max(offset, start), hi = std::min(offset + length, start + len);
    // Chunks wholly before or after the window are dropped.
    if (lo < hi) {
      ArrowArray a;
      share_array(c->array(), c, &a);
      a.offset += lo - start;
      a.length = hi - lo;
      // A consumer may not accept an unknown count beside an absent bitmap: count.
      a.null_count = ArrayView{&a, &col->dtype()}.count_nulls();
      out.push_back(std::make_shared<const Chunk>(&a));
    }
    start += len;
  }
  // A zero-length slice overlaps no chunk; it becomes a 0-row column of the same name and type.
  if (out.empty()) return full_null(col->name(), col->dtype(), 0);
  return std::make_shared<Column>(col->name(), col->dtype(), std::move(out));
}

// Repeats one row n times as one new chunk. The loop subtracts chunk lengths until the row falls
// inside a chunk: row 5 over chunks of 4 and 6 lands in chunk 1 at row 1. Each of the n segments
// copies that single row; n of 0 gives an empty chunk.
ColumnPtr broadcast(const ColumnPtr& col, int64_t row, int64_t n) {
  QV_ASSERT(row >= 0 && row < col->length());
  size_t c = 0;
  int64_t r = row;
  while (r >= col->chunk(c).length()) r -= col->chunk(c++).length();
  ArrayView v = col->chunk(c);
  std::vector<Segment> segs(static_cast<size_t>(n), Segment{v, r, 1});
  return from_segments(*col, segs);
}

}  // namespace qv
