/*
 * Builds a dense, row-major table of doubles over a fixed set of key columns, then reads values
 * back by key. build_with_mappings takes one KeyEncoder per key, from a CategoryMapping when one
 * is given for that column, else from the column itself. It returns nullopt when the table would
 * be too sparse or too large, and throws on null or duplicate keys. gather turns per-key codes
 * into flat indices; lookup_scalar feeds it plain key columns in blocks, and lookup_vector_batch
 * mixes plain keys with List keys element by element. Missing or out-of-range codes, empty cells
 * and null source values all read back as NaN, and each lookup reports whether any NaN came out.
 */
#include "assumptions/array_storage.h"
#include "assumptions/vector_shape.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "host/builders.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/log.h"
#include "support/row_split.h"

namespace qv::assumptions {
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
    // The test runs before the multiply, so the flag records the overflow even though cap *= s
    // still wraps; the return below swaps the wrapped product for the maximum.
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

}  // namespace

// Each key gets its encoder, and the encoders' sizes give the capacity. A nullopt result means the
// caller should use hash storage, as the logs say. Otherwise every source row is written to the
// cell at its flat index.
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
  // Example: 6 rows over axis sizes [3, 4, 5] (capacity 60) give 0.1, which passes; 5 rows give
  // about 0.083, which falls back.
  const double density = static_cast<double>(height) / static_cast<double>(capacity);
  if (density < 0.1) {
    QV_LOG_DEBUG(kTarget, "Table density {}% < 10%, falling back to hash storage",
                 to_text_fixed(density * 100.0, 1));
    return std::nullopt;
  }
  // Eight bytes per cell, saturating like the capacity so an overflowed table always fails the
  // limit.
  const uint64_t memory = saturated || capacity > std::numeric_limits<uint64_t>::max() / 8
                              ? std::numeric_limits<uint64_t>::max()
                              : capacity * 8;
  if (memory > kArrayMemoryLimit) {
    QV_LOG_DEBUG(kTarget, "Array would be {}MB > 100MB limit, falling back to hash storage", memory / 1048576);
    return std::nullopt;
  }

  std::vector<uint64_t> strides(encoders.size(), 1);
  // Row-major strides, with the last axis at 1: sizes [3, 4, 5] give strides [20, 5, 1], so codes
  // (2, 1, 3) land at 2*20 + 1*5 + 3 = 48.
  for (size_t k = encoders.size(); k-- > 1;) strides[k - 1] = encoders[k].size() * strides[k];

  // Cells no source row fills stay NaN, so an absent key combination reads the same as a null
  // value.
  std::vector<double> values(capacity, std::numeric_limits<double>::quiet_NaN());
  // A separate flag is needed because NaN cannot tell a written null value from an empty cell when
  // checking for duplicates.
  std::vector<uint8_t> occupied(capacity, 0);
  // Rechunked so single() gives one contiguous array indexed directly by source row j.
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
      // The uint32 code is widened to uint64 by the stride, so the product does not wrap at 32
      // bits.
      flat += c * strides[k];
    }
    if (occupied.at(flat)) {
      throw_compute(
          format("Duplicate key combination at source row {} while building table (an earlier row "
                 "has the same keys). Deduplicate the source or fix the dimension mapping.",
                 j));
    }
    occupied[flat] = 1;
    // A null source value still occupies its cell, and a later row with the same keys still counts
    // as a duplicate.
    values[flat] = vals.is_valid(j) ? vals.values<double>()[j] : std::numeric_limits<double>::quiet_NaN();
  }

  QV_LOG_DEBUG(kTarget, "Built ArrayStorage: dims={}, capacity={}, density={}%, memory={}KB", dims_text(encoders),
               capacity, to_text_fixed(density * 100.0, 1), memory / 1024);
  return ArrayStorage(std::move(encoders), std::move(strides), std::move(values));
}

// Key k's n codes start at codes[k * stride]. The return value says whether any output is NaN,
// whether from a missing code, an index past capacity or a NaN stored in the cell.
bool ArrayStorage::gather(const uint32_t* codes, size_t stride, int64_t n, double* out) const {
  const size_t n_keys = encoders_.size();
  const uint64_t capacity = values_.size();
  const double* cells = values_.data();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  bool any_nan = false;
  // With one key the only stride is 1, so the code is already the flat index.
  if (n_keys == 1) {
    for (int64_t r = 0; r < n; ++r) {
      const uint32_t c = codes[r];
      out[r] = (c == kMissingCode || c >= capacity) ? nan : cells[c];
      // Only NaN differs from itself, so this accumulates "some output is NaN".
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
      // Example: s0 = 4, a = 2, b = 3 gives 11. The index is computed before the missing test and
      // is discarded when either code is missing.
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

// Keys must match the encoders in count and order and share one length. Each ChunkCoder binds an
// encoder to its rechunked single array, so encode(begin, len, dst) writes the codes of a slice of
// rows.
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
  // Block by block, so the codes stay in cache between encoding and reading.
  constexpr int64_t kBlock = 4096;
  Float64Builder out = float64_builder(n);
  std::atomic<bool> any_nan{false};
  split::rows(n, n * static_cast<int64_t>(keys.size()), [&](int64_t first, int64_t last) {
    // Each range has its own scratch: kBlock slots per key, with key k at k * kBlock, which is the
    // stride passed to gather.
    std::vector<uint32_t> codes(keys.size() * kBlock);
    bool nan_here = false;
    for (int64_t begin = first; begin < last; begin += kBlock) {
      const int64_t len = std::min(kBlock, last - begin);
      for (size_t k = 0; k < keys.size(); ++k) coders[k].encode(begin, len, codes.data() + k * kBlock);
      // Ranges write disjoint slices [first, last) of the output, and a block shorter than kBlock
      // still uses the kBlock stride.
      nan_here |= gather(codes.data(), kBlock, len, out.data() + begin);
    }
    // A local flag per range is published at most once, instead of once per row.
    if (nan_here) any_nan.store(true, std::memory_order_relaxed);
  });
  return {out.finish("lookup"), any_nan.load()};
}

LookupResult ArrayStorage::lookup_vector_batch(const std::vector<ColumnPtr>& keys, int64_t rows,
                                               const std::vector<size_t>& list_positions) const {
  QV_ASSERT(!list_positions.empty() && keys.size() == encoders_.size());
  // The first List key's offsets shape the result: row r of the output spans the same element
  // positions as that key's row r.
  const ColumnPtr first = rechunk(keys.at(list_positions[0]));
  QV_ASSERT(first->length() == rows);
  Buffer offsets = element_offsets(first->single(), rows);
  const int64_t* offs = offsets.as<int64_t>();
  // offs holds rows + 1 entries; the last one is the total element count across all rows.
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
      // The coder reads the list's child values, so encode(s, len, ...) is indexed by element
      // position, not by row.
      list_keys.push_back(ListKey{col, lists, KeyEncoder::ChunkCoder(encoders_[k], lists.child()), strides_[k]});
    } else {
      ColumnPtr col = keys[k];
      // A one-row plain key is repeated so that it supplies every row.
      if (rows > 1 && col->length() == 1) col = broadcast(col, 0, rows);
      QV_ASSERT(col->length() == rows);
      // A plain key has one code per row, so its whole column is encoded once up front.
      row_keys.emplace_back(encoders_[k].encode_column(*col), strides_[k]);
    }
  }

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
      // An empty row owns no output slots, so nothing is written for it.
      if (len == 0) continue;
      double* y = out + offs[r];
      uint64_t base = 0;
      bool missing = false;
      // The plain keys give a partial flat index per row. For example, a code of 2 with stride 20
      // gives base 40, and each element then adds its List codes times their strides.
      for (const auto& [codes, stride] : row_keys) {
        const uint32_t c = codes[static_cast<size_t>(r)];
        missing |= c == kMissingCode;
        base += c * stride;
      }
      // A missing plain code makes every element of the row NaN without encoding the row's List
      // keys.
      if (missing) {
        std::fill(y, y + len, nan);
        any_nan = true;
        continue;
      }
      for (size_t q = 0; q < list_keys.size(); ++q) {
        const ListKey& key = list_keys[q];
        auto [s, e] = key.lists.list_range(r);
        // Every List key's row must be non-null and as long as the first List key's row, whose
        // length sized the output.
        QV_ASSERT(key.lists.is_valid(r) && e - s == len);
        scratch[q].resize(static_cast<size_t>(len));
        key.coder.encode(s, len, scratch[q].data());
      }
      // With one List key, a single multiply-add per element replaces the inner loop over keys.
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
  // The offsets from the first List key are moved into the result, so its rows line up with that
  // key's rows.
  return {make_list("lookup_result", std::move(offsets), rows, values.finish("inner")), any_nan};
}

}  // namespace qv::assumptions
