/*
 * Reads and checks the roll-forward kernel's inputs before any period runs. read_inputs casts the
 * state initial values, then the input columns, then the optional period counts. policy_count
 * reconciles their row counts, with a one-row input standing for every row. row_periods then gives
 * each row's period count, indexing rows 0 to n - 1 of every multi-row input, so n should be the
 * count policy_count returned. rollforward_operands describes the expected operands for signature
 * messages, and check_uniform checks the lead's list lengths under a uniform schedule.
 */
#include "rollforward/inputs.h"

#include <algorithm>
#include <limits>
#include <map>

#include "host/cast.h"
#include "support/error.h"
#include "support/fmt.h"
#include "columnar/list_lengths.h"

namespace qv::rollforward {
namespace {

std::vector<columnar::F64Plain> read_state_inits(const std::vector<ColumnPtr>& inputs, size_t n_states) {
  std::vector<columnar::F64Plain> out;
  for (size_t s = 0; s < n_states; ++s) out.emplace_back(inputs[s]);  // every cast before any null check
  for (const columnar::F64Plain& init : out) {
    // The message does not name the state, only that some initial value is null.
    if (init.has_nulls()) throw_compute("rollforward: null state-init values not yet supported");
  }
  return out;
}

// A List input: its values cast to Float64; no null row, no null value.
columnar::F64Operand read_list_input(const ColumnPtr& col, const std::string& name) {
  // Null outer rows are rejected before the operand is built, so the inner check below sees only
  // null values.
  if (col->null_count() > 0)
    throw_compute(format("rollforward: null outer list at input column {} not supported", name));
  columnar::F64Operand input(col, columnar::ListRows::Broadcast);
  // Raises the cast's own error first, if the values could not be cast.
  if (input.lists()->cast_has_nulls()) {
    throw_compute(format("rollforward: null inner values at input column {} not supported", name));
  }
  return input;
}

// A numeric or Boolean input, cast to Float64 (true is 1.0); no null value.
columnar::F64Operand read_scalar_input(const ColumnPtr& col, const std::string& name) {
  columnar::F64Operand input(col, columnar::ListRows::Broadcast);
  if (input.plain()->has_nulls()) {
    throw_compute(format("rollforward: null value at scalar input column {} not supported", name));
  }
  return input;
}

// Each input column is numbers or a List of numbers (rollforward_operands).
std::vector<columnar::F64Operand> read_input_columns(const std::vector<ColumnPtr>& inputs,
                                                     const RollforwardKwargs& kw) {
  std::vector<columnar::F64Operand> slices;
  for (size_t j = 0; j < kw.input_columns.size(); ++j) {
    // Input columns come right after the n_states initial-value columns.
    const ColumnPtr& col = inputs[kw.n_states + j];
    const std::string& name = kw.input_columns[j];
    slices.push_back(col->dtype().is_list() ? read_list_input(col, name) : read_scalar_input(col, name));
  }
  return slices;
}

PeriodCounts read_period_counts(const ColumnPtr& col) {
  ColumnPtr cast = qv::cast(col, kInt64);
  if (cast->null_count() > 0) throw_compute("rollforward: null per-policy length not supported");
  // The cast column is merged into one chunk so that one values pointer covers every row. keep
  // holds the merged column alongside that pointer.
  ColumnPtr merged = rechunk(cast);
  if (merged->n_chunks() != 1) throw_compute("rollforward: per-policy lengths not contiguous");
  return PeriodCounts{merged->single().values<int64_t>(), merged->length(), merged};
}

// An input as the length check sees it: its row count and what it is.
struct RowSource {
  enum Kind { InitialValue, InputColumn, PeriodCounts } kind;
  size_t index;
  int64_t rows;
};

// What a message calls an input; states by name when the program names them
// (an unreadable program is reported later, on its own).
std::string source_label(const RowSource& src, const RollforwardKwargs& kw) {
  switch (src.kind) {
    case RowSource::InputColumn: return "input column " + kw.input_columns[src.index];
    case RowSource::PeriodCounts: return "the column of per-policy period counts";
    case RowSource::InitialValue: break;
  }
  // state_names can throw on an unreadable program; the label then falls back to the state's
  // index.
  try {
    const std::vector<std::string> names = state_names(kw);
    if (src.index < names.size()) return "initial value of state " + names[src.index];
  } catch (const Error&) {
  }
  return format("initial value of state {}", src.index);
}

}  // namespace

columnar::Signature rollforward_operands(const RollforwardKwargs& kw) {
  columnar::Signature signature{"rollforward", {}};
  std::vector<std::string> states;
  try {
    states = state_names(kw);
  } catch (const Error&) {
    // An unreadable program is reported on its own, later.
  }
  // A state is labelled by its quoted name, or by its index when the names could not be read or
  // run short.
  for (size_t s = 0; s < kw.n_states; ++s) {
    const std::string state = s < states.size() ? quoted(states[s]) : format("{}", s);
    signature.operands.push_back({format("initial[{}]", state), columnar::Kind::Numbers});
  }
  for (const std::string& name : kw.input_columns) signature.operands.push_back({name, columnar::kNumberOrList});
  // The n_periods operand is listed only when the lengths argument sits right after the input
  // columns. With 2 states and 3 inputs, that argument must be 5.
  if (kw.per_policy_lengths_arg && *kw.per_policy_lengths_arg == signature.operands.size()) {
    signature.operands.push_back({"n_periods", columnar::Kind::Integers});
  }
  return signature;
}

const columnar::F64Lists* KernelInputs::lead() const {
  for (const columnar::F64Operand& s : slices) {
    if (s.is_list()) return s.lists();
  }
  return nullptr;
}

KernelInputs read_inputs(const std::vector<ColumnPtr>& inputs, const RollforwardKwargs& kw) {
  KernelInputs in;
  in.inits = read_state_inits(inputs, kw.n_states);
  in.slices = read_input_columns(inputs, kw);
  // Counts are read only when the program names a column for them.
  if (kw.per_policy_lengths_arg) in.counts = read_period_counts(inputs[*kw.per_policy_lengths_arg]);
  return in;
}

// When the inputs disagree, the length most inputs share is taken as the
// policies' and the others are named; when no length has a majority, every
// input is named with its length.
int64_t policy_count(const KernelInputs& in, const RollforwardKwargs& kw) {
  // Sources are in input order (states, then inputs, then counts), which is the order the error
  // message names them in.
  std::vector<RowSource> sources;
  for (size_t s = 0; s < in.inits.size(); ++s)
    sources.push_back({RowSource::InitialValue, s, in.inits[s].length()});
  for (size_t j = 0; j < in.slices.size(); ++j)
    sources.push_back({RowSource::InputColumn, j, in.slices[j].length()});
  if (in.counts) sources.push_back({RowSource::PeriodCounts, 0, in.counts->rows});

  // One-row inputs cast no vote. If every input has one row there is one policy, and if one length
  // is shared it wins outright.
  std::map<int64_t, size_t> votes;  // inputs per length, single rows aside
  for (const RowSource& src : sources) {
    if (src.rows != 1) ++votes[src.rows];
  }
  if (votes.empty()) return 1;
  if (votes.size() == 1) return votes.begin()->first;

  // majority means the most common length is held by no other length's count. Lengths {100: 3
  // inputs, 50: 1} make 100 the policies' count and name the 50-row input. {100: 2, 50: 2} is a
  // tie, and every non-single-row input is named.
  const auto most = std::max_element(votes.begin(), votes.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  const bool majority =
      std::count_if(votes.begin(), votes.end(), [&](const auto& v) { return v.second == most->second; }) == 1;
  std::string named;
  for (const RowSource& src : sources) {
    if (src.rows == 1 || (majority && src.rows == most->first)) continue;
    named += (named.empty() ? "" : ", ") + format("{} has {} rows", source_label(src, kw), src.rows);
  }
  constexpr const char* kRule =
      "every input needs one row per policy, or a single row that stands for every policy";
  if (majority) throw_compute(format("rollforward: {}, but other inputs have {}; {}", named, most->first, kRule));
  throw_compute(format("rollforward: the inputs disagree on the number of policies: {}; {}", named, kRule));
}

void check_uniform(const columnar::F64Lists& lead, uint64_t n_periods) {
  for (int64_t r = 0; r < lead.length(); ++r) {
    const int64_t len = lead.row_length(r);
    if (static_cast<uint64_t>(len) == n_periods) continue;
    // A length of exactly one more than n_periods gets its own message about point-indexed axes;
    // any other mismatch gets the general one. Both raise at the first bad row.
    if (static_cast<uint64_t>(len) == n_periods + 1) {
      throw_compute(format(
          "rollforward: policy at row {} has input lists of length {} \xE2\x80\x94 exactly one more than the "
          "uniform "
          "schedule's n_periods = {}. Projection axes (month, t_years(), period_dates()) are point-indexed: one "
          "value per period boundary, n_periods + 1 in total, and every column derived from an axis inherits the "
          "extra value. Rollforward inputs are period-indexed: exactly one value per period. Fix: drop the final "
          "boundary once, where the axis is first used \xE2\x80\x94 e.g. `.list.head({})` \xE2\x80\x94 and let "
          "every "
          "downstream column inherit the period-indexed length.",
          r, len, n_periods, n_periods));
    }
    throw_compute(format(
        "rollforward: policy at row {} has input lists of length {}, but the schedule is uniform with n_periods = "
        "{} \xE2\x80\x94 every policy's input lists must have exactly {} elements. If policies genuinely have "
        "different horizons, use a per-policy grid (quorvane.projection.set(..., per_policy=True), or "
        "Schedule.from_per_policy_grid) so each policy carries its own length.",
        r, len, n_periods, n_periods));
  }
}

RowPeriods row_periods(const KernelInputs& in, int64_t n, const RollforwardKwargs& kw) {
  const columnar::F64Lists* lead = in.lead();
  size_t lead_index = 0;
  while (lead && in.slices[lead_index].lists() != lead) ++lead_index;
  RowPeriods out;
  out.periods.reserve(static_cast<size_t>(n));
  // Without counts or a lead list, n_periods becomes every row's int64 count, so a value above the
  // int64 maximum is rejected first.
  if (!in.counts && !lead && kw.n_periods > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw_compute(format("rollforward: n_periods = {} is too large", kw.n_periods));
  }
  for (int64_t r = 0; r < n && !out.error; ++r) {
    int64_t p = 0;
    if (in.counts) {
      p = in.counts->at(r);
      // A negative count ends the scan before the list lengths of that row are checked.
      if (p < 0) {
        out.error = format("rollforward: negative per-policy length at row {}", r);
        break;
      }
    } else {
      p = lead ? lead->row_length(r) : static_cast<int64_t>(kw.n_periods);
    }
    for (size_t j = 0; j < in.slices.size() && !out.error; ++j) {
      if (!in.slices[j].is_list()) continue;
      const int64_t len = in.slices[j].lists()->row_length(r);
      // Without counts, p is the lead's own length, so each list is compared with the lead using
      // the shared unequal-lengths message. With counts, the message names the row's period count
      // instead.
      if (len != p && !in.counts) {
        // Lists against the first List input: the length rule of every function.
        out.error = columnar::unequal_lengths("rollforward", r, {kw.input_columns[lead_index], p},
                                              {kw.input_columns[j], len});
      } else if (len != p) {
        out.error = format(
            "rollforward: input column {} row {}: list length {} != row period count {} (all input "
            "columns must share one length within a policy)",
            kw.input_columns[j], r, len, p);
      }
    }
    // Only rows with no error are appended, so periods holds exactly the rows before the first
    // failing one.
    if (!out.error) out.periods.push_back(p);
  }
  return out;
}

}  // namespace qv::rollforward
