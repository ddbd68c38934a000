#include "vectors/accumulate.h"

#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>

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

// Period k's factor or amount in a row: a List row's element, or the row's
// one value standing for every period.
struct Elements {
  const double* at;
  double operator[](int64_t k) const { return at[k]; }
};
struct OneValue {
  double value;
  double operator[](int64_t) const { return value; }
};

// Product rounded, then sum rounded: the build forbids contraction into an FMA.
template <Direction D, class M, class A>
inline void roll(double acc, const M m, const A a, double* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const int64_t k = period<D>(i, n);
    acc = acc * m[k] + a[k];
    out[k] = acc;
  }
}

// Four consecutive rows of one length n (their results back to back) at
// once: each chain waits on its own previous step, so four independent
// chains side by side keep the floating-point units busy.
template <Direction D, class M, class A>
inline void roll4(const double* x, const M* m, const A* a, double* out, int64_t n) {
  double acc0 = x[0], acc1 = x[1], acc2 = x[2], acc3 = x[3];
  const M m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
  const A a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  for (int64_t i = 0; i < n; ++i) {
    const int64_t k = period<D>(i, n);
    acc0 = acc0 * m0[k] + a0[k];
    acc1 = acc1 * m1[k] + a1[k];
    acc2 = acc2 * m2[k] + a2[k];
    acc3 = acc3 * m3[k] + a3[k];
    out[k] = acc0;
    out[n + k] = acc1;
    out[2 * n + k] = acc2;
    out[3 * n + k] = acc3;
  }
}

// Rows [first, last) of a call without nulls; results at out + out_off[r].
// `operands(r, s)` gives row r's factors and amounts (M, A), its List
// elements starting at value s of the shaping List. roll4 gives each of its
// rows what roll gives it, so where a range starts changes no value.
template <Direction D, class Operands>
void roll_rows(const int64_t* out_off, const F64Plain& initial, double* out, int64_t first, int64_t last,
               const Operands& operands) {
  int64_t r = first;
  while (r < last) {
    const int64_t s = out_off[r], n = out_off[r + 1] - s;
    if (r + 4 <= last && out_off[r + 4] - s == 4 * n && out_off[r + 2] - out_off[r + 1] == n &&
        out_off[r + 3] - out_off[r + 2] == n) {
      double x[4];
      using Pair = decltype(operands(r, s));
      typename Pair::first_type m[4];
      typename Pair::second_type a[4];
      for (int j = 0; j < 4; ++j) {
        x[j] = initial.value(r + j);
        std::tie(m[j], a[j]) = operands(r + j, s + j * n);
      }
      roll4<D>(x, m, a, out + s, n);
      r += 4;
    } else {
      const auto [m, a] = operands(r, s);
      roll<D>(initial.value(r), m, a, out + s, n);
      r += 1;
    }
  }
}

// Offsets of the result rows, as the List operand `shape` lays out its rows
// from its first value on, with the checks of every row run first, in row
// order, so that the loops are free of them.
template <class Check>
Buffer result_offsets(const F64Lists& shape, Check check) {
  const int64_t rows = shape.length();
  const int64_t base = shape.values_begin();
  Buffer offsets = Buffer::of<int64_t>(static_cast<size_t>(rows) + 1);
  int64_t* out_off = offsets.as<int64_t>();
  out_off[0] = 0;
  const ArrayView& shape_rows = shape.rows();
  for (int64_t r = 0; r < rows; ++r) {
    auto [s, e] = shape_rows.list_range(r);
    check(r, s, e);
    QV_ASSERT(s - base == out_off[r]);
    out_off[r + 1] = e - base;
  }
  return offsets;
}

// No nulls anywhere: flat double buffers, output sized once, one loop per row.
template <Direction D>
ColumnPtr accumulate_fast(const Names& names, const F64Plain& initial, const F64Lists& mult, const F64Lists& add) {
  // Numbers cast to Float64 without nulls: a complete column stays complete.
  QV_ASSERT(!mult.cast_has_nulls() && !add.cast_has_nulls());
  const int64_t rows = mult.length();
  const int64_t add_rows = add.length();
  initial.require_rows(rows, names.call);

  // Rows of equal lengths sit at the same distance in both value buffers.
  const int64_t base = mult.values_begin();
  const int64_t add_shift = add.values_begin() - base;
  const ArrayView& add_rows_view = add.rows();
  Buffer offsets = result_offsets(mult, [&](int64_t r, int64_t ms, int64_t me) {
    QV_ASSERT(r < add_rows);
    auto [as, ae] = add_rows_view.list_range(r);
    require_equal_lengths(names.call, r, {{"multiply", me - ms}, {"add", ae - as}});
    QV_ASSERT(as - ms == add_shift);
  });
  const int64_t* out_off = offsets.as<int64_t>();
  const int64_t total = out_off[rows];
  Buffer values = Buffer::of<double>(static_cast<size_t>(total > 0 ? total : 1));
  double* out = values.as<double>();
  const double* mv = mult.values() + base;
  const double* av = add.values() + base + add_shift;
  split::rows(rows, total, [&](int64_t first, int64_t last) {
    roll_rows<D>(out_off, initial, out, first, last,
                 [&](int64_t, int64_t s) { return std::pair{Elements{mv + s}, Elements{av + s}}; });
  });
  return columnar::f64_list(names.column, std::move(offsets), rows, std::move(values));
}

// No nulls anywhere, one operand a List and the other one value per row: as
// accumulate_fast, the one value standing in for the other List's elements.
template <Direction D>
ColumnPtr accumulate_one_value_fast(const Names& names, const F64Plain& initial, const F64Lists& lists,
                                    const F64Plain& value, bool value_multiplies) {
  QV_ASSERT(!lists.cast_has_nulls());
  const int64_t rows = lists.length();
  initial.require_rows(rows, names.call);
  Buffer offsets = result_offsets(lists, [](int64_t, int64_t, int64_t) {});
  const int64_t* out_off = offsets.as<int64_t>();
  const int64_t total = out_off[rows];
  Buffer values = Buffer::of<double>(static_cast<size_t>(total > 0 ? total : 1));
  double* out = values.as<double>();
  const double* lv = lists.values() + lists.values_begin();
  split::rows(rows, total, [&](int64_t first, int64_t last) {
    if (value_multiplies) {
      roll_rows<D>(out_off, initial, out, first, last,
                   [&](int64_t r, int64_t s) { return std::pair{OneValue{value.value(r)}, Elements{lv + s}}; });
    } else {
      roll_rows<D>(out_off, initial, out, first, last,
                   [&](int64_t r, int64_t s) { return std::pair{Elements{lv + s}, OneValue{value.value(r)}}; });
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
  if (!multiply_list || !add_list) {
    const F64Lists lists(multiply_list ? multiply : add, ListRows::Own);
    const F64Plain value(multiply_list ? add : multiply);
    const bool value_multiplies = !multiply_list;
    value.require_rows(lists.length(), names.call);
    if (!lists.has_nulls() && !value.has_nulls() && !initial.has_nulls()) {
      return accumulate_one_value_fast<D>(names, initial, lists, value, value_multiplies);
    }
    return accumulate_one_value<D>(names, initial, lists, value, value_multiplies);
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
