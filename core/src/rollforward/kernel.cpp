#include "rollforward/kernel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/fmt.h"
#include "support/row_split.h"
#include "host/memory.h"
#include "rollforward/inputs.h"
#include "rollforward/operations.h"
#include "rollforward/output.h"

namespace qv::rollforward {
namespace {

#if defined(__x86_64__)
// 4x4 blocks of doubles between row-major and period-major order (pure data
// movement: every bit, NaN payloads included, arrives as it left).

// Periods t .. t + 3 of four rows into four tile lines (one per period).
[[gnu::target("avx2")]] void rows_to_lines(const double* r0, const double* r1, const double* r2, const double* r3,
                                           double* line, size_t stride) {
  const __m256d a = _mm256_loadu_pd(r0), b = _mm256_loadu_pd(r1), c = _mm256_loadu_pd(r2), d = _mm256_loadu_pd(r3);
  const __m256d ab_lo = _mm256_unpacklo_pd(a, b), ab_hi = _mm256_unpackhi_pd(a, b);
  const __m256d cd_lo = _mm256_unpacklo_pd(c, d), cd_hi = _mm256_unpackhi_pd(c, d);
  _mm256_storeu_pd(line, _mm256_permute2f128_pd(ab_lo, cd_lo, 0x20));
  _mm256_storeu_pd(line + stride, _mm256_permute2f128_pd(ab_hi, cd_hi, 0x20));
  _mm256_storeu_pd(line + 2 * stride, _mm256_permute2f128_pd(ab_lo, cd_lo, 0x31));
  _mm256_storeu_pd(line + 3 * stride, _mm256_permute2f128_pd(ab_hi, cd_hi, 0x31));
}

// Four tile lines (periods t .. t + 3 of four lanes) streamed into the four
// rows; each row position is 32-byte aligned.
[[gnu::target("avx2")]] void lines_to_rows(const double* line, size_t stride, double* r0, double* r1, double* r2,
                                           double* r3) {
  const __m256d a = _mm256_loadu_pd(line), b = _mm256_loadu_pd(line + stride);
  const __m256d c = _mm256_loadu_pd(line + 2 * stride), d = _mm256_loadu_pd(line + 3 * stride);
  const __m256d ab_lo = _mm256_unpacklo_pd(a, b), ab_hi = _mm256_unpackhi_pd(a, b);
  const __m256d cd_lo = _mm256_unpacklo_pd(c, d), cd_hi = _mm256_unpackhi_pd(c, d);
  _mm256_stream_pd(r0, _mm256_permute2f128_pd(ab_lo, cd_lo, 0x20));
  _mm256_stream_pd(r1, _mm256_permute2f128_pd(ab_hi, cd_hi, 0x20));
  _mm256_stream_pd(r2, _mm256_permute2f128_pd(ab_lo, cd_lo, 0x31));
  _mm256_stream_pd(r3, _mm256_permute2f128_pd(ab_hi, cd_hi, 0x31));
}
#endif

// Rows rolled forward in blocks of kLanes lanes (see operations.h), kChunk
// periods at a time. List inputs are transposed into period-major tiles on the
// way in and outputs back into their rows on the way out, so every period reads
// and writes a block's lanes contiguously while memory is walked row by row.
// Output positions are fixed up front, so a block that must be rerun row by
// row writes the same places again.
class BlockRunner {
 public:
  BlockRunner(const RollforwardKwargs& kw, const std::vector<columnar::F64Plain>& inits,
              const std::vector<columnar::F64Operand>& slices, const std::vector<int64_t>& periods,
              const std::vector<int64_t>& offsets, std::vector<double*> outputs, std::vector<CompiledOp> ops)
      : kw_(kw),
        inits_(inits),
        slices_(slices),
        periods_(periods),
        offsets_(offsets),
        outputs_(std::move(outputs)),
        ops_(std::move(ops)),
        np_(kw.n_points),
        n_captures_(kw.captures_resolved.size()),
        cur_(kw.n_states * kw.n_points * kLanes, 0.0),
        scalars_(slices.size() * kLanes, 0.0),
        input_lanes_(slices.size(), nullptr),
        increments_((outputs_.size() - n_captures_) * kLanes, 0.0),
        rows_in_(slices.size()),
        rows_out_(outputs_.size()) {
    for (const CaptureSlot& c : kw.captures_resolved) capture_slots_.push_back(c.state * np_ + c.point);
    for (size_t j = 0; j < slices.size(); ++j) {
      if (!slices[j].is_list()) input_lanes_[j] = &scalars_[j * kLanes];
      else list_inputs_.push_back(j);
    }
    for (size_t f = 0; f < outputs_.size(); ++f) {
      out_lanes_.push_back(f < n_captures_ ? &cur_[capture_slots_[f] * kLanes]
                                           : &increments_[(f - n_captures_) * kLanes]);
    }
    in_tiles_.assign(list_inputs_.size() * kChunk * kLanes, 0.0);
    out_tiles_.assign(2 * outputs_.size() * kChunk * kLanes, 0.0);
    // Only slots something reads need the carried value: a capture, an
    // operation's target (its old value) or a state operand.
    std::vector<bool> read(kw.n_states * np_, false);
    for (size_t c : capture_slots_) read[c] = true;
    for (const CompiledOp& op : ops_) {
      read[op.target] = true;
      for (const Source& src : op.src) {
        if (src.present && src.state) read[src.index] = true;
      }
    }
    for (uint64_t s = 0; s < kw.n_states; ++s) {
      for (uint64_t p = 0; p < np_; ++p) {
        if (p != kw.eop_idx && read[slot(s, p)]) carried_.emplace_back(slot(s, kw.eop_idx), slot(s, p));
      }
    }
  }

  // Rolls rows [r0, r0 + w) forward. With `single` (w == 1) an operation error
  // is thrown; otherwise a failing block returns false.
  bool run(int64_t r0, size_t w, bool single) {
#if defined(__x86_64__)
    if (use_avx2()) return run_avx2(r0, w, single);
#endif
    return run_baseline(r0, w, single);
  }

 private:
  // Periods per tile: enough to amortise the row switches, few enough that a
  // block's tiles stay in L1.
  static constexpr int64_t kChunk = 16;
  static_assert(kLanes % 4 == 0 && kChunk % 4 == 0, "whole 4x4 blocks");

  // The same loops for the baseline instruction set and for AVX2 (no fused
  // multiply-add either way: results are identical).
  [[gnu::flatten]] bool run_baseline(int64_t r0, size_t w, bool single) { return run_body<false>(r0, w, single); }
#if defined(__x86_64__)
  [[gnu::flatten, gnu::target("avx2")]] bool run_avx2(int64_t r0, size_t w, bool single) {
    return run_body<true>(r0, w, single);
  }
#endif

  // With `avx2`, whole 4x4 blocks of the tiles move by SIMD transposes.
  template <bool avx2>
  [[gnu::always_inline]] bool run_body(int64_t r0, size_t w, bool single) {
    const int64_t horizon = start_block(r0, w);
    LaneFrame frame{cur_.data(), input_lanes_.data(), increments_.data(), keep_, 0, single};
    int64_t t = 0;
    bool running_any = true;
    pending_.groups_left = 0;
    for (int64_t t0 = 0; t0 < horizon && running_any; t0 += kChunk) {
      const int64_t t1 = std::min<int64_t>(horizon, t0 + kChunk);
      load_inputs<avx2>(t0, t1);
      for (t = t0; t < t1; ++t) {
        size_t running = start_period(t);
        if (running == 0) break;
        if (running < kLanes) clear_stopped();
        carry();
        for (size_t k = 0; k < list_inputs_.size(); ++k) {
          input_lanes_[list_inputs_[k]] = &in_tiles_[(k * kChunk + static_cast<size_t>(t - t0)) * kLanes];
        }
        if (kw_.contract_boundary_arg) running -= apply_boundary();
        if (running > 0) {
          frame.period = t;
          if (!apply_ops(ops_, frame)) return false;
        }
        finish_period(static_cast<size_t>(t - t0));
        prefetch_next(static_cast<size_t>(t - t0), t1);
        // The previous chunk's results leave a group of lanes every other
        // period: a whole chunk at once would fill the store buffer with
        // streaming stores and stall the loads and stores that follow.
        if ((t - t0) % 2 == 1) store_pending<avx2>(1);
      }
      store_pending<avx2>(kLanes / 4);
      pending_ = Pending{out_tile_, t0, t1, t, kLanes / 4};
      out_tile_ ^= 1;
      running_any = t == t1;
    }
    store_pending<avx2>(kLanes / 4);
    // Every lane stopped early: the rest of each row stays zero.
    if (!running_any) zero_rows_from(t);
    return true;
  }

  // Up to `groups` more groups of four lanes of the pending chunk into the rows.
  template <bool avx2>
  [[gnu::always_inline]] void store_pending(size_t groups) {
    for (; groups > 0 && pending_.groups_left > 0; --groups, --pending_.groups_left) {
      const size_t l = kLanes - 4 * pending_.groups_left;
      store_outputs<avx2>(pending_.tile, l, pending_.t0, pending_.t1, pending_.done);
    }
  }

  size_t slot(uint64_t s, uint64_t p) const { return s * np_ + p; }

  // Points the lanes at rows [r0, r0 + w); returns the longest horizon.
  int64_t start_block(int64_t r0, size_t w) {
    int64_t horizon = 0;
    for (size_t l = 0; l < kLanes; ++l) {
      const bool used = l < w;
      const int64_t r = r0 + static_cast<int64_t>(l);
      p_[l] = used ? periods_[r] : 0;  // unused lanes never run
      const int64_t pos = used ? offsets_[r] : 0;
      stopped_[l] = 0;
      horizon = std::max(horizon, p_[l]);
      keep_stale_ = true;
      for (uint64_t s = 0; s < kw_.n_states; ++s) {
        cur_[slot(s, kw_.eop_idx) * kLanes + l] = used ? inits_[s].value(r) : 0.0;
      }
      for (size_t j = 0; j < slices_.size(); ++j) {
        if (!used) continue;
        if (const columnar::F64Plain* plain = slices_[j].plain()) scalars_[j * kLanes + l] = plain->value(r);
        else rows_in_[j][l] = slices_[j].row(r).values;
      }
      for (size_t f = 0; f < outputs_.size(); ++f) rows_out_[f][l] = outputs_[f] + pos;
    }
    return horizon;
  }

  // Which lanes run in period t; returns how many. The mask only changes
  // when a lane stops (lapse, boundary) or reaches its horizon, so it is
  // recomputed only then.
  [[gnu::always_inline]] size_t start_period(int64_t t) {
    if (!keep_stale_ && t < keep_until_) return running_;
    uint64_t running = 0;
    int64_t until = INT64_MAX;
    for (size_t l = 0; l < kLanes; ++l) {
      keep_[l] = (t < p_[l] ? ~uint64_t{0} : uint64_t{0}) & ~stopped_[l];
      running += keep_[l] & 1;
      until = std::min(until, keep_[l] != 0 ? p_[l] : INT64_MAX);
    }
    keep_stale_ = false;
    keep_until_ = until;
    running_ = running;
    return running;
  }

  // Whether lanes l .. l + 3 all run through the whole chunk [t0, t1).
  bool whole_group(size_t l, int64_t t0, int64_t t1) const {
    return t1 - t0 == kChunk && std::min(std::min(p_[l], p_[l + 1]), std::min(p_[l + 2], p_[l + 3])) >= t1;
  }

  // Periods [t0, t1) of every list input into its tile, period-major; 0.0
  // past a row's horizon.
  template <bool avx2>
  [[gnu::always_inline]] void load_inputs(int64_t t0, int64_t t1) {
    for (size_t k = 0; k < list_inputs_.size(); ++k) {
      const std::array<const double*, kLanes>& rows = rows_in_[list_inputs_[k]];
      double* tile = &in_tiles_[k * kChunk * kLanes];
      for (size_t l = 0; l < kLanes; ++l) {
        const double* row = rows[l];
#if defined(__x86_64__)
        if constexpr (avx2) {
          if (l % 4 == 0 && whole_group(l, t0, t1)) {
            for (int64_t t = t0; t < t1; t += 4) {
              rows_to_lines(rows[l] + t, rows[l + 1] + t, rows[l + 2] + t, rows[l + 3] + t,
                            &tile[static_cast<size_t>(t - t0) * kLanes + l], kLanes);
            }
            l += 3;
            continue;
          }
        }
#endif
        const int64_t end = std::clamp(p_[l], t0, t1);
        for (int64_t t = t0; t < end; ++t) tile[static_cast<size_t>(t - t0) * kLanes + l] = row[t];
        for (int64_t t = end; t < t1; ++t) tile[static_cast<size_t>(t - t0) * kLanes + l] = 0.0;
      }
    }
  }

  // The next stretch of a row: in cache by the time it is needed.
  // A few lanes per period, so the requests never pile up.
  [[gnu::always_inline]] void prefetch_next(size_t dt, int64_t t1) {
    constexpr size_t per_period = (kLanes + kChunk - 1) / kChunk;
    for (size_t l = dt * per_period; l < std::min(kLanes, (dt + 1) * per_period); ++l) {
      for (size_t k : list_inputs_) prefetch_row(rows_in_[k][l], t1, p_[l]);
    }
  }

  [[gnu::always_inline]] static void prefetch_row(const double* row, int64_t t1, int64_t p) {
    if (t1 + kChunk <= p) {
      for (int64_t t = t1; t < t1 + kChunk; t += 8) __builtin_prefetch(row + t);
      __builtin_prefetch(row + t1 + kChunk - 1);
    }
  }

  // Periods [t0, t1) of lanes l0 .. l0 + 3 of every output tile `which` back
  // into the rows; periods from `done` on never ran (every lane had stopped)
  // and are zero.
  template <bool avx2>
  [[gnu::always_inline]] void store_outputs(size_t which, size_t l0, int64_t t0, int64_t t1, int64_t done) {
    for (size_t f = 0; f < outputs_.size(); ++f) {
      const std::array<double*, kLanes>& rows = rows_out_[f];
      const double* tile = &out_tiles_[(which * outputs_.size() + f) * kChunk * kLanes];
#if defined(__x86_64__)
      // Whole lines of four periods, where the four rows' stretches start
      // on 32-byte boundaries (as rows of a multiple of four periods do).
      if constexpr (avx2) {
        const size_t l = l0;
        if (done >= t1 && whole_group(l, t0, t1) && aligned32(rows[l] + t0) && aligned32(rows[l + 1] + t0) &&
            aligned32(rows[l + 2] + t0) && aligned32(rows[l + 3] + t0)) {
          for (int64_t t = t0; t < t1; t += 4) {
            lines_to_rows(&tile[static_cast<size_t>(t - t0) * kLanes + l], kLanes, rows[l] + t, rows[l + 1] + t,
                          rows[l + 2] + t, rows[l + 3] + t);
          }
          continue;
        }
      }
#endif
      for (size_t l = l0; l < l0 + 4; ++l) {
        const int64_t end = std::min(t1, p_[l]);
        const int64_t ran = std::min(end, done);
        double* row = rows[l];
        for (int64_t t = t0; t < ran; ++t) stream_store(row + t, tile[static_cast<size_t>(t - t0) * kLanes + l]);
        for (int64_t t = std::max(t0, ran); t < end; ++t) stream_store(row + t, 0.0);
      }
    }
  }

  static bool aligned32(const double* p) { return (reinterpret_cast<uintptr_t>(p) & 31) == 0; }

  void zero_rows_from(int64_t from) {
    for (size_t f = 0; f < outputs_.size(); ++f) {
      for (size_t l = 0; l < kLanes; ++l) {
        if (from < p_[l]) std::fill(rows_out_[f][l] + from, rows_out_[f][l] + p_[l], 0.0);
      }
    }
  }

  // Lanes that do not run restart every period from zero, so their (never
  // read) values cannot drift into slow subnormal arithmetic.
  [[gnu::always_inline]] void clear_stopped() {
    for (uint64_t s = 0; s < kw_.n_states; ++s) {
      double* eop = &cur_[slot(s, kw_.eop_idx) * kLanes];
      for (size_t l = 0; l < kLanes; ++l) eop[l] = masked(eop[l], keep_[l]);
    }
  }

  // Every point of a state starts the period at the previous end-of-period
  // value (points nothing reads are left as they are).
  [[gnu::always_inline]] void carry() {
    for (const auto& [from, to] : carried_) {
      const double* eop = &cur_[from * kLanes];
      double* dst = &cur_[to * kLanes];
      for (size_t l = 0; l < kLanes; ++l) dst[l] = eop[l];
    }
  }

  // A non-zero (or NaN) indicator ends the contract: this period and every
  // later one stay zero. Returns the number of lanes it stopped.
  size_t apply_boundary() {
    const double* x = input_lanes_[*kw_.contract_boundary_arg];
    size_t stopped = 0;
    for (size_t l = 0; l < kLanes; ++l) {
      if (keep_[l] == 0 || x[l] == 0.0) continue;
      keep_[l] = 0;
      stopped_[l] = ~uint64_t{0};
      ++stopped;
    }
    if (stopped != 0) keep_stale_ = true;
    return stopped;
  }

  // The period's captured values and increments into the output tiles (zero
  // for lanes not running), then the lapse test: every lapse state at or
  // below zero at the end of the period (NaN is not).
  [[gnu::always_inline]] void finish_period(size_t dt) {
    for (size_t f = 0; f < outputs_.size(); ++f) {
      const double* v = out_lanes_[f];
      double* line = &out_tiles_[((out_tile_ * outputs_.size() + f) * kChunk + dt) * kLanes];
      for (size_t l = 0; l < kLanes; ++l) line[l] = masked(v[l], keep_[l]);
    }
    const std::vector<uint64_t>& lapse = kw_.lapse_state_indices;
    if (lapse.empty()) return;
    // One lapse state (the usual case) is a single pass over the lanes.
    const double* first = &cur_[slot(lapse[0], kw_.eop_idx) * kLanes];
    uint64_t any = 0;
    if (lapse.size() == 1) {
      for (size_t l = 0; l < kLanes; ++l) {
        const uint64_t lapsed = keep_[l] & (first[l] <= 0.0 ? ~uint64_t{0} : uint64_t{0});
        stopped_[l] |= lapsed;
        any |= lapsed;
      }
    } else {
      uint64_t lapsed[kLanes];
      for (size_t l = 0; l < kLanes; ++l) lapsed[l] = keep_[l] & (first[l] <= 0.0 ? ~uint64_t{0} : uint64_t{0});
      for (size_t i = 1; i < lapse.size(); ++i) {
        const double* eop = &cur_[slot(lapse[i], kw_.eop_idx) * kLanes];
        for (size_t l = 0; l < kLanes; ++l) lapsed[l] &= eop[l] <= 0.0 ? ~uint64_t{0} : uint64_t{0};
      }
      for (size_t l = 0; l < kLanes; ++l) {
        stopped_[l] |= lapsed[l];
        any |= lapsed[l];
      }
    }
    if (any != 0) keep_stale_ = true;
  }

  // Results are written once and not read back here: bypass the cache, so the
  // fresh lines are not first fetched from memory.
  [[gnu::always_inline]] static void stream_store(double* dst, double v) {
#if defined(__x86_64__)
    long long bits;
    std::memcpy(&bits, &v, sizeof bits);
    _mm_stream_si64(reinterpret_cast<long long*>(dst), bits);
#else
    *dst = v;
#endif
  }

  // v where `keep` is all ones, +0.0 where it is zero; branch-free, since
  // which lanes run follows no pattern once policies lapse.
  static double masked(double v, uint64_t keep) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= keep;
    std::memcpy(&v, &bits, sizeof bits);
    return v;
  }

  const RollforwardKwargs& kw_;
  const std::vector<columnar::F64Plain>& inits_;
  const std::vector<columnar::F64Operand>& slices_;
  const std::vector<int64_t>& periods_;
  const std::vector<int64_t>& offsets_;
  std::vector<double*> outputs_;  // captures, then increments
  std::vector<CompiledOp> ops_;
  uint64_t np_;
  size_t n_captures_;
  std::vector<size_t> capture_slots_;
  std::vector<std::pair<size_t, size_t>> carried_;  // (end-of-period slot, slot it is carried to)
  std::vector<size_t> list_inputs_;
  std::vector<double> cur_;
  std::vector<double> scalars_;
  std::vector<const double*> input_lanes_;
  std::vector<double> increments_;
  std::vector<const double*> out_lanes_;
  std::vector<double> in_tiles_;
  std::vector<double> out_tiles_;  // two sets: one filling, one draining
  size_t out_tile_ = 0;            // the set the periods write
  // A chunk's results still to be stored: its tile set, periods and the
  // groups of four lanes left.
  struct Pending {
    size_t tile = 0;
    int64_t t0 = 0, t1 = 0, done = 0;
    size_t groups_left = 0;
  } pending_;
  std::vector<std::array<const double*, kLanes>> rows_in_;
  std::vector<std::array<double*, kLanes>> rows_out_;
  uint64_t keep_[kLanes] = {};     // all ones for lanes running this period
  uint64_t stopped_[kLanes] = {};  // all ones once a lane's policy has ended
  int64_t p_[kLanes] = {};
  bool keep_stale_ = true;  // keep_ must be recomputed next period
  int64_t keep_until_ = 0;  // first period where a running lane reaches its horizon
  size_t running_ = 0;      // lanes set in keep_
};

}  // namespace

ColumnPtr rollforward_kernel(const std::vector<ColumnPtr>& inputs, const RollforwardKwargs& kw) {
  if (kw.n_states == 0) throw_compute("rollforward: at least one state is required");
  const size_t per_policy = kw.per_policy_lengths_arg ? 1 : 0;
  const size_t expected = kw.n_states + kw.input_columns.size() + per_policy;
  if (inputs.size() != expected) {
    throw_compute(
        format("rollforward: expected {} inputs (n_states={} + input_columns={} + per_policy_lengths={}); got {}",
               expected, kw.n_states, kw.input_columns.size(), per_policy, inputs.size()));
  }
  validate_program(kw, inputs.size());

  const KernelInputs in = read_inputs(inputs, kw);
  const int64_t n = policy_count(in, kw);
  const columnar::F64Lists* lead = in.lead();
  if (!in.counts && lead && kw.require_uniform) check_uniform(*lead, kw.n_periods);

  const std::vector<std::string> states = state_names(kw);
  const std::vector<std::string> points = decode_point_names(kw.ir);
  validate_names(kw, states, points);
  const std::vector<std::pair<size_t, std::string>> labelled = labelled_increments(kw);
  std::vector<int32_t> inc_slots(kw.ops.size(), -1);
  for (size_t k = 0; k < labelled.size(); ++k) inc_slots[labelled[k].first] = static_cast<int32_t>(k);

  // A row that cannot run has its error raised after the rows before it ran
  // (their own errors come first).
  const RowPeriods row = row_periods(in, n, kw);
  const std::vector<int64_t>& periods = row.periods;

  const int64_t rows = static_cast<int64_t>(periods.size());
  std::vector<int64_t> offsets(periods.size() + 1, 0);
  for (int64_t r = 0; r < rows; ++r) {
    if (__builtin_add_overflow(offsets[r], periods[r], &offsets[r + 1])) {
      throw_compute(
          format("rollforward: the periods of the {} policies add up to more than {} values, more than "
                 "any result can hold; ask for fewer periods",
                 rows, INT64_MAX));
    }
  }
  const int64_t total = offsets.back();
  const std::vector<std::string> field_names = output_field_names(kw, states, points);
  // Every field at once: each alone may fit where all of them together cannot.
  require_memory(static_cast<uint64_t>(total), sizeof(double) * field_names.size(),
                 format("rollforward: the result of {} policies with {} periods in all ({} field{})", rows, total,
                        field_names.size(), field_names.size() == 1 ? "" : "s"));
  std::vector<FieldBuffers> fields;
  std::vector<double*> outputs;
  for (const std::string& name : field_names) {
    fields.push_back(FieldBuffers{name, Buffer::of<double>(static_cast<size_t>(total))});
    outputs.push_back(fields.back().values.as<double>());
  }

  // Ranges of whole lane blocks, each with a runner of its own: a block holds
  // the same rows however the call is split.
  const int64_t lanes = static_cast<int64_t>(kLanes);
  const int64_t blocks = (rows + lanes - 1) / lanes;
  const int64_t work = total * static_cast<int64_t>(std::max<size_t>(1, kw.ops.size()));
  split::rows(blocks, work, [&](int64_t first, int64_t last) {
    BlockRunner runner(kw, in.inits, in.slices, periods, offsets, outputs, compile_ops(kw, inc_slots));
    for (int64_t r0 = first * lanes; r0 < std::min(rows, last * lanes); r0 += lanes) {
      const size_t w = static_cast<size_t>(std::min<int64_t>(lanes, rows - r0));
      if (runner.run(r0, w, false)) continue;
      for (size_t l = 0; l < w; ++l) runner.run(r0 + static_cast<int64_t>(l), 1, true);
      QV_ASSERT(false && "a failing block failed no single row");
    }
#if defined(__x86_64__)
    _mm_sfence();  // this thread's streamed results are visible before the column is handed on
#endif
  });
  if (row.error) throw_compute(*row.error);
  return assemble_rollforward(std::move(fields), offsets);
}

}  // namespace qv::rollforward
