#include "polars_functions/curve_eval.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "host/builders.h"
#include "host/cast.h"
#include "support/error.h"
#include "support/fmt.h"

namespace qv::vec {
namespace {

// The per-time operators sit inside the span loops.
#define CURVE_INLINE [[gnu::always_inline]] inline

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Method { Linear, Pchip, LogLinear, Svensson, SmithWilson };

Method parse_method(const std::string& name) {
  if (name == "linear") return Method::Linear;
  if (name == "pchip") return Method::Pchip;
  if (name == "log_linear") return Method::LogLinear;
  if (name == "svensson") return Method::Svensson;
  if (name == "smith_wilson") return Method::SmithWilson;
  throw_compute(format("curve_eval: unknown method '{}'", name));
}

template <class T>
const T& required(const std::optional<T>& v, const char* method, const char* key) {
  if (!v) throw_compute(format("curve_eval {}: missing {}", method, key));
  return *v;
}

void reject_non_flat_extrapolation(const char* method, const CurveEvalKwargs& kw) {
  if (kw.extrapolation && *kw.extrapolation != "flat") {
    throw_compute(format(
        "curve_eval {}: extrapolation {} is not supported; only \"flat\" applies to rate-space knots",
        method, quoted(*kw.extrapolation)));
  }
}

// Where x falls among the knots X[0..n-1], for X[0] < x < X[n-1]: the number
// b of knots with X[k] <= x (1 <= b <= n-1 for ascending knots). Unsorted or
// NaN knots give nonsense, never a read out of range.
struct Knots {
  const double* X;
  int64_t n;

  // Times in any order: a branch-free binary search, so that consecutive
  // times do not wait on each other.
  CURVE_INLINE int64_t find(double x) const {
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
  CURVE_INLINE int64_t sweep(double x, int64_t& b) const {
    if (X[b - 1] <= x) {
      while (X[b] <= x) ++b;
    } else {
      b = find(x);
    }
    return b;
  }

  template <bool Ascending>
  CURVE_INLINE int64_t segment(double x, int64_t& b) const {
    if constexpr (Ascending) return sweep(x, b);
    else return find(x);
  }
};

// One knot segment [x0, x0 + dx) of the linear interpolation.
struct LinearSegment {
  double x0, dx, y0, dy;
  CURVE_INLINE double operator()(double x) const { return ((x - x0) * dy) / dx + y0; }
};

// One knot segment of the cubic Hermite; m0h = M[b-1]*h and hm1 = h*M[b].
struct HermiteSegment {
  double x0, h, y0, y1, m0h, hm1;
  CURVE_INLINE double operator()(double x) const {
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

  CURVE_INLINE Segment segment(int64_t b) const {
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
  CURVE_INLINE double at(double x, int64_t& hint) const {
    const double* X = knots.X;
    const int64_t n = knots.n;
    if (!std::isfinite(x)) return kNaN;
    if (x <= X[0]) return Y[0];
    if (x >= X[n - 1]) return Y[n - 1];
    if (n < 2) return kNaN;  // only with a NaN knot
    return segment(knots.segment<Ascending>(x, hint))(x);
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

  template <bool Ascending>
  CURVE_INLINE double at(double t, int64_t& hint) const {
    if (!(t > 0.0) || std::isinf(t)) return kNaN;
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
    return std::pow(std::exp(u), -1.0 / t) + -1.0;
  }
};

// Nelson-Siegel-Svensson continuously compounded zero rate, made annual.
struct Svensson {
  static constexpr bool kSearches = false;
  static constexpr bool kRuns = false;
  double b0, b1, b2, b3, tau1, tau2;

  template <bool>
  CURVE_INLINE double at(double t, int64_t&) const {
    if (!std::isfinite(t)) return kNaN;
    double g = 1.0, h = 0.0, j = 0.0;
    const double x1 = t / tau1;
    if (!(x1 < 1e-8)) {
      const double e1 = std::exp(-x1);
      g = (1.0 - e1) / x1;
      h = g - e1;
    }
    const double x2 = t / tau2;
    if (!(x2 < 1e-8)) {
      const double e2 = std::exp(-x2);
      j = ((1.0 - e2) / x2) - e2;
    }
    const double r = ((b2 * h) + (b0 + (b1 * g))) + (b3 * j);
    return std::exp(r) + -1.0;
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
  CURVE_INLINE double at(double t, int64_t&) const {
    if (!(t > 0.0) || std::isinf(t)) return kNaN;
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
};

using Curve = std::variant<Linear, Hermite, LogLinear, Svensson, SmithWilson>;

const double* data_of(const std::vector<double>& v) { return v.data(); }
int64_t size_of(const std::vector<double>& v) { return static_cast<int64_t>(v.size()); }

// The record checked and turned into an evaluator; throws the method's error.
// No allocation: the evaluators point into the record's vectors.
Curve resolve(const CurveEvalKwargs& kw, Method method) {
  switch (method) {
    case Method::Linear: {
      const auto& xs = required(kw.xs, "linear", "xs");
      const auto& ys = required(kw.ys, "linear", "ys");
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
      bool forward = false;
      if (kw.extrapolation && *kw.extrapolation != "flat") {
        if (*kw.extrapolation != "forward") {
          throw_compute(format(
              "curve_eval log_linear: unknown extrapolation {}; expected \"flat\" or \"forward\"",
              quoted(*kw.extrapolation)));
        }
        forward = true;
      }
      return LogLinear{Linear{Knots{data_of(xs), size_of(xs)}, data_of(ys), nullptr}, forward};
    }
    case Method::Svensson:
      return Svensson{required(kw.b0, "svensson", "b0"),     required(kw.b1, "svensson", "b1"),
                      required(kw.b2, "svensson", "b2"),     required(kw.b3, "svensson", "b3"),
                      required(kw.tau1, "svensson", "tau1"), required(kw.tau2, "svensson", "tau2")};
    case Method::SmithWilson: {
      const auto& u = required(kw.u, "smith_wilson", "u");
      const auto& zeta = required(kw.zeta, "smith_wilson", "zeta");
      const double omega = required(kw.omega, "smith_wilson", "omega");
      const double alpha = required(kw.alpha, "smith_wilson", "alpha");
      if (u.size() != zeta.size()) throw_compute("curve_eval smith_wilson: u and zeta length differ");
      return SmithWilson{data_of(u), data_of(zeta), size_of(u), omega, alpha};
    }
  }
  throw_fatal("curve_eval: no such method value");
}

// Where the output of one span goes: values, and validity indexed from `base`.
struct Sink {
  double* values;
  ValidityBuilder* validity;
  int64_t base;
};

// True when the times never step down (nulls' slots included), which lets
// the knot search walk instead of bisect. Stops at the first step down.
bool ascending(const double* t, int64_t n) {
  for (int64_t i = 1; i < n; ++i) {
    if (t[i] < t[i - 1]) return false;
  }
  return true;
}

// Ascending times without nulls, cut into runs that share a knot segment.
template <class Op>
void run_segments(const Op& op, const double* t, int64_t n, double* out) {
  const double* X = op.knots.X;
  int64_t hint = 1;
  int64_t i = 0;
  while (i < n) {
    if (!op.interior(t[i])) {
      out[i] = op.template at<true>(t[i], hint);
      ++i;
      continue;
    }
    const int64_t b = op.knots.sweep(t[i], hint);
    const double lo = X[b - 1], hi = X[b];
    int64_t j = i + 1;
    while (j < n && t[j] < hi && t[j] >= lo) ++j;  // stops at NaN too
    op.run(b, t + i, out + i, j - i);
    i = j;
  }
}

template <bool Ascending, class Op>
void run_span(const Op& op, const double* t, const Bitmap& valid, bool has_nulls, int64_t n,
              const Sink& sink) {
  double* out = sink.values;
  int64_t hint = 1;
  if (!has_nulls) {  // fast path
    if constexpr (Ascending && Op::kRuns) {
      run_segments(op, t, n, out);
    } else {
      for (int64_t i = 0; i < n; ++i) out[i] = op.template at<Ascending>(t[i], hint);
    }
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (valid.get(i)) {
      out[i] = op.template at<Ascending>(t[i], hint);
    } else {
      out[i] = 0.0;
      sink.validity->set_null(sink.base + i);
    }
  }
}

// One span of times; a null time gives a null slot and is never evaluated.
// Blocks small enough to stay in cache are checked for order, then evaluated.
template <class Op>
void eval_span(const Op& op, const double* t, const Bitmap& valid, bool has_nulls, int64_t n,
               const Sink& sink) {
  constexpr int64_t kBlock = 1024;
  const Op local = op;  // parameters in registers, not re-read after every store
  for (int64_t at = 0; at < n; at += kBlock) {
    const int64_t len = n - at < kBlock ? n - at : kBlock;
    const Bitmap block_valid{valid.bits, valid.offset + at};
    const Sink block_sink{sink.values + at, sink.validity, sink.base + at};
    if (Op::kSearches && ascending(t + at, len)) {
      run_span<true>(local, t + at, block_valid, has_nulls, len, block_sink);
    } else {
      run_span<false>(local, t + at, block_valid, has_nulls, len, block_sink);
    }
  }
}

// The reference path as an operator, for records that failed to resolve.
struct Reference {
  static constexpr bool kSearches = false;
  static constexpr bool kRuns = false;
  const CurveEvalKwargs* kw;

  template <bool>
  double at(double t, int64_t&) const { return curve_eval_one(*kw, t); }
};

// Evaluates spans with a resolved curve when the record is sound, otherwise
// with the reference path, which raises the error at the first time that
// needs the curve (and gives NaN or null for every other time).
class Evaluator {
 public:
  explicit Evaluator(const CurveEvalKwargs& kw) : kw_(kw) {
    try {
      curve_.emplace(resolve(kw, parse_method(kw.method)));
    } catch (const Error&) {
      curve_.reset();
    }
  }

  // Calls visit(op) with a span evaluator `op` valid for a sequence of spans.
  template <class Visit>
  void with_op(Visit&& visit) const {
    if (curve_) {
      std::visit([&](const auto& op) { visit(op); }, *curve_);
    } else {
      visit(Reference{&kw_});
    }
  }

 private:
  const CurveEvalKwargs& kw_;
  std::optional<Curve> curve_;
};

// Owned Float64 values with their validity, as one chunk.
ChunkPtr float64_chunk(Buffer values, int64_t n, ValidityBuilder& validity) {
  const int64_t nulls = validity.null_count();
  return make_primitive("item", kFloat64, std::move(values), n, validity.finish(), nulls)->chunk_ptr(0);
}

Buffer float64_buffer(int64_t n) { return Buffer::of<double>(static_cast<size_t>(n > 0 ? n : 1)); }

// One time per row: one output chunk per input chunk, no merging.
ColumnPtr eval_numeric(const ColumnPtr& input, const Evaluator& ev) {
  const ColumnPtr times = cast_f64(input);
  std::vector<ChunkPtr> chunks;
  chunks.reserve(times->n_chunks());
  ev.with_op([&](const auto& op) {
    for (size_t c = 0; c < times->n_chunks(); ++c) {
      const ArrayView v = times->chunk(c);
      const int64_t n = v.length();
      Buffer values = float64_buffer(n);
      ValidityBuilder validity(n);
      eval_span(op, v.values<double>(), v.validity(), v.has_nulls(), n,
                Sink{values.as<double>(), &validity, 0});
      chunks.push_back(float64_chunk(std::move(values), n, validity));
    }
  });
  if (chunks.empty()) return make_float64("", {});
  return std::make_shared<Column>("", kFloat64, std::move(chunks));
}

// One list of times per row: a null row stays null, a null time gives a null
// element. The result is one list chunk over all input chunks.
ColumnPtr eval_lists(const ColumnPtr& input, const Evaluator& ev) {
  const int64_t rows = input->length();
  const DataType out_type = DataType::list(kFloat64);
  // No row is cast, so no cast can fail.
  if (input->null_count() == rows) return full_null("", out_type, rows);
  const ColumnPtr lists = cast_list_f64(input);

  int64_t total = 0;
  for (size_t c = 0; c < lists->n_chunks(); ++c) {
    const ArrayView v = lists->chunk(c);
    for (int64_t i = 0; i < v.length(); ++i) {
      if (!v.is_valid(i)) continue;
      const auto [s, e] = v.list_range(i);
      total += e - s;
    }
  }

  Buffer offsets = Buffer::of<int64_t>(static_cast<size_t>(rows) + 1);
  Buffer values = float64_buffer(total);
  ValidityBuilder row_validity(rows);
  ValidityBuilder value_validity(total);
  ev.with_op([&](const auto& op) {
    int64_t* o = offsets.as<int64_t>();
    double* out = values.as<double>();
    int64_t row = 0, pos = 0;
    o[0] = 0;
    for (size_t c = 0; c < lists->n_chunks(); ++c) {
      const ArrayView v = lists->chunk(c);
      const ArrayView child = v.child();
      const double* t = child.values<double>();
      const Bitmap valid = child.validity();
      const bool child_nulls = child.has_nulls();
      for (int64_t i = 0; i < v.length(); ++i, ++row) {
        if (!v.is_valid(i)) {
          row_validity.set_null(row);
        } else {
          const auto [s, e] = v.list_range(i);
          eval_span(op, t + s, Bitmap{valid.bits, valid.offset + s}, child_nulls, e - s,
                    Sink{out + pos, &value_validity, pos});
          pos += e - s;
        }
        o[row + 1] = pos;
      }
    }
    QV_ASSERT(row == rows && pos == total);
  });
  ChunkPtr item_chunk = float64_chunk(std::move(values), total, value_validity);
  auto items = std::make_shared<Column>("item", kFloat64, std::vector<ChunkPtr>{item_chunk});
  const int64_t row_nulls = row_validity.null_count();
  return make_list("", std::move(offsets), rows, items, row_validity.finish(), row_nulls);
}

#undef CURVE_INLINE

}  // namespace

double curve_eval_one(const CurveEvalKwargs& kw, double t) {
  if (!std::isfinite(t)) return kNaN;
  const Method method = parse_method(kw.method);
  if ((method == Method::LogLinear || method == Method::SmithWilson) && t <= 0.0) return kNaN;
  int64_t hint = 1;
  return std::visit([&](const auto& op) { return op.template at<false>(t, hint); }, resolve(kw, method));
}

Field curve_eval_output_type(const std::vector<Field>& fields) {
  const Field& first = fields.at(0);
  return Field{first.name, first.dtype.is_list() ? DataType::list(kFloat64) : kFloat64};
}

ColumnPtr curve_eval(const std::vector<ColumnPtr>& inputs, const CurveEvalKwargs& kw) {
  const ColumnPtr& times = inputs.at(0);
  const DataType& t = times->dtype();
  if (!t.is_numeric() && !t.is_list()) {
    throw_compute(format("curve_eval: unsupported input dtype {}; expected a numeric or List(Float64) column",
                         t.long_name()));
  }
  const Evaluator ev(kw);
  return t.is_list() ? eval_lists(times, ev) : eval_numeric(times, ev);
}

}  // namespace qv::vec
