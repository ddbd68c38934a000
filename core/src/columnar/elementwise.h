// Element-wise per-policy functions: N numeric inputs, each a plain column or
// a List column in any mix, mapped element by element through an operator
// op(double, ..., double) -> double. The loops, casts, broadcasts and null
// rules live here, so a new function of this shape is its operator, a call of
// `elementwise`, and its export line.
//
// Inputs are numbers or Lists of numbers (the function declares them so, and
// the plugin frame checks their types first: vectors/operand_kinds.h); they
// are cast to Float64 or List(Float64) first, in order. A plain column of one
// row stands for every row; a plain column of another length that cannot
// supply every row is fatal, named after the function (the host hands over
// columns of matching length).
//
// Without List inputs the result is a Float64 column of as many rows as the
// longest input (none beside an empty input), null where any input is null.
//
// With List inputs the result is a List(Float64) column whose rows run to the
// shortest List input (none beside an empty input). In each row the List
// inputs hold equally many elements, or the call fails naming the row
// (vectors/list_lengths.h). A null List row gives what `NullListRow` says (a
// null row, or an empty one), a null list element a null element, and a null
// plain value what `PlainNull` says.
//
// An operator that returns std::optional<double> rather than double gives a
// null element where it returns nullopt (a value with no result, such as a
// discount factor before time 0).
//
// A large call runs its rows in ranges on the thread pool (support/row_split.h),
// `op` on several threads at once: an operator keeps no state between calls.
//
// Thread safety: no shared state.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/builders.h"
#include "host/cast.h"
#include "host/column.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/row_split.h"
#include "columnar/list_builder.h"
#include "columnar/list_lengths.h"
#include "columnar/operand_kinds.h"
#include "columnar/operands.h"
#include "columnar/repeated_rows.h"

namespace qv::columnar {

// What a null plain value does beside List inputs.
enum class PlainNull {
  Element,            // nulls the row's elements
  RowBesideTwoLists,  // nulls the row when two or more inputs are Lists, else the elements
  // Fails the call, "{label} at row {r} is null" (`null_labels`, in input
  // order), for the first such row in row order: checked before the row's
  // own nulls and lengths, or after them (`FailsAfterRowChecks`, so a null or
  // mismatched row fails or passes on those first).
  Fails,
  FailsAfterRowChecks,
};

// What a null row of a List input gives.
enum class NullListRow {
  Null,
  Empty,  // an empty list
};

// Whether a row whose elements repeat an earlier row's (all operands, by
// their bits) copies that row's results: worth it for a dear operator whose
// rows share a grid (columnar/repeated_rows.h). The operator must be pure.
enum class RepeatedRows { Compute, Copy };

struct ElementwiseRules {
  const Signature& operands;  // the function's name and its operands' names, in input order
  std::string plain_name;     // name of a Float64 result
  std::string list_name;      // name of a List(Float64) result
  PlainNull plain_null;
  NullListRow null_list_row = NullListRow::Null;
  std::vector<std::string> null_labels = {};  // with PlainNull::Fails*: one per input
  RepeatedRows repeated = RepeatedRows::Compute;
};

// Float64 stays, a List of Float64 stays; other lists become List(Float64),
// anything else Float64. A failing cast throws the host's error.
ColumnPtr cast_f64_operand(const ColumnPtr& column);

// The inputs' row count as `elementwise` sees it: the longest plain input's
// without List inputs, else the shortest List input's; 0 beside an empty input.
int64_t elementwise_rows(const std::vector<ColumnPtr>& cast_inputs);

// Whether `Op` over N doubles returns std::optional<double> (nullable results).
template <size_t N, class Op>
inline constexpr bool kNullableOp =
    std::is_same_v<decltype(std::apply(std::declval<Op&>(), std::declval<std::array<double, N>&>())),
                   std::optional<double>>;

// Writes op(args) to slot i of `out`, or sets it null for a nullopt result;
// `set_null(i)` nulls the slot.
template <size_t N, class Op, class SetNull>
inline void put_result(Op& op, const std::array<double, N>& args, double* dst, int64_t i, SetNull set_null) {
  if constexpr (kNullableOp<N, Op>) {
    const std::optional<double> r = std::apply(op, args);
    if (r) dst[i] = *r;
    else set_null(i);
  } else {
    dst[i] = std::apply(op, args);
  }
}

// Calls f.template operator()<Mask>() with the compile-time copy of `mask`
// (below 2^N), so each layout of List and plain inputs gets a loop of its own.
template <size_t N, class F>
void with_list_mask(unsigned mask, F&& f) {
  [&]<unsigned... M>(std::integer_sequence<unsigned, M...>) {
    ((mask == M ? (f.template operator()<M>(), 0) : 0), ...);
  }(std::make_integer_sequence<unsigned, (1u << N)>{});
}

// One row with no null among its values: input k reads row_values[k][e]
// where bit k of Mask says it is a List, else its row value args[k].
template <size_t N, unsigned Mask, class Op, class SetNull>
inline void elementwise_row(Op& op, std::array<double, N> args, const std::array<const double*, N>& row_values,
                            int64_t len, double* dst, SetNull set_null) {
  for (int64_t e = 0; e < len; ++e) {
    [&]<size_t... J>(std::index_sequence<J...>) {
      ((((Mask >> J) & 1u) ? (args[J] = row_values[J][e], 0) : 0), ...);
    }(std::make_index_sequence<N>{});
    put_result<N>(op, args, dst, e, set_null);
  }
}

// The last row a range of elementwise_lists computed: where its List
// operands' elements and its results lie, its plain operands' values, and
// which of the range's null slots are its own.
template <size_t N>
class RepeatedLists {
 public:
  RepeatedLists(size_t lists, const std::array<const double*, N>& items, const std::array<Bitmap, N>& items_valid,
                const std::vector<size_t>& plain_pos)
      : lists_(lists), items_(items), valid_(items_valid), plain_pos_(plain_pos) {}

  // Copies into `dst` what row `base` (`len` results, List elements at
  // `starts`, plain values in `args`) shares with the last computed row, and
  // appends the null slots of the copied part to `nulls`; returns how many
  // leading results it copied.
  int64_t copy(const std::array<int64_t, N>& starts, const std::array<double, N>& args, bool plains_ok,
               double* dst, int64_t base, int64_t len, std::vector<int64_t>& nulls) const {
    const int64_t m = std::min(len, last_len_);
    if (m <= 0 || plains_ok != last_plains_ok_) return 0;
    for (const size_t k : plain_pos_) {
      if (std::bit_cast<uint64_t>(args[k]) != std::bit_cast<uint64_t>(last_args_[k])) return 0;
    }
    for (size_t j = 0; j < lists_; ++j) {
      if (!same_elements(items_[j] + starts[j], at(j, starts[j]), items_[j] + last_starts_[j],
                         at(j, last_starts_[j]), m)) {
        return 0;
      }
    }
    std::memcpy(dst + base, dst + last_base_, static_cast<size_t>(m) * sizeof(double));
    for (size_t k = last_nulls_begin_; k < last_nulls_end_ && nulls[k] - last_base_ < m; ++k) {
      nulls.push_back(base + (nulls[k] - last_base_));
    }
    return m;
  }

  // Row `base` was computed (past what copy() gave it), its null slots being
  // nulls[row_nulls, end): the next rows compare with it.
  void computed(const std::array<int64_t, N>& starts, const std::array<double, N>& args, bool plains_ok,
                int64_t base, int64_t len, size_t row_nulls, const std::vector<int64_t>& nulls) {
    last_starts_ = starts;
    last_args_ = args;
    last_plains_ok_ = plains_ok;
    last_base_ = base;
    last_len_ = len;
    last_nulls_begin_ = row_nulls;
    last_nulls_end_ = nulls.size();
  }

 private:
  // Validity of List operand j from element `start` on (none when it has no bitmap).
  Bitmap at(size_t j, int64_t start) const {
    return valid_[j].bits ? Bitmap{valid_[j].bits, valid_[j].offset + start} : Bitmap{};
  }

  size_t lists_;
  const std::array<const double*, N>& items_;
  const std::array<Bitmap, N>& valid_;
  const std::vector<size_t>& plain_pos_;
  std::array<int64_t, N> last_starts_{};
  std::array<double, N> last_args_{};
  bool last_plains_ok_ = false;
  int64_t last_base_ = 0, last_len_ = -1;  // -1: no row yet
  size_t last_nulls_begin_ = 0, last_nulls_end_ = 0;
};

// The plain-only path of elementwise, on inputs already cast.
template <size_t N, class Op>
ColumnPtr elementwise_plain(const ElementwiseRules& rules, const std::array<ColumnPtr, N>& in, Op op) {
  const int64_t rows = elementwise_rows({in.begin(), in.end()});
  std::vector<F64Plain> plains;
  plains.reserve(N);
  for (const ColumnPtr& c : in) plains.emplace_back(c);
  for (const F64Plain& p : plains) p.require_rows(rows, rules.operands.function);
  Float64Builder out = float64_builder(rows);
  double* dst = out.data();
  const bool no_nulls =
      std::none_of(plains.begin(), plains.end(), [](const F64Plain& p) { return p.has_nulls(); });
  split::rows_marking(
      rows, rows * static_cast<int64_t>(N),
      [&](int64_t first, int64_t last, std::vector<int64_t>& nulls) {
        std::array<double, N> args{};
        auto set_null = [&](int64_t k) { nulls.push_back(k); };
        if (no_nulls) {
          for (int64_t i = first; i < last; ++i) {
            for (size_t j = 0; j < N; ++j) args[j] = plains[j].value(i);
            put_result<N>(op, args, dst, i, set_null);
          }
          return;
        }
        for (int64_t i = first; i < last; ++i) {
          bool ok = true;
          for (size_t j = 0; j < N; ++j) {
            ok = ok && plains[j].valid(i);
            args[j] = plains[j].value(i);
          }
          if (ok) put_result<N>(op, args, dst, i, set_null);
          else set_null(i);
        }
      },
      [&](int64_t k) { out.set_null(k); });
  return out.finish(rules.plain_name);
}

// The path with at least one List input, on inputs already cast.
template <size_t N, class Op>
ColumnPtr elementwise_lists(const ElementwiseRules& rules, const std::array<ColumnPtr, N>& in, Op op) {
  std::vector<size_t> list_pos, plain_pos;
  for (size_t k = 0; k < N; ++k) (in[k]->dtype().is_list() ? list_pos : plain_pos).push_back(k);
  QV_ASSERT(!list_pos.empty());
  const int64_t rows = elementwise_rows({in.begin(), in.end()});
  std::vector<F64Lists> lists;
  for (size_t k : list_pos) lists.emplace_back(in[k], ListRows::Own);
  std::vector<F64Plain> plains;
  for (size_t k : plain_pos) {
    plains.emplace_back(in[k]);
    plains.back().require_rows(rows, rules.operands.function);
  }
  const bool plain_null_nulls_row = rules.plain_null == PlainNull::RowBesideTwoLists && list_pos.size() >= 2;

  auto plains_valid = [&](int64_t i) {
    for (const F64Plain& p : plains) {
      if (!p.valid(i)) return false;
    }
    return true;
  };

  auto name_of = [&](size_t j) { return rules.operands.operands.at(list_pos[j]).name; };
  auto require_plains = [&](int64_t i) {
    for (size_t j = 0; j < plains.size(); ++j) {
      if (!plains[j].valid(i))
        throw_compute(format("{} at row {} is null", rules.null_labels.at(plain_pos[j]), i));
    }
  };

  // Lengths first, so the values are written once into a buffer of their final size.
  auto out = F64ListBuilder::lengths_first(rows);
  std::vector<uint8_t> row_ok(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) {
    if (rules.plain_null == PlainNull::Fails) require_plains(i);
    bool lists_valid = true;
    for (const F64Lists& l : lists) lists_valid = lists_valid && l.rows().is_valid(i);  // i < every length
    int64_t len = 0;
    if (lists_valid) {
      auto [s0, e0] = lists[0].rows().list_range(i);
      len = e0 - s0;
      for (size_t j = 1; j < lists.size(); ++j) {
        auto [s, e] = lists[j].rows().list_range(i);
        if (e - s != len)
          throw_unequal_lengths(rules.operands.function, i, {name_of(0), len}, {name_of(j), e - s});
      }
      if (rules.plain_null == PlainNull::FailsAfterRowChecks) require_plains(i);
    }
    const bool ok = lists_valid && !(plain_null_nulls_row && !plains_valid(i));
    row_ok[static_cast<size_t>(i)] = ok;
    if (ok) out.add_row(len);
    else if (rules.null_list_row == NullListRow::Empty) out.add_row(0);
    else out.add_null_row();
  }
  out.allocate_values();

  double* dst = out.values();
  std::array<const double*, N> items{};
  std::array<Bitmap, N> items_valid{};
  unsigned list_mask = 0;  // bit k: input k is a List
  bool no_value_nulls = true;
  for (size_t j = 0; j < lists.size(); ++j) {
    items[j] = lists[j].values();
    items_valid[j] = lists[j].values_validity();
    list_mask |= 1u << list_pos[j];
    no_value_nulls = no_value_nulls && !lists[j].cast_has_nulls();
  }
  split::rows_marking(
      rows, out.row_start(rows) * static_cast<int64_t>(N),
      [&](int64_t first, int64_t last, std::vector<int64_t>& nulls) {
        std::array<double, N> args{};
        std::array<int64_t, N> starts{};
        auto set_null = [&](int64_t k) { nulls.push_back(k); };
        RepeatedLists<N> repeated(lists.size(), items, items_valid, plain_pos);
        for (int64_t i = first; i < last; ++i) {
          if (!row_ok[static_cast<size_t>(i)]) continue;
          const bool row_plains_ok = plains_valid(i);
          for (size_t j = 0; j < plains.size(); ++j) args[plain_pos[j]] = plains[j].value(i);
          for (size_t j = 0; j < lists.size(); ++j) starts[j] = lists[j].rows().list_range(i).first;
          const int64_t base = out.row_start(i), len = out.row_start(i + 1) - base;
          const size_t row_nulls = nulls.size();
          int64_t copied = 0;
          if (rules.repeated == RepeatedRows::Copy) {
            copied = repeated.copy(starts, args, row_plains_ok, dst, base, len, nulls);
            if (copied == len) continue;
          }
          if (no_value_nulls && row_plains_ok) {
            // Every value present: the row's values straight through the operator.
            std::array<const double*, N> row_values{};
            for (size_t j = 0; j < lists.size(); ++j) row_values[list_pos[j]] = items[j] + starts[j] + copied;
            const int64_t from = base + copied;
            with_list_mask<N>(list_mask, [&]<unsigned Mask>() {
              elementwise_row<N, Mask>(op, args, row_values, len - copied, dst + from,
                                       [&](int64_t e) { set_null(from + e); });
            });
          } else {
            for (int64_t e = copied; e < len; ++e) {
              bool ok = row_plains_ok;
              for (size_t j = 0; j < lists.size(); ++j) {
                const int64_t k = starts[j] + e;
                if (!items_valid[j].get(k)) ok = false;
                args[list_pos[j]] = items[j][k];
              }
              if (ok) put_result<N>(op, args, dst, base + e, set_null);
              else set_null(base + e);
            }
          }
          if (rules.repeated == RepeatedRows::Copy) {
            repeated.computed(starts, args, row_plains_ok, base, len, row_nulls, nulls);
          }
        }
      },
      [&](int64_t k) { out.set_null_value(k); });
  return out.finish(rules.list_name);
}

// The function over `inputs` (see the top of this file).
template <size_t N, class Op>
ColumnPtr elementwise(const ElementwiseRules& rules, const std::array<ColumnPtr, N>& inputs, Op op) {
  std::array<ColumnPtr, N> in;
  bool any_list = false;
  for (size_t k = 0; k < N; ++k) {
    in[k] = rechunk(cast_f64_operand(inputs[k]));
    any_list = any_list || in[k]->dtype().is_list();
  }
  return any_list ? elementwise_lists(rules, in, op) : elementwise_plain(rules, in, op);
}

// The result field of elementwise: List(Float64) named `name` when any input
// is a List, else Float64.
Field elementwise_output_type(const std::vector<Field>& fields, size_t n_inputs, std::string name);

}  // namespace qv::columnar
