// std::pow over arrays, several values at a time where the processor allows.
//
// Every result is the double std::pow returns for the same two doubles, bit for
// bit. On x86-64 with AVX2 and FMA (where glibc runs the FMA build of its pow)
// a vector copy of glibc's algorithm, four lanes wide or eight with AVX-512,
// computes the values on its main path; values off that path (zero, negative,
// subnormal, inf or nan bases, exponents below 2^-65 or from 2^63 in size,
// results near overflow, underflow or 1) are handed to std::pow itself. A copy
// is checked against std::pow on a fixed sample the first time one is asked
// for; on any difference (another C library, another build of it) the next
// narrower one is tried, and at the end std::pow computes everything for the
// life of the process.
//
// Thread safety: the functions are safe to call from any number of threads.
#pragma once

#include <cstdint>

namespace qv::columnar {

// dst[k] = std::pow(base[k], exponent[k]) for k < n. dst may be an input array itself.
void pow_batch(const double* base, const double* exponent, double* dst, int64_t n);
// dst[k] = std::pow(base[k], exponent) for k < n.
void pow_batch(const double* base, double exponent, double* dst, int64_t n);
// dst[k] = std::pow(base, exponent[k]) for k < n.
void pow_batch(double base, const double* exponent, double* dst, int64_t n);

// How the powers are computed: std::pow for each, or a vector copy of four
// or eight lanes.
enum class PowKernel { kStdPow, kAvx2, kAvx512 };

// The kernel the functions above use here: the widest the processor runs
// that gave std::pow's bits on the check. For tests and benchmarks.
PowKernel pow_batch_kernel();

// As the first pow_batch, with `kernel` without its check; false (and nothing
// written) when the processor does not run it. For tests.
bool pow_batch_with(PowKernel kernel, const double* base, const double* exponent, double* dst, int64_t n);

}  // namespace qv::columnar
