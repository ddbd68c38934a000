#include "columnar/pow_batch.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "columnar/pow_memo.h"
#include "columnar/pow_tables.h"

namespace qv::columnar {
namespace {

// Without the vector copy: std::pow through the thread's memo, which turns the
// repeated pairs of table-like values into lookups.
template <bool kBaseVaries, bool kExponentVaries>
void pow_scalar(const double* base, const double* exponent, double* dst, int64_t n) {
  PowMemo& pow = thread_pow_memo();
  for (int64_t k = 0; k < n; ++k) dst[k] = pow(base[kBaseVaries ? k : 0], exponent[kExponentVaries ? k : 0]);
}

#if defined(__x86_64__)

// The vector copy of glibc's pow as its FMA build runs it: x^y = exp(y log x),
// log x to about 2^-68 relative as a double-double (hi, tail), then exp of the
// double-double y log x. Each step below is the operation (and each fused
// multiply-add the one) that build performs, in its order; a different order
// or one fusion more or less changes the last bit of some results.

// log x = k ln2 + log c + log1p(z/c - 1) with x = 2^k z.
constexpr uint64_t kLogOffset = 0x3fe6955500000000;  // z lies in [offset, 2 offset)
constexpr double kLn2Hi = 0x1.62e42fefa38p-1, kLn2Lo = 0x1.ef35793c7673p-45;
// log1p(r) - r - r^2/2, as evaluated below with ar = -r/2 (the coefficients carry that scaling).
constexpr double kA0 = -0x1p-1, kA1 = -0x1.555555555556p-1, kA2 = 0x1.0000000000006p-1, kA3 = 0x1.999999959554ep-1,
                 kA4 = -0x1.555555529a47ap-1, kA5 = -0x1.2495b9b4845e9p+0, kA6 = 0x1.0002b8b263fc3p+0;
// exp x = 2^(k/128) exp(r) with x = k ln2/128 + r.
constexpr double kInvLn2N = 0x1.71547652b82fep+7, kShift = 0x1.8p+52;
constexpr double kNegLn2HiN = -0x1.62e42fefap-8, kNegLn2LoN = -0x1.cf79abc9e3b3ap-47;
constexpr double kC2 = 0x1.ffffffffffdbdp-2, kC3 = 0x1.555555555543cp-3, kC4 = 0x1.55555cf172b91p-5,
                 kC5 = 0x1.1111167a4d017p-7;

#define QV_POW_TARGET gnu::target("avx2,fma")

[[QV_POW_TARGET, gnu::always_inline]] inline __m256i bits(__m256d v) { return _mm256_castpd_si256(v); }
[[QV_POW_TARGET, gnu::always_inline]] inline __m256d real(__m256i v) { return _mm256_castsi256_pd(v); }
[[QV_POW_TARGET, gnu::always_inline]] inline __m256i u64(uint64_t v) {
  return _mm256_set1_epi64x(static_cast<long long>(v));
}
[[QV_POW_TARGET, gnu::always_inline]] inline __m256d f64(double v) { return _mm256_set1_pd(v); }
[[QV_POW_TARGET, gnu::always_inline]] inline __m256d fma(__m256d a, __m256d b, __m256d c) {
  return _mm256_fmadd_pd(a, b, c);
}

// Two table rows of two doubles in one vector: {a[0], a[1], b[0], b[1]}.
[[QV_POW_TARGET, gnu::always_inline]] inline __m256d pair(const double* a, const double* b) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(a)), _mm_load_pd(b), 1);
}

// x^y in four lanes; `done` gets a bit for each lane on the main path. The
// other lanes hold garbage: std::pow computes them.
[[QV_POW_TARGET, gnu::always_inline]] inline __m256d pow4(__m256d x, __m256d y, int& done) {
  const __m256i ix = bits(x), iy = bits(y);
  // x positive, normal and finite; 2^-65 <= |y| < 2^63.
  const __m256i ay = _mm256_and_si256(iy, u64(0x7fffffffffffffff));
  __m256i path = _mm256_and_si256(_mm256_cmpgt_epi64(ix, u64(0x000fffffffffffff)),
                                  _mm256_cmpgt_epi64(u64(0x7ff0000000000000), ix));
  path = _mm256_and_si256(path, _mm256_and_si256(_mm256_cmpgt_epi64(ay, u64(0x3bdfffffffffffff)),
                                                 _mm256_cmpgt_epi64(u64(0x43e0000000000000), ay)));

  // ---- log x as hi + tail
  const __m256i tmp = _mm256_sub_epi64(ix, u64(kLogOffset));
  const __m256i row = _mm256_and_si256(_mm256_srli_epi64(tmp, 45), u64(127));
  const __m256d z = real(_mm256_sub_epi64(ix, _mm256_and_si256(tmp, u64(0xfff0000000000000))));
  // k = tmp >> 52 (arithmetic): its 12 bits, sign flipped, in the mantissa of 2^52.
  const __m256i biased = _mm256_xor_si256(_mm256_srli_epi64(tmp, 52), u64(0x800));
  const __m256d kd = _mm256_sub_pd(real(_mm256_or_si256(biased, bits(f64(0x1p52)))), f64(0x1p52 + 2048));
  __m256d invc, logc, logctail;
  {
    alignas(32) int64_t at[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), row);
    const pow_tables::LogRow* t = pow_tables::kLog;
    const __m256d first02 = pair(&t[at[0]].invc, &t[at[2]].invc), first13 = pair(&t[at[1]].invc, &t[at[3]].invc);
    const __m256d last02 = pair(&t[at[0]].logc, &t[at[2]].logc), last13 = pair(&t[at[1]].logc, &t[at[3]].logc);
    invc = _mm256_unpacklo_pd(first02, first13);
    logc = _mm256_unpacklo_pd(last02, last13);
    logctail = _mm256_unpackhi_pd(last02, last13);
  }

  const __m256d r = fma(z, invc, f64(-1.0));
  const __m256d t1 = fma(kd, f64(kLn2Hi), logc);
  const __m256d lo1 = fma(kd, f64(kLn2Lo), logctail);
  const __m256d ar = _mm256_mul_pd(r, f64(kA0));
  const __m256d q12 = fma(r, f64(kA2), f64(kA1));
  const __m256d q34 = fma(r, f64(kA4), f64(kA3));
  const __m256d t2 = _mm256_add_pd(t1, r);
  const __m256d ar2 = _mm256_mul_pd(r, ar);
  const __m256d ar3 = _mm256_mul_pd(r, ar2);
  const __m256d lo2 = _mm256_add_pd(_mm256_sub_pd(t1, t2), r);
  const __m256d lo3 = _mm256_fmsub_pd(ar, r, ar2);
  const __m256d hi = _mm256_add_pd(t2, ar2);
  const __m256d lo4 = _mm256_add_pd(_mm256_sub_pd(t2, hi), ar2);
  const __m256d q = fma(ar2, fma(fma(r, f64(kA6), f64(kA5)), ar2, q34), q12);
  const __m256d lo = fma(ar3, q, _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(lo1, lo2), lo3), lo4));
  const __m256d log_hi = _mm256_add_pd(hi, lo);
  const __m256d log_tail = _mm256_add_pd(_mm256_sub_pd(hi, log_hi), lo);

  // ---- y log x as ehi + elo
  const __m256d ehi = _mm256_mul_pd(y, log_hi);
  const __m256d elo = fma(y, log_tail, _mm256_fmsub_pd(log_hi, y, ehi));

  // ---- exp(ehi + elo), for 2^-54 <= |ehi| < 512
  const __m256i aehi = _mm256_and_si256(bits(ehi), u64(0x7fffffffffffffff));
  path = _mm256_and_si256(path, _mm256_and_si256(_mm256_cmpgt_epi64(aehi, u64(0x3c8fffffffffffff)),
                                                 _mm256_cmpgt_epi64(u64(0x4080000000000000), aehi)));
  const __m256d shifted = fma(ehi, f64(kInvLn2N), f64(kShift));
  const __m256i ki = bits(shifted);
  const __m256d ek = _mm256_sub_pd(shifted, f64(kShift));
  const __m256d er = _mm256_add_pd(elo, fma(ek, f64(kNegLn2LoN), fma(ek, f64(kNegLn2HiN), ehi)));
  __m256d tail;
  __m256i sbits;
  {
    alignas(32) int64_t at[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_and_si256(ki, u64(127)));
    const auto* t = reinterpret_cast<const double*>(pow_tables::kExp);
    const __m256d rows02 = pair(t + 2 * at[0], t + 2 * at[2]), rows13 = pair(t + 2 * at[1], t + 2 * at[3]);
    tail = _mm256_unpacklo_pd(rows02, rows13);
    sbits = _mm256_add_epi64(bits(_mm256_unpackhi_pd(rows02, rows13)), _mm256_slli_epi64(ki, 45));
  }
  const __m256d er2 = _mm256_mul_pd(er, er);
  __m256d e = fma(fma(er, f64(kC3), f64(kC2)), er2, _mm256_add_pd(er, tail));
  e = fma(fma(er, f64(kC5), f64(kC4)), _mm256_mul_pd(er2, er2), e);
  const __m256d scale = real(sbits);

  done = _mm256_movemask_pd(real(path));
  return fma(e, scale, scale);
}

// The first `lanes` lanes of pow4's result v into dst, those off the main path
// from std::pow.
[[QV_POW_TARGET]] void pow4_store(__m256d x, __m256d y, __m256d v, int done, double* dst, int lanes) {
  alignas(32) double out[4];
  _mm256_store_pd(out, v);
  if (done != 0xF) {
    alignas(32) double xs[4], ys[4];
    _mm256_store_pd(xs, x);
    _mm256_store_pd(ys, y);
    for (int j = 0; j < 4; ++j) {
      if (!(done >> j & 1)) out[j] = std::pow(xs[j], ys[j]);
    }
  }
  std::memcpy(dst, out, sizeof(double) * static_cast<size_t>(lanes));
}

template <bool kBaseVaries, bool kExponentVaries>
[[QV_POW_TARGET]] void pow_avx2(const double* base, const double* exponent, double* dst, int64_t n) {
  const __m256d one_base = _mm256_set1_pd(base[0]), one_exponent = _mm256_set1_pd(exponent[0]);
  int64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d x = kBaseVaries ? _mm256_loadu_pd(base + k) : one_base;
    const __m256d y = kExponentVaries ? _mm256_loadu_pd(exponent + k) : one_exponent;
    int done = 0;
    const __m256d v = pow4(x, y, done);
    if (done == 0xF) {
      _mm256_storeu_pd(dst + k, v);
    } else {
      pow4_store(x, y, v, done, dst + k, 4);
    }
  }
  if (k == n) return;
  alignas(32) double xs[4] = {1.0, 1.0, 1.0, 1.0}, ys[4] = {1.0, 1.0, 1.0, 1.0};
  for (int64_t j = k; j < n; ++j) {
    xs[j - k] = base[kBaseVaries ? j : 0];
    ys[j - k] = exponent[kExponentVaries ? j : 0];
  }
  const __m256d x = _mm256_load_pd(xs), y = _mm256_load_pd(ys);
  int done = 0;
  const __m256d v = pow4(x, y, done);
  pow4_store(x, y, v, done, dst + k, static_cast<int>(n - k));
}

#undef QV_POW_TARGET

// The same steps in eight lanes (AVX-512 F and DQ): each lane performs the
// operations of pow4's, so it gives the same bits.
#define QV_POW_TARGET gnu::target("avx512f,avx512dq")
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 takes the deliberately undefined start value inside its AVX-512
// shift, gather and conversion intrinsics for an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

[[QV_POW_TARGET, gnu::always_inline]] inline __m512i u64x8(uint64_t v) {
  return _mm512_set1_epi64(static_cast<long long>(v));
}
[[QV_POW_TARGET, gnu::always_inline]] inline __m512d f64x8(double v) { return _mm512_set1_pd(v); }
// Whether a - low < width as unsigned numbers, in each lane.
[[QV_POW_TARGET, gnu::always_inline]] inline __mmask8 within(__m512i a, uint64_t low, uint64_t width) {
  return _mm512_cmplt_epu64_mask(_mm512_sub_epi64(a, u64x8(low)), u64x8(width));
}

// y log x as ehi + elo in eight lanes; the mask has the lanes whose x and y
// are on the main path.
[[QV_POW_TARGET, gnu::always_inline]] inline __mmask8 log8(__m512d x, __m512d y, __m512d& ehi, __m512d& elo) {
  const __m512i ix = _mm512_castpd_si512(x), iy = _mm512_castpd_si512(y);
  const __m512i sign = u64x8(0x7fffffffffffffff);
  __mmask8 path = within(ix, 0x0010000000000000, 0x7fe0000000000000) &
                  within(_mm512_and_si512(iy, sign), 0x3be0000000000000, 0x0800000000000000);

  const __m512i tmp = _mm512_sub_epi64(ix, u64x8(kLogOffset));
  const __m512i row = _mm512_slli_epi64(_mm512_and_si512(_mm512_srli_epi64(tmp, 45), u64x8(127)), 2);
  const __m512d z = _mm512_castsi512_pd(_mm512_sub_epi64(ix, _mm512_and_si512(tmp, u64x8(0xfff0000000000000))));
  const __m512d kd = _mm512_cvtepi64_pd(_mm512_srai_epi64(tmp, 52));
  // 1/c and logc come from one load: the packed integers of each row.
  const __m512i packed = _mm512_i64gather_epi64(row, &pow_tables::kLog[0].packed, 8);
  const __m512d invc = _mm512_mul_pd(_mm512_cvtepi64_pd(_mm512_and_si512(packed, u64x8(511))), f64x8(0x1p-8));
  const __m512d logc = _mm512_mul_pd(_mm512_cvtepi64_pd(_mm512_srai_epi64(packed, 9)), f64x8(0x1p-43));
  const __m512d logctail = _mm512_i64gather_pd(row, &pow_tables::kLog[0].logctail, 8);

  const __m512d r = _mm512_fmadd_pd(z, invc, f64x8(-1.0));
  const __m512d t1 = _mm512_fmadd_pd(kd, f64x8(kLn2Hi), logc);
  const __m512d lo1 = _mm512_fmadd_pd(kd, f64x8(kLn2Lo), logctail);
  const __m512d ar = _mm512_mul_pd(r, f64x8(kA0));
  const __m512d q12 = _mm512_fmadd_pd(r, f64x8(kA2), f64x8(kA1));
  const __m512d q34 = _mm512_fmadd_pd(r, f64x8(kA4), f64x8(kA3));
  const __m512d t2 = _mm512_add_pd(t1, r);
  const __m512d ar2 = _mm512_mul_pd(r, ar);
  const __m512d ar3 = _mm512_mul_pd(r, ar2);
  const __m512d lo2 = _mm512_add_pd(_mm512_sub_pd(t1, t2), r);
  const __m512d lo3 = _mm512_fmsub_pd(ar, r, ar2);
  const __m512d hi = _mm512_add_pd(t2, ar2);
  const __m512d lo4 = _mm512_add_pd(_mm512_sub_pd(t2, hi), ar2);
  const __m512d q =
      _mm512_fmadd_pd(ar2, _mm512_fmadd_pd(_mm512_fmadd_pd(r, f64x8(kA6), f64x8(kA5)), ar2, q34), q12);
  const __m512d lo = _mm512_fmadd_pd(ar3, q, _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(lo1, lo2), lo3), lo4));
  const __m512d log_hi = _mm512_add_pd(hi, lo);
  const __m512d log_tail = _mm512_add_pd(_mm512_sub_pd(hi, log_hi), lo);

  ehi = _mm512_mul_pd(y, log_hi);
  elo = _mm512_fmadd_pd(y, log_tail, _mm512_fmsub_pd(log_hi, y, ehi));
  return path;
}

// exp(ehi + elo) in eight lanes; the mask has the lanes on the main path.
[[QV_POW_TARGET, gnu::always_inline]] inline __m512d exp8(__m512d ehi, __m512d elo, __mmask8& path) {
  const __m512i sign = u64x8(0x7fffffffffffffff);
  path = within(_mm512_and_si512(_mm512_castpd_si512(ehi), sign), 0x3c90000000000000, 0x03f0000000000000);
  const __m512d shifted = _mm512_fmadd_pd(ehi, f64x8(kInvLn2N), f64x8(kShift));
  const __m512i ki = _mm512_castpd_si512(shifted);
  const __m512d ek = _mm512_sub_pd(shifted, f64x8(kShift));
  const __m512d er =
      _mm512_add_pd(elo, _mm512_fmadd_pd(ek, f64x8(kNegLn2LoN), _mm512_fmadd_pd(ek, f64x8(kNegLn2HiN), ehi)));
  const __m512i slot = _mm512_slli_epi64(_mm512_and_si512(ki, u64x8(127)), 1);
  const __m512d tail = _mm512_castsi512_pd(_mm512_i64gather_epi64(slot, &pow_tables::kExp[0].tail, 8));
  const __m512i sbits =
      _mm512_add_epi64(_mm512_i64gather_epi64(slot, &pow_tables::kExp[0].scale, 8), _mm512_slli_epi64(ki, 45));
  const __m512d er2 = _mm512_mul_pd(er, er);
  __m512d e = _mm512_fmadd_pd(_mm512_fmadd_pd(er, f64x8(kC3), f64x8(kC2)), er2, _mm512_add_pd(er, tail));
  e = _mm512_fmadd_pd(_mm512_fmadd_pd(er, f64x8(kC5), f64x8(kC4)), _mm512_mul_pd(er2, er2), e);
  const __m512d scale = _mm512_castsi512_pd(sbits);
  return _mm512_fmadd_pd(e, scale, scale);
}

// The lanes of `from` in `lanes`, 1 in the others.
[[QV_POW_TARGET, gnu::always_inline]] inline __m512d load8(const double* from, __mmask8 lanes) {
  return _mm512_mask_loadu_pd(_mm512_set1_pd(1.0), lanes, from);
}

// Blocks of up to 64 values: the logs of the block first, then their exps, so
// that the long chain of one value's steps overlaps with other values'.
template <bool kBaseVaries, bool kExponentVaries>
[[QV_POW_TARGET]] void pow_avx512(const double* base, const double* exponent, double* dst, int64_t n) {
  constexpr int kBlock = 8;  // vectors of eight
  const __m512d one_base = _mm512_set1_pd(base[0]), one_exponent = _mm512_set1_pd(exponent[0]);
  alignas(64) double ehi[kBlock][8], elo[kBlock][8];
  __mmask8 on_path[kBlock];
  for (int64_t start = 0; start < n; start += 8 * kBlock) {
    const int vectors = static_cast<int>(std::min<int64_t>(kBlock, (n - start + 7) / 8));
    auto lanes_of = [&](int v) {
      const int64_t left = n - start - 8 * v;
      return left >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << left) - 1);
    };
    for (int v = 0; v < vectors; ++v) {
      const int64_t at = start + 8 * v;
      const __m512d x = kBaseVaries ? load8(base + at, lanes_of(v)) : one_base;
      const __m512d y = kExponentVaries ? load8(exponent + at, lanes_of(v)) : one_exponent;
      __m512d h, l;
      on_path[v] = log8(x, y, h, l);
      _mm512_store_pd(ehi[v], h);
      _mm512_store_pd(elo[v], l);
    }
    for (int v = 0; v < vectors; ++v) {
      __mmask8 path;
      const __m512d result = exp8(_mm512_load_pd(ehi[v]), _mm512_load_pd(elo[v]), path);
      const __mmask8 lanes = lanes_of(v), done = path & on_path[v];
      double* to = dst + start + 8 * v;
      if ((done & lanes) == lanes) {
        _mm512_mask_storeu_pd(to, lanes, result);
        continue;
      }
      alignas(64) double out[8];
      _mm512_store_pd(out, result);
      for (int j = 0; j < 8; ++j) {
        if ((lanes >> j & 1) && !(done >> j & 1)) {
          const int64_t k = start + 8 * v + j;
          out[j] = std::pow(base[kBaseVaries ? k : 0], exponent[kExponentVaries ? k : 0]);
        }
      }
      _mm512_mask_storeu_pd(to, lanes, _mm512_load_pd(out));
    }
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef QV_POW_TARGET

// A fixed sample of pairs from the ranges list_pow meets and from the edges of
// the main path, drawn from a fixed seed.
std::vector<std::pair<double, double>> check_pairs() {
  uint64_t state = 0x5DEECE66Dull;
  auto next = [&state] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  auto unit = [&] { return static_cast<double>(next() >> 11) * 0x1p-53; };
  std::vector<std::pair<double, double>> pairs;
  const double exponents[] = {1.0 / 12, 12.0, 0.5, -1.0 / 12, 1.0 / 365, 2.0, 1.0 / 3};
  for (int k = 0; k < 1400; ++k) pairs.emplace_back(unit(), exponents[k % 7]);                   // rates
  for (int k = 0; k < 700; ++k) pairs.emplace_back(1e6 * unit(), 100 * unit() - 50);             // wide
  for (int k = 0; k < 500; ++k) pairs.emplace_back(1 + (unit() - 0.5) * 0x1p-20, 1e4 * unit());  // near 1
  for (int k = 0; k < 500; ++k) {
    // Any positive double against an exponent that keeps |y log x| near the
    // ends of the main path (overflow, underflow, and results near 1).
    const double x = std::bit_cast<double>(next() & 0x7fffffffffffffff);
    const double target = (k % 3 == 0   ? 700 + 50 * unit()
                           : k % 3 == 1 ? -700 - 50 * unit()
                                        : 0x1p-54 * 4 * unit());
    pairs.emplace_back(x, target / std::log(x));
  }
  for (int k = 0; k < 500; ++k) {
    pairs.emplace_back(std::bit_cast<double>(next()), std::bit_cast<double>(next()));  // any bits
  }
  const double awkward[] = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            0x1p-1074,
                            0x1p-1022,
                            0x1.fffffffffffffp1023,
                            HUGE_VAL,
                            -HUGE_VAL,
                            NAN,
                            0x1.6955500000000p-1,
                            0x1.69555p0,
                            0.5,
                            2.0,
                            -2.5,
                            1e-300,
                            1e300};
  const double awkward_exponents[] = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      0.5,
                                      3.0,
                                      -3.0,
                                      0x1p-65,
                                      0x1.fffffffffffffp-66,
                                      0x1p63,
                                      0x1.fffffffffffffp62,
                                      HUGE_VAL,
                                      -HUGE_VAL,
                                      NAN,
                                      1.0 / 12,
                                      1075.0,
                                      -1075.0};
  for (double x : awkward) {
    for (double y : awkward_exponents) pairs.emplace_back(x, y);
  }
  return pairs;
}

using Batch = void (*)(const double*, const double*, double*, int64_t);

bool matches_pow(Batch batch) {
  const std::vector<std::pair<double, double>> pairs = check_pairs();
  std::vector<double> x, y, got(pairs.size());
  for (const auto& [b, e] : pairs) {
    x.push_back(b);
    y.push_back(e);
  }
  batch(x.data(), y.data(), got.data(), static_cast<int64_t>(pairs.size()));
  for (size_t k = 0; k < pairs.size(); ++k) {
    if (std::bit_cast<uint64_t>(got[k]) != std::bit_cast<uint64_t>(std::pow(x[k], y[k]))) return false;
  }
  return true;
}

// Whether the processor runs `kernel` (glibc's FMA build of pow runs where AVX2
// and FMA do; elsewhere its plain build, whose bits the copies do not give).
bool runs(PowKernel kernel) {
  __builtin_cpu_init();
  const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  switch (kernel) {
    case PowKernel::kStdPow: return true;
    case PowKernel::kAvx2: return fma;
    case PowKernel::kAvx512: return fma && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  }
  return false;
}

#endif

// The widest kernel the processor runs that passes the check.
PowKernel chosen_kernel() {
#if defined(__x86_64__)
  static const PowKernel chosen = [] {
    if (runs(PowKernel::kAvx512) && matches_pow(pow_avx512<true, true>)) return PowKernel::kAvx512;
    if (runs(PowKernel::kAvx2) && matches_pow(pow_avx2<true, true>)) return PowKernel::kAvx2;
    return PowKernel::kStdPow;
  }();
  return chosen;
#else
  return PowKernel::kStdPow;
#endif
}

template <bool kBaseVaries, bool kExponentVaries>
void run(PowKernel kernel, const double* base, const double* exponent, double* dst, int64_t n) {
  if (n <= 0) return;
  switch (kernel) {
#if defined(__x86_64__)
    case PowKernel::kAvx512: return pow_avx512<kBaseVaries, kExponentVaries>(base, exponent, dst, n);
    case PowKernel::kAvx2: return pow_avx2<kBaseVaries, kExponentVaries>(base, exponent, dst, n);
#endif
    default: return pow_scalar<kBaseVaries, kExponentVaries>(base, exponent, dst, n);
  }
}

}  // namespace

void pow_batch(const double* base, const double* exponent, double* dst, int64_t n) {
  run<true, true>(chosen_kernel(), base, exponent, dst, n);
}

void pow_batch(const double* base, double exponent, double* dst, int64_t n) {
  run<true, false>(chosen_kernel(), base, &exponent, dst, n);
}

void pow_batch(double base, const double* exponent, double* dst, int64_t n) {
  run<false, true>(chosen_kernel(), &base, exponent, dst, n);
}

PowKernel pow_batch_kernel() { return chosen_kernel(); }

bool pow_batch_with(PowKernel kernel, const double* base, const double* exponent, double* dst, int64_t n) {
#if defined(__x86_64__)
  if (!runs(kernel)) return false;
#else
  if (kernel != PowKernel::kStdPow) return false;
#endif
  run<true, true>(kernel, base, exponent, dst, n);
  return true;
}

}  // namespace qv::columnar
