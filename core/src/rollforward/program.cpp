/*
 * Derives what the roll-forward call needs from its keyword record before any row runs: the state
 * and point names read from the `ir` JSON, the output field names and type, and range checks on
 * the program's indices. op_name, op_target, op_label and op_operands give uniform access to the
 * operation variant, so validate_program and labelled_increments can walk any operation without
 * switching on its kind. The output-type rule reads only names, captures and labels, while
 * validate_program and validate_names compare indices and name counts with n_states, n_points and
 * the input counts. Each failure is raised through throw_compute with the offending field and its
 * bound in the message.
 */
#include "rollforward/program.h"

#include "support/error.h"
#include "support/fmt.h"

namespace qv::rollforward {
namespace {

// Shared message shape for every index check: the field path, its value, and a text describing the
// bound it broke.
[[noreturn]] void out_of_range(const std::string& what, uint64_t value, const std::string& bound) {
  throw_compute(format("rollforward: {} = {} is out of range ({})", what, value, bound));
}

}  // namespace

const char* op_name(const OpV2& op) {
  static constexpr const char* kNames[] = {"Add",       "Subtract", "Charge", "Grow",  "GrowCapped",
                                           "DeductNAR", "Ratchet",  "Floor",  "Round", "Apply"};
  // Names are looked up by variant index, so their order must follow the order of OpV2's
  // alternatives; the assert catches only a count mismatch, not a reordering.
  static_assert(std::size(kNames) == std::variant_size_v<OpV2>);
  return kNames[op.index()];
}

std::pair<uint64_t, uint64_t> op_target(const OpV2& op) {
  // Compiles because every alternative declares target_state and target_point.
  return std::visit([](const auto& o) { return std::pair{o.target_state, o.target_point}; }, op);
}

const std::optional<std::string>* op_label(const OpV2& op) {
  return std::visit(
      [](const auto& o) -> const std::optional<std::string>* {
        // Decided at compile time per alternative: Floor and Round have no `label` member, so they
        // yield nullptr rather than an empty optional.
        if constexpr (requires { o.label; }) return &o.label;
        else return nullptr;
      },
      op);
}

// The returned pointers point into `op`, so they stay valid only while that operation lives.
// Absent optional operands are skipped, and Floor and Round give an empty list.
std::vector<std::pair<const char*, const ArgRef*>> op_operands(const OpV2& op) {
  std::vector<std::pair<const char*, const ArgRef*>> out;
  auto add = [&](const char* name, const ArgRef& a) { out.emplace_back(name, &a); };
  auto add_opt = [&](const char* name, const std::optional<ArgRef>& a) {
    if (a) out.emplace_back(name, &*a);
  };
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, OpAdd> || std::is_same_v<T, OpSubtract>) {
          add("expr_arg", o.expr_arg);
        } else if constexpr (std::is_same_v<T, OpCharge> || std::is_same_v<T, OpGrow>) {
          add("rate_arg", o.rate_arg);
        } else if constexpr (std::is_same_v<T, OpGrowCapped>) {
          add("rate_arg", o.rate_arg);
          add("floor_arg", o.floor_arg);
          add("cap_arg", o.cap_arg);
        } else if constexpr (std::is_same_v<T, OpDeductNar>) {
          add("coi_rate_arg", o.coi_rate_arg);
          add("death_benefit_arg", o.death_benefit_arg);
          add_opt("corridor_factor_arg", o.corridor_factor_arg);
          add_opt("coi_discount_rate_arg", o.coi_discount_rate_arg);
          add_opt("credited_rate_arg", o.credited_rate_arg);
        } else if constexpr (std::is_same_v<T, OpRatchet>) {
          // For Ratchet, `when` is listed before `to`, following the order the operation reads
          // them.
          add_opt("when_arg", o.when_arg);
          add("to_arg", o.to_arg);
        } else if constexpr (std::is_same_v<T, OpApply>) {
          add("body_arg", o.body_arg);
        }
      },
      op);
  return out;
}

std::vector<std::string> state_names(const RollforwardKwargs& kw) {
  const kw::Json* states = kw.ir.find("states");
  if (states == nullptr || !states->is_array()) {
    throw_compute("rollforward: kwargs.ir.states missing or not an array");
  }
  std::vector<std::string> names;
  names.reserve(states->as_array().size());
  // Each states entry must be an object with a string "name"; a single bad entry rejects the whole
  // list.
  for (const kw::Json& s : states->as_array()) {
    const kw::Json* name = s.find("name");
    if (name == nullptr || !name->is_string()) throw_compute("rollforward: ir.states[i].name missing");
    names.push_back(name->as_string());
  }
  return names;
}

std::vector<std::string> decode_point_names(const kw::Json& ir) {
  const kw::Json* points = ir.find("points");
  if (points == nullptr || !points->is_array()) {
    throw_compute("rollforward: kwargs.ir.points missing or not an array");
  }
  std::vector<std::string> names;
  names.reserve(points->as_array().size());
  for (const kw::Json& p : points->as_array()) {
    if (!p.is_string()) throw_compute("rollforward: ir.points entry not str");
    names.push_back(p.as_string());
  }
  return names;
}

// Returns nothing when increments are not tracked, even if ops carry labels. Example: labels "a",
// none, "a" on ops 0, 1 and 2 give (0, "a") and then throw at op 2; the check is a linear scan per
// label.
std::vector<std::pair<size_t, std::string>> labelled_increments(const RollforwardKwargs& kw) {
  std::vector<std::pair<size_t, std::string>> out;
  if (!kw.track_increments) return out;
  for (size_t i = 0; i < kw.ops.size(); ++i) {
    const std::optional<std::string>* label = op_label(kw.ops[i]);
    if (label == nullptr || !label->has_value()) continue;
    for (const auto& [_, seen] : out) {
      if (seen == **label) {
        throw_compute(format(
            "rollforward: duplicate op label {} with track_increments=True \xE2\x80\x94 each labelled op emits "
            "its own increment field, so labels must be unique",
            quoted(**label)));
      }
    }
    out.emplace_back(i, **label);
  }
  return out;
}

std::vector<std::string> output_field_names(const RollforwardKwargs& kw, const std::vector<std::string>& states,
                                            const std::vector<std::string>& points) {
  std::vector<std::string> names;
  for (size_t c = 0; c < kw.captures_resolved.size(); ++c) {
    const CaptureSlot& slot = kw.captures_resolved[c];
    // A capture beyond the names would have no field name: refuse it plainly.
    if (slot.state >= states.size()) {
      out_of_range(format("captures_resolved[{}].state", c), slot.state,
                   format("ir.states names {} states", states.size()));
    }
    if (slot.point >= points.size()) {
      out_of_range(format("captures_resolved[{}].point", c), slot.point,
                   format("ir.points names {} points", points.size()));
    }
    // For example, a capture of state 0 at point 1 with names ["AV", ...] and [..., "eop"] becomes
    // "AV@eop".
    names.push_back(format("{}@{}", states[slot.state], points[slot.point]));
  }
  for (const auto& [_, label] : labelled_increments(kw)) names.push_back("increment_" + label);
  return names;
}

// The input fields are ignored; the type comes from the kwargs alone, so it matches the field
// names the call later assembles.
Field rollforward_output_type(const std::vector<Field>&, const RollforwardKwargs& kw) {
  std::vector<std::string> states = state_names(kw);
  std::vector<std::string> points = decode_point_names(kw.ir);
  std::vector<Field> fields;
  for (std::string& name : output_field_names(kw, states, points)) {
    fields.push_back(Field{std::move(name), DataType::list(kFloat64)});
  }
  return Field{"rollforward", DataType::structure(std::move(fields))};
}

void validate_program(const RollforwardKwargs& kw, size_t n_inputs) {
  const std::string states_bound = format("n_states = {}", kw.n_states);
  const std::string points_bound = format("n_points = {}", kw.n_points);
  const std::string inputs_bound = format("{} input columns", kw.input_columns.size());
  // Every index must be strictly below its limit, so a limit of zero rejects any value.
  auto check = [](const std::string& what, uint64_t value, uint64_t limit, const std::string& bound) {
    if (value >= limit) out_of_range(what, value, bound);
  };
  check("bop_idx", kw.bop_idx, kw.n_points, points_bound);
  check("eop_idx", kw.eop_idx, kw.n_points, points_bound);
  for (size_t i = 0; i < kw.ops.size(); ++i) {
    const OpV2& op = kw.ops[i];
    const std::string where = format("ops[{}] ({})", i, op_name(op));
    const auto [ts, tp] = op_target(op);
    check(where + " target_state", ts, kw.n_states, states_bound);
    check(where + " target_point", tp, kw.n_points, points_bound);
    for (const auto& [name, arg] : op_operands(op)) {
      // A variant that is not ArgInput is ArgState, the only other alternative of ArgRef.
      if (const auto* in = std::get_if<ArgInput>(arg)) {
        check(format("{} {}.idx", where, name), in->idx, kw.input_columns.size(), inputs_bound);
      } else {
        const auto& st = std::get<ArgState>(*arg);
        check(format("{} {}.state", where, name), st.state, kw.n_states, states_bound);
        check(format("{} {}.point", where, name), st.point, kw.n_points, points_bound);
      }
    }
  }
  for (size_t c = 0; c < kw.captures_resolved.size(); ++c) {
    check(format("captures_resolved[{}].state", c), kw.captures_resolved[c].state, kw.n_states, states_bound);
    check(format("captures_resolved[{}].point", c), kw.captures_resolved[c].point, kw.n_points, points_bound);
  }
  for (size_t k = 0; k < kw.lapse_state_indices.size(); ++k) {
    check(format("lapse_state_indices[{}]", k), kw.lapse_state_indices[k], kw.n_states, states_bound);
  }
  // The contract boundary indexes `input_columns`, while the per-policy counts index every input
  // (initial states, then columns, then counts), hence the different limits.
  if (kw.contract_boundary_arg) {
    check("contract_boundary_arg", *kw.contract_boundary_arg, kw.input_columns.size(), inputs_bound);
  }
  if (kw.per_policy_lengths_arg) {
    check("per_policy_lengths_arg", *kw.per_policy_lengths_arg, n_inputs, format("{} inputs", n_inputs));
  }
}

void validate_names(const RollforwardKwargs& kw, const std::vector<std::string>& states,
                    const std::vector<std::string>& points) {
  // Only too few names is an error; extra state or point names are accepted.
  if (states.size() < kw.n_states) {
    throw_compute(format("rollforward: ir.states names {} states, but n_states = {}", states.size(), kw.n_states));
  }
  if (points.size() < kw.n_points) {
    throw_compute(format("rollforward: ir.points names {} points, but n_points = {}", points.size(), kw.n_points));
  }
}

}  // namespace qv::rollforward
