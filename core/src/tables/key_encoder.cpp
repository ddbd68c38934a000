/*
 * Turns the values of one key column into dense 32-bit codes, the cell coordinates of array
 * storage. from_column picks the variant from the column type: a numeric column's minimum and
 * maximum give an integer range (offset, size), String texts are sorted and deduplicated, and
 * Categorical texts are numbered by first appearance. encode codes one Scalar; ChunkCoder codes a
 * chunk through fast paths for each integer kind, Float64, String and dictionary chunks, and
 * otherwise falls back to encode row by row. Any value without a code becomes kMissingCode.
 */
#include "tables/key_encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "support/error.h"
#include "support/fmt.h"

namespace qv::tables {
namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// An integer kind's value as signed 64-bit, when it has one: a UInt64 above
// the signed range equals no Int64 (2^64 - 1 is not -1).
template <class T>
std::optional<int64_t> exact_i64(T v) {
  // Only UInt64 can exceed the signed range; the other kinds always convert.
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (v > static_cast<uint64_t>(kI64Max)) return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

// Numbers of any kind reduce to one signed value, so 3, 3u and 3.0 all give 3; other kinds give
// nullopt.
std::optional<int64_t> int_of(const Scalar& s) {
  switch (s.kind) {
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64: return s.i;
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64: return exact_i64(s.u);
    case TypeId::Float64: return f64_to_exact_i64(s.f);
    default: return std::nullopt;
  }
}

// The signed range of a source column's keys; `outside` is set when a key has
// no signed 64-bit value (a UInt64 above the range, a huge whole Float64).
struct KeyRange {
  bool any = false;
  bool outside = false;
  int64_t lo = 0, hi = 0;

  // A value with no signed form only sets outside; lo and hi track the rest, and any says whether
  // a value was seen.
  void add(std::optional<int64_t> k) {
    if (!k) {
      outside = true;
      return;
    }
    if (!any || *k < lo) lo = *k;
    if (!any || *k > hi) hi = *k;
    any = true;
  }
};

template <class T>
void add_ints(const ArrayView& v, KeyRange& range) {
  const T* x = v.values<T>();
  for (int64_t i = 0; i < v.length(); ++i) {
    if (v.is_valid(i)) range.add(exact_i64(x[i]));
  }
}

// Nulls are skipped. A fractional, NaN or infinite Float64 throws; a whole Float64 beyond the
// signed range sets outside.
KeyEncoder range_of(const Column& col) {
  KeyRange range;
  for (size_t c = 0; c < col.n_chunks(); ++c) {
    const ArrayView v = col.chunk(c);
    switch (col.dtype().id) {
      case TypeId::Int8: add_ints<int8_t>(v, range); break;
      case TypeId::Int16: add_ints<int16_t>(v, range); break;
      case TypeId::Int32: add_ints<int32_t>(v, range); break;
      case TypeId::Int64: add_ints<int64_t>(v, range); break;
      case TypeId::UInt8: add_ints<uint8_t>(v, range); break;
      case TypeId::UInt16: add_ints<uint16_t>(v, range); break;
      case TypeId::UInt32: add_ints<uint32_t>(v, range); break;
      case TypeId::UInt64: add_ints<uint64_t>(v, range); break;
      case TypeId::Float64: {
        const double* x = v.values<double>();
        for (int64_t i = 0; i < v.length(); ++i) {
          if (!v.is_valid(i)) continue;
          if (!std::isfinite(x[i]) || x[i] != std::trunc(x[i])) {
            throw_compute("Float64 keys with decimals not supported for array storage");
          }
          range.add(f64_to_exact_i64(x[i]));
        }
        break;
      }
      default: QV_ASSERT(false);
    }
  }
  // Size 0 stands for "no signed axis holds these keys": the full 64-bit
  // range (the width wraps to 0) or keys outside the signed range. The array
  // storage treats it as too large, so such tables go to the hash storage.
  if (range.outside) return KeyEncoder::integer_range(0, 0);
  // Computed in unsigned arithmetic so wide spans do not overflow: lo = -2, hi = 5 gives size 8.
  // With no valid keys lo = hi = 0 and size is 1.
  const uint64_t size = static_cast<uint64_t>(range.hi) - static_cast<uint64_t>(range.lo) + 1;
  return KeyEncoder::integer_range(range.lo, size);
}

template <class F>
void for_each_text(const Column& col, F&& f) {
  for (size_t c = 0; c < col.n_chunks(); ++c) {
    const ArrayView v = col.chunk(c);
    for (int64_t i = 0; i < v.length(); ++i) {
      if (!v.is_valid(i)) continue;
      const Scalar s = scalar_at(v, i);
      // Takes String values and any scalar that carries its text, such as a categorical value.
      if (s.kind == TypeId::String || s.has_text) f(s.text);
    }
  }
}

// Maps int values of rows [start, start + len): v - offset inside [0, size) is the code.
template <class T>
void map_ints(const ArrayView& v, int64_t start, int64_t len, int64_t offset, uint64_t size, uint32_t* out) {
  const T* x = v.values<T>() + start;
  auto code = [&](T value) {
    if constexpr (std::is_same_v<T, uint64_t>) {
      if (value > static_cast<uint64_t>(kI64Max)) return kMissingCode;
    }
    // Example with offset 10, size 5: value 12 gives 2; value 9 wraps to 2^64 - 1, which is
    // negative as signed, so it is missing. A UInt64 above the signed range is missing before this
    // step.
    const uint64_t d = static_cast<uint64_t>(value) - static_cast<uint64_t>(offset);
    return static_cast<int64_t>(d) >= 0 && d < size ? static_cast<uint32_t>(d) : kMissingCode;
  };
  if (!v.has_nulls()) {
    for (int64_t i = 0; i < len; ++i) out[i] = code(x[i]);
  } else {
    for (int64_t i = 0; i < len; ++i) out[i] = v.is_valid(start + i) ? code(x[i]) : kMissingCode;
  }
}

}  // namespace

std::optional<int64_t> f64_to_exact_i64(double v) {
  // [-2^63, 2^63) holds exactly the whole doubles that are Int64 values.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0) || v != std::trunc(v)) return std::nullopt;
  return static_cast<int64_t>(v);
}

KeyEncoder KeyEncoder::integer_range(int64_t offset, uint64_t size) {
  return KeyEncoder(Kind::IntegerRange, offset, size, nullptr);
}

KeyEncoder KeyEncoder::category_map(const CategoryMapping& mapping) {
  // The encoder holds its own copy of the mapping, so later changes to the argument do not reach
  // it.
  return KeyEncoder(Kind::CategoryMap, 0, mapping.size(), std::make_shared<const CategoryMapping>(mapping));
}

KeyEncoder KeyEncoder::from_column(const Column& col) {
  const DataType& t = col.dtype();
  switch (t.id) {
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::Float64: return range_of(col);
    case TypeId::String: {
      std::vector<std::string_view> texts;
      for_each_text(col, [&](std::string_view s) { texts.push_back(s); });
      // Codes follow sorted text order: "b", "a", "b" give "a" 0 and "b" 1.
      std::stable_sort(texts.begin(), texts.end());
      texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
      auto index = std::make_shared<CategoryMapping>();
      for (size_t k = 0; k < texts.size(); ++k) index->emplace(texts[k], static_cast<uint32_t>(k));
      return KeyEncoder(Kind::SortedStrings, 0, index->size(), std::move(index));
    }
    case TypeId::Categorical: {
      // Codes by first appearance of each text (physical codes are per chunk).
      auto index = std::make_shared<CategoryMapping>();
      for_each_text(col, [&](std::string_view s) {
        // A text already seen keeps its first code, so codes do not depend on each chunk's
        // physical codes.
        if (index->find(s) == index->end()) index->emplace(s, static_cast<uint32_t>(index->size()));
      });
      return KeyEncoder(Kind::CategoricalPhysical, 0, index->size(), std::move(index));
    }
    default: throw_compute("Unsupported key type for array storage: " + t.long_name());
  }
}

std::optional<uint32_t> KeyEncoder::code_of_int(int64_t v) const {
  // Same wrapping test as map_ints: a value below offset wraps to a negative signed value and is
  // rejected.
  const uint64_t d = static_cast<uint64_t>(v) - static_cast<uint64_t>(offset_);
  if (static_cast<int64_t>(d) >= 0 && d < size_) return static_cast<uint32_t>(d);
  return std::nullopt;
}

std::optional<uint32_t> KeyEncoder::code_of_text(std::string_view text) const {
  auto it = index_->find(text);
  if (it == index_->end()) return std::nullopt;
  return it->second;
}

bool KeyEncoder::accepts_text_of(TypeId kind) const {
  switch (kind_) {
    case Kind::SortedStrings: return kind == TypeId::String;
    case Kind::CategoricalPhysical: return kind == TypeId::Categorical || kind == TypeId::Enum;
    case Kind::CategoryMap: return kind == TypeId::String || kind == TypeId::Categorical || kind == TypeId::Enum;
    case Kind::IntegerRange: return false;
  }
  return false;
}

// Integer ranges accept any number by value. A CategoricalPhysical encoder takes a UInt32 as a
// code itself when it is below size. Otherwise only a text of an accepted kind is looked up; any
// other value gives nullopt.
std::optional<uint32_t> KeyEncoder::encode(const Scalar& value) const {
  if (value.is_null()) return std::nullopt;
  if (kind_ == Kind::IntegerRange) {
    const auto v = int_of(value);
    return v ? code_of_int(*v) : std::nullopt;
  }
  if (kind_ == Kind::CategoricalPhysical && value.kind == TypeId::UInt32) {
    return value.u < size_ ? std::optional<uint32_t>(static_cast<uint32_t>(value.u)) : std::nullopt;
  }
  if (!accepts_text_of(value.kind)) return std::nullopt;
  if (value.kind != TypeId::String && !value.has_text) return std::nullopt;
  return code_of_text(value.text);
}

KeyEncoder::ChunkCoder::ChunkCoder(const KeyEncoder& encoder, const ArrayView& view)
    : encoder_(&encoder), view_(view) {
  const TypeId id = view_.dtype->id;
  // Set only for text encoders over a non-String chunk whose kind they accept, i.e. a Categorical
  // or Enum chunk.
  by_dictionary_ = id != TypeId::String && encoder.kind_ != Kind::IntegerRange && encoder.accepts_text_of(id);
  if (!by_dictionary_) return;
  const ArrayView dict = view_.dictionary();
  dictionary_codes_.assign(static_cast<size_t>(dict.length()), kMissingCode);
  for (int64_t k = 0; k < dict.length(); ++k) {
    if (!dict.is_valid(k)) continue;
    // Dictionary texts missing from the mapping, and null entries, stay kMissingCode.
    if (auto c = encoder.code_of_text(dict.str(k))) dictionary_codes_[static_cast<size_t>(k)] = *c;
  }
}

void KeyEncoder::ChunkCoder::encode(int64_t start, int64_t len, uint32_t* out) const {
  const KeyEncoder& e = *encoder_;
  const ArrayView& v = view_;
  const TypeId id = v.dtype->id;
  if (e.kind_ == Kind::IntegerRange) {
    switch (id) {
      case TypeId::Int8: return map_ints<int8_t>(v, start, len, e.offset_, e.size_, out);
      case TypeId::Int16: return map_ints<int16_t>(v, start, len, e.offset_, e.size_, out);
      case TypeId::Int32: return map_ints<int32_t>(v, start, len, e.offset_, e.size_, out);
      case TypeId::Int64: return map_ints<int64_t>(v, start, len, e.offset_, e.size_, out);
      case TypeId::UInt8: return map_ints<uint8_t>(v, start, len, e.offset_, e.size_, out);
      case TypeId::UInt16: return map_ints<uint16_t>(v, start, len, e.offset_, e.size_, out);
      case TypeId::UInt32: return map_ints<uint32_t>(v, start, len, e.offset_, e.size_, out);
      case TypeId::UInt64: return map_ints<uint64_t>(v, start, len, e.offset_, e.size_, out);
      case TypeId::Float64: {
        const double* x = v.values<double>() + start;
        const bool nulls = v.has_nulls();
        for (int64_t i = 0; i < len; ++i) {
          out[i] = kMissingCode;
          if (nulls && !v.is_valid(start + i)) continue;
          if (auto k = f64_to_exact_i64(x[i])) {
            if (auto c = e.code_of_int(*k)) out[i] = *c;
          }
        }
        return;
      }
      default: break;
    }
  } else if (id == TypeId::String && e.accepts_text_of(id)) {
    for (int64_t i = 0; i < len; ++i) {
      out[i] = kMissingCode;
      if (!v.is_valid(start + i)) continue;
      if (auto c = e.code_of_text(v.str(start + i))) out[i] = *c;
    }
    return;
  } else if (by_dictionary_) {
    for (int64_t i = 0; i < len; ++i) {
      out[i] = kMissingCode;
      if (!v.is_valid(start + i)) continue;
      const uint32_t code = v.cat_code(start + i);
      // A physical code past the dictionary stays kMissingCode.
      if (code < dictionary_codes_.size()) out[i] = dictionary_codes_[code];
    }
    return;
  }
  // Cases without a fast path go through encode per row: a text encoder over numbers gives
  // kMissingCode, while a CategoricalPhysical encoder over a UInt32 chunk uses the values as
  // codes.
  for (int64_t i = 0; i < len; ++i) out[i] = e.encode(scalar_at(v, start + i)).value_or(kMissingCode);
}

std::vector<uint32_t> KeyEncoder::encode_column(const Column& col) const {
  std::vector<uint32_t> codes(static_cast<size_t>(col.length()), kMissingCode);
  int64_t pos = 0;
  for (size_t c = 0; c < col.n_chunks(); ++c) {
    const ArrayView v = col.chunk(c);
    // Chunks are written back to back, so codes[i] is row i of the whole column.
    ChunkCoder(*this, v).encode(0, v.length(), codes.data() + pos);
    pos += v.length();
  }
  return codes;
}

}  // namespace qv::tables
