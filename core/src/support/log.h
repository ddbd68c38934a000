// Logging facade: one process-wide sink and one process-wide maximum level.
//
// Code logs through QV_LOG_<LEVEL>(target, pattern, args...). The maximum level
// is checked first and the sink's own `enabled` second, both before the message
// is formatted, so a filtered record costs a relaxed atomic load (and, for a
// level the maximum admits, the sink's answer).
//
// Until a sink is installed the maximum level is Off and every record is
// dropped. The sink is installed once and lives until the process ends; it is
// never destroyed, because worker threads may log during process exit.
//
// Thread safety: every function here may be called from any thread at any time.
// Knows nothing of Python; the bridge to Python's logging lives in src/.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/fmt.h"

namespace qv::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;  // module path of the emitting code, "a::b::c"
  const char* file;         // source file, relative to the source tree where known
  int line;
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Whether a record of this level and target would be kept. Called before
  // the message is formatted; must be cheap and must not throw.
  virtual bool enabled(Level level, std::string_view target) = 0;
  // Delivers one record. Must not throw.
  virtual void log(const Record& record) = 0;
};

// Installs the process-wide sink. Returns false, dropping `sink`, when a sink
// is already installed (or `sink` is null).
bool set_sink(std::unique_ptr<Sink> sink);

void set_max_level(Level level);
Level max_level();

// The maximum level first, then the sink's own answer; false without a sink.
bool enabled(Level level, std::string_view target);

// Sends a formatted record to the sink, if the maximum level admits it.
// `file` may be a compiler path: the source-tree prefix is stripped.
void emit(Level level, std::string_view target, const char* file, int line, std::string message);

}  // namespace qv::log

#define QV_LOG(level, target, ...)                                                       \
  do {                                                                                   \
    if (::qv::log::enabled((level), (target)))                                           \
      ::qv::log::emit((level), (target), __FILE__, __LINE__, ::qv::format(__VA_ARGS__)); \
  } while (0)

#define QV_LOG_ERROR(target, ...) QV_LOG(::qv::log::Level::Error, target, __VA_ARGS__)
#define QV_LOG_WARN(target, ...) QV_LOG(::qv::log::Level::Warn, target, __VA_ARGS__)
#define QV_LOG_INFO(target, ...) QV_LOG(::qv::log::Level::Info, target, __VA_ARGS__)
#define QV_LOG_DEBUG(target, ...) QV_LOG(::qv::log::Level::Debug, target, __VA_ARGS__)
#define QV_LOG_TRACE(target, ...) QV_LOG(::qv::log::Level::Trace, target, __VA_ARGS__)
