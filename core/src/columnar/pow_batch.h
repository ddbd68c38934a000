// std::pow over arrays, four values at a time where the processor allows.
//
// Every result is the double std::pow returns for the same two doubles, bit for
// bit. On x86-64 with AVX2 and FMA (where glibc runs the FMA build of its pow)
// a vector copy of glibc's algorithm computes the values on its main path;
// values off that path (zero, negative, subnormal, inf or nan bases, exponents
// below 2^-65 or from 2^63 in size, results near overflow or underflow or near
// 1) are handed to std::pow itself. The vector copy is checked against std::pow
// on a fixed sample the first time it is asked for; on any difference (another
// C library, another build of it) std::pow computes everything for the life of
// the process.
//
// Thread safety: the functions are safe to call from any number of threads.
#pragma once

#include <cstdint>

namespace qv::columnar {

// dst[k] = std::pow(base[k], exponent[k]) for k < n. dst may alias an input.
void pow_batch(const double* base, const double* exponent, double* dst, int64_t n);
// dst[k] = std::pow(base[k], exponent) for k < n.
void pow_batch(const double* base, double exponent, double* dst, int64_t n);
// dst[k] = std::pow(base, exponent[k]) for k < n.
void pow_batch(double base, const double* exponent, double* dst, int64_t n);

// Whether the vector copy computes here (it passed its check on this processor
// and C library). For tests and benchmarks; the results are the same either way.
bool pow_batch_vectorised();

}  // namespace qv::columnar
