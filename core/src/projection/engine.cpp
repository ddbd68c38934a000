#include "projection/engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "finance/irr.h"
#include "host/builders.h"
#include "columnar/pow_batch.h"
#include "columnar/pow_memo.h"
#include "host/memory.h"
#include "curves/curve_forms.h"
#include "rollforward/operations.h"
#include "projection/tables.h"
#include "support/cpu.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/row_split.h"
#include "columnar/list_builder.h"
#include "columnar/operands.h"

namespace qv::projection {
namespace {

constexpr size_t L = kLanes;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- element operators (the compiler's reference definitions) ---------------

inline double truth(bool b) { return b ? 1.0 : 0.0; }

// One element of an element-wise operation (`b` unused by the unary ones).
// The lane loops and the lookups' mapped cells (plan_stage) both use these.
template <int64_t Op>
inline double element(double a, double b) {
  if constexpr (Op == kNeg) return -a;
  else if constexpr (Op == kAbs) return std::fabs(a);
  else if constexpr (Op == kExp) return std::exp(a);
  else if constexpr (Op == kLog) return std::log(a);
  else if constexpr (Op == kSqrt) return std::sqrt(a);
  else if constexpr (Op == kFloor) return std::floor(a);
  else if constexpr (Op == kNot) return truth(a == 0.0);
  else if constexpr (Op == kAdd) return a + b;
  else if constexpr (Op == kSub) return a - b;
  else if constexpr (Op == kMul) return a * b;
  else if constexpr (Op == kDiv) return a / b;
  else if constexpr (Op == kPow) return std::pow(a, b);
  else if constexpr (Op == kFloorDiv) return std::floor(a / b);
  else if constexpr (Op == kMod) return a - b * std::floor(a / b);
  else if constexpr (Op == kLt) return truth(a < b);
  else if constexpr (Op == kLe) return truth(a <= b);
  else if constexpr (Op == kGt) return truth(a > b);
  else if constexpr (Op == kGe) return truth(a >= b);
  else if constexpr (Op == kEq) return truth(a == b);
  else if constexpr (Op == kNe) return truth(a != b);
  else if constexpr (Op == kAnd) return truth(a != 0.0 && b != 0.0);
  else if constexpr (Op == kOr) return truth(a != 0.0 || b != 0.0);
  else if constexpr (Op == kMin) return a != a ? a : (b != b || b < a ? b : a);
  else if constexpr (Op == kMax) return a != a ? a : (b != b || b > a ? b : a);
  else static_assert(Op == kNeg, "not an element-wise operation");
}

bool is_unary(int64_t op) { return op >= kNeg && op <= kNot; }
bool is_binary(int64_t op) { return op >= kAdd && op <= kMax; }

// `element` for an operation known only at run time.
double element_of(int64_t op, double a, double b) {
  switch (op) {
    case kNeg: return element<kNeg>(a, b);
    case kAbs: return element<kAbs>(a, b);
    case kExp: return element<kExp>(a, b);
    case kLog: return element<kLog>(a, b);
    case kSqrt: return element<kSqrt>(a, b);
    case kFloor: return element<kFloor>(a, b);
    case kNot: return element<kNot>(a, b);
    case kAdd: return element<kAdd>(a, b);
    case kSub: return element<kSub>(a, b);
    case kMul: return element<kMul>(a, b);
    case kDiv: return element<kDiv>(a, b);
    case kPow: return element<kPow>(a, b);
    case kFloorDiv: return element<kFloorDiv>(a, b);
    case kMod: return element<kMod>(a, b);
    case kLt: return element<kLt>(a, b);
    case kLe: return element<kLe>(a, b);
    case kGt: return element<kGt>(a, b);
    case kGe: return element<kGe>(a, b);
    case kEq: return element<kEq>(a, b);
    case kNe: return element<kNe>(a, b);
    case kAnd: return element<kAnd>(a, b);
    case kOr: return element<kOr>(a, b);
    case kMin: return element<kMin>(a, b);
    case kMax: return element<kMax>(a, b);
    default: QV_ASSERT(false && "an element-wise operation"); return 0.0;
  }
}

// --- curves ------------------------------------------------------------------

// A curve resolved once per call, with what its discount factor needs.
class CurveReader {
 public:
  explicit CurveReader(const curves::CurveEvalKwargs& kw)
      : kw_(std::make_unique<curves::CurveEvalKwargs>(kw)),
        curve_(curves::forms::resolve(*kw_, curves::forms::parse_method(kw_->method))) {
    if (const auto* sw = std::get_if<curves::forms::SmithWilson>(&curve_)) terms_.emplace(*sw);
  }

  // Lanes whose `active` bit is set; the others keep what they hold.
  void discount(const double* t, double* out, const uint8_t* active) const {
    std::visit(
        [&](const auto& op) {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, curves::forms::SmithWilson>) {
            each(curves::forms::Discount<curves::forms::SmithWilsonPrice>{terms_->price()}, t, out, active);
          } else {
            each(curves::forms::Discount<Op>{op}, t, out, active);
          }
        },
        curve_);
  }

  void rate(const double* t, double* out, const uint8_t* active) const {
    std::visit([&](const auto& op) { each(op, t, out, active); }, curve_);
  }

 private:
  template <class Op>
  static void each(const Op& op, const double* t, double* out, const uint8_t* active) {
    for (size_t l = 0; l < L; ++l) {
      int64_t hint = 1;
      if (active[l]) out[l] = op.template at<false>(t[l], hint);
    }
  }

  std::unique_ptr<curves::CurveEvalKwargs> kw_;  // the resolved curve points into its vectors
  curves::forms::Curve curve_;
  std::optional<curves::forms::SmithWilsonTerms> terms_;
};

// --- the call's inputs ----------------------------------------------------------

struct CallInputs {
  int64_t rows = 0;
  std::vector<int64_t> periods;
  int64_t max_periods = 0;
  std::vector<columnar::F64Operand> columns;
  std::vector<TableReader> tables;
  std::vector<std::unique_ptr<CurveReader>> curves;
};

std::string input_name(const ProjectionKwargs& kw, size_t j) { return kw.input_names.at(j); }

std::vector<int64_t> read_periods(const ProjectionKwargs& kw, const std::vector<ColumnPtr>& inputs, int64_t rows) {
  std::vector<int64_t> periods(static_cast<size_t>(rows), kw.n_periods);
  if (kw.n_periods >= 0) return periods;
  const ColumnPtr& counts = inputs.at(0);
  if (!counts->dtype().is_numeric()) {
    throw_compute(
        format("projection: the period counts must be whole numbers, got a {} column; pass an integer "
               "column or expression as n_periods",
               counts->dtype().short_name()));
  }
  const columnar::F64Plain plain(counts);
  plain.require_rows(rows, "projection");
  for (int64_t r = 0; r < rows; ++r) {
    if (!plain.valid(r)) {
      periods[r] = 0;  // a null count runs no period
      continue;
    }
    const double v = plain.value(r);
    if (!(v >= 0.0 && v == std::floor(v) && v < 9.0e15)) {
      throw_compute(
          format("projection: row {}: the period count {} is not a whole number of periods >= 0", r, to_text(v)));
    }
    periods[r] = static_cast<int64_t>(v);
  }
  return periods;
}

CallInputs read_call(const std::vector<ColumnPtr>& inputs, const ProjectionKwargs& kw) {
  validate_program(kw, inputs.size());
  CallInputs in;
  for (const ColumnPtr& c : inputs) in.rows = std::max(in.rows, c->length());
  for (size_t j = 0; j < inputs.size(); ++j) {
    const int64_t len = inputs[j]->length();
    if (len != 1 && len != in.rows) {
      throw_error(ErrorKind::ShapeMismatch,
                  format("projection: input {} has {} rows, the others {}", j, len, in.rows));
    }
  }
  if (std::any_of(inputs.begin(), inputs.end(), [](const ColumnPtr& c) { return c->length() == 0; })) in.rows = 0;
  in.periods = read_periods(kw, inputs, in.rows);
  for (int64_t p : in.periods) in.max_periods = std::max(in.max_periods, p);
  const size_t first = kw.n_periods < 0 ? 1 : 0;
  if (!kw.row_carrier) {
    for (size_t j = 0; j < kw.input_names.size(); ++j) {
      const ColumnPtr& c = inputs[first + j];
      const DataType& dt = c->dtype();
      const bool numeric = dt.is_numeric() || dt.id == TypeId::Null || dt.id == TypeId::Boolean ||
                           (dt.is_list() && (dt.inner_type().is_numeric() || dt.inner_type().id == TypeId::Null ||
                                             dt.inner_type().id == TypeId::Boolean));
      if (!numeric) {
        throw_compute(
            format("projection: input '{}' is a {} column; projection inputs are numbers, one per "
                   "policy or a List with one per period",
                   input_name(kw, j), dt.short_name()));
      }
      in.columns.emplace_back(c, columnar::ListRows::Broadcast);
    }
  }
  // List inputs hold one value per period of their policy.
  for (size_t j = 0; j < in.columns.size(); ++j) {
    const columnar::F64Lists* lists = in.columns[j].lists();
    if (!lists) continue;
    for (int64_t r = 0; r < in.rows; ++r) {
      const int64_t len = lists->is_valid(r) ? lists->row_length(r) : 0;
      if (len != in.periods[r] || (!lists->is_valid(r) && in.periods[r] > 0)) {
        throw_compute(format(
            "projection: row {}: the List input '{}' holds {} values, but the policy runs {} "
            "periods; give one value per period",
            r, input_name(kw, j), lists->is_valid(r) ? to_text(len) : std::string("null (no)"), in.periods[r]));
      }
    }
  }
  for (size_t j = 0; j < kw.by_period.size(); ++j) {
    const int64_t size = static_cast<int64_t>(kw.by_period[j].size());
    if (in.max_periods > size) {
      const int64_t r = std::find_if(in.periods.begin(), in.periods.end(), [&](int64_t p) { return p > size; }) -
                        in.periods.begin();
      throw_compute(format("projection: row {} runs {} periods, but the by_period vector #{} holds only {} values",
                           r, in.periods[r], j, size));
    }
  }
  for (const TableRef& t : kw.tables) in.tables.emplace_back(t);
  for (const curves::CurveEvalKwargs& c : kw.curves) in.curves.push_back(std::make_unique<CurveReader>(c));
  return in;
}

// Whether an instruction of a pass gives the same lanes in every period, so
// it runs once before the period loop.
std::vector<bool> invariant_code(const Stage& stage, const CallInputs& in, size_t n_slots) {
  std::vector<bool> slot_invariant(n_slots, false);
  std::vector<bool> out(stage.code.size(), false);
  for (size_t i = 0; i < stage.code.size(); ++i) {
    const Instr& ins = stage.code[i];
    bool inv = false;
    switch (ins.op) {
      case kConst:
      case kScalar: inv = true; break;
      case kInput: inv = !in.columns.at(static_cast<size_t>(ins.args[0])).is_list(); break;
      case kT:
      case kByPeriod:
      case kVar:
      case kStoreVar:
      case kStoreScalar:
      case kLookup: inv = false; break;  // a miss names its period
      default: {
        inv = true;
        const size_t from = (ins.op == kDiscount || ins.op == kRate) ? 1 : 0;
        for (size_t a = from; a < ins.args.size(); ++a)
          inv = inv && slot_invariant[static_cast<size_t>(ins.args[a])];
      }
    }
    out[i] = inv;
    if (ins.op != kStoreVar && ins.op != kStoreScalar) slot_invariant[static_cast<size_t>(ins.dst)] = inv;
  }
  return out;
}

// Whether an instruction gives one value for every lane (it reads only
// numbers, the period, shared vectors and such values): it is computed once
// and copied to the lanes, the same value each lane would compute.
std::vector<bool> uniform_code(const Stage& stage, size_t n_slots) {
  std::vector<bool> slot_uniform(n_slots, false);
  std::vector<bool> out(stage.code.size(), false);
  for (size_t i = 0; i < stage.code.size(); ++i) {
    const Instr& ins = stage.code[i];
    bool uni = false;
    switch (ins.op) {
      case kConst:
      case kT:
      case kByPeriod: uni = true; break;
      case kInput:
      case kVar:
      case kScalar:
      case kStoreVar:
      case kStoreScalar:
      case kLookup: uni = false; break;
      default: {
        if (ins.op >= kSum) break;  // reductions read variables
        uni = true;
        const size_t from = (ins.op == kDiscount || ins.op == kRate) ? 1 : 0;
        for (size_t a = from; a < ins.args.size(); ++a)
          uni = uni && slot_uniform[static_cast<size_t>(ins.args[a])];
      }
    }
    out[i] = uni;
    if (ins.op != kStoreVar && ins.op != kStoreScalar) slot_uniform[static_cast<size_t>(ins.dst)] = uni;
  }
  return out;
}

// A lookup of a dense table whose cells are numbers (no NaN) and the
// element-wise operations that only it feeds, each with a number as its
// other operand (`1 - (1 - q) ^ (1/12)`):
// those operations applied once to every cell of the table, so that the
// lookup reads the result directly. A key without a value takes the table's
// missing-key rule, then the operations, as it did one at a time.
struct ChainStep {
  int64_t op = 0;
  double c = 0.0;
  bool c_first = false;  // c is the left operand
};
struct Fused {
  int64_t dst = 0;  // the last operation's slot
  std::vector<ChainStep> chain;
  std::vector<double> cells;  // every cell through the chain
  double inactive = 0.0;      // a lane past its periods: 0 through the chain
};

double through(const std::vector<ChainStep>& chain, double v) {
  for (const ChainStep& c : chain) v = c.c_first ? element_of(c.op, c.c, v) : element_of(c.op, v, c.c);
  return v;
}

// A stage's instructions in the order a block runs them: those a pass runs
// once before its periods, then those it runs every period (a scalar stage
// runs all of them once, in `each`). A fused lookup stands for its chain.
struct Step {
  const Instr* ins = nullptr;
  bool uniform = false;
  int32_t fused = -1;  // index in StagePlan::fused
};
struct StagePlan {
  std::vector<Step> before;
  std::vector<Step> each;
  std::vector<Fused> fused;
  // (slot, variable): the instruction writing the slot every period writes
  // straight into the variable's row for the period, which stands for its store.
  std::vector<std::pair<int64_t, int64_t>> direct;
};

// Whether a dense table's codes and cells are small enough for lookup_dense:
// every key's first value, its count and the cells below 2^31.
bool dense_in_doubles(const TableReader& table) {
  constexpr int64_t limit = int64_t{1} << 31;
  if (!table.dense() || table.capacity() == 0 || table.capacity() >= static_cast<uint64_t>(limit)) return false;
  for (size_t k = 0; k < table.n_keys(); ++k) {
    const TableReader::Dim& d = table.dim(k);
    if (d.offset <= -limit || d.offset >= limit || d.size >= static_cast<uint64_t>(limit)) return false;
  }
  return true;
}

// The first argument that names a slot (the others before it name a table,
// curve, variable or input); past the end for an instruction reading none.
size_t first_slot_arg(const Instr& ins) {
  switch (ins.op) {
    case kLookup:
    case kDiscount:
    case kRate:
    case kIrrFrom: return 1;
    case kInput:
    case kByPeriod:
    case kVar:
    case kScalar:
    case kSum:
    case kPv:
    case kFirst:
    case kLast:
    case kAt:
    case kIrr: return ins.args.size();
    default: return 0;
  }
}

// The lookups worth fusing with their chains (`skip` marks the operations a
// fused lookup stands for): tables no larger than the call's periods, so
// mapping the cells costs less than the operations would.
std::vector<Fused> fuse_lookups(const Stage& stage, const CallInputs& in, int64_t periods, std::vector<bool>& skip,
                                std::vector<int32_t>& fused_at) {
  std::vector<Fused> fused;
  std::vector<int> readers;
  std::vector<int64_t> reader, writer;
  for (size_t i = 0; i < stage.code.size(); ++i) {
    const Instr& ins = stage.code[i];
    for (size_t a = first_slot_arg(ins); a < ins.args.size(); ++a) {
      const auto slot = static_cast<size_t>(ins.args[a]);
      if (slot >= readers.size()) readers.resize(slot + 1, 0), reader.resize(slot + 1, -1);
      ++readers[slot];
      reader[slot] = static_cast<int64_t>(i);
    }
    if (ins.op != kStoreVar && ins.op != kStoreScalar) {
      const auto slot = static_cast<size_t>(ins.dst);
      if (slot >= writer.size()) writer.resize(slot + 1, -1);
      writer[slot] = static_cast<int64_t>(i);
    }
  }
  auto read_once = [&](int64_t slot) -> const Instr* {
    const auto s = static_cast<size_t>(slot);
    return s < readers.size() && readers[s] == 1 ? &stage.code[static_cast<size_t>(reader[s])] : nullptr;
  };
  auto constant = [&](int64_t slot) -> const Instr* {
    const auto s = static_cast<size_t>(slot);
    const Instr* w = s < writer.size() && writer[s] >= 0 ? &stage.code[static_cast<size_t>(writer[s])] : nullptr;
    return w && w->op == kConst ? w : nullptr;
  };
  for (size_t i = 0; i < stage.code.size(); ++i) {
    const Instr& ins = stage.code[i];
    if (ins.op != kLookup) continue;
    const TableReader& table = in.tables[static_cast<size_t>(ins.args[0])];
    if (table.select_ultimate() || !dense_in_doubles(table) || table.capacity() > static_cast<uint64_t>(periods))
      continue;
    const double* cells = table.cells();
    if (std::any_of(cells, cells + table.capacity(), [](double c) { return c != c; })) continue;
    Fused f;
    f.dst = ins.dst;
    std::vector<size_t> ops;
    while (const Instr* next = read_once(f.dst)) {
      ChainStep step{next->op, 0.0, false};
      if (is_binary(next->op)) {
        const bool left = next->args[1] == f.dst;  // the chain's value is the right operand
        const Instr* c = constant(next->args[left ? 0 : 1]);
        if (!c) break;
        step = {next->op, c->x, left};
      } else if (!is_unary(next->op)) {
        break;
      }
      f.chain.push_back(step);
      ops.push_back(static_cast<size_t>(next - stage.code.data()));
      f.dst = next->dst;
    }
    if (f.chain.empty()) continue;
    f.cells.resize(static_cast<size_t>(table.capacity()));
    for (size_t c = 0; c < f.cells.size(); ++c) f.cells[c] = through(f.chain, table.cells()[c]);
    f.inactive = through(f.chain, 0.0);
    for (size_t j : ops) skip[j] = true;
    fused_at[i] = static_cast<int32_t>(fused.size());
    fused.push_back(std::move(f));
  }
  return fused;
}

StagePlan plan_stage(const Stage& stage, const CallInputs& in, size_t n_slots, int64_t periods) {
  StagePlan plan;
  std::vector<bool> skip(stage.code.size(), false);
  std::vector<int32_t> fused_at(stage.code.size(), -1);
  plan.fused = fuse_lookups(stage, in, periods, skip, fused_at);
  if (stage.kind == kScalars) {
    for (size_t i = 0; i < stage.code.size(); ++i) {
      if (!skip[i]) plan.each.push_back({&stage.code[i], false, fused_at[i]});
    }
    return plan;
  }
  const std::vector<bool> inv = invariant_code(stage, in, n_slots);
  const std::vector<bool> uni = uniform_code(stage, n_slots);
  // Stores whose value is written every period into a lane buffer of its own
  // (not a pointer into an input, a variable or the scalars) become direct.
  std::vector<int64_t> writer(n_slots, -1);
  std::vector<bool> direct(n_slots, false);
  for (size_t i = 0; i < stage.code.size(); ++i) {
    const Instr& ins = stage.code[i];
    if (skip[i]) continue;
    if (ins.op == kStoreVar) {
      const auto slot = static_cast<size_t>(ins.args[0]);
      const int64_t w = writer[slot];
      const int64_t op = w >= 0 ? stage.code[static_cast<size_t>(w)].op : kInput;
      if (w >= 0 && !inv[static_cast<size_t>(w)] && op != kInput && op != kVar && op != kScalar && !direct[slot]) {
        direct[slot] = true;
        plan.direct.emplace_back(ins.args[0], ins.dst);
        skip[i] = true;
      }
      continue;
    }
    if (ins.op == kStoreScalar) continue;
    const int64_t dst = fused_at[i] >= 0 ? plan.fused[static_cast<size_t>(fused_at[i])].dst : ins.dst;
    writer[static_cast<size_t>(dst)] = static_cast<int64_t>(i);
  }
  for (size_t i = 0; i < stage.code.size(); ++i) {
    if (!skip[i]) (inv[i] ? plan.before : plan.each).push_back({&stage.code[i], uni[i], fused_at[i]});
  }
  return plan;
}

// --- one block of lanes ----------------------------------------------------------

class Block {
 public:
  Block(const ProjectionKwargs& kw, const CallInputs& in, const std::vector<StagePlan>& plans)
      : kw_(kw),
        in_(in),
        plans_(plans),
        slot_var_(kw.n_slots, -1),
        slots_(kw.n_slots * L, 0.0),
        reg_(kw.n_slots, nullptr),
        scalars_(kw.n_scalars * L, 0.0),
        plain_(in.columns.size() * L, 0.0),
        tiles_(in.columns.size()) {
    for (const StagePlan& plan : plans) {
      for (const auto& [slot, var] : plan.direct) slot_var_[static_cast<size_t>(slot)] = var;
    }
  }

  // Runs the w rows `rows` (in lanes 0 .. w-1) through every stage. A lookup
  // miss under "raise" is kept: error() gives the lowest failing row's.
  void run(const int64_t* rows, size_t w) {
    if (use_avx2()) return run_avx2(rows, w);
    run_all(rows, w);
  }

  // The same code with every loop over the lanes in AVX2 (no fused
  // multiply-add, so the same bits as the baseline build).
  [[gnu::flatten, gnu::target("avx2")]] void run_avx2(const int64_t* rows, size_t w) { run_all(rows, w); }

  void run_all(const int64_t* rows, size_t w) {
    h_ = 0;
    for (size_t l = 0; l < L; ++l) {
      row_[l] = l < w ? rows[l] : 0;
      n_[l] = l < w ? in_.periods[static_cast<size_t>(row_[l])] : 0;
      nd_[l] = static_cast<double>(n_[l]);
      h_ = std::max(h_, n_[l]);
      errors_[l].reset();
    }
    // Every period of every variable is written (all lanes) before it is read.
    vars_.resize(kw_.n_vars * static_cast<size_t>(h_) * L);
    load_inputs(w);
    for (size_t s = 0; s < kw_.stages.size(); ++s) {
      const Stage& stage = kw_.stages[s];
      const StagePlan& plan = plans_[s];
      if (stage.kind == kScalars) {
        std::fill(active_, active_ + L, uint8_t{0});
        for (size_t l = 0; l < w; ++l) active_[l] = 1;
        period_ = -1;
        for (const Step& step : plan.each) run_step(plan, step, false);
        continue;
      }
      period_ = 0;
      for (size_t l = 0; l < L; ++l) active_[l] = n_[l] > 0;
      for (const Step& step : plan.before) run_step(plan, step, step.uniform);
      // Before the shortest policy's end every lane of a row is active: the
      // lanes are set again only past it.
      int64_t common = h_;
      for (size_t l = 0; l < w; ++l) common = std::min(common, n_[l]);
      for (int64_t k = 0; k < h_; ++k) {
        const int64_t t = stage.kind == kForward ? k : h_ - 1 - k;
        period_ = t;
        if (t >= common || k == 0) {
          for (size_t l = 0; l < L; ++l) active_[l] = t < n_[l];
        } else if (stage.kind == kBackward && t == common - 1) {
          for (size_t l = 0; l < L; ++l) active_[l] = l < w;
        }
        for (const Step& step : plan.each) run_step(plan, step, step.uniform);
      }
    }
  }

  // The lowest failing row of the last run and its error, if any.
  std::optional<std::pair<int64_t, std::string>> error() const {
    std::optional<std::pair<int64_t, std::string>> first;
    for (size_t l = 0; l < L; ++l) {
      if (errors_[l] && (!first || row_[l] < first->first)) first.emplace(row_[l], *errors_[l]);
    }
    return first;
  }

  int64_t periods(size_t l) const { return n_[l]; }
  // Variable v of lane l in period t.
  double var(size_t v, int64_t t, size_t l) const { return vars_[(v * static_cast<size_t>(h_) + t) * L + l]; }
  double scalar(size_t s, size_t l) const { return scalars_[s * L + l]; }

 private:
  void load_inputs(size_t w) {
    for (size_t j = 0; j < in_.columns.size(); ++j) {
      const columnar::F64Operand& col = in_.columns[j];
      if (const columnar::F64Plain* p = col.plain()) {
        for (size_t l = 0; l < L; ++l) {
          const int64_t r = row_[l];
          plain_[j * L + l] = l < w && p->valid(r) ? p->value(r) : (l < w ? kNaN : 0.0);
        }
        continue;
      }
      std::vector<double>& tile = tiles_[j];
      tile.assign(static_cast<size_t>(h_) * L, 0.0);
      for (size_t l = 0; l < w; ++l) {
        if (n_[l] == 0) continue;
        const columnar::F64Row row = col.lists()->row(row_[l]);
        for (int64_t t = 0; t < n_[l]; ++t) tile[static_cast<size_t>(t) * L + l] = row.valid(t) ? row[t] : kNaN;
      }
    }
  }

  // The lane buffer an instruction writes: its slot's, or the row of the
  // variable it is stored to (StagePlan::direct).
  double* own(int64_t slot) {
    const int64_t v = slot_var_[static_cast<size_t>(slot)];
    double* p = v >= 0
                    ? vars_.data() +
                          ((static_cast<size_t>(v) * static_cast<size_t>(h_) + static_cast<size_t>(period_)) * L)
                    : slots_.data() + (static_cast<size_t>(slot) * L);
    reg_[static_cast<size_t>(slot)] = p;
    return p;
  }
  const double* arg(const Instr& ins, size_t a) const { return reg_[static_cast<size_t>(ins.args[a])]; }

  template <class F>
  void unary(const Instr& ins, F f) {
    const double* __restrict a = arg(ins, 0);
    double* __restrict o = own(ins.dst);
    if (uniform_now_) {
      std::fill_n(o, L, f(a[0], 0.0));
      return;
    }
    for (size_t l = 0; l < L; ++l) o[l] = f(a[l], 0.0);
  }
  template <class F>
  void binary(const Instr& ins, F f) {
    const double* __restrict a = arg(ins, 0);
    const double* __restrict b = arg(ins, 1);
    double* __restrict o = own(ins.dst);
    if (uniform_now_) {
      std::fill_n(o, L, f(a[0], b[0]));
      return;
    }
    for (size_t l = 0; l < L; ++l) o[l] = f(a[l], b[l]);
  }

  void exec(const Instr& ins, bool uniform) {
    uniform_now_ = uniform;
    switch (ins.op) {
      case kConst: std::fill_n(own(ins.dst), L, ins.x); return;
      case kT: std::fill_n(own(ins.dst), L, static_cast<double>(period_)); return;
      case kInput: {
        const size_t j = static_cast<size_t>(ins.args[0]);
        if (in_.columns[j].is_list()) {
          if (period_ < 0) {
            throw_compute(
                format("projection: the List input '{}' is read by a per-policy value (a scalar); "
                       "reduce it over the periods (proj.sum, proj.pv, proj.first, ...) instead",
                       input_name(kw_, j)));
          }
          reg_[static_cast<size_t>(ins.dst)] = tiles_[j].data() + (static_cast<size_t>(period_) * L);
        } else {
          reg_[static_cast<size_t>(ins.dst)] = plain_.data() + (j * L);
        }
        return;
      }
      case kByPeriod: {
        const std::vector<double>& v = kw_.by_period[static_cast<size_t>(ins.args[0])];
        std::fill_n(own(ins.dst), L,
                    period_ < static_cast<int64_t>(v.size()) ? v[static_cast<size_t>(period_)] : 0.0);
        return;
      }
      case kVar: return load_var(ins);
      case kScalar:
        reg_[static_cast<size_t>(ins.dst)] = scalars_.data() + (static_cast<size_t>(ins.args[0]) * L);
        return;
      case kStoreVar: {
        std::memcpy(
            vars_.data() +
                ((static_cast<size_t>(ins.dst) * static_cast<size_t>(h_) + static_cast<size_t>(period_)) * L),
            arg(ins, 0), L * sizeof(double));
        return;
      }
      case kStoreScalar:
        std::memcpy(scalars_.data() + (static_cast<size_t>(ins.dst) * L), arg(ins, 0), L * sizeof(double));
        return;
      case kNeg: return unary(ins, element<kNeg>);
      case kAbs: return unary(ins, element<kAbs>);
      case kExp: return unary(ins, element<kExp>);
      case kLog: return unary(ins, element<kLog>);
      case kSqrt: return unary(ins, element<kSqrt>);
      case kFloor: return unary(ins, element<kFloor>);
      case kNot: return unary(ins, element<kNot>);
      case kAdd: return binary(ins, element<kAdd>);
      case kSub: return binary(ins, element<kSub>);
      case kMul: return binary(ins, element<kMul>);
      case kDiv: return binary(ins, element<kDiv>);
      case kPow: {
        // The vector copy outruns the memo even where the values repeat.
        if (!uniform_now_ && columnar::pow_batch_kernel() != columnar::PowKernel::kStdPow) {
          return columnar::pow_batch(arg(ins, 0), arg(ins, 1), own(ins.dst), static_cast<int64_t>(L));
        }
        columnar::PowMemo& memo = pow_memo(ins);
        return binary(ins, [&memo](double a, double b) { return memo(a, b); });
      }
      case kFloorDiv: return binary(ins, element<kFloorDiv>);
      case kMod: return binary(ins, element<kMod>);
      case kLt: return binary(ins, element<kLt>);
      case kLe: return binary(ins, element<kLe>);
      case kGt: return binary(ins, element<kGt>);
      case kGe: return binary(ins, element<kGe>);
      case kEq: return binary(ins, element<kEq>);
      case kNe: return binary(ins, element<kNe>);
      case kAnd: return binary(ins, element<kAnd>);
      case kOr: return binary(ins, element<kOr>);
      case kMin: return binary(ins, element<kMin>);
      case kMax: return binary(ins, element<kMax>);
      case kWhere: {
        const double* __restrict c = arg(ins, 0);
        const double* __restrict a = arg(ins, 1);
        const double* __restrict b = arg(ins, 2);
        double* __restrict o = own(ins.dst);
        for (size_t l = 0; l < L; ++l) o[l] = c[l] != 0.0 ? a[l] : b[l];
        return;
      }
      case kRound: {
        const double f = rollforward::pow10i(static_cast<int32_t>(ins.k));
        return unary(ins, [f](double a, double) { return rollforward::round_rule(a, f); });
      }
      case kLookup: return lookup(ins);
      case kDiscount:
      case kRate: {
        const double* t = arg(ins, 1);
        double* o = own(ins.dst);
        std::fill_n(o, L, 0.0);
        const CurveReader& c = *in_.curves[static_cast<size_t>(ins.args[0])];
        if (uniform) {
          // One time for every lane: evaluated once, in lane 0 (always on),
          // and remembered by period for the blocks that follow.
          std::vector<double>* memo = period_ >= 0 ? &curve_memo(ins) : nullptr;
          const size_t at = static_cast<size_t>(period_);
          if (memo && at < memo->size() && !std::isnan((*memo)[at])) {
            std::fill_n(o, L, (*memo)[at]);
            return;
          }
          uint8_t lane0[L] = {1};
          if (ins.op == kDiscount) c.discount(t, o, lane0);
          else c.rate(t, o, lane0);
          std::fill_n(o + 1, L - 1, o[0]);
          if (memo) {
            if (memo->size() <= at) memo->resize(at + 1, kNaN);
            (*memo)[at] = o[0];  // a NaN result is computed again: the same NaN
          }
          return;
        }
        if (ins.op == kDiscount) c.discount(t, o, active_);
        else c.rate(t, o, active_);
        return;
      }
      default: return reduce(ins);
    }
  }

  // A uniform curve instruction's values by period (NaN: not yet computed).
  std::vector<double>& curve_memo(const Instr& ins) {
    for (auto& [at, memo] : curve_memos_) {
      if (at == &ins) return memo;
    }
    curve_memos_.emplace_back(&ins, std::vector<double>());
    return curve_memos_.back().second;
  }

  columnar::PowMemo& pow_memo(const Instr& ins) {
    for (auto& [at, memo] : pow_memos_) {
      if (at == &ins) return *memo;
    }
    pow_memos_.emplace_back(&ins, std::make_unique<columnar::PowMemo>());
    return *pow_memos_.back().second;
  }

  void load_var(const Instr& ins) {
    const size_t v = static_cast<size_t>(ins.args[0]);
    const double* base = vars_.data() + (v * static_cast<size_t>(h_) * L);
    const int64_t at = period_ + ins.k;
    if (ins.k <= 0) {
      if (at >= 0) {
        reg_[static_cast<size_t>(ins.dst)] = base + static_cast<size_t>(at) * L;
      } else {
        std::fill_n(own(ins.dst), L, ins.x);
      }
      return;
    }
    double* o = own(ins.dst);
    if (at >= h_) {
      std::fill_n(o, L, ins.x);
      return;
    }
    const double* src = base + static_cast<size_t>(at) * L;
    for (size_t l = 0; l < L; ++l) o[l] = at < n_[l] ? src[l] : ins.x;
  }

  // A dense table: every lane's cell from its keys at once (the rule of
  // TableReader::at: whole numbers inside each key's range), NaN for a miss.
  // Codes and cells are whole numbers below 2^31 (dense_in_doubles): doubles
  // and 32-bit integers hold them exactly, and the loops run as vectors.
  // The values come from `cells` (the table's, or a fused lookup's mapped
  // ones); `ok` tells the lanes that found a cell.
  void lookup_dense(const Instr& ins, const TableReader& table, const double* cells, double* __restrict o,
                    double* __restrict ok) const {
    double cell[L] = {};
    for (size_t l = 0; l < L; ++l) ok[l] = active_[l] != 0 ? 1.0 : 0.0;
    for (size_t j = 0; j + 1 < ins.args.size(); ++j) {
      const double* __restrict key = reg_[static_cast<size_t>(ins.args[j + 1])];
      const TableReader::Dim dim = table.dim(j);
      const double offset = static_cast<double>(dim.offset);
      const double size = static_cast<double>(dim.size);
      const double stride = static_cast<double>(dim.stride);
      for (size_t l = 0; l < L; ++l) {
        // Exact for a key in the range; a key far outside it (or NaN) fails the range test.
        const double code = key[l] - offset;
        const bool in = (code == std::floor(code)) & (code >= 0.0) & (code < size);
        ok[l] = in ? ok[l] : 0.0;
        cell[l] += in ? code * stride : 0.0;
      }
    }
    const double capacity = static_cast<double>(table.capacity());
    int32_t at[L];
    for (size_t l = 0; l < L; ++l) {
      ok[l] = ((ok[l] != 0.0) & (cell[l] < capacity)) ? 1.0 : 0.0;
      at[l] = static_cast<int32_t>(ok[l] != 0.0 ? cell[l] : 0.0);
    }
    for (size_t l = 0; l < L; ++l) {
      const double v = cells[at[l]];  // cell 0 for a miss: every load is inside the cells
      o[l] = ok[l] != 0.0 ? v : kNaN;
    }
  }

  // Whether every lane found a cell (and, with `numbers`, its value is no
  // NaN): the lanes need no second look.
  static bool all_set(const double* __restrict ok, const double* __restrict o, bool numbers) {
    uint64_t unset = 0;
    for (size_t l = 0; l < L; ++l) unset |= static_cast<uint64_t>((ok[l] == 0.0) | (numbers & (o[l] != o[l])));
    return unset == 0;
  }

  // A lane without a value in a dense table: the missing-key rule, with its keys.
  void dense_miss(const Instr& ins, const TableReader& table, size_t l, double& value) {
    const size_t n_keys = ins.args.size() - 1;
    double k[16];
    std::vector<double> many(n_keys > 16 ? n_keys : 0);
    double* keys = n_keys > 16 ? many.data() : k;
    for (size_t j = 0; j < n_keys; ++j) keys[j] = reg_[static_cast<size_t>(ins.args[j + 1])][l];
    miss(table, keys, n_keys, l, value);
  }

  // A fused lookup (see Fused): the mapped cell where the table has a value
  // (its cells are numbers); elsewhere what the lookup gives, then the chain,
  // as the chain's own instructions would have computed it.
  void lookup_fused(const Instr& ins, const Fused& f) {
    const TableReader& table = in_.tables[static_cast<size_t>(ins.args[0])];
    double ok[L];
    double* o = own(f.dst);
    lookup_dense(ins, table, f.cells.data(), o, ok);
    if (all_set(ok, o, false)) return;
    for (size_t l = 0; l < L; ++l) {
      if (!active_[l]) {
        o[l] = f.inactive;
      } else if (ok[l] == 0.0) {
        double raw = kNaN;
        dense_miss(ins, table, l, raw);
        o[l] = through(f.chain, raw);
      }
    }
  }

  void run_step(const StagePlan& plan, const Step& step, bool uniform) {
    if (step.fused >= 0) return lookup_fused(*step.ins, plan.fused[static_cast<size_t>(step.fused)]);
    exec(*step.ins, uniform);
  }

  void lookup(const Instr& ins) {
    const TableReader& table = in_.tables[static_cast<size_t>(ins.args[0])];
    const size_t n_keys = ins.args.size() - 1;
    double* o = own(ins.dst);
    if (table.select_ultimate()) {
      const double* __restrict a = reg_[static_cast<size_t>(ins.args[1])];
      const double* __restrict d = reg_[static_cast<size_t>(ins.args[2])];
      for (size_t l = 0; l < L; ++l) o[l] = active_[l] ? table.select_ultimate_at(a[l], d[l]) : 0.0;
      for (size_t l = 0; l < L; ++l) {
        if (o[l] != o[l]) {
          const double keys[2] = {a[l], d[l]};
          miss(table, keys, 2, l, o[l]);
        }
      }
      return;
    }
    if (dense_in_doubles(table)) {
      double ok[L];
      lookup_dense(ins, table, table.cells(), o, ok);
      if (all_set(ok, o, true)) return;
      for (size_t l = 0; l < L; ++l) {
        if (!active_[l]) {
          o[l] = 0.0;
        } else if (o[l] != o[l]) {
          dense_miss(ins, table, l, o[l]);
        }
      }
      return;
    }
    double keys[16];
    std::vector<double> many(n_keys > 16 ? n_keys : 0);
    double* k = n_keys > 16 ? many.data() : keys;
    for (size_t l = 0; l < L; ++l) {
      if (!active_[l]) {
        o[l] = 0.0;
        continue;
      }
      for (size_t j = 0; j < n_keys; ++j) k[j] = reg_[static_cast<size_t>(ins.args[j + 1])][l];
      o[l] = table.at(k);
      if (o[l] != o[l]) miss(table, k, n_keys, l, o[l]);
    }
  }

  // A lane that found no value (`value` is NaN): the table's missing-key rule.
  void miss(const TableReader& table, const double* keys, size_t n_keys, size_t l, double& value) {
    switch (table.missing()) {
      case TableReader::Missing::Nan: break;
      case TableReader::Missing::Fill: value = table.fill(); break;
      case TableReader::Missing::Raise:
        if (!errors_[l]) errors_[l] = miss_text(table, keys, n_keys, l);
        break;
    }
  }

  std::string miss_text(const TableReader& table, const double* keys, size_t n_keys, size_t l) const {
    std::string text;
    for (size_t j = 0; j < n_keys; ++j) text += (j ? ", " : "") + to_text(keys[j]);
    const std::string when = period_ < 0 ? std::string("a per-policy value") : format("period {}", period_);
    return format(
        "projection: lookup on table '{}' found no value at row {}, {}: keys ({}). Keys must exist in "
        "the table (exact match), or give the Table on_missing=\"nan\" or a fill value",
        table.name(), row_[l], when, text);
  }

  // Sums run over the lanes at once, each lane adding its periods in order:
  // every lane to the shortest policy's end, then lane by lane.
  void sum_lanes(const Instr& ins, double* __restrict o) const {
    const size_t h = static_cast<size_t>(h_);
    const double* __restrict x = vars_.data() + (static_cast<size_t>(ins.args[0]) * h * L);
    const double* __restrict d = ins.op == kPv ? vars_.data() + (static_cast<size_t>(ins.args[1]) * h * L)
                                               : nullptr;
    int64_t common = h_;
    for (size_t l = 0; l < L; ++l) common = std::min(common, n_[l]);
    double acc[L] = {};
    for (int64_t t = 0; t < common; ++t) {
      const double* __restrict xt = x + static_cast<size_t>(t) * L;
      if (d) {
        const double* __restrict dt = d + static_cast<size_t>(t) * L;
        for (size_t l = 0; l < L; ++l) acc[l] += xt[l] * dt[l];
      } else {
        for (size_t l = 0; l < L; ++l) acc[l] += xt[l];
      }
    }
    for (size_t l = 0; l < L; ++l) {
      double s = acc[l];
      for (int64_t t = common; t < n_[l]; ++t) {
        const size_t at = static_cast<size_t>(t) * L + l;
        s += d ? x[at] * d[at] : x[at];
      }
      o[l] = s;
    }
  }

  // Each lane's rate of its flows, as quorvane.irr solves them: lanes that
  // reach the Newton phase four at a time (calculate_irr4 gives the bits of
  // four single calls), the others alone. With a flow before period 0 (an
  // initial outlay), the flows are that one, then the periods'.
  void irr_lanes(const Instr& ins, double* o) {
    const size_t v = static_cast<size_t>(ins.args[0]);
    const size_t from = ins.op == kIrrFrom ? 1 : 0;
    const size_t stride = static_cast<size_t>(h_) + from;
    flows_.resize(stride * L);
    size_t batch[4];
    size_t queued = 0;
    auto solve = [&](size_t count) {
      const double* rows[4];
      size_t lens[4];
      const double rates[4] = {0.1, 0.1, 0.1, 0.1};
      for (size_t i = 0; i < 4; ++i) {
        const size_t l = batch[i < count ? i : 0];  // unused lanes repeat the first
        rows[i] = flows_.data() + (l * stride);
        lens[i] = static_cast<size_t>(n_[l]) + from;
      }
      finance::IrrResult res[4];
      finance::calculate_irr4(rows, lens, rates, res);
      for (size_t i = 0; i < count; ++i) o[batch[i]] = res[i].ok ? res[i].rate : kNaN;
    };
    for (size_t l = 0; l < L; ++l) {
      double* f = flows_.data() + (l * stride);
      const size_t len = static_cast<size_t>(n_[l]) + from;
      if (from) f[0] = reg_[static_cast<size_t>(ins.args[1])][l];
      for (int64_t t = 0; t < n_[l]; ++t) f[static_cast<size_t>(t) + from] = var(v, t, l);
      if (len < 2 || !finance::has_sign_change(f, len)) {
        const finance::IrrResult r = finance::calculate_irr(f, len, 0.1);
        o[l] = r.ok ? r.rate : kNaN;
        continue;
      }
      batch[queued++] = l;
      if (queued == 4) {
        solve(4);
        queued = 0;
      }
    }
    if (queued) solve(queued);
  }

  void reduce(const Instr& ins) {
    double* o = own(ins.dst);
    if (ins.op == kSum || ins.op == kPv) return sum_lanes(ins, o);
    if (ins.op == kIrr || ins.op == kIrrFrom) return irr_lanes(ins, o);
    const size_t v = static_cast<size_t>(ins.args[0]);
    for (size_t l = 0; l < L; ++l) {
      const int64_t n = n_[l];
      switch (ins.op) {
        case kFirst: o[l] = n > 0 ? var(v, 0, l) : kNaN; break;
        case kLast: o[l] = n > 0 ? var(v, n - 1, l) : kNaN; break;
        case kAt: o[l] = ins.k < n ? var(v, ins.k, l) : kNaN; break;
        default: QV_ASSERT(false && "validated operation");
      }
    }
  }

  const ProjectionKwargs& kw_;
  const CallInputs& in_;
  const std::vector<StagePlan>& plans_;
  std::vector<int64_t> slot_var_;
  bool uniform_now_ = false;
  std::vector<double> slots_;
  std::vector<const double*> reg_;
  std::vector<double> scalars_;
  std::vector<double> plain_;
  std::vector<std::vector<double>> tiles_;
  std::vector<double> vars_;
  std::vector<double> flows_;
  std::optional<std::string> errors_[L];
  int64_t n_[L] = {};
  double nd_[L] = {};
  std::vector<std::pair<const Instr*, std::unique_ptr<columnar::PowMemo>>> pow_memos_;
  std::vector<std::pair<const Instr*, std::vector<double>>> curve_memos_;
  uint8_t active_[L] = {};
  int64_t row_[L] = {};
  int64_t h_ = 0, period_ = 0;
};

// --- the call ----------------------------------------------------------------------

struct Prepared {
  CallInputs in;
  std::vector<StagePlan> plans;
  int64_t work = 0;
};

Prepared prepare(const std::vector<ColumnPtr>& inputs, const ProjectionKwargs& kw) {
  Prepared p{read_call(inputs, kw), {}, 0};
  int64_t total = 0;
  for (int64_t n : p.in.periods) {
    if (__builtin_add_overflow(total, n, &total))
      throw_compute("projection: the policies' periods add up to too many values");
  }
  size_t code = 0;
  for (const Stage& s : kw.stages) {
    p.plans.push_back(plan_stage(s, p.in, kw.n_slots, total));
    code += s.code.size();
  }
  // A block holds every period of its variables: refused here when that cannot fit.
  const uint64_t per_block = static_cast<uint64_t>(p.in.max_periods) * (kw.n_vars + p.in.columns.size() + 1);
  require_memory(
      per_block, sizeof(double) * L,
      format("projection: {} variables over the longest policy's {} periods", kw.n_vars, p.in.max_periods));
  p.work = total * static_cast<int64_t>(std::max<size_t>(1, code));
  if (p.work / static_cast<int64_t>(std::max<size_t>(1, code)) != total) p.work = INT64_MAX;
  return p;
}

// Rows in the order blocks take them: within windows of kWindow rows, longest
// policies first (ties in row order), so that a block's lanes run about as
// many periods and few sit idle. A lane's results do not depend on its
// neighbours, so the order changes no value.
constexpr int64_t kWindow = 64 * static_cast<int64_t>(L);

void order_rows(const std::vector<int64_t>& periods, int64_t first, int64_t last, int64_t* out) {
  for (int64_t r = first; r < last; ++r) out[r - first] = r;
  for (int64_t w0 = first; w0 < last; w0 += kWindow) {
    int64_t* begin = out + (w0 - first);
    int64_t* end = out + (std::min(last, w0 + kWindow) - first);
    std::stable_sort(begin, end, [&](int64_t a, int64_t b) {
      return periods[static_cast<size_t>(a)] > periods[static_cast<size_t>(b)];
    });
  }
}

// The lowest failing row's error over the blocks of a call, whatever their
// order and thread: the error a run in row order stops at.
class FirstError {
 public:
  void note(const Block& block) {
    auto e = block.error();
    if (!e) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!first_ || e->first < first_->first) first_ = std::move(e);
  }
  void raise() const {
    if (first_) throw_compute(first_->second);
  }

 private:
  std::mutex mutex_;
  std::optional<std::pair<int64_t, std::string>> first_;
};

std::vector<int64_t> row_offsets(const std::vector<int64_t>& periods) {
  std::vector<int64_t> offsets(periods.size() + 1, 0);
  for (size_t r = 0; r < periods.size(); ++r) offsets[r + 1] = offsets[r] + periods[r];
  return offsets;
}

}  // namespace

ColumnPtr projection_kernel(const std::vector<ColumnPtr>& inputs, const ProjectionKwargs& kw) {
  const Prepared p = prepare(inputs, kw);
  const int64_t rows = p.in.rows;
  const std::vector<int64_t> offsets = row_offsets(p.in.periods);
  const int64_t total = offsets.back();
  size_t list_fields = 0;
  for (const OutputRef& o : kw.outputs) list_fields += o.kind == 0 ? 1 : 0;
  require_memory(static_cast<uint64_t>(total), sizeof(double) * std::max<size_t>(1, list_fields),
                 format("projection: the result of {} policies with {} periods in all ({} List fields)", rows,
                        total, list_fields));
  std::vector<Buffer> values;
  std::vector<double*> out;
  for (const OutputRef& o : kw.outputs) {
    values.push_back(Buffer::of<double>(static_cast<size_t>(std::max<int64_t>(1, o.kind == 0 ? total : rows))));
    out.push_back(values.back().as<double>());
  }
  const int64_t lanes = static_cast<int64_t>(L);
  const int64_t blocks = (rows + lanes - 1) / lanes;
  std::vector<int64_t> order(static_cast<size_t>(rows));
  order_rows(p.in.periods, 0, rows, order.data());
  FirstError error;
  split::rows(blocks, p.work, [&](int64_t first, int64_t last) {
    Block block(kw, p.in, p.plans);
    for (int64_t b = first; b < last; ++b) {
      const int64_t r0 = b * lanes;
      const size_t w = static_cast<size_t>(std::min(lanes, rows - r0));
      block.run(order.data() + r0, w);
      error.note(block);
      for (size_t f = 0; f < kw.outputs.size(); ++f) {
        const OutputRef& o = kw.outputs[f];
        for (size_t l = 0; l < w; ++l) {
          const int64_t r = order[static_cast<size_t>(r0) + l];
          if (o.kind == 1) {
            out[f][r] = block.scalar(o.index, l);
            continue;
          }
          double* dst = out[f] + offsets[static_cast<size_t>(r)];
          for (int64_t t = 0; t < block.periods(l); ++t) dst[t] = block.var(o.index, t, l);
        }
      }
    }
  });
  error.raise();
  std::vector<ColumnPtr> fields;
  for (size_t f = 0; f < kw.outputs.size(); ++f) {
    const OutputRef& o = kw.outputs[f];
    if (o.kind == 0) {
      fields.push_back(columnar::f64_list_checked(o.name, offsets, std::move(values[f])));
      continue;
    }
    ValidityBuilder validity(rows);
    if (o.null_for_nan) {
      for (int64_t r = 0; r < rows; ++r) {
        if (std::isnan(out[f][r])) {
          out[f][r] = 0.0;
          validity.set_null(r);
        }
      }
    }
    const int64_t nulls = validity.null_count();
    fields.push_back(make_primitive(o.name, kFloat64, std::move(values[f]), rows, validity.finish(), nulls));
  }
  return make_struct("projection", fields, rows);
}

ColumnPtr projection_totals_kernel(const std::vector<ColumnPtr>& inputs, const ProjectionKwargs& kw) {
  const Prepared p = prepare(inputs, kw);
  const int64_t rows = p.in.rows;
  const int64_t width = p.in.max_periods;
  const size_t n_out = kw.outputs.size();
  std::vector<std::vector<double>> totals(n_out);
  for (size_t f = 0; f < n_out; ++f)
    totals[f].assign(kw.outputs[f].kind == 0 ? static_cast<size_t>(width) : 1, 0.0);

  // Blocks run in waves over the threads; each wave's rows are then added in
  // row order, so no total depends on the split.
  const int64_t lanes = static_cast<int64_t>(L);
  const int64_t blocks = (rows + lanes - 1) / lanes;
  const int64_t wave = std::max<int64_t>(kWindow / lanes, 8 * split::threads());
  std::vector<int64_t> order(static_cast<size_t>(std::min(rows, wave * lanes)));
  const int64_t per_row_work = rows > 0 ? std::max<int64_t>(1, p.work / rows) : 1;
  for (int64_t w0 = 0; w0 < blocks; w0 += wave) {
    const int64_t w1 = std::min(blocks, w0 + wave);
    const int64_t first_row = w0 * lanes, last_row = std::min(rows, w1 * lanes);
    std::vector<int64_t> offsets(static_cast<size_t>(last_row - first_row) + 1, 0);
    for (int64_t r = first_row; r < last_row; ++r) {
      offsets[static_cast<size_t>(r - first_row) + 1] =
          offsets[static_cast<size_t>(r - first_row)] + p.in.periods[r];
    }
    std::vector<std::vector<double>> values(n_out);
    for (size_t f = 0; f < n_out; ++f) {
      values[f].resize(static_cast<size_t>(kw.outputs[f].kind == 0 ? offsets.back() : last_row - first_row));
    }
    order_rows(p.in.periods, first_row, last_row, order.data());
    FirstError error;
    split::rows(w1 - w0, per_row_work * (last_row - first_row), [&](int64_t first, int64_t last) {
      Block block(kw, p.in, p.plans);
      for (int64_t b = first; b < last; ++b) {
        const int64_t at = b * lanes;  // in the wave's order
        const size_t w = static_cast<size_t>(std::min(lanes, last_row - first_row - at));
        block.run(order.data() + at, w);
        error.note(block);
        for (size_t f = 0; f < n_out; ++f) {
          const OutputRef& o = kw.outputs[f];
          for (size_t l = 0; l < w; ++l) {
            const size_t i = static_cast<size_t>(order[static_cast<size_t>(at) + l] - first_row);
            if (o.kind == 1) {
              values[f][i] = block.scalar(o.index, l);
              continue;
            }
            double* dst = values[f].data() + offsets[i];
            for (int64_t t = 0; t < block.periods(l); ++t) dst[t] = block.var(o.index, t, l);
          }
        }
      }
    });
    error.raise();
    for (size_t f = 0; f < n_out; ++f) {
      const OutputRef& o = kw.outputs[f];
      double* total = totals[f].data();
      for (int64_t r = 0; r < last_row - first_row; ++r) {
        if (o.kind == 1) {
          const double v = values[f][static_cast<size_t>(r)];
          if (!(o.null_for_nan && std::isnan(v))) total[0] += v;
          continue;
        }
        const double* row = values[f].data() + offsets[static_cast<size_t>(r)];
        const int64_t n = offsets[static_cast<size_t>(r) + 1] - offsets[static_cast<size_t>(r)];
        for (int64_t t = 0; t < n; ++t) total[t] += row[t];
      }
    }
  }
  std::vector<ColumnPtr> fields;
  for (size_t f = 0; f < n_out; ++f) {
    const OutputRef& o = kw.outputs[f];
    if (o.kind == 1) {
      fields.push_back(make_float64(o.name, {totals[f][0]}));
      continue;
    }
    Buffer buf = Buffer::of<double>(static_cast<size_t>(std::max<int64_t>(1, width)));
    std::copy(totals[f].begin(), totals[f].end(), buf.as<double>());
    fields.push_back(columnar::f64_list_checked(o.name, {0, width}, std::move(buf)));
  }
  return make_struct("projection", fields, 1);
}

}  // namespace qv::projection
