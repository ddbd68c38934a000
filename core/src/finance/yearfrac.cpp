/*
 * Computes signed spreadsheet YEARFRAC values for Date columns, Lists of Dates, or one of each.
 * `yearfrac` validates the basis, turns Datetime into Date and rechunks each side to one chunk,
 * then picks one of three row walkers by operand shape. Each walker enters `with_basis` once, so
 * `fraction<Basis>` is a compile-time choice inside the row loop. The day-count bases 0, 1 and 4
 * measure an ordered pair and negate the result when the end comes before the start. The
 * actual-day bases 2 and 3 divide the signed day difference directly.
 */
#include "finance/yearfrac.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "host/builders.h"
#include "host/cast.h"
#include "support/calendar.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/row_split.h"
#include "columnar/list_builder.h"
#include "columnar/list_lengths.h"
#include "columnar/list_rows.h"

namespace qv::finance {
namespace {

// True for February 29, and for February 28 only in a year without February 29.
bool is_last_of_february(const CivilDate& d) {
  return d.month == 2 && (d.day == 29 || (d.day == 28 && !is_leap_year(d.year)));
}

// Every year counts 360 days and every month 30, so only the adjusted days d1 and d2 add actual
// detail.
int64_t thirty_360(const CivilDate& a, int d1, const CivilDate& b, int d2) {
  return 360 * (b.year - a.year) + 30 * (b.month - a.month) + d2 - d1;
}

// Whole days from start to end. Both convert to double exactly and so does
// their difference (below 2^32), which keeps the loop vectorisable.
inline double day_difference(int32_t start, int32_t end) {
  return static_cast<double>(end) - static_cast<double>(start);
}

template <int Basis>
double fraction(int32_t start, int32_t end) {
  // Each instantiation keeps just one branch, so the per-row loop holds no runtime basis test.
  if constexpr (Basis == 2 || Basis == 3) {
    // Actual days need no ordering: IEEE division is symmetric in sign.
    return day_difference(start, end) / (Basis == 2 ? 360.0 : 365.0);
  } else {
    // The 30/360 and actual/actual rules need lo not after hi. For example, start 10 and end 5 are
    // measured as 5..10 and the result is then negated.
    const int32_t lo = std::min(start, end), hi = std::max(start, end);
    double f;
    if constexpr (Basis == 0) f = calculate_30_360_us(lo, hi);
    else if constexpr (Basis == 1) f = calculate_actual_actual(lo, hi);
    else f = calculate_30_360_eu(lo, hi);
    return end < start ? -f : f;
  }
}

// The plain layout's loop without nulls; restrict lets the actual-day bases vectorise.
template <int Basis>
void fill_fractions(const int32_t* __restrict start, const int32_t* __restrict end, double* __restrict dst,
                    int64_t rows) {
  for (int64_t i = 0; i < rows; ++i) dst[i] = fraction<Basis>(start[i], end[i]);
}

// Calls body(std::integral_constant<int, basis>) so the row loops are compiled per basis.
template <class Body>
decltype(auto) with_basis(int basis, Body&& body) {
  switch (basis) {
    case 0: return body(std::integral_constant<int, 0>{});
    case 1: return body(std::integral_constant<int, 1>{});
    case 2: return body(std::integral_constant<int, 2>{});
    case 3: return body(std::integral_constant<int, 3>{});
    case 4: return body(std::integral_constant<int, 4>{});
  }
  // Reached only for a basis outside 0..4. `yearfrac` raises a compute error before this, but
  // `year_fraction` passes its basis straight here.
  throw_fatal("yearfrac: basis outside 0..4");
}

// Datetime becomes Date (its cast error wrapped with the side's name); a List
// of Datetime has its values cast, errors passed on as they are.
ColumnPtr to_dates(const ColumnPtr& col, const char* side) {
  const DataType& t = col->dtype();
  if (t.id == TypeId::Datetime) {
    try {
      return cast(col, kDate);
    } catch (const Error& e) {
      throw_compute(format("Failed to convert {} datetime to date: {}", side, e.display()));
    }
  }
  if (t.is_list() && t.inner_type().id == TypeId::Datetime) return cast(col, DataType::list(kDate));
  return col;
}

// A Date array read by index.
struct Dates {
  ArrayView view;
  const int32_t* values;
  bool nulls;

  // Records once whether the array has any null, so `valid` can skip the bitmap lookup in
  // null-free arrays.
  explicit Dates(const ArrayView& v) : view(v), values(v.values<int32_t>()), nulls(v.has_nulls()) {}
  bool valid(int64_t i) const { return !nulls || view.is_valid(i); }
};

// A one-chunk List(Date) column: its rows and their elements.
struct DateLists {
  ArrayView rows;
  Dates items;

  // Expects a one-chunk column; `items` is the child array that holds every row's dates.
  explicit DateLists(const ColumnPtr& col) : rows(col->single()), items(rows.child()) {}
  int64_t row_length(int64_t i) const {
    auto [s, e] = rows.list_range(i);
    return e - s;
  }
};

// One List column and one Date column walked together up to the shorter; each
// element of a row's list is paired with that row's date.
ColumnPtr yearfrac_list_and_date(const ColumnPtr& list_col, const ColumnPtr& date_col, bool list_is_start,
                                 int basis) {
  const DateLists l(list_col);
  const Dates d(date_col->single());
  // There is no broadcasting, so rows past the shorter column are dropped.
  const int64_t rows = std::min(list_col->length(), date_col->length());
  return with_basis(basis, [&](auto b) {
    constexpr int B = decltype(b)::value;
    return columnar::list_rows(
        "", rows, [&](int64_t i) { return l.rows.is_valid(i) ? l.row_length(i) : columnar::kNullRow; },
        [&](int64_t i, double* dst, auto null) {
          const int64_t s = l.rows.list_range(i).first, n = l.row_length(i);
          const bool date_ok = d.valid(i);
          // Read even when the date is null, but used only when `date_ok` holds.
          const int32_t date = d.values[i];
          for (int64_t k = 0; k < n; ++k) {
            // A null date keeps the row's length but makes every element null.
            if (!date_ok || !l.items.valid(s + k)) {
              null(k);
              continue;
            }
            const int32_t x = l.items.values[s + k];
            // `list_is_start` keeps the argument order of the original start and end, so the sign
            // follows the caller's operands.
            dst[k] = list_is_start ? fraction<B>(x, date) : fraction<B>(date, x);
          }
        });
  });
}

// Two List columns walked together up to the shorter; lists of one row must
// be equally long (columnar/list_lengths.h), checked row by row before any
// value is computed.
ColumnPtr yearfrac_two_lists(const ColumnPtr& start, const ColumnPtr& end, int basis) {
  const DateLists s(start), e(end);
  const int64_t rows = std::min(start->length(), end->length());
  return with_basis(basis, [&](auto b) {
    constexpr int B = decltype(b)::value;
    return columnar::list_rows(
        "", rows,
        [&](int64_t i) {
          // The length check runs only when both lists are present, so a null on either side gives
          // a null row without comparing lengths.
          if (!s.rows.is_valid(i) || !e.rows.is_valid(i)) return columnar::kNullRow;
          columnar::require_equal_lengths("yearfrac", i, {{"start", s.row_length(i)}, {"end", e.row_length(i)}});
          return s.row_length(i);
        },
        [&](int64_t i, double* dst, auto null) {
          const int64_t len = s.row_length(i);
          const int64_t ks = s.rows.list_range(i).first, ke = e.rows.list_range(i).first;
          for (int64_t k = 0; k < len; ++k) {
            if (s.items.valid(ks + k) && e.items.valid(ke + k)) {
              // Elements are paired by position within the row, each list reading from its own
              // offset.
              dst[k] = fraction<B>(s.items.values[ks + k], e.items.values[ke + k]);
            } else {
              null(k);
            }
          }
        });
  });
}

}  // namespace

double calculate_30_360_us(int32_t lo, int32_t hi) {
  const CivilDate a = civil_from_days(lo), b = civil_from_days(hi);
  const bool a_feb_end = is_last_of_february(a);
  // When both ends are the last day of February, the day term is dropped. For example, 2023-02-28
  // to 2024-02-29 gives 360/360 = 1.
  if (a_feb_end && is_last_of_february(b)) {
    return static_cast<double>(360 * (b.year - a.year) + 30 * (b.month - a.month)) / 360.0;
  }
  int d1 = a.day, d2 = b.day;
  // A start at February's end counts as day 30, and then an end on the 31st also counts as 30.
  if (a_feb_end) {
    d1 = 30;
    if (d2 == 31) d2 = 30;
  } else {
    // The end's 31 becomes 30 only if the start is the 30th or 31st. Jan 31 to Mar 31 gives 60
    // days, while Jan 15 to Mar 31 gives 76.
    if (d2 == 31 && d1 >= 30) d2 = 30;
    if (d1 == 31) d1 = 30;
  }
  return static_cast<double>(thirty_360(a, d1, b, d2)) / 360.0;
}

double calculate_30_360_eu(int32_t lo, int32_t hi) {
  const CivilDate a = civil_from_days(lo), b = civil_from_days(hi);
  // Both 31sts become 30 unconditionally, with no February rule.
  const int d1 = a.day == 31 ? 30 : a.day, d2 = b.day == 31 ? 30 : b.day;
  return static_cast<double>(thirty_360(a, d1, b, d2)) / 360.0;
}

double calculate_actual_actual(int32_t lo, int32_t hi) {
  const int64_t n = int64_t{hi} - lo;
  const CivilDate a = civil_from_days(lo), b = civil_from_days(hi);
  const double days = static_cast<double>(n);
  // Within one calendar year, the divisor is that year's length.
  if (a.year == b.year) return days / (is_leap_year(a.year) ? 366.0 : 365.0);
  // A span of at most 366 days is divided by 366 when it ends on, or covers, a February 29, and by
  // 365 otherwise.
  if (n <= 366) {
    // Starting on February 29 and lasting 365 days counts as exactly one year.
    if (a.month == 2 && a.day == 29 && n == 365) return 1.0;
    if (b.month == 2 && b.day == 29) return days / 366.0;
    for (int64_t y = a.year; y <= b.year; ++y) {
      if (!is_leap_year(y)) continue;
      const int64_t feb29 = days_from_civil(y, 2, 29);
      if (lo <= feb29 && feb29 <= hi) return days / 366.0;
    }
    return days / 365.0;
  }
  // The average length of the calendar years touched, counted in closed form.
  const int64_t years = b.year - a.year + 1;
  // `leaps` counts the leap years in a.year..b.year. For example, 2019-01-01 to 2021-01-01 is 731
  // days over 3 years with 1 leap year, so the divisor is 1096/3 and the result is about 2.0009.
  const int64_t leaps = leap_years_through(b.year) - leap_years_through(a.year - 1);
  const double average = static_cast<double>(365 * years + leaps) / static_cast<double>(years);
  return days / average;
}

double year_fraction(int32_t start, int32_t end, int basis) {
  // A single pair needs no per-row loop, so the basis is dispatched on each call.
  return with_basis(basis, [&](auto b) { return fraction<decltype(b)::value>(start, end); });
}

const columnar::Signature& yearfrac_operands() {
  // Built once on first use and shared by every caller.
  static const columnar::Signature signature{"yearfrac",
                                             {{"start", columnar::kDateOrList}, {"end", columnar::kDateOrList}}};
  return signature;
}

Field yearfrac_output_type(const std::vector<Field>& fields) {
  // `at` checks bounds, so fewer than two fields throws instead of reading past the vector.
  const bool any_list = fields.at(0).dtype.is_list() || fields.at(1).dtype.is_list();
  return Field{"year_frac", any_list ? DataType::list(kFloat64) : kFloat64};
}

ColumnPtr yearfrac_scalar(const ColumnPtr& start, const ColumnPtr& end, int basis) {
  const Dates s(start->single()), e(end->single());
  const int64_t rows = std::min(start->length(), end->length());
  Float64Builder out = float64_builder(rows);
  double* dst = out.data();
  with_basis(basis, [&](auto b) {
    constexpr int B = decltype(b)::value;
    // Without nulls, ranges of rows go straight to the restrict-qualified loop.
    if (!s.nulls && !e.nulls) {
      split::rows(rows, rows, [&](int64_t first, int64_t last) {
        fill_fractions<B>(s.values + first, e.values + first, dst + first, last - first);
      });
      return;
    }
    // With nulls, each range collects its null indices, which are then handed to `out.set_null`.
    split::rows_marking(
        rows, rows,
        [&](int64_t first, int64_t last, std::vector<int64_t>& nulls) {
          for (int64_t i = first; i < last; ++i) {
            if (s.valid(i) && e.valid(i)) dst[i] = fraction<B>(s.values[i], e.values[i]);
            else nulls.push_back(i);
          }
        },
        [&](int64_t i) { out.set_null(i); });
  });
  return out.finish("year_frac");
}

ColumnPtr yearfrac(const std::vector<ColumnPtr>& inputs, const YearFracKwargs& kwargs) {
  if (inputs.size() < 2) throw_fatal("yearfrac needs start and end inputs");
  // An absent basis means 0, which is US 30/360.
  const int32_t basis = kwargs.basis.value_or(0);
  // Checked here, so `with_basis` below never reaches its fatal throw.
  if (basis < 0 || basis > 4) throw_compute(format("Invalid basis '{}'. Must be 0, 1, 2, 3, or 4", basis));
  // The walkers read `single()`, so every column must be in one chunk.
  const ColumnPtr start = rechunk(to_dates(inputs[0], "start"));
  const ColumnPtr end = rechunk(to_dates(inputs[1], "end"));
  const bool s_date = start->dtype().id == TypeId::Date, e_date = end->dtype().id == TypeId::Date;
  if (s_date && e_date) return yearfrac_scalar(start, end, basis);
  // When start is the Date side, the List is the end (`list_is_start` false), so each element is
  // measured from the row's start date.
  if (s_date) return yearfrac_list_and_date(end, start, false, basis);
  if (e_date) return yearfrac_list_and_date(start, end, true, basis);
  return yearfrac_two_lists(start, end, basis);
}

}  // namespace qv::finance
