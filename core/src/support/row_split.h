// Splitting one call's rows into ranges run on the thread pool.
//
// A call whose work (elements, flows, policy-months: what its loop touches)
// reaches the threshold runs its rows as consecutive ranges on the pool; a
// smaller call, a call on one thread, and a call from a streaming-engine
// worker run as one range on the calling thread. Every row is computed by the
// same code either way, so results do not depend on the split.
//
// Errors: each range runs its rows in order and stops at its first failure.
// Ranges after a failed one are skipped; ranges before it still run. The error
// rethrown is the lowest failed range's, which is the first failing row in row
// order: the error a run on one thread gives.
//
// Settings (process-wide): the thread count follows Polars' (POLARS_MAX_THREADS,
// or the pool size the Python package passes in at import); the threshold is
// QUORVANE_PARALLEL_MIN_WORK, else a measured default. Polars' streaming engine
// already runs morsels on every core, so a call from one of its executor
// threads stays on that thread. Calls from Polars' in-memory pool threads
// ("polars-N": a frame's chunks, or several expressions, evaluated at once)
// still split: most run beside cheap native expressions, where one thread
// would lose the 2x, while eight chunks at once lost only 14% to the extra
// threads (dense lookup, two cores).
//
// Thread safety: any thread may split at any time; settings are atomics.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace qv::split {

// Work below which a call stays on one thread. Measured on two cores: the
// cheapest kernels (a one-key gather, about a nanosecond an element) gain from
// a second thread only past about 100k elements; dearer ones (pv, irr) earlier.
inline constexpr int64_t kDefaultMinWork = 131072;

// Threads a split call uses (at least 1) and its work threshold.
int threads();
int64_t min_work();
// Sets either (a value of 0 or less keeps the current one); starts missing
// pool workers at once, so no call starts a thread.
void configure(int threads, int64_t min_work);

// How many ranges a call of `rows` rows carrying `work` would be cut into
// here, on this thread (1: not split).
int64_t ranges_for(int64_t rows, int64_t work);

// Runs body(begin, end) over [0, rows): in ranges on the pool when
// ranges_for(rows, work) > 1, else once on the calling thread (see the top of
// the file for errors). Ranges may run in any order and at once, so a body
// writes only its own rows' slots.
void rows(int64_t rows, int64_t work, const std::function<void(int64_t, int64_t)>& body);

// As rows(), for bodies that mark some rows: each range collects the indices
// it marks in the vector it is handed, in row order; `mark(i)` then runs on
// the calling thread for every collected index in row order, after every range
// finished (marks of a call that fails are dropped). For result slots whose
// null bits are shared between neighbouring rows.
void rows_marking(int64_t rows, int64_t work,
                  const std::function<void(int64_t, int64_t, std::vector<int64_t>&)>& body,
                  const std::function<void(int64_t)>& mark);

}  // namespace qv::split
