// The library's process-wide work-stealing thread pool.
//
// Created on first use with one worker fewer than the threads asked for
// (`set_threads`, else the machine's cores); the calling thread of a parallel
// loop always takes part, so a loop finishes even when every worker is busy
// elsewhere. A loop's blocks are dealt out as one contiguous range per
// participant; a participant that finishes its own range steals blocks from
// the others', so uneven blocks still balance. Workers start once and are
// reused; asking for more threads later starts only the missing workers.
//
// Fork: a child process starts with no pool threads; the first loop in the
// child creates a fresh pool (the parent's is abandoned there, never touched).
//
// Thread safety: parallel_for may be called from any number of threads at
// once; each call waits for its own blocks only.
#pragma once

#include <cstdint>
#include <functional>

namespace qv::pool {

// Runs body(begin, end) for consecutive blocks [begin, end) of `grain` rows
// covering [0, n), on the pool's workers and the calling thread, and returns
// once every block has run. Each block runs exactly once. If a block throws,
// the remaining blocks are skipped and the first exception is rethrown here.
// At most `max_threads` threads take part (0: every worker and the caller).
void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& body,
                  int max_threads = 0);

// Makes sure the pool has `threads - 1` workers (at least), starting the missing ones.
void reserve_threads(int threads);

// The machine's cores (at least 1).
int hardware_threads();

}  // namespace qv::pool
