/*
 * Stores an assumption table as a map from a 64-bit row hash of its key values to a Float64 value,
 * and answers lookups against it. Each key value becomes a 64-bit code (numbers by value, texts by
 * text hash), and a row's codes go through a fresh KeyedHasher in key order to form the row hash.
 * build encodes all key columns up front, rejects null keys, and on a repeated row hash compares
 * the real key scalars to tell a duplicate row from a collision. Both lookups rebuild row hashes
 * in the same order with a default KeyedHasher, so their probes meet the hashes stored by build. A
 * miss gives NaN and sets the result's NaN flag, as does a stored NaN value.
 */
#include "tables/hash_storage.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "tables/key_encoder.h"
#include "tables/vector_shape.h"
#include "host/builders.h"
#include "support/error.h"
#include "support/fmt.h"
#include "host/scalar.h"
#include "support/hash.h"
#include "support/row_split.h"

namespace qv::tables {
namespace {

// Written for every miss and every null value; numeric_f64_code also folds every NaN payload into
// this one NaN before hashing.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Set by the testing hook; build clears it with exchange, so only the next build sees it.
std::atomic<bool> g_collision_armed{false};

// Tags that keep the classes of hashed numeric codes apart from each other.
constexpr uint64_t kBigUnsignedTag = 0x75363420626967ULL;  // "u64 big"
constexpr uint64_t kFloatTag = 0x6636342062697473ULL;      // "f64 bits"

// The tag goes in first, so one word under two tags gives two unrelated hashes.
uint64_t tagged_hash(uint64_t tag, uint64_t word) {
  hash::KeyedHasher h;
  h.write_u64(tag);
  h.write_u64(word);
  return h.finish();
}

// Numeric codes follow the value, not the type: every number that equals a
// signed 64-bit integer (3, 3u, 3.0) has that integer's bits as its code. The
// other numbers, a UInt64 above the signed range and Float64s that are not
// such integers, get a keyed hash of their value, so they meet an integer's
// code only by chance (-1 and 2^64 - 1 are different keys).
uint64_t numeric_u64_code(uint64_t v) {
  // 5u gives 5, which is the code of Int64 5; 2^64 - 1 gets a tagged hash instead of the bits
  // 0xFFFF...FFFF that are the code of -1.
  return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? v : tagged_hash(kBigUnsignedTag, v);
}

uint64_t numeric_f64_code(double v) {
  // 3.0 gives 3, the same code as Int64 3; -0.0 is whole and gives 0.
  if (auto k = f64_to_exact_i64(v)) return static_cast<uint64_t>(*k);
  // Whole values in [2^63, 2^64) are the UInt64 values above the signed range.
  if (v >= 9223372036854775808.0 && v < 18446744073709551616.0 && v == std::trunc(v)) {
    // 2^63 as a double becomes the UInt64 value 2^63 and gets the same tagged hash that
    // numeric_u64_code gives that UInt64, so the two still match.
    return tagged_hash(kBigUnsignedTag, static_cast<uint64_t>(v));
  }
  if (std::isnan(v)) v = kNaN;  // one key for every NaN payload
  // Fractions, out-of-range values and infinities are hashed by their bit pattern.
  return tagged_hash(kFloatTag, std::bit_cast<uint64_t>(v));
}

// Codes of one key column's chunk, with the categorical dictionary's text
// hashes worked out once.
class ChunkCoder {
 public:
  // For a String codec over a Categorical or Enum chunk, hashes each dictionary text once with the
  // same hash_text used for String values, so categorical "a" and String "a" get one code; every
  // other chunk leaves both tables empty.
  ChunkCoder(ColumnCodec codec, const ArrayView& view) : codec_(codec), view_(view) {
    if (codec_ == ColumnCodec::String && is_categorical(view_.dtype->id)) {
      const ArrayView dict = view_.dictionary();
      dict_hashes_.resize(static_cast<size_t>(dict.length()));
      dict_ok_.resize(static_cast<size_t>(dict.length()));
      for (int64_t k = 0; k < dict.length(); ++k) {
        dict_ok_[k] = dict.is_valid(k);
        dict_hashes_[k] = dict_ok_[k] ? hash::hash_text(dict.str(k)) : 0;
      }
    }
  }

  // Writes len codes and ok flags for view rows [start, start + len). The codec is the table
  // column's, the view is the probe's, so a Float64 3.0 probe against an Integer-coded key still
  // gives code 3. Where ok is 0 the code is not meaningful.
  void encode(int64_t start, int64_t len, uint64_t* codes, uint8_t* ok) const {
    const TypeId id = view_.dtype->id;
    if (codec_ == ColumnCodec::String) {
      switch (id) {
        case TypeId::String:
          return each(start, len, codes, ok, [&](int64_t i) { return hash::hash_text(view_.str(i)); });
        case TypeId::Categorical:
        case TypeId::Enum:
          for (int64_t r = 0; r < len; ++r) {
            const int64_t i = start + r;
            ok[r] = 0;
            if (!view_.is_valid(i)) continue;
            const uint32_t c = view_.cat_code(i);
            // A physical code past the dictionary, or one whose dictionary entry is null, leaves
            // ok at 0.
            if (c < dict_ok_.size() && dict_ok_[c]) {
              codes[r] = dict_hashes_[c];
              ok[r] = 1;
            }
          }
          return;
        // Numbers never match texts: the text "42" is not the number 42.
        default: return none(len, ok);
      }
    }
    switch (id) {
      case TypeId::Int8:
        // Signed kinds are widened to int64 before the cast, so Int8 -1 and Int64 -1 both give the
        // bits of -1.
        return each(start, len, codes, ok,
                    [&](int64_t i) { return static_cast<uint64_t>(int64_t{view_.values<int8_t>()[i]}); });
      case TypeId::Int16:
        return each(start, len, codes, ok,
                    [&](int64_t i) { return static_cast<uint64_t>(int64_t{view_.values<int16_t>()[i]}); });
      case TypeId::Int32:
        return each(start, len, codes, ok,
                    [&](int64_t i) { return static_cast<uint64_t>(int64_t{view_.values<int32_t>()[i]}); });
      case TypeId::Int64:
        return each(start, len, codes, ok,
                    [&](int64_t i) { return static_cast<uint64_t>(view_.values<int64_t>()[i]); });
      case TypeId::UInt8:
        // Unsigned kinds up to 32 bits always fit the signed range, so their value is their code.
        return each(start, len, codes, ok, [&](int64_t i) { return uint64_t{view_.values<uint8_t>()[i]}; });
      case TypeId::UInt16:
        return each(start, len, codes, ok, [&](int64_t i) { return uint64_t{view_.values<uint16_t>()[i]}; });
      case TypeId::UInt32:
        return each(start, len, codes, ok, [&](int64_t i) { return uint64_t{view_.values<uint32_t>()[i]}; });
      case TypeId::UInt64:
        return each(start, len, codes, ok,
                    [&](int64_t i) { return numeric_u64_code(view_.values<uint64_t>()[i]); });
      case TypeId::Float64:
        return each(start, len, codes, ok, [&](int64_t i) { return numeric_f64_code(view_.values<double>()[i]); });
      // Every other type has no numeric code; ok is 0 for all rows, which turns into a miss.
      default: return none(len, ok);
    }
  }

 private:
  static bool is_categorical(TypeId id) { return id == TypeId::Categorical || id == TypeId::Enum; }

  template <class F>
  void each(int64_t start, int64_t len, uint64_t* codes, uint8_t* ok, F&& code) const {
    if (!view_.has_nulls()) {
      for (int64_t r = 0; r < len; ++r) codes[r] = code(start + r);
      std::fill(ok, ok + len, uint8_t{1});
      return;
    }
    for (int64_t r = 0; r < len; ++r) {
      ok[r] = view_.is_valid(start + r) ? 1 : 0;
      codes[r] = ok[r] ? code(start + r) : 0;
    }
  }
  static void none(int64_t len, uint8_t* ok) { std::fill(ok, ok + len, uint8_t{0}); }

  ColumnCodec codec_;
  ArrayView view_;
  // Indexed by the chunk's dictionary code; empty unless the constructor filled them.
  std::vector<uint64_t> dict_hashes_;
  std::vector<uint8_t> dict_ok_;
};

// Codes of every row of a column (one chunk at a time).
void encode_column_codes(ColumnCodec codec, const Column& col, std::vector<uint64_t>& codes,
                         std::vector<uint8_t>& ok) {
  // Chunks are written back to back at pos, so codes[i] and ok[i] belong to row i of the whole
  // column.
  codes.assign(static_cast<size_t>(col.length()), 0);
  ok.assign(static_cast<size_t>(col.length()), 0);
  int64_t pos = 0;
  for (size_t c = 0; c < col.n_chunks(); ++c) {
    const ArrayView v = col.chunk(c);
    ChunkCoder(codec, v).encode(0, v.length(), codes.data() + pos, ok.data() + pos);
    pos += v.length();
  }
}

// Every column is compared with the first; an empty list passes.
void check_equal_lengths(const std::vector<ColumnPtr>& keys) {
  for (const auto& k : keys) {
    if (k->length() != keys[0]->length()) throw_error(ErrorKind::ShapeMismatch, "key columns not equal length");
  }
}

}  // namespace

namespace testing {
void arm_row_hash_collision() { g_collision_armed.store(true); }
}  // namespace testing

std::string_view codec_name(ColumnCodec codec) {
  switch (codec) {
    case ColumnCodec::String: return "String";
    case ColumnCodec::Float64: return "Float64";
    case ColumnCodec::Integer: return "Integer";
  }
  // Reached only for a value outside the three enumerators.
  return "Integer";
}

ColumnCodec codec_for(const DataType& dtype) {
  switch (dtype.id) {
    case TypeId::String:
    case TypeId::Categorical: return ColumnCodec::String;
    case TypeId::Float64: return ColumnCodec::Float64;
    default: return ColumnCodec::Integer;
  }
}

void encode_codes(ColumnCodec codec, const ArrayView& view, int64_t start, int64_t len, uint64_t* codes,
                  uint8_t* ok) {
  ChunkCoder(codec, view).encode(start, len, codes, ok);
}

// Uses a default-constructed hasher, as build and both lookups do, so its hashes equal theirs.
uint64_t row_hash(const uint64_t* codes, size_t n_keys) { return row_hash(hash::KeyedHasher(), codes, n_keys); }

HashStorage HashStorage::build(const DataFrame& df, const std::vector<std::string>& keys,
                               const std::string& value_column) {
  std::vector<ColumnPtr> key_cols;
  std::vector<ColumnCodec> codecs;
  for (const auto& name : keys) {
    key_cols.push_back(df.column(name));
    codecs.push_back(codec_for(key_cols.back()->dtype()));
  }
  const int64_t height = df.height();
  // Both maps are sized for one entry per source row.
  ValueMap values(static_cast<size_t>(height));
  HashMap64<int64_t> first_row(static_cast<size_t>(height));
  // Rechunked to one chunk so vals can be indexed directly by source row j.
  const ColumnPtr value_col = rechunk(df.float64_column(value_column));
  const ArrayView vals = value_col->single();

  const size_t nk = keys.size();
  std::vector<std::vector<uint64_t>> codes(nk);
  std::vector<std::vector<uint8_t>> ok(nk);
  // Whole key columns are coded before the row loop, so the loop only reads codes[k][j].
  for (size_t k = 0; k < nk; ++k) encode_column_codes(codecs[k], *key_cols[k], codes[k], ok[k]);

  std::vector<uint64_t> row(nk);
  const hash::KeyedHasher seed;
  // Reading and clearing the test flag in one step keeps it to this build.
  const bool collide = g_collision_armed.exchange(false);
  for (int64_t j = 0; j < height; ++j) {
    for (size_t k = 0; k < nk; ++k) {
      // A single null or unencodable key anywhere aborts the whole build.
      if (!ok[k][static_cast<size_t>(j)]) {
        throw_compute(format("null or unencodable key value in column '{}' at source row {} while building table",
                             keys[k], j));
      }
      row[k] = codes[k][static_cast<size_t>(j)];
    }
    // Under the test flag every row hashes to 1, so each row after the first takes the collision
    // branch.
    const uint64_t h = collide ? 1 : row_hash(seed, row.data(), nk);
    // first_row records the first source row of each hash. On a repeat the real key scalars
    // decide: if rows 0 and 4 hold the same keys, the message names row 4 and row 0; if they
    // differ, it reports a collision. Either way the build stops.
    if (const int64_t* earlier = first_row.find(h)) {
      const int64_t i = *earlier;
      bool same = true;
      for (size_t k = 0; k < nk && same; ++k) {
        // Both scalars come from the same column, so they have the same type.
        same = scalar_equal(scalar_at(*key_cols[k], i), scalar_at(*key_cols[k], j));
      }
      if (same) {
        throw_compute(
            format("Duplicate key combination at source row {} while building table (same keys as row "
                   "{}). Deduplicate the source or fix the dimension mapping.",
                   j, i));
      }
      throw_compute(
          format("64-bit key-hash collision between distinct source rows {} and {} while building "
                 "table; use storage_mode=\"array\" for this table.",
                 i, j));
    }
    first_row.insert_or_assign(h, j);
    // Stored under the row hash only, never with the key values; a null value is stored as NaN.
    values.insert_or_assign(h, vals.is_valid(j) ? vals.values<double>()[j] : kNaN);
  }
  return HashStorage(std::move(codecs), std::move(values));
}

LookupResult HashStorage::lookup_scalar(const std::vector<ColumnPtr>& keys) const {
  QV_ASSERT(!keys.empty() && keys.size() == codecs_.size());
  check_equal_lengths(keys);
  const int64_t n = keys[0]->length();
  const size_t nk = keys.size();
  std::vector<ColumnPtr> cols;
  // Rechunked to one chunk so each coder can index rows across the whole series; the coders (and
  // their dictionary hashes) are built once and shared by all ranges through the const encode.
  for (const auto& k : keys) cols.push_back(rechunk(k));
  std::vector<ChunkCoder> coders;
  for (size_t k = 0; k < nk; ++k) coders.emplace_back(codecs_[k], cols[k]->single());

  Float64Builder out = float64_builder(n);
  double* result = out.data();
  // Blocks only ever set it to true, and only once per block.
  std::atomic<bool> any_nan{false};
  const hash::KeyedHasher seed;
  // Codes are laid out key by key: code of key k, row r sits at k * len + r, e.g. with len 1024
  // key 1 row 5 is at 1029.
  auto run = [&](int64_t begin, int64_t end) {
    const int64_t len = end - begin;
    std::vector<uint64_t> codes(nk * static_cast<size_t>(len));
    std::vector<uint8_t> ok(nk * static_cast<size_t>(len));
    for (size_t k = 0; k < nk; ++k) coders[k].encode(begin, len, &codes[k * len], &ok[k * len]);
    // Row hashes first, then probes with the slots of later rows prefetched.
    std::vector<uint64_t> hashes(static_cast<size_t>(len));
    std::vector<uint8_t> live(static_cast<size_t>(len));
    for (int64_t r = 0; r < len; ++r) {
      // Writes codes in the same order as row_hash does, so the hash matches the one stored at
      // build.
      hash::KeyedHasher h = seed;
      uint8_t all = 1;
      for (size_t k = 0; k < nk; ++k) {
        all &= ok[k * len + r];
        h.write_u64(codes[k * len + r]);
      }
      // A row with any key lacking a code is marked dead, is never probed and gets NaN.
      live[r] = all;
      hashes[r] = h.finish();
    }
    constexpr int64_t kAhead = 16;
    bool block_nan = false;
    for (int64_t r = 0; r < len; ++r) {
      // Pulls the slot of the row 16 ahead into cache while the current row is probed.
      if (r + kAhead < len && live[r + kAhead]) values_.prefetch(hashes[r + kAhead]);
      const double* hit = live[r] ? values_.find(hashes[r]) : nullptr;
      result[begin + r] = hit ? *hit : kNaN;
      // *hit != *hit holds only for a NaN value, so a stored NaN also sets the flag.
      block_nan |= !hit || *hit != *hit;
    }
    if (block_nan) any_nan.store(true, std::memory_order_relaxed);
  };
  // Blocks of a few thousand rows keep a block's codes and hashes in cache.
  const int64_t grain = nk == 2 && n > 1000 ? 1024 : 4096;
  // split::rows gets n rows with n * nk as the cost estimate; each range is walked in grain-sized
  // blocks, the last one clipped to the range end.
  split::rows(n, n * static_cast<int64_t>(nk), [&](int64_t first, int64_t last) {
    for (int64_t begin = first; begin < last; begin += grain) run(begin, std::min(last, begin + grain));
  });
  return {out.finish("lookup"), any_nan.load()};
}

LookupResult HashStorage::lookup_vector(const std::vector<ColumnPtr>& keys, int64_t rows,
                                        const std::vector<size_t>& list_positions) const {
  QV_ASSERT(!list_positions.empty() && keys.size() == codecs_.size());
  const size_t nk = keys.size();
  // The first list key gives the result's shape: element_offsets returns rows + 1 offsets, and
  // offs[rows] is the element count, e.g. offsets 0, 2, 2, 5 mean three rows, row 1 empty, five
  // values.
  const ColumnPtr first = rechunk(keys.at(list_positions[0]));
  QV_ASSERT(first->length() == rows);
  Buffer offsets = element_offsets(first->single(), rows);
  const int64_t* offs = offsets.as<int64_t>();
  const int64_t total = offs[rows];

  // Per key: plain keys coded once per row; list keys row by row into scratch.
  struct Key {
    ColumnPtr col;
    bool is_list = false;
    ArrayView lists;
    std::optional<ChunkCoder> coder;
    std::vector<uint64_t> codes;
    std::vector<uint8_t> ok;
  };
  std::vector<Key> ks(nk);
  for (size_t k = 0; k < nk; ++k) {
    Key& key = ks[k];
    // A key is a list key exactly when its position is in list_positions.
    key.is_list = std::find(list_positions.begin(), list_positions.end(), k) != list_positions.end();
    if (key.is_list) {
      if (keys[k]->dtype().id != TypeId::List) throw_compute("Expected List type in get_value_at");
      key.col = rechunk(keys[k]);
      key.lists = key.col->single();
      // The coder works on the child values; list_range maps a row to its span of child indices.
      key.coder.emplace(codecs_[k], key.lists.child());
    } else {
      key.col = keys[k];
      // A length-1 plain key is broadcast so it applies to every row.
      if (rows > 1 && key.col->length() == 1) key.col = broadcast(key.col, 0, rows);
      QV_ASSERT(key.col->length() == rows);
      // Plain keys are coded once per row, whatever the row's list length.
      encode_column_codes(codecs_[k], *key.col, key.codes, key.ok);
    }
  }

  auto values = float64_builder(total);
  double* out = values.data();
  std::atomic<bool> any_nan_rows{false};
  const hash::KeyedHasher seed;
  // Each range codes its rows' List keys into scratch of its own.
  split::rows(rows, total * static_cast<int64_t>(nk), [&](int64_t first, int64_t last) {
    std::vector<std::vector<uint64_t>> codes(nk);
    std::vector<std::vector<uint8_t>> ok(nk);
    std::vector<uint64_t> row(nk);
    bool any_nan = false;
    for (int64_t r = first; r < last; ++r) {
      const int64_t len = offs[r + 1] - offs[r];
      // An empty row has no elements and nothing to write.
      if (len == 0) continue;
      for (size_t k = 0; k < nk; ++k) {
        const Key& key = ks[k];
        if (!key.is_list) continue;
        auto [s, e] = key.lists.list_range(r);
        // Each list key row must be valid and exactly as long as the first list key's row.
        QV_ASSERT(key.lists.is_valid(r) && e - s == len);
        codes[k].resize(static_cast<size_t>(len));
        ok[k].resize(static_cast<size_t>(len));
        key.coder->encode(s, len, codes[k].data(), ok[k].data());
      }
      for (int64_t j = 0; j < len; ++j) {
        bool all = true;
        for (size_t k = 0; k < nk; ++k) {
          const bool list = ks[k].is_list;
          // List keys are read by element j from scratch, plain keys by row r; for row 2, element
          // 1, a plain key uses its code at 2, a list key its scratch code at 1, and the value
          // goes to out[offs[2] + 1].
          const size_t at = list ? static_cast<size_t>(j) : static_cast<size_t>(r);
          all = all && (list ? ok[k][at] : ks[k].ok[at]);
          row[k] = list ? codes[k][at] : ks[k].codes[at];
        }
        const double* hit = all ? values_.find(row_hash(seed, row.data(), nk)) : nullptr;
        out[offs[r] + j] = hit ? *hit : kNaN;
        any_nan |= !hit || *hit != *hit;
      }
    }
    if (any_nan) any_nan_rows.store(true, std::memory_order_relaxed);
  });
  const bool any_nan = any_nan_rows.load();
  // The result reuses the first list key's offsets, so its shape is the same.
  return {make_list("lookup_result", std::move(offsets), rows, values.finish("inner")), any_nan};
}

}  // namespace qv::tables
