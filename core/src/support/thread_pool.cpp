/*
 * Runs a loop's blocks on a lazily created, process-wide set of detached workers plus the calling
 * thread. parallel_for builds a shared Job and cuts its blocks into one contiguous Lane per
 * participant. It posts one queue entry per extra participant and then takes part itself. Each
 * participant drains its own lane and then the others', so blocks are shared out through the
 * lanes' atomic counters. The Job's done counter and condition variable tell the caller when every
 * block has run or been skipped, and the first captured exception is rethrown there.
 */
#include "support/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::pool {
namespace {

// One participant's share of a loop: blocks [next, end), taken one at a time by
// the owner and by thieves alike.
struct alignas(64) Lane {
  // The next block to hand out. fetch_add may carry it past end, which only means the lane is
  // empty.
  std::atomic<int64_t> next{0};
  int64_t end = 0;
};

struct Job {
  const std::function<void(int64_t, int64_t)>* body = nullptr;
  int64_t n = 0;
  int64_t grain = 1;
  int64_t n_blocks = 0;
  std::unique_ptr<Lane[]> lanes;
  int n_lanes = 0;
  std::atomic<int> joined{0};
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex m;
  std::condition_variable finished;

  void run_block(int64_t b) {
    // A block that comes after a failure is skipped but still counted in done, so the caller's
    // wait still reaches n_blocks.
    if (!failed.load(std::memory_order_relaxed)) {
      try {
        const int64_t begin = b * grain;
        (*body)(begin, std::min(n, begin + grain));
      } catch (...) {
        std::lock_guard lk(m);
        if (!error) error = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
    // The notify is made under the mutex, so the caller cannot check the count and fall asleep
    // between this increment and the notify.
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n_blocks) {
      std::lock_guard lk(m);
      finished.notify_all();
    }
  }

  void drain(Lane& lane) {
    for (int64_t b = lane.next.fetch_add(1); b < lane.end; b = lane.next.fetch_add(1)) run_block(b);
  }

  // Own lane first, then steal from the others in turn.
  void participate() {
    // Each participant, the caller included, starts on a different lane. A worker that takes the
    // job late finds every lane empty and never calls body, while its shared_ptr keeps the Job
    // alive.
    const int own = joined.fetch_add(1) % n_lanes;
    for (int k = 0; k < n_lanes; ++k) drain(lanes[(own + k) % n_lanes]);
  }
};

class Pool {
 public:
  // Starts workers until there are `n`; never stops one.
  void grow_to(int n) {
    std::lock_guard lk(grow_);
    // The grow_ mutex keeps concurrent callers from starting the same worker twice.
    for (int i = workers_.load(std::memory_order_relaxed); i < n; ++i) {
      std::thread([this] { work(); }).detach();
      workers_.store(i + 1, std::memory_order_release);
    }
  }

  int workers() const { return workers_.load(std::memory_order_acquire); }

  void post(const std::shared_ptr<Job>& job, int copies) {
    {
      std::lock_guard lk(m_);
      for (int i = 0; i < copies; ++i) queue_.push_back(job);
    }
    if (copies == 1) wake_.notify_one();
    else wake_.notify_all();
  }

 private:
  void work() {
    while (true) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lk(m_);
        wake_.wait(lk, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->participate();
    }
  }

  std::atomic<int> workers_{0};
  std::mutex grow_;
  std::mutex m_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
};

// The pool is never destroyed: detached workers may outlive static destructors.
std::atomic<Pool*> g_pool{nullptr};
std::atomic<bool> g_atfork_registered{false};
// Threads asked for before the pool exists (0: the machine's cores).
std::atomic<int> g_wanted_threads{0};

// In a forked child the parent's workers do not exist; abandon that pool.
void forget_pool_in_child() { g_pool.store(nullptr, std::memory_order_relaxed); }

Pool& pool() {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p) return *p;
  if (!g_atfork_registered.exchange(true)) pthread_atfork(nullptr, nullptr, forget_pool_in_child);
  auto fresh = std::make_unique<Pool>();
  Pool* expected = nullptr;
  // Only the winner of the exchange starts workers. A loser's Pool is freed by its unique_ptr,
  // having started none.
  if (g_pool.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    const int wanted = g_wanted_threads.load(std::memory_order_relaxed);
    // The pool gets one worker fewer than the threads wanted, because the caller of a loop takes
    // part; it gets at least one.
    fresh->grow_to(std::max(1, (wanted > 0 ? wanted : hardware_threads()) - 1));
    return *fresh.release();
  }
  return *expected;  // another thread won; ours never started a thread
}

}  // namespace

int hardware_threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

void reserve_threads(int threads) {
  threads = std::max(1, threads);
  g_wanted_threads.store(threads, std::memory_order_relaxed);
  if (Pool* p = g_pool.load(std::memory_order_acquire)) p->grow_to(threads - 1);
}

void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& body, int max_threads) {
  if (n <= 0) return;
  grain = std::max<int64_t>(1, grain);
  // Ceiling division: n = 10 and grain = 4 give 3 blocks, the last covering [8, 10).
  const int64_t n_blocks = (n + grain - 1) / grain;
  if (n_blocks == 1) {
    body(0, n);
    return;
  }
  Pool& p = pool();
  auto job = std::make_shared<Job>();
  job->body = &body;
  job->n = n;
  job->grain = grain;
  job->n_blocks = n_blocks;
  const int threads = max_threads > 0 ? std::min(max_threads, p.workers() + 1) : p.workers() + 1;
  job->n_lanes = static_cast<int>(std::min<int64_t>(threads, n_blocks));
  job->lanes = std::make_unique<Lane[]>(static_cast<size_t>(job->n_lanes));
  for (int i = 0; i < job->n_lanes; ++i) {
    // An even split of blocks over lanes: 10 blocks over 3 lanes give [0, 3), [3, 6) and [6, 10).
    job->lanes[i].next.store(n_blocks * i / job->n_lanes, std::memory_order_relaxed);
    job->lanes[i].end = n_blocks * (i + 1) / job->n_lanes;
  }
  // One queue entry is posted per extra lane; the caller fills the remaining one.
  p.post(job, job->n_lanes - 1);
  job->participate();
  {
    std::unique_lock lk(job->m);
    job->finished.wait(lk, [&] { return job->done.load(std::memory_order_acquire) == n_blocks; });
  }
  // error is read after the wait, under the same mutex that was held when it was written.
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace qv::pool
