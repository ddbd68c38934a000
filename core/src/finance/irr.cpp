#include "finance/irr.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "host/builders.h"
#include "host/cast.h"
#include "support/cpu.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/row_split.h"

namespace qv::finance {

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

// The bracket search and bisection as a sequence of NPV evaluations: x() is
// the next rate to evaluate, take() consumes its NPV. Written this way so that
// four rows can run it in vector lanes, each at its own stage.
class BracketAndBisect {
 public:
  bool done() const { return stage_ == Stage::Done; }
  const IrrResult& result() const { return result_; }

  double x() const {
    switch (stage_) {
      case Stage::Lo: return lo_;
      case Stage::Hi: return hi_;
      case Stage::Widen: return widen_hi_ ? hi_ : lo_;
      default: return mid_;
    }
  }

  void take(double f) {
    switch (stage_) {
      case Stage::Lo:
        f_lo_ = f;
        stage_ = Stage::Hi;
        return;
      case Stage::Hi:
        f_hi_ = f;
        if (f_lo_ * f_hi_ > 0.0) widen();
        else start_bisection();
        return;
      case Stage::Widen:
        (widen_hi_ ? f_hi_ : f_lo_) = f;
        if (!(f_lo_ * f_hi_ > 0.0)) start_bisection();
        else if (++try_ == 60) finish({false, 0.0, IrrFailure::NoBracket});
        else widen();
        return;
      case Stage::Bisect: bisect(f); return;
      case Stage::Done: return;
    }
  }

 private:
  enum class Stage { Lo, Hi, Widen, Bisect, Done };

  // Moves the end whose NPV is larger in magnitude outwards (try m = try_).
  void widen() {
    stage_ = Stage::Widen;
    widen_hi_ = std::fabs(f_hi_) > std::fabs(f_lo_);
    if (widen_hi_) {
      hi_ = hi_ + hi_ + 0.1;
    } else {
      const double c = (lo_ - 1.0) * 2.0 + 1.0;
      lo_ = c > kLowerRate ? c : static_cast<double>(try_) * 1e-6 + kLowerRate;
    }
  }

  void start_bisection() {
    stage_ = Stage::Bisect;
    mid_ = (hi_ + lo_) * 0.5;
  }

  void bisect(double f_mid) {
    if (std::fabs(f_mid) < kTolerance) return finish({true, mid_, {}});
    const double s = sign_of(f_lo_) * sign_of(f_mid);
    if (s < 0.0) {
      hi_ = mid_;
    } else {
      lo_ = mid_;
      f_lo_ = f_mid;
    }
    if (std::fabs(hi_ - lo_) < kTolerance) return finish({true, (lo_ + hi_) * 0.5, {}});
    if (++midpoints_ == 200) return finish({false, 0.0, IrrFailure::NonConverge});
    mid_ = (hi_ + lo_) * 0.5;
  }

  void finish(IrrResult r) {
    result_ = r;
    stage_ = Stage::Done;
  }

  Stage stage_ = Stage::Lo;
  double lo_ = kLowerRate, hi_ = 1.0, f_lo_ = 0.0, f_hi_ = 0.0, mid_ = 0.0;
  bool widen_hi_ = false;
  int try_ = 0, midpoints_ = 0;
  IrrResult result_{false, 0.0, IrrFailure::NonConverge};
};

IrrResult bracket_and_bisect(const double* cf, size_t n) {
  BracketAndBisect search;
  while (!search.done()) search.take(npv(cf, n, search.x()));
  return search.result();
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

// ---- Four rows at once. The Newton phase runs in vector lanes with exactly
// the scalar operations and order, so results are bit for bit those of
// calculate_irr; a lane whose base turns non-positive finishes on the scalar
// path from the same step. Rows may differ in length: the lanes run together
// up to the shortest row, then each lane finishes its own tail alone.

namespace {

typedef double v4d __attribute__((vector_size(32)));

// NPV and its derivative in one pass. Both use the same chain of powers: the
// NPV divides flow k by b^k and the derivative divides k * flow k by b^(k+1),
// the next power of that chain (b^2 = 1 * b * b exactly), so each power is
// built once.
// clang-format off: the attribute on its own line reads better
QV_TARGET_CLONES("avx2", "default")
void npv_and_derivative4(const double* const* rows, const size_t* lens, const double* base, double* f_out,
                         double* d_out) {
  const size_t m = std::min(std::min(lens[0], lens[1]), std::min(lens[2], lens[3]));
  const v4d b = {base[0], base[1], base[2], base[3]};
  const v4d c0 = {rows[0][0], rows[1][0], rows[2][0], rows[3][0]};
  const v4d c1 = {rows[0][1], rows[1][1], rows[2][1], rows[3][1]};
  const v4d one = {1, 1, 1, 1};
  v4d sum = {0, 0, 0, 0};
  sum += c0 / one;
  v4d pw = one * b;
  sum += c1 / pw;
  pw *= b;
  v4d der = -(c1 / pw);
  for (size_t k = 2; k < m; ++k) {
    const v4d c = {rows[0][k], rows[1][k], rows[2][k], rows[3][k]};
    const v4d next = pw * b;
    sum += c / pw;
    const double kk = static_cast<double>(k);
    const v4d kv = {kk, kk, kk, kk};
    der -= (kv * c) / next;
    pw = next;
  }
  for (int l = 0; l < 4; ++l) {
    double s = sum[l], d = der[l], p = pw[l];
    const double bl = base[l];
    const double* row = rows[l];
    for (size_t k = m; k < lens[l]; ++k) {
      const double next = p * bl;
      s += row[k] / p;
      d -= (static_cast<double>(k) * row[k]) / next;
      p = next;
    }
    f_out[l] = s;
    d_out[l] = d;
  }
}

// NPV at four positive (or NaN) bases, as npv's first form.
QV_TARGET_CLONES("avx2", "default")
void npv4(const double* const* rows, const size_t* lens, const double* base, double* f_out) {
  const size_t m = std::min(std::min(lens[0], lens[1]), std::min(lens[2], lens[3]));
  const v4d b = {base[0], base[1], base[2], base[3]};
  v4d sum = {0, 0, 0, 0}, pw = {1, 1, 1, 1};
  for (size_t k = 0; k < m; ++k) {
    const v4d c = {rows[0][k], rows[1][k], rows[2][k], rows[3][k]};
    sum += c / pw;
    pw *= b;
  }
  for (int l = 0; l < 4; ++l) {
    double s = sum[l], p = pw[l];
    for (size_t k = m; k < lens[l]; ++k) {
      s += rows[l][k] / p;
      p *= base[l];
    }
    f_out[l] = s;
  }
}
// clang-format on

// The bracket search and bisection of the lanes marked in `pending`, in
// vector lanes. Every rate it evaluates lies above -1, so each base is
// positive and npv takes the repeated-multiplication form, as npv4 does.
void bracket_and_bisect4(const double* const* rows, const size_t* lens, const bool* pending, IrrResult* out) {
  BracketAndBisect search[4];
  bool running[4];
  for (int l = 0; l < 4; ++l) running[l] = pending[l];
  while (running[0] || running[1] || running[2] || running[3]) {
    double b[4], f[4];
    for (int l = 0; l < 4; ++l) b[l] = running[l] ? 1.0 + search[l].x() : 1.0;
    npv4(rows, lens, b, f);
    for (int l = 0; l < 4; ++l) {
      if (!running[l]) continue;
      search[l].take(f[l]);
      if (search[l].done()) {
        out[l] = search[l].result();
        running[l] = false;
      }
    }
  }
}

}  // namespace

void calculate_irr4(const double* const* rows, const size_t* lens, const double* rates, IrrResult* out) {
  double r[4] = {rates[0], rates[1], rates[2], rates[3]};
  bool active[4] = {true, true, true, true};
  bool pending[4] = {false, false, false, false};  // for the bracket search
  int n_active = 4;
  for (int step = 0; step < 50 && n_active > 0; ++step) {
    double b[4];
    for (int l = 0; l < 4; ++l) {
      b[l] = 1.0 + (active[l] ? r[l] : 0.0);
      if (active[l] && !(b[l] > 0.0) && !std::isnan(b[l])) {
        out[l] = finish_after_newton(rows[l], lens[l], newton_phase(rows[l], lens[l], r[l], step));
        active[l] = false;
        --n_active;
        b[l] = 1.0;
      }
    }
    if (n_active == 0) break;
    double f[4], d[4];
    npv_and_derivative4(rows, lens, b, f, d);
    for (int l = 0; l < 4; ++l) {
      if (!active[l]) continue;
      if (std::fabs(f[l]) < kTolerance) {
        out[l] = {true, r[l], {}};
      } else if (!newton_update(r[l], f[l], d[l])) {
        pending[l] = true;
      } else {
        continue;
      }
      active[l] = false;
      --n_active;
    }
  }
  bool any_pending = false;
  for (int l = 0; l < 4; ++l) {
    pending[l] |= active[l];
    any_pending |= pending[l];
  }
  if (any_pending) bracket_and_bisect4(rows, lens, pending, out);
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

// Rows that reach the Newton phase, solved four at a time in vector lanes;
// results go straight into `out`. Four consecutive rows of one length are
// solved at once, while their flows are still in cache. Other rows wait in a
// queue that is solved in order of length, so the lanes of one call differ
// by few flows.
class FourLaneBatch {
 public:
  explicit FourLaneBatch(RangeResults out) : out_(out) {}

  // Adds row `index` (len >= 2 flows with a sign change).
  void add(int64_t index, const double* row, size_t len, double rate) {
    if (run_count_ > 0 && run_[0].len != len) {
      queue_.insert(queue_.end(), run_, run_ + run_count_);
      run_count_ = 0;
      if (queue_.size() >= kQueued) solve_queue();
    }
    run_[run_count_++] = {index, row, len, rate};
    if (run_count_ == 4) {
      solve(run_, 4);
      run_count_ = 0;
    }
  }

  // Solves every row still waiting.
  void flush() {
    queue_.insert(queue_.end(), run_, run_ + run_count_);
    run_count_ = 0;
    solve_queue();
  }

 private:
  struct Row {
    int64_t index;
    const double* data;
    size_t len;
    double rate;
  };
  // Enough rows for neighbours in length order to be close; bounds the memory.
  static constexpr size_t kQueued = 1024;

  void solve_queue() {
    std::stable_sort(queue_.begin(), queue_.end(), [](const Row& a, const Row& b) { return a.len < b.len; });
    for (size_t first = 0; first < queue_.size(); first += 4) {
      solve(queue_.data() + first, std::min<size_t>(4, queue_.size() - first));
    }
    queue_.clear();
  }

  // Unused lanes repeat the first row.
  void solve(const Row* batch, size_t count) {
    const double* rows[4];
    size_t lens[4];
    double rates[4];
    for (size_t l = 0; l < 4; ++l) {
      const Row& row = batch[l < count ? l : 0];
      rows[l] = row.data;
      lens[l] = row.len;
      rates[l] = row.rate;
    }
    IrrResult res[4];
    calculate_irr4(rows, lens, rates, res);
    for (size_t l = 0; l < count; ++l) out_.set_opt(batch[l].index, res[l].ok, res[l].rate);
  }

  RangeResults out_;
  Row run_[4];
  size_t run_count_ = 0;
  std::vector<Row> queue_;
};

// List flows, read as Float64. A row holding a null flow, or one that cannot
// reach the Newton phase, is solved on its own; the others go through the
// four-lane batch.
ColumnPtr irr_lists(const ColumnPtr& flows, int64_t n, const StartingRates& rates) {
  Float64Builder out = float64_builder(n);
  const ColumnPtr cast_flows = rechunk(cast_list_f64(flows));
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

columnar::Signature irr_operands() {
  return {"irr", {{"cashflows", columnar::Kind::NumberLists}, {"guess", columnar::Kind::Numbers}}};
}

Field irr_output_type(const std::vector<Field>& fields) {
  (void)fields.at(0);
  return Field{"irr", kFloat64};
}

ColumnPtr irr(const std::vector<ColumnPtr>& inputs, const IrrKwargs& kwargs) {
  const ColumnPtr flows = inputs.at(0);
  const ColumnPtr guesses = inputs.size() >= 2 ? rechunk(cast_f64(inputs[1])) : nullptr;
  int64_t n = flows->length();
  if (guesses) n = std::min(n, guesses->length());
  const StartingRates rates(guesses, kwargs.guess.value_or(0.1));
  return irr_lists(flows, n, rates);
}

}  // namespace qv::finance
