// What this processor can run, asked once.
#pragma once

namespace qv {

// Whether the AVX2 versions of the hot loops run here (x86-64 only; the loops
// give the same bits either way: no fused multiply-add is generated).
bool use_avx2();

}  // namespace qv
