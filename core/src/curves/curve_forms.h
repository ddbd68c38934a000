// The five curve forms of curve_eval, as per-time operators: linear and
// cubic Hermite (pchip) interpolation of rate knots, log-linear interpolation
// of log discount factors, Nelson-Siegel-Svensson and Smith-Wilson. The column
// loops of curve_eval.cpp call them for every time, so they are defined here,
// inline; resolve() checks a keyword record once and turns it into one of them.
//
// The arithmetic order of every operator is part of its result: keep it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "curves/curve_eval.h"

namespace qv::curves::forms {

// The per-time operators sit inside the span loops.
#define QV_CURVE_INLINE [[gnu::always_inline]] inline

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Method { Linear, Pchip, LogLinear, Svensson, SmithWilson };

// The method a record names; an unknown name is a ComputeError.
Method parse_method(const std::string& name);

// Where x falls among the knots X[0..n-1], for X[0] < x < X[n-1]: the number
// b of knots with X[k] <= x (1 <= b <= n-1 for ascending knots). Unsorted or
// NaN knots give nonsense, never a read out of range.
struct Knots {
  const double* X;
  int64_t n;

  // Times in any order: a branch-free binary search, so that consecutive
  // times do not wait on each other.
  QV_CURVE_INLINE int64_t find(double x) const {
    const double* base = X;
    int64_t len = n;
    while (len > 1) {
      const int64_t half = len / 2;
      base = base[half] <= x ? base + half : base;
      len -= half;
    }
    const int64_t b = (base - X) + 1;
    return b < n - 1 ? b : n - 1;
  }

  // Ascending times: walk on from the previous answer `b` (starts at 1); the
  // walk stops at n-1 at the latest because x < X[n-1].
  QV_CURVE_INLINE int64_t sweep(double x, int64_t& b) const {
    if (X[b - 1] <= x) {
      while (X[b] <= x) ++b;
    } else {
      b = find(x);
    }
    return b;
  }

  template <bool Ascending>
  QV_CURVE_INLINE int64_t segment(double x, int64_t& b) const {
    if constexpr (Ascending) return sweep(x, b);
    else return find(x);
  }
};

// One knot segment [x0, x0 + dx) of the linear interpolation.
struct LinearSegment {
  double x0, dx, y0, dy;
  QV_CURVE_INLINE double operator()(double x) const { return ((x - x0) * dy) / dx + y0; }
};

// One knot segment of the cubic Hermite; m0h = M[b-1]*h and hm1 = h*M[b].
struct HermiteSegment {
  double x0, h, y0, y1, m0h, hm1;
  QV_CURVE_INLINE double operator()(double x) const {
    const double s = (x - x0) / h;
    const double s2 = s * s;
    const double s3 = s * s2;
    const double h00 = ((s3 + s3) - (3.0 * s2)) + 1.0;
    const double h01 = (3.0 * s2) - (s3 + s3);
    const double h10 = (s3 - (s2 + s2)) + s;
    const double h11 = s3 - s2;
    return (hm1 * h11) + ((y1 * h01) + ((m0h * h10) + (y0 * h00)));
  }
};

// A run of times inside one segment: a plain loop over values held in
// registers, which vectorises (the same IEEE operations per lane, nothing
// fused, so the values equal the one-time path's).
template <class Segment>
void segment_run(const Segment seg, const double* t, double* out, int64_t len) {
  for (int64_t i = 0; i < len; ++i) out[i] = seg(t[i]);
}

// Per-time operators: `at<Ascending>(t, b)` gives the value at t, where
// Ascending says the times come in order and `b` carries the previous knot
// segment between calls. Operators over knots have kSearches set; those that
// can evaluate a whole run of times in one segment have kRuns.

// Interpolation of knot values, flat beyond the end knots: linear, or cubic
// Hermite with the knot slopes M.
template <bool Cubic>
struct Interpolation {
  static constexpr bool kSearches = true;
  static constexpr bool kRuns = true;
  using Segment = std::conditional_t<Cubic, HermiteSegment, LinearSegment>;
  Knots knots;
  const double* Y;
  const double* M;  // Hermite only

  QV_CURVE_INLINE Segment segment(int64_t b) const {
    const double* X = knots.X;
    if constexpr (Cubic) {
      const double h = X[b] - X[b - 1];
      return HermiteSegment{X[b - 1], h, Y[b - 1], Y[b], M[b - 1] * h, h * M[b]};
    } else {
      return LinearSegment{X[b - 1], X[b] - X[b - 1], Y[b - 1], Y[b] - Y[b - 1]};
    }
  }

  // Times strictly between the end knots (and so finite).
  bool interior(double x) const { return knots.n >= 2 && x > knots.X[0] && x < knots.X[knots.n - 1]; }

  void run(int64_t b, const double* t, double* out, int64_t len) const { segment_run(segment(b), t, out, len); }

  template <bool Ascending>
  QV_CURVE_INLINE double at(double x, int64_t& hint) const {
    const double* X = knots.X;
    const int64_t n = knots.n;
    if (!std::isfinite(x)) return kNaN;
    if (x <= X[0]) return Y[0];
    if (x >= X[n - 1]) return Y[n - 1];
    if (n < 2) return kNaN;  // only with a NaN knot
    return segment(knots.segment<Ascending>(x, hint))(x);
  }

  // (1 + r)^-t, the knot rates read as annual effective rates, for finite t > 0.
  template <bool Ascending>
  QV_CURVE_INLINE double discount(double t, int64_t& hint) const {
    return std::pow(1.0 + at<Ascending>(t, hint), -t);
  }
};

using Linear = Interpolation<false>;
using Hermite = Interpolation<true>;

// Log discount factors interpolated linearly; annual effective rate out.
struct LogLinear {
  static constexpr bool kSearches = true;
  static constexpr bool kRuns = false;
  Linear lin;
  bool forward;

  // Before the first knot (and everywhere with one knot) the rate is the
  // first knot's zero rate, computed at the knot so that it joins it exactly:
  // pow(exp(u), -1/t) loses every digit as t -> 0. Short times between knots
  // (a knot at 0) take the zero rate from u / t directly for the same reason.
  template <bool Ascending>
  QV_CURVE_INLINE double at(double t, int64_t& hint) const {
    if (!(t > 0.0) || std::isinf(t)) return kNaN;
    const double* X = lin.knots.X;
    if (lin.knots.n == 1 || t < X[0]) return std::pow(std::exp(lin.Y[0]), -1.0 / X[0]) + -1.0;
    const double u = log_factor<Ascending>(t, hint);
    if (t < 1.0) return std::expm1(-(u / t));
    return std::pow(std::exp(u), -1.0 / t) + -1.0;
  }

  // The discount factor itself, for finite t > 0.
  template <bool Ascending>
  QV_CURVE_INLINE double discount(double t, int64_t& hint) const {
    return std::exp(log_factor<Ascending>(t, hint));
  }

  // The log discount factor at finite t > 0: interpolated between knots,
  // by the first zero rate before them, by the last zero or forward rate after.
  template <bool Ascending>
  QV_CURVE_INLINE double log_factor(double t, int64_t& hint) const {
    const double* X = lin.knots.X;
    const double* Y = lin.Y;
    const int64_t n = lin.knots.n;
    double u;
    if (n == 1) {
      u = (t / X[0]) * Y[0];
    } else if (t > X[n - 1]) {
      u = forward ? ((Y[n - 1] - Y[n - 2]) / (X[n - 1] - X[n - 2])) * (t - X[n - 1]) + Y[n - 1]
                  : (t / X[n - 1]) * Y[n - 1];
    } else if (t < X[0]) {
      u = (t / X[0]) * Y[0];
    } else {
      u = lin.at<Ascending>(t, hint);
    }
    return u;
  }
};

// Nelson-Siegel-Svensson continuously compounded zero rate, made annual.
struct Svensson {
  static constexpr bool kSearches = false;
  static constexpr bool kRuns = false;
  double b0, b1, b2, b3, tau1, tau2;

  template <bool>
  QV_CURVE_INLINE double at(double t, int64_t&) const {
    if (!std::isfinite(t)) return kNaN;
    // (1 - exp(-x)) / x tends to 1 as x -> 0; below x = 1 it is taken from
    // expm1, which keeps every digit down to the smallest x, so the rate
    // runs continuously into its value at 0 (G = 1, H = J = 0).
    double g = 1.0, h = 0.0, j = 0.0;
    const double x1 = t / tau1;
    if (!(x1 <= 0.0)) {
      const double e1 = std::exp(-x1);
      g = (x1 < 1.0 ? -std::expm1(-x1) : 1.0 - e1) / x1;
      h = g - e1;
    }
    const double x2 = t / tau2;
    if (!(x2 <= 0.0)) {
      const double e2 = std::exp(-x2);
      j = ((x2 < 1.0 ? -std::expm1(-x2) : 1.0 - e2) / x2) - e2;
    }
    const double r = ((b2 * h) + (b0 + (b1 * g))) + (b3 * j);
    return std::exp(r) + -1.0;
  }

  // (1 + r)^-t on the annual effective rate r, for finite t > 0.
  template <bool Ascending>
  QV_CURVE_INLINE double discount(double t, int64_t& hint) const {
    return std::pow(1.0 + at<Ascending>(t, hint), -t);
  }
};

// Smith-Wilson discount function; annual effective rate out.
struct SmithWilson {
  static constexpr bool kSearches = false;
  static constexpr bool kRuns = false;
  const double* u;
  const double* zeta;
  int64_t m;
  double omega, alpha;

  template <bool>
  QV_CURVE_INLINE double at(double t, int64_t&) const {
    if (!(t > 0.0) || std::isinf(t)) return kNaN;
    if (t < 1.0) return short_rate(t);
    const double neg_omega = -omega;
    const double neg_alpha = -alpha;
    double p = std::exp(t * neg_omega);
    for (int64_t i = 0; i < m; ++i) {
      const double s = t + u[i];
      const double d = std::fabs(t - u[i]);
      const double w =
          ((((std::exp(s * neg_alpha) + (alpha * s)) - (alpha * d)) - std::exp(d * neg_alpha)) * 0.5) *
          std::exp(s * neg_omega);
      p = p + w * zeta[i];
    }
    return std::pow(p, -1.0 / t) + -1.0;
  }

  // The rate for 0 < t < 1 from log P(t) = -omega t + log1p(S(t)), with
  // S(t) = sum_i zeta_i exp(-omega u_i) K_i(t) and K_i as in SmithWilsonPrice:
  // the kernel's own form subtracts alpha |t - u| from alpha (t + u) and
  // pow(P, -1/t) then magnifies what is lost by 1/t, down to a rate of 0.
  QV_CURVE_INLINE double short_rate(double t) const {
    const double at = alpha * t;
    const double sh = std::sinh(at);
    const double e = std::exp(-at);
    double s = 0.0;
    for (int64_t i = 0; i < m; ++i) {
      const double k = u[i] <= t ? alpha * u[i] - e * std::sinh(alpha * u[i]) : at - std::exp(-alpha * u[i]) * sh;
      s = s + (zeta[i] * std::exp(-omega * u[i])) * k;
    }
    return std::expm1(omega - std::log1p(s) / t);
  }
};

// The Smith-Wilson price function, the discount factor, with what depends on
// the instruments alone computed once, so that a time costs three
// exponentials rather than three per instrument. With the kernel written
//   W(t, u) = exp(-omega (t + u)) (alpha min(t, u) - exp(-alpha max(t, u)) sinh(alpha min(t, u))),
// P(t) = exp(-omega t) (1 + sum_i zeta_i exp(-omega u_i) K_i(t)), where K_i(t) is
// alpha u_i - exp(-alpha t) sinh(alpha u_i) once t >= u_i, and
// alpha t - exp(-alpha u_i) sinh(alpha t) before.
struct SmithWilsonPrice {
  static constexpr bool kSearches = false;
  static constexpr bool kRuns = false;
  const double* u;
  const double* weight;        // zeta_i exp(-omega u_i)
  const double* alpha_u;       // alpha u_i
  const double* sinh_alpha_u;  // sinh(alpha u_i)
  const double* exp_alpha_u;   // exp(-alpha u_i)
  int64_t m;
  double omega, alpha;

  // For finite t > 0.
  template <bool>
  QV_CURVE_INLINE double discount(double t, int64_t&) const {
    const double at = alpha * t;
    const double e = std::exp(-at);
    const double sh = std::sinh(at);
    double sum = 0.0;
    for (int64_t i = 0; i < m; ++i) {
      const double k = u[i] <= t ? alpha_u[i] - e * sinh_alpha_u[i] : at - exp_alpha_u[i] * sh;
      sum = sum + weight[i] * k;
    }
    return std::exp(t * -omega) * (1.0 + sum);
  }
};

// The instrument terms of SmithWilsonPrice, owned; `price()` points into them
// (and into the record's dates, as SmithWilson does).
class SmithWilsonTerms {
 public:
  explicit SmithWilsonTerms(const SmithWilson& sw);
  SmithWilsonPrice price() const {
    return SmithWilsonPrice{sw_.u, weight_.data(), alpha_u_.data(), sinh_alpha_u_.data(), exp_alpha_u_.data(),
                            sw_.m, sw_.omega,      sw_.alpha};
  }

 private:
  SmithWilson sw_;
  std::vector<double> weight_, alpha_u_, sinh_alpha_u_, exp_alpha_u_;
};

using Curve = std::variant<Linear, Hermite, LogLinear, Svensson, SmithWilson>;

// A curve's discount factor as a per-time operator: exactly 1 at t = 0 (also
// where the method's own formula only comes close), NaN for NaN or infinite
// times. Negative times give NaN here; the column loops make them null.
template <class Op>
struct Discount {
  static constexpr bool kSearches = Op::kSearches;
  static constexpr bool kRuns = false;
  Op op;

  template <bool Ascending>
  QV_CURVE_INLINE double at(double t, int64_t& hint) const {
    if (t == 0.0) return 1.0;
    if (!(t > 0.0) || std::isinf(t)) return kNaN;
    return op.template discount<Ascending>(t, hint);
  }
};

// Calls visit(d) with `d` the Discount operator of the curve operator `op`,
// valid during the call.
template <class Op, class Visit>
decltype(auto) with_discount(const Op& op, Visit&& visit) {
  if constexpr (std::is_same_v<Op, SmithWilson>) {
    const SmithWilsonTerms terms(op);
    return visit(Discount<SmithWilsonPrice>{terms.price()});
  } else {
    return visit(Discount<Op>{op});
  }
}

// The record checked and turned into an evaluator; throws the method's error.
// No allocation: the evaluators point into the record's vectors, which must
// outlive it.
Curve resolve(const CurveEvalKwargs& kw, Method method);

#undef QV_CURVE_INLINE

}  // namespace qv::curves::forms
