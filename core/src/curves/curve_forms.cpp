/*
 * Turns a keyword record into one of the curve evaluators, checking only the fields the named
 * method uses. parse_method maps the name to a Method, and resolve then pulls the required fields,
 * checks their lengths and returns a Curve variant. The variant holds raw pointers into the
 * record's vectors, so the record must outlive it. SmithWilsonTerms precomputes the instrument
 * terms that SmithWilsonPrice reads.
 */
#include "curves/curve_forms.h"

#include "support/error.h"
#include "support/fmt.h"

namespace qv::curves::forms {
namespace {

template <class T>
const T& required(const std::optional<T>& v, const char* method, const char* key) {
  // An absent field throws a ComputeError naming both method and key, e.g. "curve_eval pchip:
  // missing slopes".
  if (!v) throw_compute(format("curve_eval {}: missing {}", method, key));
  return *v;
}

// Linear and pchip accept extrapolation only when it is absent or "flat"; any other string throws.
void reject_non_flat_extrapolation(const char* method, const CurveEvalKwargs& kw) {
  if (kw.extrapolation && *kw.extrapolation != "flat") {
    throw_compute(
        format("curve_eval {}: extrapolation {} is not supported; only \"flat\" applies to rate-space knots",
               method, quoted(*kw.extrapolation)));
  }
}

// The pointer and count that Knots and the evaluators keep; they stay valid only while the vector
// is not resized or freed.
const double* data_of(const std::vector<double>& v) { return v.data(); }
int64_t size_of(const std::vector<double>& v) { return static_cast<int64_t>(v.size()); }

}  // namespace

// For each instrument i, in the order of u, it stores zeta_i exp(-omega u_i), alpha u_i,
// sinh(alpha u_i) and exp(-alpha u_i).
SmithWilsonTerms::SmithWilsonTerms(const SmithWilson& sw) : sw_(sw) {
  for (int64_t i = 0; i < sw.m; ++i) {
    const double au = sw.alpha * sw.u[i];
    weight_.push_back(sw.zeta[i] * std::exp(sw.u[i] * -sw.omega));
    alpha_u_.push_back(au);
    sinh_alpha_u_.push_back(std::sinh(au));
    exp_alpha_u_.push_back(std::exp(-au));
  }
}

Method parse_method(const std::string& name) {
  if (name == "linear") return Method::Linear;
  if (name == "pchip") return Method::Pchip;
  if (name == "log_linear") return Method::LogLinear;
  if (name == "svensson") return Method::Svensson;
  if (name == "smith_wilson") return Method::SmithWilson;
  throw_compute(format("curve_eval: unknown method '{}'", name));
}

Curve resolve(const CurveEvalKwargs& kw, Method method) {
  switch (method) {
    case Method::Linear: {
      const auto& xs = required(kw.xs, "linear", "xs");
      const auto& ys = required(kw.ys, "linear", "ys");
      // A single knot is accepted and gives a flat curve; xs of 3 and ys of 2 throws.
      if (xs.empty() || ys.size() != xs.size()) {
        throw_compute("curve_eval linear: xs must be non-empty and the same length as ys");
      }
      reject_non_flat_extrapolation("linear", kw);
      return Linear{Knots{data_of(xs), size_of(xs)}, data_of(ys), nullptr};
    }
    case Method::Pchip: {
      const auto& xs = required(kw.xs, "pchip", "xs");
      const auto& ys = required(kw.ys, "pchip", "ys");
      const auto& slopes = required(kw.slopes, "pchip", "slopes");
      if (xs.empty() || ys.size() != xs.size() || slopes.size() != xs.size()) {
        throw_compute("curve_eval pchip: xs, ys, slopes must be non-empty and equal length");
      }
      reject_non_flat_extrapolation("pchip", kw);
      return Hermite{Knots{data_of(xs), size_of(xs)}, data_of(ys), data_of(slopes)};
    }
    case Method::LogLinear: {
      const auto& xs = required(kw.xs, "log_linear", "xs");
      const auto& ys = required(kw.ys, "log_linear", "ys");
      if (xs.empty() || ys.size() != xs.size()) {
        throw_compute("curve_eval log_linear: xs must be non-empty and the same length as ys");
      }
      // An absent or "flat" extrapolation keeps the last zero rate beyond the end; "forward"
      // continues the last segment's slope.
      bool forward = false;
      if (kw.extrapolation && *kw.extrapolation != "flat") {
        if (*kw.extrapolation != "forward") {
          throw_compute(format("curve_eval log_linear: unknown extrapolation {}; expected \"flat\" or \"forward\"",
                               quoted(*kw.extrapolation)));
        }
        forward = true;
      }
      return LogLinear{Linear{Knots{data_of(xs), size_of(xs)}, data_of(ys), nullptr}, forward};
    }
    case Method::Svensson:
      // Braced initialisers evaluate left to right, so when several parameters are missing, b0's
      // error comes first.
      return Svensson{required(kw.b0, "svensson", "b0"),     required(kw.b1, "svensson", "b1"),
                      required(kw.b2, "svensson", "b2"),     required(kw.b3, "svensson", "b3"),
                      required(kw.tau1, "svensson", "tau1"), required(kw.tau2, "svensson", "tau2")};
    case Method::SmithWilson: {
      const auto& u = required(kw.u, "smith_wilson", "u");
      const auto& zeta = required(kw.zeta, "smith_wilson", "zeta");
      const double omega = required(kw.omega, "smith_wilson", "omega");
      const double alpha = required(kw.alpha, "smith_wilson", "alpha");
      // Empty u and zeta pass, giving m = 0 and P(t) = exp(-omega t).
      if (u.size() != zeta.size()) throw_compute("curve_eval smith_wilson: u and zeta length differ");
      return SmithWilson{data_of(u), data_of(zeta), size_of(u), omega, alpha};
    }
  }
  // Reached only for a Method value outside the enum: a fatal error, not a ComputeError.
  throw_fatal("curve_eval: no such method value");
}

}  // namespace qv::curves::forms
