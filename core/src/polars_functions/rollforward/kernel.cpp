/*
 * Runs the roll-forward kernel: checks the input count, reads state initial values, input columns
 * and optional per-policy period counts into flat arrays, finds the policy count and each row's
 * period count, and allocates one output buffer per field sized to the sum of periods. BlockRunner
 * then rolls rows forward in blocks of up to kLanes, keeping per-lane state in lane-major scratch
 * vectors; a block whose operations fail is rerun row by row so the failing row throws. Rows after
 * the first row that cannot run are never run; that row's error is thrown after the runs, and the
 * result is assembled from the fields and offsets.
 */
#include "polars_functions/rollforward/kernel.h"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "host/cast.h"
#include "host/error.h"
#include "host/fmt.h"
#include "polars_functions/rollforward/operations.h"
#include "polars_functions/rollforward/output.h"

namespace qv::rollforward {
namespace {

// Rows rolled forward together. Enough to hide the latency of one row's
// dependent arithmetic; small enough that a block's working set stays in L1.
constexpr size_t kLanes = 32;

// One state's initial values as a contiguous Float64 array kept alive by `keep`; at() reads index
// 0 for a one-row column.
struct StateInit {
  const double* values = nullptr;
  int64_t rows = 0;
  ColumnPtr keep;
  double at(int64_t r) const { return values[rows == 1 ? 0 : r]; }
};

bool any_null_in(const ArrayView& v, int64_t begin, int64_t end) {
  // Skips the scan when the array holds no nulls at all; otherwise only [begin, end) is checked.
  if (v.null_count() == 0) return false;
  for (int64_t i = begin; i < end; ++i) {
    if (!v.is_valid(i)) return true;
  }
  return false;
}

std::vector<StateInit> read_state_inits(const std::vector<ColumnPtr>& inputs, size_t n_states) {
  std::vector<ColumnPtr> cast;
  // Every state is cast before any is checked, so a cast failure in a later state is reported
  // ahead of a null in an earlier one.
  for (size_t s = 0; s < n_states; ++s) cast.push_back(cast_f64(inputs[s]));
  std::vector<StateInit> out;
  for (ColumnPtr& col : cast) {
    if (col->null_count() > 0) throw_compute("rollforward: null state-init values not yet supported");
    // Rechunked to one chunk so values<double>() is a single contiguous array for all rows.
    ColumnPtr merged = rechunk(col);
    if (merged->n_chunks() != 1) throw_compute("rollforward: state-init values not contiguous");
    StateInit init;
    init.values = merged->single().values<double>();
    init.rows = merged->length();
    init.keep = std::move(merged);
    out.push_back(std::move(init));
  }
  return out;
}

OwnedListSlice read_list_input(const ColumnPtr& col, const std::string& name) {
  // Null outer lists are rejected before the cast.
  if (col->null_count() > 0) throw_compute(format("rollforward: null outer list at input column {} not supported", name));
  ColumnPtr merged = rechunk(col);
  if (merged->n_chunks() == 0) throw_compute(format("rollforward: empty chunk for input column {}", name));
  ColumnPtr cast = rechunk(cast_list_f64(merged));
  if (cast->n_chunks() != 1) throw_compute(format("rollforward: values not contiguous at input column {}", name));
  const ArrayView lists = cast->single();
  const ArrayView items = lists.child();
  OwnedListSlice slice;
  slice.rows = lists.length();
  // One offset per row plus the end of the last row; zero rows leave the single entry 0.
  slice.offsets.resize(static_cast<size_t>(slice.rows) + 1, 0);
  for (int64_t r = 0; r < slice.rows; ++r) {
    const auto [begin, end] = lists.list_range(r);
    slice.offsets[r] = begin;
    // Each row writes its begin at r and its end at r + 1; the next row then writes its begin over
    // that end.
    slice.offsets[r + 1] = end;
  }
  // Only the child range the rows cover is checked, from the first offset to the last.
  if (any_null_in(items, slice.offsets.front(), slice.offsets.back())) {
    throw_compute(format("rollforward: null inner values at input column {} not supported", name));
  }
  slice.values = items.values<double>();
  slice.keep = std::move(cast);
  return slice;
}

// Boolean and numeric columns are cast to Float64 and hold one value per row; row_values then
// indexes by row_of rather than by offsets.
OwnedListSlice read_scalar_input(const ColumnPtr& col, const std::string& name) {
  ColumnPtr cast = cast_f64(col);
  if (cast->null_count() > 0) {
    throw_compute(format("rollforward: null value at scalar input column {} not supported", name));
  }
  ColumnPtr merged = rechunk(cast);
  if (merged->n_chunks() != 1) throw_compute(format("rollforward: values not contiguous at input column {}", name));
  OwnedListSlice slice;
  slice.scalar = true;
  slice.rows = merged->length();
  slice.values = merged->single().values<double>();
  slice.keep = std::move(merged);
  return slice;
}

std::vector<OwnedListSlice> read_inputs(const std::vector<ColumnPtr>& inputs, const RollforwardKwargs& kw) {
  std::vector<OwnedListSlice> slices;
  for (size_t j = 0; j < kw.input_columns.size(); ++j) {
    // Input columns follow the state columns; with 2 states, input column j = 2 is argument 4.
    const size_t arg = kw.n_states + j;
    const ColumnPtr& col = inputs[arg];
    const std::string& name = kw.input_columns[j];
    const DataType& t = col->dtype();
    if (t.is_list()) {
      slices.push_back(read_list_input(col, name));
    } else if (t.id == TypeId::Boolean || t.is_numeric()) {
      slices.push_back(read_scalar_input(col, name));
    } else {
      throw_compute(format("rollforward: input column {} (arg index {}) must be List, Boolean, or numeric dtype, got {}",
                           name, arg, t.short_name()));
    }
  }
  return slices;
}

struct PeriodCounts {
  const int64_t* values = nullptr;
  int64_t rows = 0;
  ColumnPtr keep;
  int64_t at(int64_t r) const { return values[rows == 1 ? 0 : r]; }
};

PeriodCounts read_period_counts(const ColumnPtr& col) {
  // Negative counts pass here; they are rejected per row when the row periods are built.
  ColumnPtr cast = qv::cast(col, kInt64);
  if (cast->null_count() > 0) throw_compute("rollforward: null per-policy length not supported");
  ColumnPtr merged = rechunk(cast);
  if (merged->n_chunks() != 1) throw_compute("rollforward: per-policy lengths not contiguous");
  return PeriodCounts{merged->single().values<int64_t>(), merged->length(), merged};
}

// The number of policy rows: the length the inputs share, where an input of a
// single row stands for every row.
int64_t policy_count(const std::vector<StateInit>& inits, const std::vector<OwnedListSlice>& slices,
                     const std::optional<PeriodCounts>& counts, const RollforwardKwargs& kw) {
  std::vector<std::pair<int64_t, std::string>> lengths;
  for (size_t s = 0; s < inits.size(); ++s) lengths.emplace_back(inits[s].rows, format("initial value of state {}", s));
  for (size_t j = 0; j < slices.size(); ++j) lengths.emplace_back(slices[j].rows, "input column " + kw.input_columns[j]);
  if (counts) lengths.emplace_back(counts->rows, "the per-policy period counts");
  // n is the first length other than 1: lengths 1, 5, 1, 5 give 5; 1, 5, 3 reject the 3-row input;
  // all 1 gives 1. A zero-row input makes n zero.
  int64_t n = 1;
  for (const auto& [len, _] : lengths) {
    if (len != 1) {
      n = len;
      break;
    }
  }
  for (const auto& [len, what] : lengths) {
    if (len != 1 && len != n) {
      throw_compute(format("rollforward: {} has {} rows, but other inputs have {}; every input needs one row "
                           "per policy, or a single row that stands for every policy",
                           what, len, n));
    }
  }
  return n;
}

void check_uniform(const OwnedListSlice& lead, uint64_t n_periods) {
  // Only the first mismatching row is reported; a length of n_periods + 1 gets the message about
  // point-indexed axes, any other mismatch the general one.
  for (int64_t r = 0; r < lead.rows; ++r) {
    const int64_t len = lead.row_length(r);
    if (static_cast<uint64_t>(len) == n_periods) continue;
    if (static_cast<uint64_t>(len) == n_periods + 1) {
      throw_compute(format(
          "rollforward: policy at row {} has input lists of length {} \xE2\x80\x94 exactly one more than the uniform "
          "schedule's n_periods = {}. Projection axes (month, t_years(), period_dates()) are point-indexed: one "
          "value per period boundary, n_periods + 1 in total, and every column derived from an axis inherits the "
          "extra value. Rollforward inputs are period-indexed: exactly one value per period. Fix: drop the final "
          "boundary once, where the axis is first used \xE2\x80\x94 e.g. `.list.head({})` \xE2\x80\x94 and let every "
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

// Rows rolled forward in blocks of lanes (see operations.h). Output positions
// are fixed up front, so a block that must be rerun row by row writes the
// same places again.
class BlockRunner {
 public:
  // cur_ is laid out as (state, point, lane): index slot(s, p) * kLanes + l; inputs_, increments_
  // and bases_ are (column, lane). Capture slots are flattened the same way.
  BlockRunner(const RollforwardKwargs& kw, const std::vector<StateInit>& inits,
              const std::vector<OwnedListSlice>& slices, const std::vector<int64_t>& periods,
              const std::vector<int64_t>& offsets, std::vector<double*> capture_out,
              std::vector<double*> increment_out, std::vector<CompiledOp> ops)
      : kw_(kw), inits_(inits), slices_(slices), periods_(periods), offsets_(offsets),
        capture_out_(std::move(capture_out)), increment_out_(std::move(increment_out)), ops_(std::move(ops)),
        np_(kw.n_points), cur_(kw.n_states * kw.n_points * kLanes, 0.0),
        inputs_(slices.size() * kLanes, 0.0), increments_(increment_out_.size() * kLanes, 0.0),
        bases_(slices.size() * kLanes, nullptr), active_(kLanes, 0), stopped_(kLanes, 0), p_(kLanes, 0),
        pos_(kLanes, 0) {
    for (const CaptureSlot& c : kw.captures_resolved) capture_slots_.push_back(c.state * np_ + c.point);
    for (size_t j = 0; j < slices.size(); ++j) {
      // Only list inputs change per period, so gather visits just these.
      if (!slices[j].scalar) list_inputs_.push_back(j);
    }
  }

  // Rolls rows [r0, r0 + w) forward. With `single` (w == 1) an operation error
  // is thrown; otherwise a failing block returns false and writes nothing
  // that a row-by-row rerun would not overwrite.
  bool run(int64_t r0, size_t w, bool single) {
    int64_t horizon = 0;
    for (size_t l = 0; l < w; ++l) {
      const int64_t r = r0 + static_cast<int64_t>(l);
      p_[l] = periods_[r];
      pos_[l] = offsets_[r];
      stopped_[l] = 0;
      // The block runs for the longest row; shorter rows go inactive once t reaches their own
      // count.
      horizon = std::max(horizon, p_[l]);
      // Only the end-of-period point is seeded; carry copies it to the other points each period.
      for (uint64_t s = 0; s < kw_.n_states; ++s) cur_[slot(s, kw_.eop_idx) * kLanes + l] = inits_[s].at(r);
      for (size_t j = 0; j < slices_.size(); ++j) {
        // Scalar inputs are loaded once per block; list inputs keep the row's base pointer and
        // gather reads element t.
        if (slices_[j].scalar) inputs_[j * kLanes + l] = *slices_[j].row_values(r);
        else bases_[j * kLanes + l] = slices_[j].row_values(r);
      }
    }
    LaneFrame frame{cur_.data(), inputs_.data(), increments_.data(), active_.data(), kLanes, w, 0, single};
    for (int64_t t = 0; t < horizon; ++t) {
      size_t running = 0;
      for (size_t l = 0; l < w; ++l) {
        // A lane that stopped or ran out of periods never becomes active again, so once none run
        // the loop can end.
        active_[l] = t < p_[l] && !stopped_[l];
        running += active_[l];
      }
      if (running == 0) break;
      // Stopped lanes restart every period from zero, so their (never read)
      // values cannot drift into slow subnormal arithmetic.
      if (running < w) clear_inactive(w);
      carry(w);
      gather(t, w);
      // If the boundary stops every running lane, the period is skipped and the next one finds
      // none running.
      if (kw_.contract_boundary_arg) running -= apply_boundary(t, w);
      if (running == 0) continue;
      frame.period = t;
      for (const CompiledOp& op : ops_) {
        // Output positions depend only on the row and period, so the row-by-row rerun overwrites
        // whatever this block wrote.
        if (!apply_op(op, frame)) return false;
      }
      finish_period(t, w);
    }
    return true;
  }

 private:
  size_t slot(uint64_t s, uint64_t p) const { return s * np_ + p; }

  void clear_inactive(size_t w) {
    for (size_t l = 0; l < w; ++l) {
      if (active_[l]) continue;
      for (uint64_t s = 0; s < kw_.n_states; ++s) cur_[slot(s, kw_.eop_idx) * kLanes + l] = 0.0;
    }
  }

  // Every point of a state starts the period at the previous end-of-period value.
  void carry(size_t w) {
    for (uint64_t s = 0; s < kw_.n_states; ++s) {
      const double* eop = &cur_[slot(s, kw_.eop_idx) * kLanes];
      for (uint64_t p = 0; p < np_; ++p) {
        if (p != kw_.eop_idx) std::copy(eop, eop + w, &cur_[slot(s, p) * kLanes]);
      }
    }
  }

  // This period's element of every list input (0.0 past a row's horizon).
  void gather(int64_t t, size_t w) {
    for (size_t j : list_inputs_) {
      double* dst = &inputs_[j * kLanes];
      const double* const* base = &bases_[j * kLanes];
      // Lanes past their period count get 0.0 instead of reading beyond their row's list.
      for (size_t l = 0; l < w; ++l) dst[l] = t < p_[l] ? base[l][t] : 0.0;
    }
  }

  // A non-zero (or NaN) indicator ends the contract: this period and every
  // later one stay zero. Returns the number of lanes it stopped.
  size_t apply_boundary(int64_t t, size_t w) {
    // The boundary indicator is one of the inputs, read from this period's gathered values.
    const double* x = &inputs_[*kw_.contract_boundary_arg * kLanes];
    size_t stopped = 0;
    for (size_t l = 0; l < w; ++l) {
      if (!active_[l] || x[l] == 0.0) continue;
      active_[l] = 0;
      // Zeroes this period and every later one of the lane, so skipped periods still hold zero in
      // the output.
      stop_lane(l, t);
      ++stopped;
    }
    return stopped;
  }

  void finish_period(int64_t t, size_t w) {
    const size_t n_inc = increment_out_.size();
    for (size_t l = 0; l < w; ++l) {
      if (!active_[l]) continue;
      // A row with output offset 10 writes period 3 at position 13.
      const int64_t at = pos_[l] + t;
      for (size_t c = 0; c < capture_slots_.size(); ++c) capture_out_[c][at] = cur_[capture_slots_[c] * kLanes + l];
      for (size_t k = 0; k < n_inc; ++k) increment_out_[k][at] = increments_[k * kLanes + l];
      // A lapse keeps this period's outputs and zeroes the periods from t + 1 on.
      if (lapsed(l)) stop_lane(l, t + 1);
    }
  }

  // All lapse states at or below zero at the end of the period (NaN is not).
  bool lapsed(size_t l) const {
    // With no lapse states a lane never lapses.
    if (kw_.lapse_state_indices.empty()) return false;
    for (uint64_t s : kw_.lapse_state_indices) {
      if (!(cur_[slot(s, kw_.eop_idx) * kLanes + l] <= 0.0)) return false;
    }
    return true;
  }

  // Periods [from, P) of lane l stay zero.
  void stop_lane(size_t l, int64_t from) {
    stopped_[l] = 1;
    const int64_t begin = pos_[l] + from, end = pos_[l] + p_[l];
    // Nothing to fill when stopping at the lane's last period boundary, e.g. a lapse in its final
    // period.
    if (begin < end) {
      for (double* out : capture_out_) std::fill(out + begin, out + end, 0.0);
      for (double* out : increment_out_) std::fill(out + begin, out + end, 0.0);
    }
  }

  const RollforwardKwargs& kw_;
  const std::vector<StateInit>& inits_;
  const std::vector<OwnedListSlice>& slices_;
  const std::vector<int64_t>& periods_;
  const std::vector<int64_t>& offsets_;
  std::vector<double*> capture_out_;
  std::vector<double*> increment_out_;
  std::vector<CompiledOp> ops_;
  uint64_t np_;
  std::vector<size_t> capture_slots_;
  std::vector<size_t> list_inputs_;
  std::vector<double> cur_;
  std::vector<double> inputs_;
  std::vector<double> increments_;
  std::vector<const double*> bases_;
  std::vector<uint8_t> active_;
  std::vector<uint8_t> stopped_;
  std::vector<int64_t> p_;
  std::vector<int64_t> pos_;
};

// An allocation failure becomes a compute error naming the requested value count.
Buffer allocate_values(int64_t total) {
  try {
    return Buffer::of<double>(static_cast<size_t>(total));
  } catch (const std::bad_alloc&) {
    throw_compute(format("rollforward: cannot allocate {} result values", total));
  }
}

}  // namespace

ColumnPtr rollforward_kernel(const std::vector<ColumnPtr>& inputs, const RollforwardKwargs& kw) {
  if (kw.n_states == 0) throw_compute("rollforward: at least one state is required");
  const size_t per_policy = kw.per_policy_lengths_arg ? 1 : 0;
  // With 2 states, 3 input columns and per-policy counts, 6 inputs are expected.
  const size_t expected = kw.n_states + kw.input_columns.size() + per_policy;
  if (inputs.size() != expected) {
    throw_compute(format("rollforward: expected {} inputs (n_states={} + input_columns={} + per_policy_lengths={}); got {}",
                         expected, kw.n_states, kw.input_columns.size(), per_policy, inputs.size()));
  }
  validate_program(kw, inputs.size());

  const std::vector<StateInit> inits = read_state_inits(inputs, kw.n_states);
  const std::vector<OwnedListSlice> slices = read_inputs(inputs, kw);
  std::optional<PeriodCounts> counts;
  if (kw.per_policy_lengths_arg) counts = read_period_counts(inputs[*kw.per_policy_lengths_arg]);

  const int64_t n = policy_count(inits, slices, counts, kw);
  const OwnedListSlice* lead = nullptr;  // the first list input decides rows' lengths
  for (const OwnedListSlice& s : slices) {
    if (!s.scalar) {
      lead = &s;
      break;
    }
  }
  // The uniform check applies only when lengths come from a list input rather than per-policy
  // counts.
  if (!counts && lead && kw.require_uniform) check_uniform(*lead, kw.n_periods);

  const std::vector<std::string> states = state_names(kw);
  const std::vector<std::string> points = decode_point_names(kw.ir);
  validate_names(kw, states, points);
  const std::vector<std::pair<size_t, std::string>> labelled = labelled_increments(kw);
  std::vector<int32_t> inc_slots(kw.ops.size(), -1);
  // Maps each operation to its output increment index; unlabelled operations keep -1.
  for (size_t k = 0; k < labelled.size(); ++k) inc_slots[labelled[k].first] = static_cast<int32_t>(k);

  // Each row's period count, up to the first row that cannot run; that row's
  // error is raised after the rows before it (whose own errors come first).
  std::vector<int64_t> periods;
  periods.reserve(static_cast<size_t>(n));
  std::optional<std::string> row_error;
  // n_periods is only used as a period count when there are neither per-policy counts nor list
  // inputs, so only then is its range checked.
  if (!counts && !lead && kw.n_periods > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw_compute(format("rollforward: n_periods = {} is too large", kw.n_periods));
  }
  // Stops at the first row that cannot run; periods holds exactly the rows before it.
  for (int64_t r = 0; r < n && !row_error; ++r) {
    int64_t p = 0;
    if (counts) {
      p = counts->at(r);
      if (p < 0) {
        row_error = format("rollforward: negative per-policy length at row {}", r);
        break;
      }
    } else {
      p = lead ? lead->row_length(r) : static_cast<int64_t>(kw.n_periods);
    }
    for (size_t j = 0; j < slices.size() && !row_error; ++j) {
      if (slices[j].scalar) continue;
      const int64_t len = slices[j].row_length(r);
      // Every list input must match the row's count; a one-row list input is checked against each
      // row's count.
      if (len != p) {
        row_error = format("rollforward: input column {} row {}: list length {} != row period count {} (all input "
                           "columns must share one length within a policy)",
                           kw.input_columns[j], r, len, p);
      }
    }
    if (!row_error) periods.push_back(p);
  }

  const int64_t rows = static_cast<int64_t>(periods.size());
  std::vector<int64_t> offsets(periods.size() + 1, 0);
  for (int64_t r = 0; r < rows; ++r) {
    // Prefix sums of the periods; periods 3, 0, 2 give offsets 0, 3, 3, 5. Overflow is an error.
    if (__builtin_add_overflow(offsets[r], periods[r], &offsets[r + 1])) {
      throw_compute("rollforward: the result would hold too many values");
    }
  }
  const int64_t total = offsets.back();
  std::vector<FieldBuffers> fields;
  std::vector<double*> capture_out, increment_out;
  for (const std::string& name : output_field_names(kw, states, points)) {
    fields.push_back(FieldBuffers{name, allocate_values(total)});
  }
  for (size_t c = 0; c < fields.size(); ++c) {
    (c < kw.captures_resolved.size() ? capture_out : increment_out).push_back(fields[c].values.as<double>());
  }

  BlockRunner runner(kw, inits, slices, periods, offsets, std::move(capture_out), std::move(increment_out),
                     compile_ops(kw, inc_slots));
  for (int64_t r0 = 0; r0 < rows; r0 += static_cast<int64_t>(kLanes)) {
    // The last block may be narrower: 70 rows run as blocks of 32, 32 and 6.
    const size_t w = static_cast<size_t>(std::min<int64_t>(kLanes, rows - r0));
    if (runner.run(r0, w, false)) continue;
    // Rerun with single set so the failing row throws its operation error; a row that succeeds
    // rewrites its own outputs.
    for (size_t l = 0; l < w; ++l) runner.run(r0 + static_cast<int64_t>(l), 1, true);
    QV_ASSERT(false && "a failing block failed no single row");
  }
  // Raised only after the earlier rows ran, so their own operation errors come first.
  if (row_error) throw_compute(*row_error);
  // Only the rows that ran are assembled, using their offsets.
  return assemble_rollforward(std::move(fields), offsets);
}

}  // namespace qv::rollforward
