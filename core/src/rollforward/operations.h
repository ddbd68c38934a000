// What each roll-forward operation computes.
//
// The element operators below give one new value from the target's old value
// (AV) and the operands, in the exact arithmetic order the results are defined
// by (no reordering: results are bit-exact). `apply_op` runs one compiled
// operation over a block of policy rows ("lanes") for one period: the kernel
// keeps several rows in flight so that the dependent chain of one row's
// arithmetic overlaps with the others'.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rollforward/program.h"
#include "support/cpu.h"

namespace qv::rollforward {

// 10 raised to the integer power d, by repeated squaring (the integer-power
// routine of the system math library; 1/r for negative d).
double pow10i(int32_t d);

// Rounding rule R(x, d) with f = pow10i(d): round(x * f) / f, halves away from
// zero; x unchanged when x or x * f is not finite.
inline double round_rule(double x, double f) {
  // Branch-free: with f >= 0, x * f is not finite whenever x is not.
  const double y = x * f;
  const double r = std::round(y) / f;
  return std::isfinite(y) ? r : x;
}

// The larger of two values; a NaN loses to a number, two NaNs give NaN.
inline double max_nan(double a, double b) { return (a > b || b != b) ? a : b; }

inline double add_value(double av, double v) { return v + av; }
inline double subtract_value(double av, double v) { return av - v; }
inline double charge(double av, double r) { return (1.0 - r) * av; }
inline double charge_rounded(double av, double r, double f) { return av - round_rule(r * av, f); }
inline double grow(double av, double r) { return (r + 1.0) * av; }
inline double grow_rounded(double av, double r, double f) { return av + round_rule(r * av, f); }
// Requires hi >= lo (checked by the caller); a NaN rate gives NaN.
inline double grow_capped(double av, double r, double lo, double hi) {
  const double x = lo > r ? lo : r;
  const double y = hi < x ? hi : x;
  return (y + 1.0) * av;
}
inline double ratchet(double av, double to) { return to > av ? to : av; }
inline double floor_at(double av, double value) { return value > av ? value : av; }

// Cost of insurance on the net amount at risk, before the charge is taken.
struct NarCharge {
  double nar;          // net amount at risk (negative is an error; NaN passes)
  double coi;          // charge, not yet rounded
  double reported_av;  // the account value the negative-NAR message shows
};
// NAR at the start of the period: NAR = DB - AV, with the corridor NAR >= (k - 1) AV.
inline NarCharge nar_charge_bop(double av, double q, double db, bool corridor, double k) {
  double nar = db - av;
  if (corridor) {
    const double c = k + (-1.0);
    nar = max_nan(nar, c * av);
  }
  return NarCharge{nar, q * nar, av};
}

// NAR at the end of the period: AV projected with the credited rate j and the
// charge discounted at i (either may be absent: `has_i`, `has_j`).
inline NarCharge nar_charge_eop(double av, double q, double db, bool corridor, double k, bool has_i, double i,
                                bool has_j, double j) {
  const double v = has_i ? 1.0 / (i + 1.0) : 1.0;
  const double g = has_j ? j + 1.0 : 1.0;
  const double a = g * av;
  double nar = (db - a) / (1.0 - ((q * g) * v));
  if (corridor) {
    const double c = k + (-1.0);
    const double m = (c * a) / ((((q * c) * g) * v) + 1.0);
    nar = max_nan(nar, m);
  }
  return NarCharge{nar, (q * nar) * v, a};
}

[[noreturn]] void throw_negative_nar(int64_t period, double reported_av, double db);

// --- compiled form ----------------------------------------------------------

enum class OpKind : uint8_t { Add, Subtract, Charge, Grow, GrowCapped, DeductNar, Ratchet, Floor, Round, Apply };

// Where an operand's per-lane values live: an input column's values for the
// current period, or a state at a point (its current values).
struct Source {
  bool present = false;
  bool state = false;
  uint32_t index = 0;  // input column, or state * n_points + point
};

struct CompiledOp {
  OpKind kind = OpKind::Add;
  uint32_t target = 0;     // state * n_points + point
  uint32_t state_end = 0;  // one past the target state's last point slot
  // Operands: Add/Subtract {amount}; Charge/Grow {rate}; GrowCapped {rate,
  // floor, cap}; DeductNAR {q, DB, corridor, discount, credited}; Ratchet {to, when}.
  Source src[5];
  bool nar_at_end_of_period = false;
  bool rounded = false;
  double round_factor = 1.0;  // pow10i(decimals or round_charge)
  double constant = 0.0;      // Floor
  int32_t inc_slot = -1;      // labelled increment it feeds, or -1
};

// Compiles the program's operations (indices already validated).
std::vector<CompiledOp> compile_ops(const RollforwardKwargs& kw, const std::vector<int32_t>& inc_slots);

// Rows rolled forward together (lanes). Enough to hide the latency of one
// row's dependent arithmetic; few enough that a block's values stay in L1.
inline constexpr size_t kLanes = 32;

// One period of a block of lanes. Every per-lane array holds kLanes values;
// `keep[l]` (all ones or zero) says whether lane l runs this period. Lanes
// that do not run are computed too (their values are never read) but never fail.
struct LaneFrame {
  double* cur;                  // [state * n_points + point][kLanes]
  const double* const* inputs;  // per input column: this period's values of the lanes
  double* increments;           // [slot][kLanes]
  const uint64_t* keep;         // [kLanes]
  int64_t period;
  bool single;  // one row: raise errors directly instead of asking for a retry
};

// Applies the operations in order to every lane (one call per period, so the
// dispatch is paid once per period rather than once per operation). Returns
// false when an active lane failed and the frame is not `single` (the caller
// reruns the rows one by one, so the first failing row raises its own error);
// with `single`, the error is thrown.
bool apply_ops(const std::vector<CompiledOp>& ops, const LaneFrame& f);

}  // namespace qv::rollforward
