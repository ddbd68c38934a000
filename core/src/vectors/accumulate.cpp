#include "vectors/accumulate.h"

#include <cmath>
#include <cstdint>

#include "host/builders.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/row_split.h"
#include "columnar/list_builder.h"
#include "columnar/list_lengths.h"
#include "columnar/list_rows.h"
#include "columnar/operand_kinds.h"
#include "columnar/operands.h"

namespace qv::vectors {
namespace {

using namespace columnar;  // the operand readers and list builders

// Which way the balance runs through a row: from the first period to the last,
// or from the end of the last period back to the first (reserves, policy values).
enum class Direction { Forward, Reverse };

// The names a direction shows in its messages and its result.
struct Names {
  const char* call;    // as the user wrote it: "accumulate" or "accumulate(reverse=True)"
  const char* column;  // the result's name
};

// The i-th step of a row of n periods visits period k.
template <Direction D>
inline int64_t period(int64_t i, int64_t n) {
  if constexpr (D == Direction::Forward) {
    return i;
  } else {
    return n - 1 - i;
  }
}

// Product rounded, then sum rounded: the build forbids contraction into an FMA.
template <Direction D>
inline void roll(double acc, const double* m, const double* a, double* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const int64_t k = period<D>(i, n);
    acc = acc * m[k] + a[k];
    out[k] = acc;
  }
}

// Four consecutive rows of one length n (so laid out back to back) at once:
// each chain waits on its own previous step, so four independent chains side
// by side keep the floating-point units busy.
template <Direction D>
inline void roll4(const double* x, const double* m, const double* a, double* out, int64_t n) {
  double acc0 = x[0], acc1 = x[1], acc2 = x[2], acc3 = x[3];
  for (int64_t i = 0; i < n; ++i) {
    const int64_t k = period<D>(i, n);
    acc0 = acc0 * m[k] + a[k];
    acc1 = acc1 * m[n + k] + a[n + k];
    acc2 = acc2 * m[2 * n + k] + a[2 * n + k];
    acc3 = acc3 * m[3 * n + k] + a[3 * n + k];
    out[k] = acc0;
    out[n + k] = acc1;
    out[2 * n + k] = acc2;
    out[3 * n + k] = acc3;
  }
}

// No nulls anywhere: flat double buffers, output sized once, one loop per row.
template <Direction D>
ColumnPtr accumulate_fast(const Names& names, const F64Plain& initial, const F64Lists& mult, const F64Lists& add) {
  // Numbers cast to Float64 without nulls: a complete column stays complete.
  QV_ASSERT(!mult.cast_has_nulls() && !add.cast_has_nulls());
  const int64_t rows = mult.length();
  const int64_t add_rows = add.length();
  const int64_t init_rows = initial.length();

  // Every check runs before any arithmetic, in row order, so the loop below
  // is free of them; a failure returns nothing anyway. Rows of equal lengths
  // sit at the same distance in both value buffers.
  const int64_t base = mult.values_begin();
  const int64_t add_shift = add.values_begin() - base;
  Buffer offsets = Buffer::of<int64_t>(static_cast<size_t>(rows) + 1);
  int64_t* out_off = offsets.as<int64_t>();
  out_off[0] = 0;
  const ArrayView& mult_rows = mult.rows();
  const ArrayView& add_rows_view = add.rows();
  for (int64_t r = 0; r < rows; ++r) {
    QV_ASSERT(r < add_rows);
    auto [ms, me] = mult_rows.list_range(r);
    auto [as, ae] = add_rows_view.list_range(r);
    require_equal_lengths(names.call, r, {{"multiply", me - ms}, {"add", ae - as}});
    QV_ASSERT(r < init_rows || init_rows == 1);
    QV_ASSERT(ms - base == out_off[r] && as - ms == add_shift);
    out_off[r + 1] = me - base;
  }

  const int64_t total = out_off[rows];
  Buffer values = Buffer::of<double>(static_cast<size_t>(total > 0 ? total : 1));
  double* out = values.as<double>();
  const double* mv = mult.values() + base;
  const double* av = add.values() + base + add_shift;
  const double* init = initial.values();
  const bool broadcast = init_rows == 1;

  // roll4 gives each of its rows what roll gives it, so where a range starts
  // changes no value.
  split::rows(rows, total, [&](int64_t first, int64_t last) {
    int64_t r = first;
    while (r < last) {
      const int64_t s = out_off[r], n = out_off[r + 1] - s;
      if (r + 4 <= last && out_off[r + 4] - s == 4 * n && out_off[r + 2] - out_off[r + 1] == n &&
          out_off[r + 3] - out_off[r + 2] == n) {
        double x[4];
        for (int j = 0; j < 4; ++j) x[j] = init[broadcast ? 0 : r + j];
        roll4<D>(x, mv + s, av + s, out + s, n);
        r += 4;
      } else {
        roll<D>(init[broadcast ? 0 : r], mv + s, av + s, out + s, n);
        r += 1;
      }
    }
  });
  return columnar::f64_list(names.column, std::move(offsets), rows, std::move(values));
}

// Some null present: rows and elements one by one. A null list row gives an
// empty list, a null initial value a row of nulls, a null element a null
// output and NaN for the rest of the row in the direction of travel. Rows
// whose lists are both present hold equally many elements in each.
template <Direction D>
ColumnPtr accumulate_general(const Names& names, const F64Plain& initial, const F64Lists& mult,
                             const F64Lists& add) {
  const int64_t rows = std::min(mult.length(), add.length());
  return list_rows(
      names.column, rows,
      [&](int64_t r) -> int64_t {
        if (!mult.is_valid(r) || !add.is_valid(r)) return 0;
        const int64_t n = mult.row_length(r);
        require_equal_lengths(names.call, r, {{"multiply", n}, {"add", add.row_length(r)}});
        return n;
      },
      [&](int64_t r, double* dst, auto null) {
        const std::optional<double> x = initial.at(r);
        const F64Row m = mult.row(r);
        if (!x) {
          for (int64_t k = 0; k < m.n; ++k) null(k);
          return;
        }
        const F64Row a = add.row(r);
        double acc = *x;
        for (int64_t i = 0; i < m.n; ++i) {
          const int64_t k = period<D>(i, m.n);
          if (m.valid(k) && a.valid(k)) {
            acc = acc * m[k] + a[k];
            dst[k] = acc;
          } else {
            null(k);
            acc = NAN;
          }
        }
      });
}

// One operand a List, the other one value per row (or one for all rows) that
// stands for every period of the row. A null List row gives an empty list; a
// null one-value operand or starting value a row of nulls.
template <Direction D>
ColumnPtr accumulate_one_value(const Names& names, const F64Plain& initial, const F64Lists& lists,
                               const F64Plain& value, bool value_multiplies) {
  const int64_t rows = lists.length();
  value.require_rows(rows, names.call);
  return list_rows(
      names.column, rows, [&](int64_t r) -> int64_t { return lists.is_valid(r) ? lists.row_length(r) : 0; },
      [&](int64_t r, double* dst, auto null) {
        const std::optional<double> x = initial.at(r);
        const F64Row row = lists.row(r);
        if (!x || !value.valid(r)) {
          for (int64_t k = 0; k < row.n; ++k) null(k);
          return;
        }
        const double v = value.value(r);
        double acc = *x;
        if (row.validity.bits == nullptr) {
          // Product rounded, then sum rounded, as in roll.
          if (value_multiplies) {
            for (int64_t i = 0; i < row.n; ++i) {
              const int64_t k = period<D>(i, row.n);
              acc = acc * v + row[k];
              dst[k] = acc;
            }
          } else {
            for (int64_t i = 0; i < row.n; ++i) {
              const int64_t k = period<D>(i, row.n);
              acc = acc * row[k] + v;
              dst[k] = acc;
            }
          }
          return;
        }
        for (int64_t i = 0; i < row.n; ++i) {
          const int64_t k = period<D>(i, row.n);
          if (row.valid(k)) {
            acc = value_multiplies ? acc * v + row[k] : acc * row[k] + v;
            dst[k] = acc;
          } else {
            null(k);
            acc = NAN;
          }
        }
      });
}

template <Direction D>
ColumnPtr accumulate_in(const Names& names, const std::vector<ColumnPtr>& inputs) {
  const ColumnPtr& multiply = inputs.at(1);
  const ColumnPtr& add = inputs.at(2);
  const F64Plain initial(inputs.at(0));
  const bool multiply_list = multiply->dtype().is_list(), add_list = add->dtype().is_list();
  if (!multiply_list && !add_list) {
    throw_compute(
        format("{}: `multiply` and `add` are both one value per row; one of them must be a List "
               "giving the periods",
               names.call));
  }
  if (any_empty({inputs[0], multiply, add})) return F64ListBuilder(0, 0).finish(names.column);
  if (!multiply_list) {
    return accumulate_one_value<D>(names, initial, F64Lists(add, ListRows::Own), F64Plain(multiply), true);
  }
  if (!add_list) {
    return accumulate_one_value<D>(names, initial, F64Lists(multiply, ListRows::Own), F64Plain(add), false);
  }
  const F64Lists mult_lists(multiply, ListRows::Own);
  const F64Lists add_lists(add, ListRows::Own);
  const bool complete = !mult_lists.has_nulls() && !add_lists.has_nulls() && !initial.has_nulls();
  return complete ? accumulate_fast<D>(names, initial, mult_lists, add_lists)
                  : accumulate_general<D>(names, initial, mult_lists, add_lists);
}

constexpr Names kForward{"accumulate", "accumulate"};
constexpr Names kReverse{"accumulate(reverse=True)", "accumulate_reverse"};

// Initial values, then the per-period factors and amounts.
Signature operands_of(const Names& names) {
  return {names.call, {{"initial", Kind::Numbers}, {"multiply", kNumberOrList}, {"add", kNumberOrList}}};
}

}  // namespace

const Signature& accumulate_operands() {
  static const Signature signature = operands_of(kForward);
  return signature;
}

const Signature& accumulate_reverse_operands() {
  static const Signature signature = operands_of(kReverse);
  return signature;
}

Field accumulate_output_type(const std::vector<Field>&) {
  return Field{kForward.column, DataType::list(kFloat64)};
}

ColumnPtr accumulate(const std::vector<ColumnPtr>& inputs) {
  return accumulate_in<Direction::Forward>(kForward, inputs);
}

Field accumulate_reverse_output_type(const std::vector<Field>&) {
  return Field{kReverse.column, DataType::list(kFloat64)};
}

ColumnPtr accumulate_reverse(const std::vector<ColumnPtr>& inputs) {
  return accumulate_in<Direction::Reverse>(kReverse, inputs);
}

}  // namespace qv::vectors
