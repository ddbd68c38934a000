/*
 * Holds the facade's single sink and maximum level in atomics and strips the source-tree prefix
 * from file paths before records reach the sink. set_sink installs at most once; enabled and emit
 * both test the level before touching the sink.
 */
#include "support/log.h"

#include <atomic>

namespace qv::log {

namespace {

// Leaked on purpose: see the header.
std::atomic<Sink*> g_sink{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

// __FILE__ holds the build machine's path. Records carry the part below the
// source tree root instead, found from this file's own known relative path.
constexpr std::string_view kThisFile = __FILE__;
constexpr std::string_view kThisRelative = "core/src/support/log.cpp";
// Computed at compile time; if this file was built under another relative path, the prefix is
// empty and paths pass through whole.
constexpr std::string_view kTreePrefix = kThisFile.ends_with(kThisRelative)
                                             ? kThisFile.substr(0, kThisFile.size() - kThisRelative.size())
                                             : std::string_view();

const char* relative_path(const char* file) {
  if (file == nullptr) return "";
  std::string_view path(file);
  if (!kTreePrefix.empty() && path.starts_with(kTreePrefix)) return file + kTreePrefix.size();
  return file;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the enumerators.
  return "OFF";
}

bool set_sink(std::unique_ptr<Sink> sink) {
  if (!sink) return false;
  Sink* expected = nullptr;
  // Only the first non-null sink wins the exchange. release follows it, so the installed sink is
  // never deleted, while a losing sink is destroyed with its unique_ptr.
  if (!g_sink.compare_exchange_strong(expected, sink.get(), std::memory_order_acq_rel)) return false;
  sink.release();
  return true;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
  if (level == Level::Off || static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  // The acquire load pairs with the exchange in set_sink, so the sink's construction is visible
  // before its methods run.
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, const char* file, int line, std::string message) {
  if (level == Level::Off || static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return;
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  sink->log(Record{level, target, relative_path(file), line, message});
}

}  // namespace qv::log
