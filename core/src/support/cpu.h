// What this processor can run, asked once.
#pragma once

// A function compiled once per listed instruction set and picked when the
// library loads. The pick is an ELF ifunc, so this is x86-64 Linux only;
// elsewhere the one portable build of the function runs (the same bits).
#if defined(__x86_64__) && defined(__ELF__)
#define QV_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#else
#define QV_TARGET_CLONES(...)
#endif

namespace qv {

// Whether the AVX2 versions of the hot loops run here (x86-64 only; the loops
// give the same bits either way: no fused multiply-add is generated).
bool use_avx2();

}  // namespace qv
