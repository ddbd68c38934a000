#include "tables/array_storage.h"
#include "tables/vector_shape.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>

#include "host/builders.h"
#include "support/cpu.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/log.h"
#include "support/row_split.h"

namespace qv::tables {
namespace {

constexpr const char* kTarget = "quorvane_core_lib::assumptions::array_storage";

// The product of the axis sizes; an overflowing product (or the wrapped size 0
// of a full 64-bit range) saturates, which the memory rule then rejects.
uint64_t capacity_of(const std::vector<KeyEncoder>& encoders, bool* saturated) {
  uint64_t cap = 1;
  *saturated = false;
  for (const auto& e : encoders) {
    const uint64_t s = e.size();
    if (s == 0 && e.kind() == KeyEncoder::Kind::IntegerRange) *saturated = true;
    if (s != 0 && cap > std::numeric_limits<uint64_t>::max() / s) *saturated = true;
    cap *= s;
  }
  return *saturated ? std::numeric_limits<uint64_t>::max() : cap;
}

std::string dims_text(const std::vector<KeyEncoder>& encoders) {
  std::string s = "[";
  for (size_t k = 0; k < encoders.size(); ++k) s += (k ? ", " : "") + to_text(encoders[k].size());
  return s + "]";
}

// Whole-number key columns without nulls on integer axes are read straight
// into cell positions: one pass over the keys, no code buffer between reading
// and gathering (the two passes took twice the time of one). Float64 keys
// (what clipping a List gives) take the same path: a fractional, NaN or
// infinite key lies on no axis, as the encoder has it.
enum class KeyType : uint8_t { Int32, Int64, Float64 };
struct DirectAxis {
  const void* x = nullptr;  // the first value read; null: no second key
  KeyType type = KeyType::Int64;
  int64_t offset = 0;
  uint64_t size = 1;
};
struct DirectKeys {
  DirectAxis a0, a1;
  uint64_t stride0;  // cells between neighbours on the first axis
};

// Values [start, ...) of a column the direct path reads (see direct_key), on
// the axis of `encoder`.
DirectAxis direct_axis(const ArrayView& v, int64_t start, const KeyEncoder& encoder) {
  switch (v.dtype->id) {
    case TypeId::Int32:
      return DirectAxis{v.values<int32_t>() + start, KeyType::Int32, encoder.offset(), encoder.size()};
    case TypeId::Float64:
      return DirectAxis{v.values<double>() + start, KeyType::Float64, encoder.offset(), encoder.size()};
    default: return DirectAxis{v.values<int64_t>() + start, KeyType::Int64, encoder.offset(), encoder.size()};
  }
}

// A value's position along an axis: below the offset wraps to a huge number,
// so one unsigned comparison with the axis size tells inside from outside.
template <class T>
[[gnu::always_inline]] inline uint64_t axis_position(T value, int64_t offset) {
  if constexpr (std::is_floating_point_v<T>) {
    // Only whole numbers have a position; all bits set lies beyond every axis.
    const bool whole = value == std::trunc(value) && std::fabs(value) < 0x1p62;
    if (!whole) return ~uint64_t{0};
  }
  return static_cast<uint64_t>(static_cast<int64_t>(value)) - static_cast<uint64_t>(offset);
}

// Rows [0, n); true when a NaN was written (outside the table, or a NaN cell).
template <class T0, class T1, bool kTwo>
[[gnu::always_inline]] inline bool gather_rows(const T0* x0, const T1* x1, int64_t n, const DirectKeys& k,
                                               const double* cells, double* out) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  bool any_nan = false;
  for (int64_t r = 0; r < n; ++r) {
    const uint64_t a = axis_position(x0[r], k.a0.offset);
    const uint64_t b = kTwo ? axis_position(x1[r], k.a1.offset) : 0;
    const bool inside = a < k.a0.size && b < k.a1.size;
    out[r] = inside ? cells[a * k.stride0 + b] : nan;
    any_nan |= out[r] != out[r];
  }
  return any_nan;
}

#if defined(__x86_64__)
template <class T>
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i load4(const T* x) {
  if constexpr (sizeof(T) == 8) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
  else return _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)));
}

// Lanes whose unsigned position is below `size` (AVX2 compares signed
// integers: both sides are moved by 2^63 first).
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i below(__m256i position, uint64_t size) {
  const __m256i bias = _mm256_set1_epi64x(std::numeric_limits<int64_t>::min());
  const __m256i limit = _mm256_set1_epi64x(static_cast<int64_t>(size ^ (uint64_t{1} << 63)));
  return _mm256_cmpgt_epi64(limit, _mm256_xor_si256(position, bias));
}

// Four keys' positions along an axis and the lanes inside it. Float64 keys
// are compared as doubles (exact: direct_key keeps the axis within 2^52 and
// below 2^31 cells), so a fractional or NaN key is outside.
template <class T>
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i positions4(const T* x, const DirectAxis& axis,
                                                                      __m256i& inside) {
  if constexpr (std::is_floating_point_v<T>) {
    const __m256d v = _mm256_loadu_pd(x);
    const __m256d low = _mm256_set1_pd(static_cast<double>(axis.offset));
    const __m256d high = _mm256_set1_pd(static_cast<double>(axis.offset) + static_cast<double>(axis.size));
    const __m256d whole = _mm256_cmp_pd(_mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), v, _CMP_EQ_OQ);
    const __m256d in =
        _mm256_and_pd(whole, _mm256_and_pd(_mm256_cmp_pd(v, low, _CMP_GE_OQ), _mm256_cmp_pd(v, high, _CMP_LT_OQ)));
    const __m256d d = _mm256_and_pd(in, _mm256_sub_pd(v, low));  // outside lanes: 0, converted safely
    inside = _mm256_castpd_si256(in);
    return _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(d));
  } else {
    const __m256i a = _mm256_sub_epi64(load4(x), _mm256_set1_epi64x(axis.offset));
    inside = below(a, axis.size);
    return a;
  }
}

// Four rows at a time, the cells fetched by one masked gather. Positions of
// inside lanes are below the table's capacity (< 2^32), so the 32-bit
// multiply is exact; outside lanes load nothing and keep NaN.
template <class T0, class T1, bool kTwo>
[[gnu::target("avx2")]] bool gather_rows_avx2(const T0* x0, const T1* x1, int64_t n, const DirectKeys& k,
                                              const double* cells, double* out) {
  const __m256i stride0 = _mm256_set1_epi64x(static_cast<int64_t>(k.stride0));
  const __m256d nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
  __m256d nans = _mm256_setzero_pd();
  int64_t r = 0;
  for (; r + 4 <= n; r += 4) {
    __m256i inside;
    const __m256i a = positions4(x0 + r, k.a0, inside);
    __m256i at = _mm256_mul_epu32(a, stride0);
    if constexpr (kTwo) {
      __m256i inside1;
      const __m256i b = positions4(x1 + r, k.a1, inside1);
      inside = _mm256_and_si256(inside, inside1);
      at = _mm256_add_epi64(at, b);
    }
    const __m256d v = _mm256_mask_i64gather_pd(nan, cells, at, _mm256_castsi256_pd(inside), 8);
    _mm256_storeu_pd(out + r, v);
    nans = _mm256_or_pd(nans, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
  }
  const bool any_nan = !_mm256_testz_pd(nans, nans);
  return gather_rows<T0, T1, kTwo>(x0 + r, kTwo ? x1 + r : x1, n - r, k, cells, out + r) || any_nan;
}
#endif

template <class T0, class T1, bool kTwo>
bool gather_typed(const DirectKeys& k, int64_t n, const double* cells, double* out) {
  const auto* x0 = static_cast<const T0*>(k.a0.x);
  const auto* x1 = static_cast<const T1*>(k.a1.x);
#if defined(__x86_64__)
  if (use_avx2()) return gather_rows_avx2<T0, T1, kTwo>(x0, x1, n, k, cells, out);
#endif
  return gather_rows<T0, T1, kTwo>(x0, x1, n, k, cells, out);
}

// Calls f(T{}) with T the C++ type of keys of type `t`.
template <class F>
decltype(auto) with_key_type(KeyType t, F&& f) {
  switch (t) {
    case KeyType::Int32: return f(int32_t{});
    case KeyType::Float64: return f(double{});
    default: return f(int64_t{});
  }
}

bool gather_keys(const DirectKeys& k, int64_t n, const double* cells, double* out) {
  return with_key_type(k.a0.type, [&](auto t0) {
    using T0 = decltype(t0);
    if (!k.a1.x) return gather_typed<T0, int64_t, false>(k, n, cells, out);
    return with_key_type(k.a1.type,
                         [&](auto t1) { return gather_typed<T0, decltype(t1), true>(k, n, cells, out); });
  });
}

// A key column the direct path reads: Int32, Int64 or Float64 without nulls,
// on an integer axis (for Float64 one whose ends are exact as doubles and
// whose positions fit the 32-bit conversion of the four-lane path).
bool direct_key(const KeyEncoder& encoder, const ArrayView& v) {
  const TypeId id = v.dtype->id;
  if (encoder.kind() != KeyEncoder::Kind::IntegerRange || encoder.size() == 0 || v.has_nulls()) return false;
  if (id == TypeId::Int32 || id == TypeId::Int64) return encoder.size() < (uint64_t{1} << 32);
  const int64_t limit = int64_t{1} << 52;
  return id == TypeId::Float64 && encoder.size() < (uint64_t{1} << 31) && encoder.offset() > -limit &&
         encoder.offset() < limit;
}

}  // namespace

std::optional<ArrayStorage> ArrayStorage::build_with_mappings(const DataFrame& df,
                                                              const std::vector<std::string>& keys,
                                                              const std::string& value_column,
                                                              const CategoryMappings* mappings) {
  std::vector<KeyEncoder> encoders;
  std::vector<ColumnPtr> key_cols;
  for (const auto& name : keys) {
    const ColumnPtr& col = df.column(name);
    key_cols.push_back(col);
    const CategoryMapping* mapping = nullptr;
    if (mappings) {
      auto it = mappings->find(name);
      if (it != mappings->end()) mapping = &it->second;
    }
    encoders.push_back(mapping ? KeyEncoder::category_map(*mapping) : KeyEncoder::from_column(*col));
  }

  bool saturated = false;
  const uint64_t capacity = capacity_of(encoders, &saturated);
  const int64_t height = df.height();
  const double density = static_cast<double>(height) / static_cast<double>(capacity);
  if (density < 0.1) {
    QV_LOG_DEBUG(kTarget, "Table density {}% < 10%, falling back to hash storage",
                 to_text_fixed(density * 100.0, 1));
    return std::nullopt;
  }
  const uint64_t memory = saturated || capacity > std::numeric_limits<uint64_t>::max() / 8
                              ? std::numeric_limits<uint64_t>::max()
                              : capacity * 8;
  if (memory > kArrayMemoryLimit) {
    QV_LOG_DEBUG(kTarget, "Array would be {}MB > 100MB limit, falling back to hash storage", memory / 1048576);
    return std::nullopt;
  }

  std::vector<uint64_t> strides(encoders.size(), 1);
  for (size_t k = encoders.size(); k-- > 1;) strides[k - 1] = encoders[k].size() * strides[k];

  std::vector<double> values(capacity, std::numeric_limits<double>::quiet_NaN());
  std::vector<uint8_t> occupied(capacity, 0);
  const ColumnPtr value_col = rechunk(df.float64_column(value_column));
  std::vector<std::vector<uint32_t>> codes;
  for (size_t k = 0; k < encoders.size(); ++k) codes.push_back(encoders[k].encode_column(*key_cols[k]));

  const ArrayView vals = value_col->single();
  for (int64_t j = 0; j < height; ++j) {
    uint64_t flat = 0;
    for (size_t k = 0; k < encoders.size(); ++k) {
      const uint32_t c = codes[k][static_cast<size_t>(j)];
      if (c == kMissingCode) {
        throw_compute(format("null or unencodable key value in column '{}' at source row {} while building table",
                             keys[k], j));
      }
      flat += c * strides[k];
    }
    if (occupied.at(flat)) {
      throw_compute(
          format("Duplicate key combination at source row {} while building table (an earlier row "
                 "has the same keys). Deduplicate the source or fix the dimension mapping.",
                 j));
    }
    occupied[flat] = 1;
    values[flat] = vals.is_valid(j) ? vals.values<double>()[j] : std::numeric_limits<double>::quiet_NaN();
  }

  QV_LOG_DEBUG(kTarget, "Built ArrayStorage: dims={}, capacity={}, density={}%, memory={}KB", dims_text(encoders),
               capacity, to_text_fixed(density * 100.0, 1), memory / 1024);
  return ArrayStorage(std::move(encoders), std::move(strides), std::move(values));
}

bool ArrayStorage::gather(const uint32_t* codes, size_t stride, int64_t n, double* out) const {
  const size_t n_keys = encoders_.size();
  const uint64_t capacity = values_.size();
  const double* cells = values_.data();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  bool any_nan = false;
  if (n_keys == 1) {
    for (int64_t r = 0; r < n; ++r) {
      const uint32_t c = codes[r];
      out[r] = (c == kMissingCode || c >= capacity) ? nan : cells[c];
      any_nan |= out[r] != out[r];
    }
    return any_nan;
  }
  if (n_keys == 2) {
    const uint32_t* c0 = codes;
    const uint32_t* c1 = codes + stride;
    const uint64_t s0 = strides_[0];
    for (int64_t r = 0; r < n; ++r) {
      const uint32_t a = c0[r], b = c1[r];
      const uint64_t flat = a * s0 + b;
      out[r] = (a == kMissingCode || b == kMissingCode || flat >= capacity) ? nan : cells[flat];
      any_nan |= out[r] != out[r];
    }
    return any_nan;
  }
  for (int64_t r = 0; r < n; ++r) {
    uint64_t flat = 0;
    bool missing = false;
    for (size_t k = 0; k < n_keys; ++k) {
      const uint32_t c = codes[k * stride + r];
      missing |= c == kMissingCode;
      flat += c * strides_[k];
    }
    out[r] = (missing || flat >= capacity) ? nan : cells[flat];
    any_nan |= out[r] != out[r];
  }
  return any_nan;
}

bool ArrayStorage::gather_direct(const std::vector<ColumnPtr>& cols, int64_t first, int64_t last,
                                 double* out) const {
  DirectKeys k{direct_axis(cols[0]->single(), first, encoders_[0]), DirectAxis{}, strides_[0]};
  if (cols.size() == 2) {
    QV_ASSERT(strides_[0] == encoders_[1].size());
    k.a1 = direct_axis(cols[1]->single(), first, encoders_[1]);
  }
  return gather_keys(k, last - first, values_.data(), out + first);
}

LookupResult ArrayStorage::lookup_scalar(const std::vector<ColumnPtr>& keys) const {
  QV_ASSERT(!keys.empty() && keys.size() == encoders_.size());
  const int64_t n = keys[0]->length();
  for (const auto& k : keys) {
    if (k->length() != n) throw_error(ErrorKind::ShapeMismatch, "key columns not equal length");
  }
  std::vector<ColumnPtr> cols;
  std::vector<KeyEncoder::ChunkCoder> coders;
  for (size_t k = 0; k < keys.size(); ++k) {
    cols.push_back(rechunk(keys[k]));
    coders.emplace_back(encoders_[k], cols.back()->single());
  }
  Float64Builder out = float64_builder(n);
  std::atomic<bool> any_nan{false};
  if (keys.size() <= 2 && direct_key(encoders_[0], cols[0]->single()) &&
      (keys.size() == 1 || direct_key(encoders_[1], cols[1]->single()))) {
    split::rows(n, n * static_cast<int64_t>(keys.size()), [&](int64_t first, int64_t last) {
      if (gather_direct(cols, first, last, out.data())) any_nan.store(true, std::memory_order_relaxed);
    });
    return {out.finish("lookup"), any_nan.load()};
  }
  // Block by block, so the codes stay in cache between encoding and reading.
  constexpr int64_t kBlock = 4096;
  split::rows(n, n * static_cast<int64_t>(keys.size()), [&](int64_t first, int64_t last) {
    std::vector<uint32_t> codes(keys.size() * kBlock);
    bool nan_here = false;
    for (int64_t begin = first; begin < last; begin += kBlock) {
      const int64_t len = std::min(kBlock, last - begin);
      for (size_t k = 0; k < keys.size(); ++k) coders[k].encode(begin, len, codes.data() + k * kBlock);
      nan_here |= gather(codes.data(), kBlock, len, out.data() + begin);
    }
    if (nan_here) any_nan.store(true, std::memory_order_relaxed);
  });
  return {out.finish("lookup"), any_nan.load()};
}

LookupResult ArrayStorage::lookup_vector_batch(const std::vector<ColumnPtr>& keys, int64_t rows,
                                               const std::vector<size_t>& list_positions) const {
  QV_ASSERT(!list_positions.empty() && keys.size() == encoders_.size());
  const ColumnPtr first = rechunk(keys.at(list_positions[0]));
  QV_ASSERT(first->length() == rows);
  Buffer offsets = element_offsets(first->single(), rows);
  const int64_t* offs = offsets.as<int64_t>();
  const int64_t total = offs[rows];
  const uint64_t capacity = values_.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();

  // Plain keys: one code per row. List keys: encoded row by row into scratch.
  struct ListKey {
    ColumnPtr col;
    ArrayView lists;
    KeyEncoder::ChunkCoder coder;
    uint64_t stride;
  };
  std::vector<ListKey> list_keys;
  std::vector<std::pair<std::vector<uint32_t>, uint64_t>> row_keys;
  for (size_t k = 0; k < keys.size(); ++k) {
    const bool is_list = std::find(list_positions.begin(), list_positions.end(), k) != list_positions.end();
    if (is_list) {
      if (keys[k]->dtype().id != TypeId::List) {
        throw_error(ErrorKind::SchemaMismatch, format("invalid series dtype: expected `List`, got `{}` for `{}`",
                                                      keys[k]->dtype().short_name(), keys[k]->name()));
      }
      ColumnPtr col = rechunk(keys[k]);
      const ArrayView lists = col->single();
      list_keys.push_back(ListKey{col, lists, KeyEncoder::ChunkCoder(encoders_[k], lists.child()), strides_[k]});
    } else {
      ColumnPtr col = keys[k];
      if (rows > 1 && col->length() == 1) col = broadcast(col, 0, rows);
      QV_ASSERT(col->length() == rows);
      row_keys.emplace_back(encoders_[k].encode_column(*col), strides_[k]);
    }
  }

  // One list key of whole numbers without nulls on an integer axis: its items
  // are read straight into cell positions, as scalar keys are.
  const bool direct_list = list_keys.size() == 1 &&
                           direct_key(encoders_[list_positions[0]], list_keys[0].lists.child());
  const size_t list_axis = list_positions[0];

  auto values = float64_builder(total);
  double* out = values.data();
  const double* cells = values_.data();
  std::atomic<bool> any_nan_rows{false};
  // Each range encodes its rows' List keys into scratch of its own.
  split::rows(rows, total, [&](int64_t first, int64_t last) {
    std::vector<std::vector<uint32_t>> scratch(list_keys.size());
    bool any_nan = false;
    for (int64_t r = first; r < last; ++r) {
      const int64_t len = offs[r + 1] - offs[r];
      if (len == 0) continue;
      double* y = out + offs[r];
      uint64_t base = 0;
      bool missing = false;
      for (const auto& [codes, stride] : row_keys) {
        const uint32_t c = codes[static_cast<size_t>(r)];
        missing |= c == kMissingCode;
        base += c * stride;
      }
      if (missing) {
        std::fill(y, y + len, nan);
        any_nan = true;
        continue;
      }
      if (direct_list) {
        const ListKey& key = list_keys[0];
        const DirectKeys k{direct_axis(key.lists.child(), key.lists.list_range(r).first, encoders_[list_axis]),
                           DirectAxis{}, key.stride};
        any_nan |= gather_keys(k, len, cells + base, y);
        continue;
      }
      for (size_t q = 0; q < list_keys.size(); ++q) {
        const ListKey& key = list_keys[q];
        auto [s, e] = key.lists.list_range(r);
        QV_ASSERT(key.lists.is_valid(r) && e - s == len);
        scratch[q].resize(static_cast<size_t>(len));
        key.coder.encode(s, len, scratch[q].data());
      }
      if (list_keys.size() == 1) {
        const uint32_t* c = scratch[0].data();
        const uint64_t stride = list_keys[0].stride;
        for (int64_t j = 0; j < len; ++j) {
          const uint64_t flat = base + c[j] * stride;
          y[j] = (c[j] == kMissingCode || flat >= capacity) ? nan : cells[flat];
          any_nan |= y[j] != y[j];
        }
        continue;
      }
      for (int64_t j = 0; j < len; ++j) {
        uint64_t flat = base;
        bool miss = false;
        for (size_t q = 0; q < list_keys.size(); ++q) {
          const uint32_t c = scratch[q][static_cast<size_t>(j)];
          miss |= c == kMissingCode;
          flat += c * list_keys[q].stride;
        }
        y[j] = (miss || flat >= capacity) ? nan : cells[flat];
        any_nan |= y[j] != y[j];
      }
    }
    if (any_nan) any_nan_rows.store(true, std::memory_order_relaxed);
  });
  const bool any_nan = any_nan_rows.load();
  return {make_list("lookup_result", std::move(offsets), rows, values.finish("inner")), any_nan};
}

}  // namespace qv::tables
