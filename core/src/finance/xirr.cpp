#include "finance/xirr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "finance/flow_rows.h"
#include "finance/irr.h"
#include "host/builders.h"
#include "host/cast.h"
#include "support/cpu.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/row_split.h"
#include "columnar/list_lengths.h"
#include "columnar/operands.h"

namespace qv::finance {
namespace {

// A Newton step this small (relative to 1 + |rate|) ends the iteration: as
// Newton converges quadratically, the rate it gives is then good to far
// below 1e-12.
constexpr double kStepTolerance = 1e-10;
// The same for a Halley step, whose error is of the order of its cube.
constexpr double kHalleyTolerance = 1e-7;
// Halley's step is Newton's divided by 1 - c; beyond this |c| it is not trusted.
constexpr double kHalleyLimit = 0.5;
// Where the flows may have several rates, Halley's steps are taken only once
// Newton's is this small (relative to 1 + |rate|): further out the steps are
// Newton's alone, so that the rate found from a guess stays Newton's.
constexpr double kHalleyReach = 1e-2;
// Bisection narrows its bracket to this (relative to 1 + |rate|).
constexpr double kBracketTolerance = 1e-13;
constexpr int kNewtonSteps = 100;
constexpr int kBisectionSteps = 300;

// Rates scanned in order for a sign change when Newton fails; between -1 and
// the first one the flows' value is dominated by the latest flow.
constexpr double kScan[] = {-0.999999, -0.99, -0.9, -0.75, -0.5,  -0.25, 0.0, 0.1, 0.25, 0.5,
                            1.0,       2.0,   5.0,  10.0,  100.0, 1e3,   1e4, 1e6, 1e9};

// ---- The solver's discounting. XIRR evaluates b^-t for every flow at every
// step, so it takes log(b) once and e^x per flow from its own exponential, in
// vector lanes (bit for bit the scalar form in every lane). Within 1 unit in
// the last place of std::exp for |x| <= 708; outside, x is clamped (a flow
// discounted by e^-708 is nothing beside the others).

typedef double v4d __attribute__((vector_size(32)));
typedef int64_t v4i __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));
typedef int64_t v8i __attribute__((vector_size(64)));

// e^x = 2^k e^r with |r| <= ln2 / 2, e^r by its Taylor series to r^13.
// Vectors are passed by reference: a by-value AVX vector changes the ABI.
template <class D, class I>
inline void exp_clamped(const D& arg, D& out) {
  constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer held in the low bits
  D x = arg;
  x = x > -708.0 ? x : -708.0;
  x = x < 709.0 ? x : 709.0;
  const D shifted = x * 1.4426950408889634 + kShift;
  const D kd = shifted - kShift;
  // ln 2 in two parts; the first has trailing zero bits, so kd times it is exact.
  const D r = (x - kd * 6.93147180369123816490e-01) - kd * 1.90821492927058770002e-10;
  // Estrin's scheme: short dependency chains, since a row is only a few vectors long.
  const D r2 = r * r;
  const D r4 = r2 * r2;
  const D r8 = r4 * r4;
  const D q0 = (r + 1.0) + r2 * (r * (1.0 / 6.0) + 0.5);
  const D q1 = (r * (1.0 / 120.0) + 1.0 / 24.0) + r2 * (r * (1.0 / 5040.0) + 1.0 / 720.0);
  const D q2 = (r * (1.0 / 362880.0) + 1.0 / 40320.0) + r2 * (r * (1.0 / 39916800.0) + 1.0 / 3628800.0);
  const D q3 = r * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
  const D p = (q0 + r4 * q1) + r8 * (q2 + r4 * q3);
  const I k = __builtin_bit_cast(I, shifted) - __builtin_bit_cast(int64_t, kShift);
  out = p * __builtin_bit_cast(D, (k + 1023) << 52);
}

// Σ v b^-t for the bracket search: sums in four lanes (flow k in lane k % 4),
// added pairwise at the end; the last n % 4 flows follow one by one.
// clang-format off: the attribute on its own line reads better
QV_TARGET_CLONES("avx2", "default")
double value_at(const double* __restrict v, const double* __restrict t, size_t n, double r) {
  const double lb = std::log(1.0 + r);
  v4d f4 = {0.0, 0.0, 0.0, 0.0};
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    v4d x, c, e;
    std::memcpy(&x, t + k, sizeof x);
    std::memcpy(&c, v + k, sizeof c);
    exp_clamped<v4d, v4i>(-(x * lb), e);
    f4 += c * e;
  }
  double f = (f4[0] + f4[1]) + (f4[2] + f4[3]);
  for (; k < n; ++k) {
    double e;
    exp_clamped<double, int64_t>(-(t[k] * lb), e);
    f += v[k] * e;
  }
  return f;
}
// clang-format on

// The flows of one row with their times.
struct Row {
  const double* v;
  const double* t;
  size_t n;

  double value(double r) const { return value_at(v, t, n, r); }
};

double xnpv_at(const double* v, const double* t, size_t n, double r) {
  const double b = 1.0 + r;
  double f = 0.0;
  for (size_t k = 0; k < n; ++k) f += v[k] / std::pow(b, t[k]);
  return f;
}

// ---- Newton's phase, eight rows at a time. Lane l of the vectors holds a row;
// flow k of it sits at k * kLanes + l of the solver's buffers, and zeros (which
// add exactly nothing) pad a row to the longest in the lanes. Each lane's
// operations are those of its row alone, in flow order, so a rate does not
// depend on the rows beside it.

constexpr size_t kLanes = 8;

enum class Step { Continue, Root, Fail };

// One step in every lane from its rate r (with log_base = log(1 + r)): the
// value f of the flows at r and its first two derivatives from the same terms,
// then Halley's step where its correction to Newton's is modest and Newton's
// step is within the lane's `halley_reach`, Newton's elsewhere. Halley's converges cubically, so a step below
// kHalleyTolerance leaves a rate good to far below 1e-12 and ends the
// iteration an evaluation or two sooner. `next` gets the lane's next rate (or
// its root), `outcome` how the step ended.
// clang-format off: the attribute on its own line reads better
QV_TARGET_CLONES("avx512f", "avx2", "default")
void step_in_lanes(const double* __restrict t, const double* __restrict v, size_t n, const double* rate,
                   const double* log_base, const double* halley_reach, double* next_out, Step* outcome) {
  v8d r, lb, reach;
  std::memcpy(&r, rate, sizeof r);
  std::memcpy(&lb, log_base, sizeof lb);
  std::memcpy(&reach, halley_reach, sizeof reach);
  v8d f = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, w = f, h = f;
  for (size_t k = 0; k < n; ++k) {
    v8d x, c, e;
    std::memcpy(&x, t + k * kLanes, sizeof x);
    std::memcpy(&c, v + k * kLanes, sizeof c);
    exp_clamped<v8d, v8i>(-(x * lb), e);
    const v8d term = c * e;
    const v8d weighted = x * term;
    f += term;
    w += weighted;
    h += (x + 1.0) * weighted;
  }
  // d/dr of v b^-t is -t v b^-t / b; d²/dr² is t (t + 1) v b^-t / b². Lanes
  // that end below compute nonsense here, unused.
  const v8d b = 1.0 + r;
  const v8d d1 = -w / b;
  const v8d d2 = h / (b * b);
  const v8d newton_step = f / d1;
  const v8d correction = newton_step * d2 / (2.0 * d1);
  const v8d size = newton_step < 0.0 ? -newton_step : newton_step;
  const v8i halley = ((correction < 0.0 ? -correction : correction) <= kHalleyLimit) &  // false for NaN
                     (size <= reach * (1.0 + (r < 0.0 ? -r : r)));
  const v8d stepped = r - (halley ? newton_step / (1.0 - correction) : newton_step);
  // Past -1 the flows cannot be discounted: go halfway there instead.
  const v8d next = stepped > -1.0 ? stepped : (r + -1.0) * 0.5;
  const v8d tolerance = halley ? kHalleyTolerance : kStepTolerance;
  const v8d moved = next - r;
  const v8i done = (moved < 0.0 ? -moved : moved) <= tolerance * (1.0 + (r < 0.0 ? -r : r));
  for (size_t l = 0; l < kLanes; ++l) {
    next_out[l] = next[l];
    if (f[l] == 0.0) {
      next_out[l] = r[l];
      outcome[l] = Step::Root;
    } else if (!std::isfinite(f[l]) || !std::isfinite(d1[l]) || d1[l] == 0.0 || !std::isfinite(stepped[l])) {
      outcome[l] = Step::Fail;
    } else {
      outcome[l] = done[l] ? Step::Root : Step::Continue;
    }
  }
}
// clang-format on

IrrResult scan_and_bisect(const Row& row) {
  double lo = kScan[0];
  double f_lo = row.value(lo);
  for (size_t i = 1; i < std::size(kScan); ++i) {
    double hi = kScan[i];
    double f_hi = row.value(hi);
    if (f_lo == 0.0) return {true, lo, {}};
    if (std::isfinite(f_lo) && std::isfinite(f_hi) && (f_lo < 0.0) != (f_hi < 0.0)) {
      for (int k = 0; k < kBisectionSteps; ++k) {
        const double mid = (lo + hi) * 0.5;
        const double f_mid = row.value(mid);
        if (f_mid == 0.0 || hi - lo <= kBracketTolerance * (1.0 + std::fabs(mid))) return {true, mid, {}};
        if ((f_mid < 0.0) == (f_lo < 0.0)) {
          lo = mid;
          f_lo = f_mid;
        } else {
          hi = mid;
        }
      }
      return {true, (lo + hi) * 0.5, {}};
    }
    lo = hi;
    f_lo = f_hi;
  }
  return {false, 0.0, IrrFailure::NoBracket};
}

// Whether the flows have exactly one rate: their dates in order and their
// signs (zeros aside) changing once. Σ v x^t over real powers t has no more
// positive roots x than its coefficients, in order of t, have sign changes
// (Descartes' rule, as Laguerre extended it); flows on one date only add
// changes. With one change the value runs from the first flows' sign to the
// last one's, so the one root exists.
bool one_rate(const double* v, size_t n, bool in_date_order) {
  if (!in_date_order) return false;
  // Flows of the first sign (or zero), then flows of the other (or zero).
  size_t k = 0;
  while (k < n && v[k] == 0.0) ++k;
  if (k == n) return false;
  const double first = v[k] > 0.0 ? 1.0 : -1.0;
  while (k < n && !(v[k] * first < 0.0)) ++k;
  if (k == n) return false;
  for (; k < n; ++k) {
    if (v[k] * first > 0.0) return false;
  }
  return true;
}

// Rows queued one per lane; a lane whose row is settled takes the next row.
// Rates go straight into the range's results; a row whose Newton phase fails gets the
// bracket search on its own.
class LaneSolver {
 public:
  explicit LaneSolver(RangeResults out) : out_(out) {}

  // Row `index`: n >= 1 flows with a sign change, t as for xnpv_of, and
  // whether t never decreases; v must stay readable until finish().
  void add(int64_t index, const double* v, const double* t, size_t n, bool in_date_order, double guess) {
    while (busy_ == kLanes) iterate();
    size_t l = 0;
    while (lanes_[l].busy) ++l;
    if (t_.size() < n * kLanes) {
      t_.resize(n * kLanes, 0.0);
      v_.resize(n * kLanes, 0.0);
    }
    Lane& lane = lanes_[l];
    for (size_t k = 0; k < n; ++k) {
      t_[k * kLanes + l] = t[k];
      v_[k * kLanes + l] = v[k];
    }
    for (size_t k = n; k < lane.filled; ++k) {
      t_[k * kLanes + l] = 0.0;
      v_[k * kLanes + l] = 0.0;
    }
    lane = Lane{index, v, n, n, guess, one_rate(v, n, in_date_order) ? INFINITY : kHalleyReach, 0, true};
    ++busy_;
  }

  void finish() {
    while (busy_ > 0) iterate();
  }

 private:
  struct Lane {
    int64_t index = 0;
    const double* v = nullptr;
    size_t n = 0;
    size_t filled = 0;  // flows of this lane's latest row in the buffers
    double r = 0.0;
    double reach = 0.0;  // of Halley's steps
    int steps = 0;
    bool busy = false;
  };

  // One step of every busy lane.
  void iterate() {
    double r[kLanes], lb[kLanes], reach[kLanes];
    size_t n = 0;
    for (size_t l = 0; l < kLanes; ++l) {
      Lane& lane = lanes_[l];
      if (lane.busy && (lane.steps == kNewtonSteps || !(1.0 + lane.r > 0.0))) settle(l, false);
      r[l] = lane.busy ? lane.r : 0.0;
      lb[l] = lane.busy ? std::log(1.0 + lane.r) : 0.0;
      reach[l] = lane.reach;
      if (lane.busy) n = std::max(n, lane.n);
    }
    if (busy_ == 0) return;
    double next[kLanes];
    Step outcome[kLanes];
    step_in_lanes(t_.data(), v_.data(), n, r, lb, reach, next, outcome);
    for (size_t l = 0; l < kLanes; ++l) {
      Lane& lane = lanes_[l];
      if (!lane.busy) continue;
      ++lane.steps;
      lane.r = next[l];
      if (outcome[l] != Step::Continue) settle(l, outcome[l] == Step::Root);
    }
  }

  // Writes lane l's rate (its own, or the bracket search's) and frees the lane.
  void settle(size_t l, bool found) {
    Lane& lane = lanes_[l];
    IrrResult res{true, lane.r, {}};
    if (!found) {
      times_.resize(lane.n);
      for (size_t k = 0; k < lane.n; ++k) times_[k] = t_[k * kLanes + l];
      res = scan_and_bisect(Row{lane.v, times_.data(), lane.n});
    }
    out_.set_opt(lane.index, res.ok, res.rate);
    lane.busy = false;
    --busy_;
  }

  RangeResults out_;
  Lane lanes_[kLanes];
  size_t busy_ = 0;
  std::vector<double> t_, v_;
  std::vector<double> times_;  // one row's times, for the bracket search
};

// ---- Reading the operands.

// A List of dates per row, Datetime values reduced to their date.
class DateLists {
 public:
  explicit DateLists(const ColumnPtr& col) {
    const DataType& t = col->dtype();
    QV_ASSERT(t.is_list());
    col_ = rechunk(t.inner_type().id == TypeId::Date ? col : cast(col, DataType::list(kDate)));
    rows_ = col_->single();
    items_ = rows_.child();
    values_ = items_.values<int32_t>();
    validity_ = items_.validity();
    broadcast_ = rows_.length() == 1;
  }

  bool is_valid(int64_t r) const { return rows_.is_valid(at(r)); }
  std::pair<int64_t, int64_t> range(int64_t r) const { return rows_.list_range(at(r)); }
  bool has_null_items() const { return validity_.bits != nullptr; }
  bool item_valid(int64_t k) const { return validity_.get(k); }
  // Days since 1970-01-01, by child index.
  const int32_t* items() const { return values_; }

 private:
  int64_t at(int64_t r) const { return broadcast_ ? 0 : r; }

  ColumnPtr col_;
  ArrayView rows_;
  ArrayView items_;
  const int32_t* values_ = nullptr;
  Bitmap validity_;
  bool broadcast_ = false;
};

// out[k] = (days[k] - days[0]) / 365 for n >= 1 days; false when a day comes
// before the first. `in_order` tells whether the days never decrease.
// clang-format off: the attribute on its own line reads better
QV_TARGET_CLONES("avx2", "default")
bool years_from_first(const int32_t* __restrict days, size_t n, double* __restrict out, bool& in_order) {
  const int32_t first = days[0];
  bool before = false, order = true;
  for (size_t k = 0; k < n; ++k) {
    before |= days[k] < first;
    out[k] = (static_cast<double>(days[k]) - static_cast<double>(first)) / 365.0;
  }
  for (size_t k = 1; k < n; ++k) order &= days[k - 1] <= days[k];
  in_order = order;
  return !before;
}
// clang-format on

// One row's years from its first date, into `out` (sized once, reused from row
// to row), and whether they never decrease; false when the row or a date is
// null, a date comes before the first, or the count is not `n`.
bool read_times(const DateLists& dates, int64_t r, size_t n, std::vector<double>& out, bool& in_order) {
  in_order = true;
  if (!dates.is_valid(r)) return false;
  auto [s, e] = dates.range(r);
  if (static_cast<size_t>(e - s) != n) return false;
  if (n == 0) return true;
  if (dates.has_null_items()) {
    for (int64_t k = s; k < e; ++k) {
      if (!dates.item_valid(k)) return false;
    }
  }
  if (out.size() < n) out.resize(n);
  return years_from_first(dates.items() + s, n, out.data(), in_order);
}

// The length rule (vectors/list_lengths.h) between the flows and the dates of
// rows [0, rows), checked before any row is solved.
void require_flows_match_dates(const char* function, const columnar::F64Lists& values, const DateLists& dates,
                               int64_t rows) {
  for (int64_t r = 0; r < rows; ++r) {
    if (!values.is_valid(r) || !dates.is_valid(r)) continue;
    const auto [s, e] = dates.range(r);
    columnar::require_equal_lengths(function, r, {{"values", values.row_length(r)}, {"dates", e - s}});
  }
}

}  // namespace

std::optional<double> xnpv_of(double rate, const double* v, const double* t, size_t n) {
  if (!(1.0 + rate > 0.0) && !std::isnan(rate)) return std::nullopt;
  return xnpv_at(v, t, n, rate);
}

const columnar::Signature& xnpv_operands() {
  static const columnar::Signature signature{"xnpv",
                                             {{"rate", columnar::Kind::Numbers},
                                              {"values", columnar::Kind::NumberLists},
                                              {"dates", columnar::Kind::DateLists}}};
  return signature;
}

const columnar::Signature& xirr_operands() {
  static const columnar::Signature signature{"xirr",
                                             {{"values", columnar::Kind::NumberLists},
                                              {"dates", columnar::Kind::DateLists},
                                              {"guess", columnar::Kind::Numbers}}};
  return signature;
}

Field xnpv_output_type(const std::vector<Field>& fields) {
  (void)fields.at(2);
  return Field{"xnpv", kFloat64};
}

Field xirr_output_type(const std::vector<Field>& fields) {
  (void)fields.at(1);
  return Field{"xirr", kFloat64};
}

ColumnPtr xnpv(const std::vector<ColumnPtr>& inputs) {
  const int64_t rows = result_rows({inputs.at(0), inputs.at(1), inputs.at(2)}, "xnpv");
  const columnar::F64Plain rate = columnar::F64Plain(inputs[0]);
  const columnar::F64Lists values = flow_lists(inputs[1]);
  const DateLists dates(inputs[2]);
  require_flows_match_dates("xnpv", values, dates, rows);
  rate.require_rows(rows, "xnpv");
  return rows_of_results(
      "xnpv", rows, flow_work(values, rows), [&](int64_t first, int64_t last, RangeResults out) {
        std::vector<double> t;
        for (int64_t r = first; r < last; ++r) {
          std::optional<double> res;
          const double* v;
          size_t n;
          bool in_order;
          if (rate.valid(r) && read_flows(values, r, v, n) && read_times(dates, r, n, t, in_order)) {
            res = xnpv_of(rate.value(r), v, t.data(), n);
          }
          out.set_opt(r, res.has_value(), res.value_or(0.0));
        }
      });
}

ColumnPtr xirr(const std::vector<ColumnPtr>& inputs, const IrrKwargs& kwargs) {
  std::vector<ColumnPtr> operands{inputs.at(0), inputs.at(1)};
  if (inputs.size() >= 3) operands.push_back(inputs[2]);
  const int64_t rows = result_rows(operands, "xirr");
  const columnar::F64Lists values = flow_lists(inputs[0]);
  const DateLists dates(inputs[1]);
  require_flows_match_dates("xirr", values, dates, rows);
  std::optional<columnar::F64Plain> guesses;
  if (inputs.size() >= 3) {
    guesses.emplace(inputs[2]);
    guesses->require_rows(rows, "xirr");
  }
  const double fallback = kwargs.guess.value_or(0.1);
  // Each range fills its own lanes; a row's rate does not depend on its lane
  // or the rows beside it, so where ranges start changes no result.
  return rows_of_results(
      "xirr", rows, flow_work(values, rows), [&](int64_t first, int64_t last, RangeResults out) {
        std::vector<double> t;
        LaneSolver solver(out);
        for (int64_t r = first; r < last; ++r) {
          const double* v;
          size_t n;
          // No flows, flows of one sign, or flows all on one date (whose
          // value is the same at every rate) have no rate: the spreadsheet's #NUM!.
          bool in_order;
          if (!read_flows(values, r, v, n) || !read_times(dates, r, n, t, in_order) || n == 0 ||
              !has_sign_change(v, n) || std::all_of(t.begin(), t.begin() + n, [](double x) { return x == 0.0; })) {
            out.set_null(r);
            continue;
          }
          solver.add(r, v, t.data(), n, in_order, guesses && guesses->valid(r) ? guesses->value(r) : fallback);
        }
        solver.finish();
      });
}

}  // namespace qv::finance
