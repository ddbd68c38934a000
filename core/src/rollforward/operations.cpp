/*
 * Turns the parsed operation list into flat CompiledOp records and applies them to a LaneFrame,
 * one operation at a time across all kLanes lanes of a block. compile_ops resolves each operand to
 * a Source (an input column index or a state-point slot), and each target to its slot and the end
 * of its state's slots. apply_ops runs the list in program order each period, and every operation
 * writes through map_lanes, which also records increments and copies new values to later points.
 * In a multi-lane frame an operation returns false when a running lane fails, so the runner reruns
 * the block row by row; with single set it throws a message with lane 0's figures instead.
 */
#include "rollforward/operations.h"

#include "support/error.h"
#include "support/fmt.h"

namespace qv::rollforward {

double pow10i(int32_t d) {
  // The same steps as the integer-power routine, so rounding to many digits
  // agrees with it bit for bit (exact up to 10^22 either way).
  const bool reciprocal = d < 0;
  int64_t b = d;
  double a = 10.0;
  double r = 1.0;
  // Square-and-multiply over the bits of d: for d = 5, r picks up 10 and 10^4 to give 10^5, and d
  // = 0 returns 1.0. For negative d, b & 1 still flags odd values and b /= 2 truncates toward
  // zero, so d = -3 builds 1000 and returns 1.0 / 1000.
  while (true) {
    if (b & 1) r *= a;
    b /= 2;
    if (b == 0) break;
    a *= a;
  }
  return reciprocal ? 1.0 / r : r;
}

// Called from deduct on a single-row run before anything is written, so the figures are the ones
// the charge was computed from; amounts appear with two decimals.
void throw_negative_nar(int64_t period, double reported_av, double db) {
  throw_compute(format(
      "deduct_nar: net amount at risk is negative in period {} (account value {} exceeds death benefit {}). "
      "A negative amount at risk credits the account value instead of charging it, and compounds. Pass "
      "corridor_factor= for the standard corridor test, or raise the death benefit.",
      period, to_text_fixed(reported_av, 2), to_text_fixed(db, 2)));
}

namespace {

// Inputs resolve to their column index, read through the frame's per-input pointers; states
// resolve to the flat slot state * n_points + point, so state 2, point 1 with four points is slot
// 9.
Source source_of(const ArgRef& a, uint64_t n_points) {
  if (const auto* in = std::get_if<ArgInput>(&a)) return Source{true, false, static_cast<uint32_t>(in->idx)};
  const auto& st = std::get<ArgState>(a);
  return Source{true, true, static_cast<uint32_t>(st.state * n_points + st.point)};
}

// An absent optional operand gives a default Source; the appliers test its present flag before
// reading it.
Source source_of(const std::optional<ArgRef>& a, uint64_t n_points) {
  return a ? source_of(*a, n_points) : Source{};
}

// Without decimals the operation keeps its unrounded path; with them the factor is 10^d, so 2
// decimals give 100.0.
void set_rounding(CompiledOp& c, const std::optional<int32_t>& d) {
  if (!d) return;
  c.rounded = true;
  c.round_factor = pow10i(*d);
}

// Runs `elem(l, old)` on every lane: writes the target, the increment when the
// operation feeds one, and the new value to the later points of its state.
template <class Elem>
[[gnu::always_inline]] inline void map_lanes(const CompiledOp& op, const LaneFrame& f, Elem&& elem) {
  // Every lane is computed, stopped ones included, so the loops have no branch; the runner masks
  // what stopped lanes produce.
  double* tgt = f.cur + op.target * kLanes;
  if (op.inc_slot >= 0) {
    double* inc = f.increments + static_cast<size_t>(op.inc_slot) * kLanes;
    for (size_t l = 0; l < kLanes; ++l) {
      const double old = tgt[l];
      const double nv = elem(l, old);
      tgt[l] = nv;
      // The increment is the change this operation made: 100 becoming 103 records 3.0.
      inc[l] = nv - old;
    }
  } else {
    for (size_t l = 0; l < kLanes; ++l) tgt[l] = elem(l, tgt[l]);
  }
  // Points after the target in the same state follow it: with three points, state 1 point 0 is
  // slot 3, state_end is 6, and slots 4 and 5 take the new value.
  for (uint32_t slot = op.target + 1; slot < op.state_end; ++slot) {
    double* later = f.cur + slot * kLanes;
    for (size_t l = 0; l < kLanes; ++l) later[l] = tgt[l];
  }
}

// State operands are read from the frame's current values at slot * kLanes; inputs come through
// the pointer the runner set for this period.
const double* lanes_of(const Source& s, const LaneFrame& f) {
  return s.state ? f.cur + s.index * kLanes : f.inputs[s.index];
}

// Whether any running lane has `fails(l)`; branch-free, so it vectorises.
template <class Fails>
[[gnu::always_inline]] inline bool any_running(const LaneFrame& f, Fails&& fails) {
  uint64_t any = 0;
  // Each lane's failure becomes an all-ones mask ANDed with keep, so lanes not running this period
  // never count.
  for (size_t l = 0; l < kLanes; ++l) any |= (fails(l) ? ~uint64_t{0} : uint64_t{0}) & f.keep[l];
  return any != 0;
}

template <class Charge>
[[gnu::always_inline]] inline bool deduct(const CompiledOp& op, const LaneFrame& f, const double* db,
                                          Charge&& charge) {
  // One row: check before anything is written, so the message shows the
  // figures the charge was computed from.
  if (f.single && f.keep[0] != 0) {
    const NarCharge c = charge(0, f.cur[op.target * kLanes]);
    if (c.nar < 0.0) throw_negative_nar(f.period, c.reported_av, db[0]);
  }
  // Collected over running lanes while the values are written; a false return leaves the block
  // partly updated, and the runner reruns its rows one by one into the same output positions.
  uint64_t negative = 0;
  const double factor = op.round_factor;
  if (op.rounded) {
    map_lanes(op, f, [&](size_t l, double av) {
      const NarCharge c = charge(l, av);
      negative |= (c.nar < 0.0 ? ~uint64_t{0} : uint64_t{0}) & f.keep[l];
      return av - round_rule(c.coi, factor);
    });
  } else {
    map_lanes(op, f, [&](size_t l, double av) {
      const NarCharge c = charge(l, av);
      negative |= (c.nar < 0.0 ? ~uint64_t{0} : uint64_t{0}) & f.keep[l];
      return av - c.coi;
    });
  }
  return negative == 0;
}

[[gnu::always_inline]] inline bool apply_deduct_nar(const CompiledOp& op, const LaneFrame& f) {
  const double* q = lanes_of(op.src[0], f);
  const double* db = lanes_of(op.src[1], f);
  const bool corridor = op.src[2].present;
  // Absent operands point at q's lanes so every pointer can be indexed without a branch; the
  // corridor, has_i and has_j flags are passed alongside them.
  const double* k = corridor ? lanes_of(op.src[2], f) : q;
  if (!op.nar_at_end_of_period) {
    return deduct(op, f, db, [&](size_t l, double av) { return nar_charge_bop(av, q[l], db[l], corridor, k[l]); });
  }
  // compile_ops fills src[3] and src[4] only for end-of-period charges, so they are read only on
  // this path.
  const bool has_i = op.src[3].present, has_j = op.src[4].present;
  const double* i = has_i ? lanes_of(op.src[3], f) : q;
  const double* j = has_j ? lanes_of(op.src[4], f) : q;
  return deduct(op, f, db, [&](size_t l, double av) {
    return nar_charge_eop(av, q[l], db[l], corridor, k[l], has_i, i[l], has_j, j[l]);
  });
}

[[gnu::always_inline]] inline bool apply_grow_capped(const CompiledOp& op, const LaneFrame& f) {
  const double* r = lanes_of(op.src[0], f);
  const double* lo = lanes_of(op.src[1], f);
  const double* hi = lanes_of(op.src[2], f);
  // Written as a negated comparison, so a NaN floor or cap fails as well as a floor above the cap;
  // the check runs before anything is written.
  if (any_running(f, [&](size_t l) { return !(hi[l] >= lo[l]); })) {
    if (!f.single) return false;
    // A single-row frame runs only lane 0, so lo[0] and hi[0] are the failing row's figures.
    throw_compute(format("rollforward: GrowCapped in period {}: min > max, or either was NaN. min = {}, max = {}",
                         f.period, lo[0], hi[0]));
  }
  map_lanes(op, f, [&](size_t l, double av) { return grow_capped(av, r[l], lo[l], hi[l]); });
  return true;
}

}  // namespace

std::vector<CompiledOp> compile_ops(const RollforwardKwargs& kw, const std::vector<int32_t>& inc_slots) {
  const uint64_t np = kw.n_points;
  std::vector<CompiledOp> out;
  out.reserve(kw.ops.size());
  for (size_t i = 0; i < kw.ops.size(); ++i) {
    CompiledOp c;
    const auto [ts, tp] = op_target(kw.ops[i]);
    // Flat slot of the target, and one past the last slot of its state, which bounds the copy to
    // later points in map_lanes.
    c.target = static_cast<uint32_t>(ts * np + tp);
    c.state_end = static_cast<uint32_t>((ts + 1) * np);
    // at() throws when inc_slots is shorter than the operation list; -1 means the operation feeds
    // no increment.
    c.inc_slot = inc_slots.at(i);
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, OpAdd>) {
            c.kind = OpKind::Add;
            c.src[0] = source_of(o.expr_arg, np);
          } else if constexpr (std::is_same_v<T, OpSubtract>) {
            c.kind = OpKind::Subtract;
            c.src[0] = source_of(o.expr_arg, np);
          } else if constexpr (std::is_same_v<T, OpCharge>) {
            c.kind = OpKind::Charge;
            c.src[0] = source_of(o.rate_arg, np);
            set_rounding(c, o.round_charge);
          } else if constexpr (std::is_same_v<T, OpGrow>) {
            c.kind = OpKind::Grow;
            c.src[0] = source_of(o.rate_arg, np);
            set_rounding(c, o.round_charge);
          } else if constexpr (std::is_same_v<T, OpGrowCapped>) {
            c.kind = OpKind::GrowCapped;
            c.src[0] = source_of(o.rate_arg, np);
            c.src[1] = source_of(o.floor_arg, np);
            c.src[2] = source_of(o.cap_arg, np);
          } else if constexpr (std::is_same_v<T, OpDeductNar>) {
            c.kind = OpKind::DeductNar;
            c.src[0] = source_of(o.coi_rate_arg, np);
            c.src[1] = source_of(o.death_benefit_arg, np);
            c.src[2] = source_of(o.corridor_factor_arg, np);
            // The discount and credited rates only count at the end of the period.
            if (o.nar_at_end_of_period) {
              c.src[3] = source_of(o.coi_discount_rate_arg, np);
              c.src[4] = source_of(o.credited_rate_arg, np);
            }
            c.nar_at_end_of_period = o.nar_at_end_of_period;
            set_rounding(c, o.round_charge);
          } else if constexpr (std::is_same_v<T, OpRatchet>) {
            c.kind = OpKind::Ratchet;
            c.src[0] = source_of(o.to_arg, np);
            c.src[1] = source_of(o.when_arg, np);
          } else if constexpr (std::is_same_v<T, OpFloor>) {
            c.kind = OpKind::Floor;
            c.constant = o.value;
          } else if constexpr (std::is_same_v<T, OpRound>) {
            c.kind = OpKind::Round;
            set_rounding(c, o.decimals);
          } else {
            // Every remaining alternative becomes Apply, which apply_op_body reports as not
            // evaluable once a lane runs it.
            c.kind = OpKind::Apply;
          }
        },
        kw.ops[i]);
    out.push_back(c);
  }
  return out;
}

namespace {

[[gnu::always_inline]] inline bool apply_op_body(const CompiledOp& op, const LaneFrame& f) {
  switch (op.kind) {
    case OpKind::Add: {
      const double* v = lanes_of(op.src[0], f);
      map_lanes(op, f, [&](size_t l, double av) { return add_value(av, v[l]); });
      return true;
    }
    case OpKind::Subtract: {
      const double* v = lanes_of(op.src[0], f);
      map_lanes(op, f, [&](size_t l, double av) { return subtract_value(av, v[l]); });
      return true;
    }
    case OpKind::Charge: {
      const double* r = lanes_of(op.src[0], f);
      const double fac = op.round_factor;
      if (op.rounded) map_lanes(op, f, [&](size_t l, double av) { return charge_rounded(av, r[l], fac); });
      else map_lanes(op, f, [&](size_t l, double av) { return charge(av, r[l]); });
      return true;
    }
    case OpKind::Grow: {
      const double* r = lanes_of(op.src[0], f);
      const double fac = op.round_factor;
      if (op.rounded) map_lanes(op, f, [&](size_t l, double av) { return grow_rounded(av, r[l], fac); });
      else map_lanes(op, f, [&](size_t l, double av) { return grow(av, r[l]); });
      return true;
    }
    case OpKind::GrowCapped: return apply_grow_capped(op, f);
    case OpKind::DeductNar: return apply_deduct_nar(op, f);
    case OpKind::Ratchet: {
      const double* to = lanes_of(op.src[0], f);
      if (op.src[1].present) {
        // -0.0 compares equal to 0.0, so it also skips the ratchet.
        const double* when = lanes_of(op.src[1], f);
        // A condition of exactly 0.0 skips the ratchet; NaN counts as true.
        map_lanes(op, f, [&](size_t l, double av) { return when[l] == 0.0 ? av : ratchet(av, to[l]); });
      } else {
        map_lanes(op, f, [&](size_t l, double av) { return ratchet(av, to[l]); });
      }
      return true;
    }
    case OpKind::Floor: {
      const double value = op.constant;
      map_lanes(op, f, [&](size_t, double av) { return floor_at(av, value); });
      return true;
    }
    case OpKind::Round: {
      const double fac = op.round_factor;
      map_lanes(op, f, [&](size_t, double av) { return round_rule(av, fac); });
      return true;
    }
    case OpKind::Apply:
      // With no lane running, the operation is skipped; otherwise a block returns false so its
      // rows rerun singly, and the single row throws.
      if (!any_running(f, [](size_t) { return true; })) return true;
      if (!f.single) return false;
      throw_compute("rollforward: Apply is an escape hatch and is not yet evaluable by the kernel");
  }
  // Reached only for a kind value outside the enumeration.
  QV_ASSERT(false);
  return false;
}

// The same loops for the baseline instruction set and, where the processor
// has it, AVX2 (four lanes per instruction). No fused multiply-add either way.
// The baseline keeps one function per operation: with two-operand
// instructions, the register allocation picks which NaN operand's payload a
// sum or product keeps, and that must not change with how the code is laid out.
[[gnu::flatten]] bool apply_op_baseline(const CompiledOp& op, const LaneFrame& f) { return apply_op_body(op, f); }
#if defined(__x86_64__)
// The whole list runs inside one AVX2-targeted function, so every operation body is inlined and
// compiled for AVX2, unlike the baseline, which calls apply_op_baseline per operation.
[[gnu::flatten, gnu::target("avx2")]] bool apply_ops_avx2(const std::vector<CompiledOp>& ops, const LaneFrame& f) {
  for (const CompiledOp& op : ops) {
    if (!apply_op_body(op, f)) return false;
  }
  return true;
}
#endif

}  // namespace

bool apply_ops(const std::vector<CompiledOp>& ops, const LaneFrame& f) {
#if defined(__x86_64__)
  // use_avx2 is checked on each call; both paths take the same operations and frame and stop at
  // the first operation that returns false.
  if (use_avx2()) return apply_ops_avx2(ops, f);
#endif
  for (const CompiledOp& op : ops) {
    if (!apply_op_baseline(op, f)) return false;
  }
  return true;
}

}  // namespace qv::rollforward
