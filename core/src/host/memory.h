// How much memory one result may ask for, and the error when it asks for more.
//
// Linux grants almost any request and only fails on first touch, by killing
// the process; so a result that cannot fit is refused here, by size, before
// anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The most this process can be given at once and what sets that bound: the
// lowest of the machine's physical memory, the container's memory limit and
// the address-space limit RLIMIT_AS (read on every call: it can change).
struct MemoryCeiling {
  uint64_t bytes;
  const char* source;
};
MemoryCeiling memory_ceiling();

// A byte count for people, in powers of 1000: "512 B", "1.5 KB", "16.0 TB".
std::string byte_size_text(uint64_t bytes);

// `count` values of `width` bytes, in bytes, when this process can be given
// that much at once. Otherwise throws a ComputeError that names `what`, the
// size, the count and the bound, and how to get under it. Thread-safe.
size_t require_memory(uint64_t count, size_t width, std::string_view what);

// The same error for a request the allocator refused after all (the memory or
// the address space left to the process ran out).
[[noreturn]] void throw_allocation_refused(uint64_t count, size_t width, std::string_view what);

}  // namespace qv
