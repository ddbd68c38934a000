// Keyed 64-bit hashing with process-wide keys.
//
// The keys are drawn once per process from the operating system's random
// source on first use and never change afterwards, so every hash below is
// stable within one process and differs between processes. Nothing that holds
// these hashes is ever written out.
//
// Thread safety: every function may be called from any thread; the keys are
// created exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::hash {

struct Keys {
  uint64_t k0;
  uint64_t k1;
};

// The process-wide keys (drawn on first call).
const Keys& process_keys();

// The high and low halves of the 128-bit product, folded together.
inline uint64_t folded_multiply(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

// Hashes a sequence of 64-bit words in order; the final value depends on every
// word and on their order.
class KeyedHasher {
 public:
  KeyedHasher() : KeyedHasher(process_keys()) {}
  explicit KeyedHasher(const Keys& keys) : state_(keys.k0), mul_(keys.k1 ^ kMul0), fin_(keys.k0 ^ kMul1) {}

  void write_u64(uint64_t word) { state_ = folded_multiply(state_ ^ word, mul_); }
  uint64_t finish() const { return folded_multiply(state_ ^ fin_, kMul1); }

 private:
  static constexpr uint64_t kMul0 = 0x5851F42D4C957F2DULL;
  static constexpr uint64_t kMul1 = 0x2D358DCCAA6C78A5ULL;
  uint64_t state_;
  uint64_t mul_;
  uint64_t fin_;
};

// Keyed hash of a byte string (length included, so "" and "\0" differ).
uint64_t hash_bytes(const void* data, size_t len);
inline uint64_t hash_text(std::string_view s) { return hash_bytes(s.data(), s.size()); }

// Unkeyed final mix of an already keyed hash into table-index bits.
inline uint64_t spread(uint64_t h) { return h * 0x9E3779B97F4A7C15ULL; }

}  // namespace qv::hash
