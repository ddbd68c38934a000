/*
 * Decides, before anything is allocated, whether count × width bytes can be given to the process.
 * The product is checked for overflow, small requests pass at once, and larger ones are compared
 * with the lowest of physical memory, the cgroup limit and RLIMIT_AS. The first two are computed
 * once and cached in function statics. Failures throw a compute error that names the request, its
 * size in powers of 1000, and the bound with its source.
 */
#include "host/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "support/error.h"
#include "support/fmt.h"

namespace qv {
namespace {

// require_memory returns the uint64_t byte count as size_t, which needs both types to be 64-bit.
static_assert(sizeof(size_t) == sizeof(uint64_t), "byte counts are 64-bit");

// Requests below this size are let through without asking the system: no
// machine that runs a query is that short of memory.
constexpr uint64_t kAlwaysFits = uint64_t{1} << 20;

constexpr const char* kFix = "work in smaller parts: fewer rows, shorter lists or fewer periods per call";

uint64_t physical_memory() {
  static const uint64_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // When sysconf fails, physical memory sets no bound and the other limits decide.
    if (pages <= 0 || page <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  }();
  return bytes;
}

// The memory limit of the control group (container) the process runs in, v2
// or v1; UINT64_MAX when there is none ("max" in v2 does not parse as a number).
uint64_t container_limit() {
  static const uint64_t bytes = [] {
    for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
      std::ifstream in(path);
      uint64_t limit = 0;
      // A v2 file that holds "max" fails to parse, so the v1 path is tried next; when neither
      // yields a number there is no container bound.
      if (in >> limit) return limit;
    }
    return UINT64_MAX;
  }();
  return bytes;
}

std::string asked_text(uint64_t count, size_t width, std::optional<uint64_t> bytes) {
  // bytes is empty only when count × width overflowed; the size is then shown as above the largest
  // byte count.
  const std::string size = bytes ? byte_size_text(*bytes) : "more than " + byte_size_text(UINT64_MAX);
  if (width == 1) return format("{} ({} bytes)", size, count);
  return format("{} ({} \xC3\x97 {} bytes)", size, count, width);
}

[[noreturn]] void throw_too_large(uint64_t count, size_t width, std::string_view what,
                                  std::optional<uint64_t> bytes, const MemoryCeiling& ceiling) {
  throw_compute(format("{} needs {}, more than this process can be given: {} ({}); {}", what,
                       asked_text(count, width, bytes), byte_size_text(ceiling.bytes), ceiling.source, kFix));
}

}  // namespace

MemoryCeiling memory_ceiling() {
  MemoryCeiling ceiling{physical_memory(), "the machine's physical memory"};
  const uint64_t container = container_limit();
  if (container < ceiling.bytes) ceiling = {container, "the container's memory limit"};
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < ceiling.bytes) {
    ceiling = {static_cast<uint64_t>(limit.rlim_cur), "the address-space limit RLIMIT_AS"};
  }
  return ceiling;
}

std::string byte_size_text(uint64_t bytes) {
  if (bytes < 1000) return format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // 999.95 and above would print as "1000.0": move to the next unit instead.
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  return to_text_fixed(value, 1) + " " + kUnits[unit];
}

size_t require_memory(uint64_t count, size_t width, std::string_view what) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(width), &bytes)) {
    throw_too_large(count, width, what, std::nullopt, memory_ceiling());
  }
  // Below 1 MiB the ceiling is never read, so the common small request makes no getrlimit call.
  if (bytes < kAlwaysFits) return bytes;
  const MemoryCeiling ceiling = memory_ceiling();
  if (bytes > ceiling.bytes) throw_too_large(count, width, what, bytes, ceiling);
  return bytes;
}

void throw_allocation_refused(uint64_t count, size_t width, std::string_view what) {
  throw_compute(
      format("{} needs {}, but the system refused it: the memory or address space left to this "
             "process ran out; {}",
             what, asked_text(count, width, count * width), kFix));
}

}  // namespace qv
