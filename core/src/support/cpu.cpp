/*
 * Detects AVX2 support once and caches the answer; other architectures always report false.
 */
#include "support/cpu.h"

namespace qv {

bool use_avx2() {
#if defined(__x86_64__)
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
#else
  return false;
#endif
}

}  // namespace qv
