#include "excel/irr.h"

#include <cmath>
#include <vector>

#include "host/builders.h"
#include "host/cast.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/row_split.h"

namespace qv::excel {

bool has_sign_change(const double* cf, size_t n) {
  bool pos = false, neg = false;
  for (size_t k = 0; k < n; ++k) {
    pos |= cf[k] > 0.0;
    neg |= cf[k] < 0.0;
    if (pos && neg) return true;
  }
  return false;
}

namespace {

constexpr double kTolerance = 1e-7;
constexpr double kLowerRate = -0.9999999;

// NPV with discount factors built by repeated multiplication for a positive
// base and by integer powers otherwise (keeping a negative base's signs).
double npv(const double* cf, size_t n, double x) {
  const double b = 1.0 + x;
  double sum = 0.0;
  if (b > 0.0 || std::isnan(b)) {
    double d = 1.0;
    for (size_t k = 0; k < n; ++k) {
      sum += cf[k] / d;
      d *= b;
    }
  } else {
    for (size_t k = 0; k < n; ++k) sum += cf[k] / __builtin_powi(b, static_cast<int32_t>(k));
  }
  return sum;
}

double derivative(const double* cf, size_t n, double r) {
  QV_ASSERT(n >= 2);  // the sign check lets no shorter vector through
  const double b = 1.0 + r;
  if (b == 0.0) return INFINITY;
  double p = b * b;
  double d = -(cf[1] / p);
  for (size_t k = 2; k < n; ++k) {
    p *= b;
    d -= (static_cast<double>(k) * cf[k]) / p;
  }
  return d;
}

double sign_of(double v) {
  if (std::isnan(v)) return NAN;
  return std::signbit(v) ? -1.0 : 1.0;
}

// The rate update of one Newton step; false when the phase must end.
bool newton_update(double& r, double f, double d) {
  if (std::fabs(d) < 1e-12 || std::isinf(d) || std::isnan(d)) return false;
  const double next = r - f / d;
  if (std::isinf(next) || std::isnan(next)) return false;
  // Not the midpoint towards -1: the stated update, kept bit for bit.
  r = next > kLowerRate ? next : (r + kLowerRate) * 0.5 + (-0.5);
  return true;
}

// Newton steps `first_step`..49 from rate r; a rate when one is found.
std::optional<double> newton_phase(const double* cf, size_t n, double r, int first_step) {
  for (int step = first_step; step < 50; ++step) {
    const double f = npv(cf, n, r);
    if (std::fabs(f) < kTolerance) return r;
    if (!newton_update(r, f, derivative(cf, n, r))) break;
  }
  return std::nullopt;
}

IrrResult bracket_and_bisect(const double* cf, size_t n) {
  double lo = kLowerRate, hi = 1.0;
  double f_lo = npv(cf, n, lo), f_hi = npv(cf, n, hi);
  if (f_lo * f_hi > 0.0) {
    for (int m = 0; m < 60; ++m) {
      if (std::fabs(f_hi) > std::fabs(f_lo)) {
        hi = hi + hi + 0.1;
        f_hi = npv(cf, n, hi);
      } else {
        const double c = (lo - 1.0) * 2.0 + 1.0;
        lo = c > kLowerRate ? c : static_cast<double>(m) * 1e-6 + kLowerRate;
        f_lo = npv(cf, n, lo);
      }
      if (!(f_lo * f_hi > 0.0)) break;
    }
    if (f_lo * f_hi > 0.0) return {false, 0.0, IrrFailure::NoBracket};
  }

  for (int i = 0; i < 200; ++i) {
    const double mid = (hi + lo) * 0.5;
    const double f_mid = npv(cf, n, mid);
    if (std::fabs(f_mid) < kTolerance) return {true, mid, {}};
    const double s = sign_of(f_lo) * sign_of(f_mid);
    if (s < 0.0) {
      hi = mid;
    } else {
      lo = mid;
      f_lo = f_mid;
    }
    if (std::fabs(hi - lo) < kTolerance) return {true, (lo + hi) * 0.5, {}};
  }
  return {false, 0.0, IrrFailure::NonConverge};
}

IrrResult finish_after_newton(const double* cf, size_t n, std::optional<double> found) {
  if (found) return {true, *found, {}};
  return bracket_and_bisect(cf, n);
}

}  // namespace

IrrResult calculate_irr(const double* cf, size_t n, double rate) {
  if (n == 0) return {false, 0.0, IrrFailure::Empty};
  if (!has_sign_change(cf, n)) return {false, 0.0, IrrFailure::NoSignChange};
  return finish_after_newton(cf, n, newton_phase(cf, n, rate, 0));
}

// ---- Four rows at once. The Newton phase of equally long rows runs in vector
// lanes with exactly the scalar operations and order, so results are bit for
// bit those of calculate_irr; a lane whose base turns non-positive finishes on
// the scalar path from the same step.

namespace {

typedef double v4d __attribute__((vector_size(32)));

// clang-format off: the attribute on its own line reads better
__attribute__((target_clones("avx2", "default")))
void npv_and_derivative4(const double* const* rows, size_t n, const double* base, double* f_out, double* d_out) {
  const v4d b = {base[0], base[1], base[2], base[3]};
  v4d sum = {0, 0, 0, 0}, pw = {1, 1, 1, 1};
  for (size_t k = 0; k < n; ++k) {
    const v4d c = {rows[0][k], rows[1][k], rows[2][k], rows[3][k]};
    sum += c / pw;
    pw *= b;
  }
  for (int l = 0; l < 4; ++l) f_out[l] = sum[l];
  v4d p = b * b;
  const v4d c1 = {rows[0][1], rows[1][1], rows[2][1], rows[3][1]};
  v4d der = -(c1 / p);
  for (size_t k = 2; k < n; ++k) {
    p *= b;
    const v4d c = {rows[0][k], rows[1][k], rows[2][k], rows[3][k]};
    const double kk = static_cast<double>(k);
    const v4d kv = {kk, kk, kk, kk};
    der -= (kv * c) / p;
  }
  for (int l = 0; l < 4; ++l) d_out[l] = der[l];
}
// clang-format on

}  // namespace

void calculate_irr4(const double* const* rows, size_t n, const double* rates, IrrResult* out) {
  double r[4] = {rates[0], rates[1], rates[2], rates[3]};
  bool active[4] = {true, true, true, true};
  int n_active = 4;
  for (int step = 0; step < 50 && n_active > 0; ++step) {
    double b[4];
    for (int l = 0; l < 4; ++l) {
      b[l] = 1.0 + (active[l] ? r[l] : 0.0);
      if (active[l] && !(b[l] > 0.0) && !std::isnan(b[l])) {
        out[l] = finish_after_newton(rows[l], n, newton_phase(rows[l], n, r[l], step));
        active[l] = false;
        --n_active;
        b[l] = 1.0;
      }
    }
    if (n_active == 0) break;
    double f[4], d[4];
    npv_and_derivative4(rows, n, b, f, d);
    for (int l = 0; l < 4; ++l) {
      if (!active[l]) continue;
      if (std::fabs(f[l]) < kTolerance) {
        out[l] = {true, r[l], {}};
      } else if (!newton_update(r[l], f[l], d[l])) {
        out[l] = bracket_and_bisect(rows[l], n);
      } else {
        continue;
      }
      active[l] = false;
      --n_active;
    }
  }
  for (int l = 0; l < 4; ++l) {
    if (active[l]) out[l] = bracket_and_bisect(rows[l], n);
  }
}

IrrResult irr_for_values(const ArrayView& values, int64_t start, int64_t end, double rate,
                         std::vector<double>& scratch) {
  scratch.clear();
  const bool nulls = values.has_nulls();
  for (int64_t k = start; k < end; ++k) {
    if (nulls && !values.is_valid(k)) return {false, 0.0, IrrFailure::NullInList};
    scratch.push_back(values.values<double>()[k]);
  }
  return calculate_irr(scratch.data(), scratch.size(), rate);
}

namespace {

// The starting rate of each row: the guess column's value where it has one,
// else the keyword guess.
class StartingRates {
 public:
  StartingRates(const ColumnPtr& guesses, double fallback)
      : present_(guesses != nullptr), view_(guesses ? guesses->single() : ArrayView{}), fallback_(fallback) {}

  double at(int64_t i) const {
    if (present_ && view_.is_valid(i)) return view_.values<double>()[i];
    return fallback_;
  }

 private:
  bool present_;
  ArrayView view_;
  double fallback_;
};

// Plain Float64 flows: every row is a vector of one flow.
ColumnPtr irr_plain(const ArrayView& flows, int64_t n, const StartingRates& rates) {
  Float64Builder out = float64_builder(n);
  for (int64_t i = 0; i < n; ++i) {
    if (!flows.is_valid(i)) {
      out.set_null(i);
      continue;
    }
    const double x = flows.values<double>()[i];
    IrrResult r = calculate_irr(&x, 1, rates.at(i));
    out.set_opt(i, r.ok, r.rate);
  }
  return out.finish("irr");
}

// Rows that reach the Newton phase, queued until four equally long ones can be
// solved together in vector lanes; results go straight into `out`.
class FourLaneBatch {
 public:
  explicit FourLaneBatch(RangeResults out) : out_(out) {}

  // Queues row `index` (len >= 2 flows with a sign change); a row of another
  // length than the queued ones solves those first.
  void add(int64_t index, const double* row, size_t len, double rate) {
    if (count_ > 0 && n_ != len) flush();
    n_ = len;
    rows_[count_] = row;
    rates_[count_] = rate;
    index_[count_] = index;
    if (++count_ == 4) flush();
  }

  // Solves the queued rows; unused lanes repeat the first row.
  void flush() {
    if (count_ == 0) return;
    for (int l = count_; l < 4; ++l) {
      rows_[l] = rows_[0];
      rates_[l] = rates_[0];
    }
    IrrResult res[4];
    calculate_irr4(rows_, n_, rates_, res);
    for (int l = 0; l < count_; ++l) out_.set_opt(index_[l], res[l].ok, res[l].rate);
    count_ = 0;
  }

 private:
  RangeResults out_;
  const double* rows_[4];
  double rates_[4];
  int64_t index_[4];
  int count_ = 0;
  size_t n_ = 0;
};

// List flows. Integer inner types are converted, and a failed conversion makes
// every row null. A row holding a null flow, or one that cannot reach the Newton
// phase, is solved on its own; the others go through the four-lane batch.
ColumnPtr irr_lists(const ColumnPtr& flows, int64_t n, const StartingRates& rates) {
  Float64Builder out = float64_builder(n);
  ColumnPtr cast_flows = flows;
  if (flows->dtype().inner_type().id != TypeId::Float64) {
    try {
      cast_flows = rechunk(cast_list_f64(flows));
    } catch (const Error&) {
      for (int64_t i = 0; i < n; ++i) out.set_null(i);
      return out.finish("irr");
    }
  }
  const ArrayView lists = cast_flows->single();
  const ArrayView values = lists.child();
  const bool value_nulls = values.has_nulls();
  const double* data = values.values<double>();
  const int64_t flows_in_rows = n > 0 ? lists.list_range(n - 1).second - lists.list_range(0).first : 0;

  // Each row's rate is the same in lanes or alone, so ranges change no result.
  split::rows_marking(
      n, flows_in_rows * kWorkPerFlow,
      [&](int64_t first, int64_t last, std::vector<int64_t>& nulls) {
        RangeResults res{out.data(), &nulls};
        std::vector<double> scratch;
        FourLaneBatch batch(res);
        for (int64_t i = first; i < last; ++i) {
          if (!lists.is_valid(i)) {
            res.set_null(i);
            continue;
          }
          auto [s, e] = lists.list_range(i);
          const double* row = data + s;
          const size_t len = static_cast<size_t>(e - s);
          if (value_nulls) {
            IrrResult r = irr_for_values(values, s, e, rates.at(i), scratch);
            res.set_opt(i, r.ok, r.rate);
            continue;
          }
          if (len < 2 || !has_sign_change(row, len)) {
            IrrResult r = calculate_irr(row, len, rates.at(i));
            res.set_opt(i, r.ok, r.rate);
            continue;
          }
          batch.add(i, row, len, rates.at(i));
        }
        batch.flush();
      },
      [&](int64_t i) { out.set_null(i); });
  return out.finish("irr");
}

}  // namespace

Field irr_output_type(const std::vector<Field>& fields) {
  (void)fields.at(0);
  return Field{"irr", kFloat64};
}

ColumnPtr irr(const std::vector<ColumnPtr>& inputs, const IrrKwargs& kwargs) {
  const ColumnPtr& flows_in = inputs.at(0);
  ColumnPtr guesses;
  if (inputs.size() >= 2) {
    if (inputs[1]->dtype().id != TypeId::Float64) {
      throw_compute("irr optional guess column must be Float64, got " + inputs[1]->dtype().short_name());
    }
    guesses = rechunk(inputs[1]);
  }
  const DataType& t = flows_in->dtype();
  if (t.id != TypeId::Float64 && t.id != TypeId::List) {
    throw_compute("irr requires List[Float64] or Float64 inputs; got " + t.short_name());
  }
  ColumnPtr flows = rechunk(flows_in);
  int64_t n = flows->length();
  if (guesses) n = std::min(n, guesses->length());
  const StartingRates rates(guesses, kwargs.guess.value_or(0.1));
  if (t.id == TypeId::Float64) return irr_plain(flows->single(), n, rates);
  return irr_lists(flows, n, rates);
}

}  // namespace qv::excel
