#include "curves/curve_eval.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "host/builders.h"
#include "host/cast.h"
#include "curves/curve_forms.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/row_split.h"
#include "columnar/elementwise.h"
#include "columnar/list_builder.h"
#include "columnar/list_rows.h"
#include "columnar/repeated_rows.h"

namespace qv::curves {
namespace {

using forms::Curve;
using forms::kNaN;
using forms::Method;
using forms::parse_method;
using forms::resolve;

// Where the output of one span goes: values, and the null slots collected.
struct Sink {
  double* values;
  std::vector<int64_t>* nulls;  // null slots, by index from `base`, in order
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
void run_span(const Op& op, const double* t, const Bitmap& valid, bool has_nulls, int64_t n, const Sink& sink) {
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
      sink.nulls->push_back(sink.base + i);
    }
  }
}

// One span of times; a null time gives a null slot and is never evaluated.
// Blocks small enough to stay in cache are checked for order, then evaluated.
template <class Op>
void eval_span(const Op& op, const double* t, const Bitmap& valid, bool has_nulls, int64_t n, const Sink& sink) {
  constexpr int64_t kBlock = 1024;
  const Op local = op;  // parameters in registers, not re-read after every store
  for (int64_t at = 0; at < n; at += kBlock) {
    const int64_t len = n - at < kBlock ? n - at : kBlock;
    const Bitmap block_valid{valid.bits, valid.offset + at};
    const Sink block_sink{sink.values + at, sink.nulls, sink.base + at};
    if (Op::kSearches && ascending(t + at, len)) {
      run_span<true>(local, t + at, block_valid, has_nulls, len, block_sink);
    } else {
      run_span<false>(local, t + at, block_valid, has_nulls, len, block_sink);
    }
  }
}

// What the column loops give at each time.
enum class Quantity { Rate, Discount };

// The reference path as an operator, for records that failed to resolve.
struct Reference {
  static constexpr bool kSearches = false;
  static constexpr bool kRuns = false;
  const CurveEvalKwargs* kw;
  double (*one)(const CurveEvalKwargs&, double);

  template <bool>
  double at(double t, int64_t&) const {
    return one(*kw, t);
  }
};

// The record resolved once, or nothing when it is unsound.
std::optional<Curve> try_resolve(const CurveEvalKwargs& kw) {
  try {
    return resolve(kw, parse_method(kw.method));
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Evaluates spans with a resolved curve when the record is sound, otherwise
// with the reference path, which raises the error at the first time that
// needs the curve (and gives NaN or null for every other time).
class Evaluator {
 public:
  Evaluator(const CurveEvalKwargs& kw, Quantity quantity)
      : kw_(kw), quantity_(quantity), curve_(try_resolve(kw)) {}

  Quantity quantity() const { return quantity_; }

  // Calls visit(op) with a span evaluator `op` valid for a sequence of spans.
  template <class Visit>
  void with_op(Visit&& visit) const {
    if (curve_) {
      std::visit(
          [&](const auto& op) {
            if (quantity_ == Quantity::Discount) forms::with_discount(op, visit);
            else visit(op);
          },
          *curve_);
    } else {
      visit(Reference{&kw_, quantity_ == Quantity::Discount ? curve_discount_one : curve_eval_one});
    }
  }

 private:
  const CurveEvalKwargs& kw_;
  Quantity quantity_;
  std::optional<Curve> curve_;
};

// A discount factor has no value before time 0: such times give null.
void null_negative_times(const double* t, int64_t n, const Sink& sink) {
  for (int64_t i = 0; i < n; ++i) {
    if (t[i] < 0.0) {
      sink.values[i] = 0.0;
      sink.nulls->push_back(sink.base + i);
    }
  }
}

// One span of times evaluated as `ev` says.
template <class Op>
void eval_quantity(const Evaluator& ev, const Op& op, const double* t, const Bitmap& valid, bool has_nulls,
                   int64_t n, const Sink& sink) {
  eval_span(op, t, valid, has_nulls, n, sink);
  if (ev.quantity() == Quantity::Discount) null_negative_times(t, n, sink);
}

// The results of one call at the times it has seen, by the time's bits: the
// rows of a model share a grid of a few hundred times (every policy's months),
// so most times are a lookup rather than a curve evaluation. A time missing
// from the memo is evaluated as a span of one, by the code that evaluates
// spans, so a lookup gives the bits an evaluation gives. A memo holds one
// call's results only (slots carry the call's number); while the times of a
// thread do not repeat, its spans skip the memo for a while.
class TimeMemo {
 public:
  TimeMemo() : slots_(kSlots) {}

  // Whether the next span of n times goes through the memo.
  bool wanted(int64_t n) {
    if (skip_ <= 0) return true;
    skip_ -= n;
    return false;
  }

  // One time with a value, through the memo of call `call`; `value(t)` evaluates it.
  template <class Value>
  double one(uint64_t call, double t, Value value) {
    const uint64_t key = std::bit_cast<uint64_t>(t);
    Slot& slot = slots_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
    if (slot.call != call || slot.key != key) slot = Slot{key, call, value(t), true};
    return slot.value;
  }

  // Times [0, n) of a span, through the memo of call `call`; `one(t, out)`
  // evaluates one time and returns whether it has a value.
  template <class One>
  void span(uint64_t call, const double* t, const Bitmap& valid, bool has_nulls, int64_t n, const Sink& sink,
            One one) {
    for (int64_t i = 0; i < n; ++i) {
      if (has_nulls && !valid.get(i)) {
        sink.values[i] = 0.0;
        sink.nulls->push_back(sink.base + i);
        continue;
      }
      const uint64_t key = std::bit_cast<uint64_t>(t[i]);
      Slot& slot = slots_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
      if (slot.call == call && slot.key == key) {
        ++hits_;
      } else {
        double value = 0.0;
        const bool has_value = one(t[i], value);
        slot = Slot{key, call, value, has_value};
      }
      if (slot.has_value) {
        sink.values[i] = slot.value;
      } else {
        sink.values[i] = 0.0;
        sink.nulls->push_back(sink.base + i);
      }
    }
    seen_ += n;
    if (seen_ >= kWindow) {
      // Fewer than one time in four repeated: evaluate spans as they come.
      if (hits_ * 4 < seen_) skip_ = 16 * kWindow;
      seen_ = hits_ = 0;
    }
  }

 private:
  static constexpr int kBits = 12;
  static constexpr size_t kSlots = size_t{1} << kBits;
  static constexpr int64_t kWindow = 4096;
  struct Slot {
    uint64_t key = 0;
    uint64_t call = 0;  // 0: empty
    double value = 0.0;
    bool has_value = false;
  };
  std::vector<Slot> slots_;
  int64_t seen_ = 0, hits_ = 0, skip_ = 0;
};

TimeMemo& thread_time_memo() {
  static thread_local TimeMemo memo;
  return memo;
}

// A number for each call, so that memo slots of earlier calls never match.
uint64_t next_call() {
  static std::atomic<uint64_t> calls{0};
  return ++calls;
}

// One span of times: through the memo for operators dearer than a lookup
// (every one but the interpolations of rates, which walk runs of times).
template <class Op>
void eval_times_span(const Evaluator& ev, const Op& op, uint64_t call, const double* t, const Bitmap& valid,
                     bool has_nulls, int64_t n, const Sink& sink) {
  if constexpr (!Op::kRuns) {
    TimeMemo& memo = thread_time_memo();
    if (memo.wanted(n)) {
      std::vector<int64_t> one_null;
      memo.span(call, t, valid, has_nulls, n, sink, [&](double time, double& out) {
        one_null.clear();
        eval_quantity(ev, op, &time, Bitmap{}, false, 1, Sink{&out, &one_null, 0});
        return one_null.empty();
      });
      return;
    }
  }
  eval_quantity(ev, op, t, valid, has_nulls, n, sink);
}

// The row a thread last evaluated in a call, and its null elements: the rows
// of a model mostly repeat one grid of times, or a prefix of it.
struct LastRow {
  uint64_t call = 0;
  columnar::RepeatedRow row;
  std::vector<int64_t> nulls;  // by index in the row, ascending
};

LastRow& thread_last_row(uint64_t call) {
  static thread_local LastRow last;
  if (last.call != call) {
    last.call = call;
    last.row = columnar::RepeatedRow{};
    last.nulls.clear();
  }
  return last;
}

// Owned Float64 values with their validity, as one chunk.
ChunkPtr float64_chunk(Buffer values, int64_t n, ValidityBuilder& validity) {
  const int64_t nulls = validity.null_count();
  return make_primitive("item", kFloat64, std::move(values), n, validity.finish(), nulls)->chunk_ptr(0);
}

Buffer float64_buffer(int64_t n) { return Buffer::of<double>(static_cast<size_t>(n > 0 ? n : 1)); }

// One time per row: one output chunk per input chunk, no merging.
ColumnPtr eval_numeric(const ColumnPtr& input, const Evaluator& ev) {
  const ColumnPtr times = cast_f64(input);
  const uint64_t call = next_call();
  std::vector<ChunkPtr> chunks;
  chunks.reserve(times->n_chunks());
  ev.with_op([&](const auto& op) {
    for (size_t c = 0; c < times->n_chunks(); ++c) {
      const ArrayView v = times->chunk(c);
      const int64_t n = v.length();
      Buffer values = float64_buffer(n);
      ValidityBuilder validity(n);
      const double* t = v.values<double>();
      const Bitmap valid = v.validity();
      const bool has_nulls = v.has_nulls();
      double* out = values.as<double>();
      // Each time is evaluated on its own, so ranges of rows change no value.
      split::rows_marking(
          n, n,
          [&](int64_t first, int64_t last, std::vector<int64_t>& nulls) {
            eval_times_span(ev, op, call, t + first, Bitmap{valid.bits, valid.offset + first}, has_nulls,
                            last - first, Sink{out + first, &nulls, first});
          },
          [&](int64_t i) { validity.set_null(i); });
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
  const uint64_t call = next_call();

  // Row r is row r - chunk_first[c] of chunk c.
  std::vector<ArrayView> chunks;
  std::vector<int64_t> chunk_first{0};
  std::vector<uint8_t> child_nulls;
  for (size_t c = 0; c < lists->n_chunks(); ++c) {
    chunks.push_back(lists->chunk(c));
    child_nulls.push_back(chunks.back().child().has_nulls());
    chunk_first.push_back(chunk_first.back() + chunks.back().length());
  }
  QV_ASSERT(chunk_first.back() == rows);
  auto locate = [&](int64_t r) {
    const size_t c =
        static_cast<size_t>(std::upper_bound(chunk_first.begin(), chunk_first.end(), r) - chunk_first.begin()) - 1;
    return std::tuple<const ArrayView&, int64_t, bool>{chunks[c], r - chunk_first[c], child_nulls[c] != 0};
  };

  ColumnPtr out;
  // Each row is evaluated on its own, so ranges of rows change no value.
  ev.with_op([&](const auto& op) {
    out = columnar::list_rows(
        "", rows,
        [&](int64_t r) -> int64_t {
          const auto [v, i, _] = locate(r);
          if (!v.is_valid(i)) return columnar::kNullRow;
          const auto [s, e] = v.list_range(i);
          return e - s;
        },
        [&](int64_t r, double* dst, auto null) {
          const auto [v, i, has_nulls] = locate(r);
          const auto [s, e] = v.list_range(i);
          const ArrayView child = v.child();
          const Bitmap valid = child.validity();
          const double* t = child.values<double>() + s;
          const Bitmap t_valid = has_nulls ? Bitmap{valid.bits, valid.offset + s} : Bitmap{};
          const int64_t n = e - s;
          LastRow& last = thread_last_row(call);
          const int64_t copied = last.row.shared(t, t_valid, n);
          if (copied > 0) {
            std::memcpy(dst, last.row.results, static_cast<size_t>(copied) * sizeof(double));
            for (const int64_t k : last.nulls) {
              if (k >= copied) break;
              null(k);
            }
            if (copied == n) return;
          }
          std::vector<int64_t> nulls;
          eval_times_span(ev, op, call, t + copied, Bitmap{t_valid.bits, t_valid.offset + copied}, has_nulls,
                          n - copied, Sink{dst + copied, &nulls, copied});
          for (const int64_t k : nulls) null(k);
          // This row, the longer one, is what the next rows compare with.
          last.nulls.erase(std::lower_bound(last.nulls.begin(), last.nulls.end(), copied), last.nulls.end());
          last.nulls.insert(last.nulls.end(), nulls.begin(), nulls.end());
          last.row = columnar::RepeatedRow{t, t_valid, n, dst};
        });
  });
  return out;
}

}  // namespace

double curve_eval_one(const CurveEvalKwargs& kw, double t) {
  if (!std::isfinite(t)) return kNaN;
  const Method method = parse_method(kw.method);
  if ((method == Method::LogLinear || method == Method::SmithWilson) && t <= 0.0) return kNaN;
  int64_t hint = 1;
  return std::visit([&](const auto& op) { return op.template at<false>(t, hint); }, resolve(kw, method));
}

const columnar::Signature& curve_eval_operands() {
  static const columnar::Signature signature{"curve_eval", {{"times", columnar::kNumberOrList}}};
  return signature;
}

const columnar::Signature& curve_discount_operands() {
  static const columnar::Signature signature{"Curve.discount", {{"times", columnar::kNumberOrList}}};
  return signature;
}

const columnar::Signature& curve_forward_operands() {
  static const columnar::Signature signature{
      "Curve.forward", {{"start", columnar::kNumberOrList}, {"end", columnar::kNumberOrList}}};
  return signature;
}

Field curve_eval_output_type(const std::vector<Field>& fields) {
  const Field& first = fields.at(0);
  return Field{first.name, first.dtype.is_list() ? DataType::list(kFloat64) : kFloat64};
}

namespace {

// Times as the operand declarations admit them: numbers or Lists of numbers.
ColumnPtr eval_times(const ColumnPtr& times, const Evaluator& ev) {
  return times->dtype().is_list() ? eval_lists(times, ev) : eval_numeric(times, ev);
}

// The forward rate between two times with discount function `df`.
template <class DF>
ColumnPtr forward_columns(const std::vector<ColumnPtr>& inputs, const DF& df) {
  columnar::ElementwiseRules rules{curve_forward_operands(), "", "", columnar::PlainNull::RowBesideTwoLists};
  rules.repeated = columnar::RepeatedRows::Copy;  // the pairs of a shared grid repeat row after row
  return columnar::elementwise<2>(rules, {inputs.at(0), inputs.at(1)},
                                  [&df](double start, double end) -> std::optional<double> {
                                    if (start == end) {
                                      throw_compute(
                                          format("curve_forward: start and end are both {}; a forward rate needs "
                                                 "two different times (give an end time other than the start)",
                                                 start));
                                    }
                                    if (start < 0.0 || end < 0.0) return std::nullopt;
                                    return std::pow(df(start) / df(end), 1.0 / (end - start)) + -1.0;
                                  });
}

}  // namespace

ColumnPtr curve_eval(const std::vector<ColumnPtr>& inputs, const CurveEvalKwargs& kw) {
  return eval_times(inputs.at(0), Evaluator(kw, Quantity::Rate));
}

double curve_discount_one(const CurveEvalKwargs& kw, double t) {
  if (t == 0.0) return 1.0;
  if (!(t > 0.0) || std::isinf(t)) return kNaN;
  int64_t hint = 1;
  return std::visit(
      [&](const auto& op) {
        return forms::with_discount(op,
                                    [&](const auto& discount) { return discount.template at<false>(t, hint); });
      },
      resolve(kw, parse_method(kw.method)));
}

Field curve_discount_output_type(const std::vector<Field>& fields) { return curve_eval_output_type(fields); }

ColumnPtr curve_discount(const std::vector<ColumnPtr>& inputs, const CurveEvalKwargs& kw) {
  return eval_times(inputs.at(0), Evaluator(kw, Quantity::Discount));
}

Field curve_forward_output_type(const std::vector<Field>& fields) {
  return columnar::elementwise_output_type(fields, 2, fields.at(0).name);
}

ColumnPtr curve_forward(const std::vector<ColumnPtr>& inputs, const CurveEvalKwargs& kw) {
  if (inputs.size() < 2) throw_fatal("curve_forward needs start and end inputs");
  if (const std::optional<Curve> curve = try_resolve(kw)) {
    return std::visit(
        [&](const auto& op) {
          return forms::with_discount(op, [&](const auto& discount) {
            const uint64_t call = next_call();
            return forward_columns(inputs, [&discount, call](double t) {
              return thread_time_memo().one(call, t, [&discount](double time) {
                int64_t hint = 1;
                return discount.template at<false>(time, hint);
              });
            });
          });
        },
        *curve);
  }
  return forward_columns(inputs, [&kw](double t) { return curve_discount_one(kw, t); });
}

}  // namespace qv::curves
