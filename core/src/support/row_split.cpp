/*
 * Decides whether a row loop runs whole or split into ranges on the thread pool, then runs it.
 * Settings come once from POLARS_MAX_THREADS and QUORVANE_PARALLEL_MIN_WORK, and configure can
 * change them. rows_marking collects each range's marks and applies them in range order only after
 * every range succeeds; if any range fails, it rethrows the lowest failed range's exception
 * instead.
 */
#include "support/row_split.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "support/log.h"
#include "support/thread_pool.h"

namespace qv::split {
namespace {

constexpr const char* kTarget = "quorvane_core_lib::support::row_split";

// A positive integer from the environment, or 0.
int64_t env_count(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // Trailing characters, zero and negatives give 0, e.g. for "8x" or "-2", which callers treat as
  // unset.
  return (*end == '\0' && v > 0) ? static_cast<int64_t>(v) : 0;
}

struct Settings {
  std::atomic<int> threads{0};
  std::atomic<int64_t> min_work{0};
};

Settings& settings() {
  static Settings* s = [] {
    auto* fresh = new Settings;  // never destroyed: pool threads may read it during exit
    const int64_t polars = env_count("POLARS_MAX_THREADS");
    fresh->threads.store(
        static_cast<int>(polars > 0 ? std::min<int64_t>(polars, 1024) : pool::hardware_threads()));
    const int64_t work = env_count("QUORVANE_PARALLEL_MIN_WORK");
    fresh->min_work.store(work > 0 ? work : kDefaultMinWork);
    return fresh;
  }();
  return *s;
}

// Polars' streaming engine runs its morsels on executor threads of this name,
// every core busy already; a split there would only add hand-offs.
bool on_streaming_worker() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return false;
  return std::strncmp(name, "async-executor", 14) == 0;
}

}  // namespace

int threads() { return settings().threads.load(std::memory_order_relaxed); }
int64_t min_work() { return settings().min_work.load(std::memory_order_relaxed); }

void configure(int threads, int64_t min_work) {
  Settings& s = settings();
  // Non-positive arguments keep the current value; the pool is asked for the resulting thread
  // count either way.
  if (threads > 0) s.threads.store(std::min(threads, 1024), std::memory_order_relaxed);
  if (min_work > 0) s.min_work.store(min_work, std::memory_order_relaxed);
  pool::reserve_threads(s.threads.load(std::memory_order_relaxed));
}

int64_t ranges_for(int64_t rows, int64_t work) {
  const int t = threads();
  // One range for a single thread, fewer than two rows or work below the threshold. Otherwise, 8
  // threads and 100 rows give 32 ranges, and 10 rows give 10.
  if (t <= 1 || rows < 2 || work < min_work()) return 1;
  if (on_streaming_worker()) {
    QV_LOG_DEBUG(kTarget, "{} rows on a streaming worker: not split", rows);
    return 1;
  }
  // Four ranges a thread, so a thread that finishes early steals from a slow one.
  return std::min<int64_t>(rows, int64_t{t} * 4);
}

void rows(int64_t rows, int64_t work, const std::function<void(int64_t, int64_t)>& body) {
  rows_marking(
      rows, work, [&](int64_t begin, int64_t end, std::vector<int64_t>&) { body(begin, end); }, [](int64_t) {});
}

void rows_marking(int64_t rows, int64_t work,
                  const std::function<void(int64_t, int64_t, std::vector<int64_t>&)>& body,
                  const std::function<void(int64_t)>& mark) {
  if (rows <= 0) return;
  const int64_t n = ranges_for(rows, work);
  // Marks are applied only after body returns, in the same order as in the split path.
  if (n == 1) {
    std::vector<int64_t> marks;
    body(0, rows, marks);
    for (int64_t i : marks) mark(i);
    return;
  }
  QV_LOG_DEBUG(kTarget, "{} rows, work {}: {} ranges on {} threads", rows, work, n, threads());
  // Ceiling division twice: 100 rows and n of 32 give grain 4 and 25 actual ranges, so ranges can
  // be fewer than n.
  const int64_t grain = (rows + n - 1) / n;
  const int64_t ranges = (rows + grain - 1) / grain;
  std::vector<std::vector<int64_t>> marks(static_cast<size_t>(ranges));
  std::vector<std::exception_ptr> errors(static_cast<size_t>(ranges));
  std::atomic<int64_t> first_failed{ranges};
  pool::parallel_for(
      rows, grain,
      [&](int64_t begin, int64_t end) {
        const int64_t r = begin / grain;
        // Ranges below a failure still run, so a lower range can still fail and become the
        // reported one.
        if (r > first_failed.load(std::memory_order_relaxed)) return;  // a lower range failed already
        try {
          body(begin, end, marks[static_cast<size_t>(r)]);
        } catch (...) {
          errors[static_cast<size_t>(r)] = std::current_exception();
          int64_t seen = first_failed.load(std::memory_order_relaxed);
          // Lowers first_failed to the smallest failing range; a failed weak exchange reloads seen
          // and retries while r is still lower.
          while (r < seen && !first_failed.compare_exchange_weak(seen, r, std::memory_order_relaxed)) {
          }
        }
      },
      threads());
  const int64_t failed = first_failed.load(std::memory_order_relaxed);
  // The exception of the lowest-numbered failing range wins, and no marks are applied.
  if (failed < ranges) std::rethrow_exception(errors[static_cast<size_t>(failed)]);
  for (const auto& range : marks) {
    for (int64_t i : range) mark(i);
  }
}

}  // namespace qv::split
