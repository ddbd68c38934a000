// std::pow with a memo of recent (base, exponent) pairs: the rates of a model
// come from tables, so the bases of a call repeat (a few hundred distinct
// mortality rates over millions of policy-months) and most powers are a
// lookup. A result is the one std::pow gives for the same two doubles, looked
// up by their bits, so a memo changes no value; values that do not repeat
// switch the memo off for a while, so they pay little more than std::pow.
// Where a vector copy of pow runs (columnar/pow_batch.h) it is faster than the
// memo, repeated values or not: the memo serves the processors without one.
//
// Thread safety: none inside; one memo per thread (`thread_pow_memo`, as
// pow_batch uses it) or per caller (the projection keeps one per power
// instruction).
// Results never go stale.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qv::columnar {

class PowMemo {
 public:
  PowMemo() : slots_(kSlots, Slot{0, 0, std::pow(0.0, 0.0)}) {}

  double operator()(double base, double exponent) {
    if (skip_ > 0) {
      --skip_;
      return std::pow(base, exponent);
    }
    const uint64_t b = std::bit_cast<uint64_t>(base), e = std::bit_cast<uint64_t>(exponent);
    Slot& slot = slots_[((b ^ (e * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull) >> (64 - kBits)];
    if (slot.base == b && slot.exponent == e) {
      ++hits_;
    } else {
      slot = Slot{b, e, std::pow(base, exponent)};
    }
    if (++seen_ == kWindow) {
      // Fewer than one hit in four: the values do not repeat here.
      if (hits_ < kWindow / 4) skip_ = kSkip;
      seen_ = hits_ = 0;
    }
    return slot.result;
  }

 private:
  static constexpr int kBits = 12;
  static constexpr size_t kSlots = size_t{1} << kBits;
  static constexpr int64_t kWindow = 4096, kSkip = 16 * kWindow;
  struct Slot {
    uint64_t base, exponent;
    double result;
  };
  std::vector<Slot> slots_;
  int64_t seen_ = 0, hits_ = 0, skip_ = 0;
};

// The calling thread's memo.
inline PowMemo& thread_pow_memo() {
  static thread_local PowMemo memo;
  return memo;
}

}  // namespace qv::columnar
