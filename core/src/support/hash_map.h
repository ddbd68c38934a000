// An open-addressing hash map keyed by already-mixed 64-bit hashes.
//
// Keys are hashes that a keyed hasher produced (row hashes of assumption
// tables), so the map does not hash them again; one multiply spreads their
// bits over the slot index. Linear probing over interleaved (key, value) slots
// keeps a probe within one or two cache lines. Key 0 marks an empty slot; a
// real key 0 lives in a slot of its own.
//
// Thread safety: const member functions may run concurrently; anything that
// modifies the map needs exclusive access. Copying copies every entry.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/hash.h"

namespace qv {

template <class V>
class HashMap64 {
 public:
  HashMap64() { rehash(kMinSlots); }
  // Room for `n` entries without rehashing.
  explicit HashMap64(size_t n) { rehash(slots_for(n)); }

  size_t size() const { return size_ + (has_zero_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  // Bytes of the slot array.
  size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }

  // Makes room for `n` entries in total without rehashing.
  void reserve(size_t n) {
    const size_t want = slots_for(n);
    if (want > slots_.size()) rehash(want);
  }

  // Inserts `key` or replaces its value; true when the key was new.
  bool insert_or_assign(uint64_t key, V value) {
    if (key == 0) {
      const bool fresh = !has_zero_;
      has_zero_ = true;
      zero_value_ = value;
      return fresh;
    }
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    Slot& s = probe(key);
    const bool fresh = s.key == 0;
    s.key = key;
    s.value = value;
    size_ += fresh ? 1 : 0;
    return fresh;
  }

  // The value stored under `key`, or nullptr.
  const V* find(uint64_t key) const {
    if (key == 0) return has_zero_ ? &zero_value_ : nullptr;
    size_t i = index(key);
    while (true) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (s.key == 0) return nullptr;
      i = (i + 1) & mask_;
    }
  }
  bool contains(uint64_t key) const { return find(key) != nullptr; }

  // Starts loading the slot where a probe for `key` begins (batched lookups
  // issue this some keys ahead to overlap the cache misses).
  void prefetch(uint64_t key) const { __builtin_prefetch(&slots_[index(key)]); }

  // Calls f(key, value) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    if (has_zero_) f(uint64_t{0}, zero_value_);
    for (const Slot& s : slots_)
      if (s.key != 0) f(s.key, s.value);
  }

 private:
  struct Slot {
    uint64_t key;
    V value;
  };
  static constexpr size_t kMinSlots = 16;

  // A load factor of at most one half keeps probe runs short.
  static size_t slots_for(size_t n) {
    const size_t want = std::bit_ceil(n < 8 ? size_t{8} : n) * 2;
    return want < kMinSlots ? kMinSlots : want;
  }

  size_t index(uint64_t key) const { return static_cast<size_t>(hash::spread(key) >> shift_); }

  Slot& probe(uint64_t key) {
    size_t i = index(key);
    while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & mask_;
    return slots_[i];
  }

  void rehash(size_t n_slots) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(n_slots, Slot{0, V{}});
    mask_ = n_slots - 1;
    shift_ = 64 - std::countr_zero(n_slots);
    for (const Slot& s : old) {
      if (s.key != 0) probe(s.key) = s;
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  size_t mask_ = 0;
  int shift_ = 64;
  bool has_zero_ = false;
  V zero_value_{};
};

}  // namespace qv
