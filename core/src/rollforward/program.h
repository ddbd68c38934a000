// The roll-forward program: the keyword record that carries it, the names of
// its states and points, its labelled increments, the output-type rule, and
// the one-time range check of every index it holds.
//
// A program names states (rolled-forward balances) and points (moments inside
// a period, values flowing from lower to higher points); operations read and
// write state values at points; captures pick the state/point pairs returned.
// Inputs reach the call in this order: one initial-value column per state, one
// column per entry of `input_columns`, then the optional per-policy period
// counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/dtype.h"
#include "kwargs/json.h"
#include "kwargs/record.h"

namespace qv::rollforward {

// Operand of an operation: an input column, or a state's current value at a point.
struct ArgInput {
  uint64_t idx = 0;
};
struct ArgState {
  uint64_t state = 0;
  uint64_t point = 0;
};
using ArgRef = std::variant<ArgInput, ArgState>;

struct OpAdd {
  uint64_t target_state = 0, target_point = 0;
  ArgRef expr_arg;
  std::optional<std::string> label;
};
struct OpSubtract {
  uint64_t target_state = 0, target_point = 0;
  ArgRef expr_arg;
  std::optional<std::string> label;
};
struct OpCharge {
  uint64_t target_state = 0, target_point = 0;
  ArgRef rate_arg;
  std::optional<int32_t> round_charge;
  std::optional<std::string> label;
};
struct OpGrow {
  uint64_t target_state = 0, target_point = 0;
  ArgRef rate_arg;
  std::optional<int32_t> round_charge;
  std::optional<std::string> label;
};
struct OpGrowCapped {
  uint64_t target_state = 0, target_point = 0;
  ArgRef rate_arg, floor_arg, cap_arg;
  std::optional<std::string> label;
};
struct OpDeductNar {
  uint64_t target_state = 0, target_point = 0;
  ArgRef coi_rate_arg, death_benefit_arg;
  bool nar_at_end_of_period = false;
  std::optional<ArgRef> coi_discount_rate_arg, credited_rate_arg, corridor_factor_arg;
  std::optional<int32_t> round_charge;
  std::optional<std::string> label;
};
struct OpRatchet {
  uint64_t target_state = 0, target_point = 0;
  ArgRef to_arg;
  std::optional<ArgRef> when_arg;
  std::optional<std::string> label;
};
struct OpFloor {
  uint64_t target_state = 0, target_point = 0;
  double value = 0.0;
};
struct OpRound {
  uint64_t target_state = 0, target_point = 0;
  int32_t decimals = 0;
};
struct OpApply {
  uint64_t target_state = 0, target_point = 0;
  ArgRef body_arg;
  std::optional<std::string> label;
};
using OpV2 = std::variant<OpAdd, OpSubtract, OpCharge, OpGrow, OpGrowCapped, OpDeductNar, OpRatchet, OpFloor,
                          OpRound, OpApply>;

struct CaptureSlot {
  uint64_t state = 0;
  uint64_t point = 0;
};

struct RollforwardKwargs {
  kw::Json ir;
  std::vector<std::vector<std::string>> captures;
  bool track_increments = false;
  std::vector<std::string> lapse_when_all_non_positive;
  std::optional<std::string> contract_boundary;
  uint64_t n_states = 0;
  uint64_t n_points = 0;
  uint64_t n_periods = 0;
  uint64_t bop_idx = 0;
  uint64_t eop_idx = 0;
  std::vector<std::string> input_columns;
  std::vector<OpV2> ops;
  std::vector<CaptureSlot> captures_resolved;
  std::vector<uint64_t> lapse_state_indices;
  std::optional<uint64_t> contract_boundary_arg;
  std::optional<uint64_t> per_policy_lengths_arg;
  bool require_uniform = false;
};

// The tag of an operation ("Add", "GrowCapped", ...).
const char* op_name(const OpV2& op);
// Target (state, point) and label of any operation; "Floor" and "Round" have no label.
std::pair<uint64_t, uint64_t> op_target(const OpV2& op);
const std::optional<std::string>* op_label(const OpV2& op);
// The operands of an operation by field name, in the order it reads them.
std::vector<std::pair<const char*, const ArgRef*>> op_operands(const OpV2& op);

// Names carried in `ir`: states first, then points, with their messages.
std::vector<std::string> state_names(const RollforwardKwargs& kw);
std::vector<std::string> decode_point_names(const kw::Json& ir);

// (operation index, label) of every labelled operation when increments are
// tracked; a repeated label is an error.
std::vector<std::pair<size_t, std::string>> labelled_increments(const RollforwardKwargs& kw);

// Output field names: "state@point" per capture, then "increment_label".
std::vector<std::string> output_field_names(const RollforwardKwargs& kw, const std::vector<std::string>& states,
                                            const std::vector<std::string>& points);

// The field export's rule: Struct "rollforward" of List[Float64] fields, named
// after the program's captures and labels (the input fields do not matter).
Field rollforward_output_type(const std::vector<Field>& fields, const RollforwardKwargs& kw);

// Rejects a program whose indices leave their ranges (states, points, input
// columns, captures, lapse states, contract boundary, per-policy counts), so
// the row loop never reads outside a buffer. `n_inputs` counts every input.
void validate_program(const RollforwardKwargs& kw, size_t n_inputs);
// Rejects `ir` names fewer than the states and points the program uses.
void validate_names(const RollforwardKwargs& kw, const std::vector<std::string>& states,
                    const std::vector<std::string>& points);

}  // namespace qv::rollforward

// --- keyword declarations ---------------------------------------------------

template <>
struct qv::kw::Union<qv::rollforward::ArgRef> {
  using Input = qv::rollforward::ArgInput;
  using State = qv::rollforward::ArgState;
  static constexpr const char* name = "ArgRef";
  static constexpr const char* tag = "kind";
  static constexpr auto variants = std::make_tuple(
      variant<Input>("input", "Input", field("idx", &Input::idx)),
      variant<State>("state", "State", field("state", &State::state), field("point", &State::point)));
};

template <>
struct qv::kw::Union<qv::rollforward::OpV2> {
  using Add = qv::rollforward::OpAdd;
  using Subtract = qv::rollforward::OpSubtract;
  using Charge = qv::rollforward::OpCharge;
  using Grow = qv::rollforward::OpGrow;
  using GrowCapped = qv::rollforward::OpGrowCapped;
  using DeductNar = qv::rollforward::OpDeductNar;
  using Ratchet = qv::rollforward::OpRatchet;
  using Floor = qv::rollforward::OpFloor;
  using Round = qv::rollforward::OpRound;
  using Apply = qv::rollforward::OpApply;
  static constexpr const char* name = "OpV2";
  static constexpr const char* tag = "op";
  static constexpr auto variants = std::make_tuple(
      variant<Add>("Add", field("target_state", &Add::target_state), field("target_point", &Add::target_point),
                   field("expr_arg", &Add::expr_arg), field("label", &Add::label)),
      variant<Subtract>("Subtract", field("target_state", &Subtract::target_state),
                        field("target_point", &Subtract::target_point), field("expr_arg", &Subtract::expr_arg),
                        field("label", &Subtract::label)),
      variant<Charge>("Charge", field("target_state", &Charge::target_state),
                      field("target_point", &Charge::target_point), field("rate_arg", &Charge::rate_arg),
                      field("round_charge", &Charge::round_charge), field("label", &Charge::label)),
      variant<Grow>("Grow", field("target_state", &Grow::target_state), field("target_point", &Grow::target_point),
                    field("rate_arg", &Grow::rate_arg), field("round_charge", &Grow::round_charge),
                    field("label", &Grow::label)),
      variant<GrowCapped>("GrowCapped", field("target_state", &GrowCapped::target_state),
                          field("target_point", &GrowCapped::target_point),
                          field("rate_arg", &GrowCapped::rate_arg), field("floor_arg", &GrowCapped::floor_arg),
                          field("cap_arg", &GrowCapped::cap_arg), field("label", &GrowCapped::label)),
      variant<DeductNar>("DeductNAR", field("target_state", &DeductNar::target_state),
                         field("target_point", &DeductNar::target_point),
                         field("coi_rate_arg", &DeductNar::coi_rate_arg),
                         field("death_benefit_arg", &DeductNar::death_benefit_arg),
                         field("nar_at_end_of_period", &DeductNar::nar_at_end_of_period, false),
                         field("coi_discount_rate_arg", &DeductNar::coi_discount_rate_arg),
                         field("credited_rate_arg", &DeductNar::credited_rate_arg),
                         field("corridor_factor_arg", &DeductNar::corridor_factor_arg),
                         field("round_charge", &DeductNar::round_charge), field("label", &DeductNar::label)),
      variant<Ratchet>("Ratchet", field("target_state", &Ratchet::target_state),
                       field("target_point", &Ratchet::target_point), field("to_arg", &Ratchet::to_arg),
                       field("when_arg", &Ratchet::when_arg), field("label", &Ratchet::label)),
      variant<Floor>("Floor", field("target_state", &Floor::target_state),
                     field("target_point", &Floor::target_point), field("value", &Floor::value)),
      variant<Round>("Round", field("target_state", &Round::target_state),
                     field("target_point", &Round::target_point), field("decimals", &Round::decimals)),
      variant<Apply>("Apply", field("target_state", &Apply::target_state),
                     field("target_point", &Apply::target_point), field("body_arg", &Apply::body_arg),
                     field("label", &Apply::label)));
};

template <>
struct qv::kw::Record<qv::rollforward::CaptureSlot> {
  using C = qv::rollforward::CaptureSlot;
  static constexpr const char* name = "CaptureSlot";
  static constexpr auto fields = std::make_tuple(field("state", &C::state), field("point", &C::point));
};

template <>
struct qv::kw::Record<qv::rollforward::RollforwardKwargs> {
  using K = qv::rollforward::RollforwardKwargs;
  static constexpr const char* name = "RollforwardKwargs";
  static constexpr auto fields = std::make_tuple(
      field("ir", &K::ir), field("captures", &K::captures), field("track_increments", &K::track_increments),
      field("lapse_when_all_non_positive", &K::lapse_when_all_non_positive),
      field("contract_boundary", &K::contract_boundary), field("n_states", &K::n_states),
      field("n_points", &K::n_points), field("n_periods", &K::n_periods), field("bop_idx", &K::bop_idx),
      field("eop_idx", &K::eop_idx), field("input_columns", &K::input_columns), field("ops", &K::ops),
      field("captures_resolved", &K::captures_resolved),
      field("lapse_state_indices", &K::lapse_state_indices, value_init),
      field("contract_boundary_arg", &K::contract_boundary_arg, std::nullopt),
      field("per_policy_lengths_arg", &K::per_policy_lengths_arg, std::nullopt),
      field("require_uniform", &K::require_uniform, false));
};
