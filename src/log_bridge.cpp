#include "log_bridge.h"

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "support/log.h"

namespace nb = nanobind;

namespace qv::pylog {

namespace {

using qv::log::Level;

// Python objects the bridge needs on every record. Created once, under the GIL,
// and never released: records may still arrive while the process exits.
struct BridgeState {
  PyObject* get_logger;  // logging.getLogger
  PyObject* empty_args;  // () for makeRecord, so a '%' in a message is kept as is
  PyObject* s_is_enabled_for;
  PyObject* s_get_effective_level;
  PyObject* s_make_record;
  PyObject* s_handle;
  PyObject* s_manager;
  PyObject* s_disable;
};
BridgeState* g_state = nullptr;

// Bumped by the hooked `Manager._clear_cache`, i.e. whenever a level changes.
std::atomic<uint64_t> g_generation{1};
// Whether the hook is in, so that cached levels may be trusted without the GIL.
std::atomic<bool> g_levels_cacheable{false};
// Set by an atexit handler: from then on the bridge leaves Python alone.
std::atomic<bool> g_python_gone{false};

struct LoggerEntry {
  PyObject* logger;  // strong reference, kept for the life of the process
  PyObject* name;
  // generation << 8 | one bit per Level admitted by the logger's level;
  // generation 0 means never read.
  std::atomic<uint64_t> levels{0};
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Entries are only added (under the GIL) and never removed, so a pointer
// found under the shared lock stays valid after it is released.
class LoggerCache {
 public:
  LoggerEntry* find(std::string_view target) {
    std::shared_lock lock(mutex_);
    auto it = map_.find(target);
    return it == map_.end() ? nullptr : it->second.get();
  }
  LoggerEntry* add(std::string_view target, PyObject* logger, PyObject* name) {
    std::unique_lock lock(mutex_);
    auto& slot = map_[std::string(target)];
    if (!slot) slot.reset(new LoggerEntry{logger, name});
    return slot.get();
  }

 private:
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<LoggerEntry>, TextHash, std::equal_to<>> map_;
};
LoggerCache& cache() {
  static LoggerCache* instance = new LoggerCache();  // never destroyed, see BridgeState
  return *instance;
}

constexpr uint64_t level_bit(Level level) { return uint64_t{1} << static_cast<int>(level); }

constexpr bool bridged(Level level) { return level >= Level::Error && level <= Level::Debug; }

long python_level(Level level) {
  switch (level) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    default: return 10;
  }
}

// Whether records may still go to Python. A thread blocked on the GIL when
// the interpreter starts finalizing is ended by Python (pthread_exit) right
// inside the host's frames; the atexit handler therefore closes the door and
// lets every call already past it drain before finalization begins.
bool python_usable() {
  if (g_python_gone.load() || !Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsFinalizing();
#else
  return !_Py_IsFinalizing();
#endif
}

std::atomic<int> g_calls_in_flight{0};

// Brackets one trip into Python; ok() says whether it may start.
class PythonCall {
 public:
  PythonCall() {
    g_calls_in_flight.fetch_add(1);  // seq_cst pairs with the store in on_python_exit
    ok_ = python_usable();
  }
  ~PythonCall() { g_calls_in_flight.fetch_sub(1); }
  PythonCall(const PythonCall&) = delete;
  PythonCall& operator=(const PythonCall&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Keeps an exception the calling thread may have pending out of the way of
// the bridge's own calls, and puts it back afterwards.
class PendingErrorStash {
 public:
#if PY_VERSION_HEX >= 0x030C0000
  PendingErrorStash() : exc_(PyErr_GetRaisedException()) {}
  ~PendingErrorStash() { PyErr_SetRaisedException(exc_); }
#else
  PendingErrorStash() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~PendingErrorStash() { PyErr_Restore(type_, value_, traceback_); }
#endif
  PendingErrorStash(const PendingErrorStash&) = delete;
  PendingErrorStash& operator=(const PendingErrorStash&) = delete;

 private:
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc_;
#else
  PyObject *type_, *value_, *traceback_;
#endif
};

std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

// A failing handler or logger must not take the calling code down; Python
// prints such errors as "Exception ignored in: ...", as it does for handlers.
void report_python_error(PyObject* context) { PyErr_WriteUnraisable(context); }

// The levels `isEnabledFor` would admit, leaving out `Logger.disabled`, which
// `Logger.handle` checks on every record. GIL held.
bool read_levels(PyObject* logger, uint64_t& mask) {
  nb::object effective = nb::steal(PyObject_CallMethodNoArgs(logger, g_state->s_get_effective_level));
  long level = effective.is_valid() ? PyLong_AsLong(effective.ptr()) : -1;
  if (level == -1 && PyErr_Occurred()) {
    report_python_error(logger);
    return false;
  }
  long disable = 0;  // logging.disable(level) drops everything at or below it
  nb::object manager = nb::steal(PyObject_GetAttr(logger, g_state->s_manager));
  nb::object value = manager.is_valid() ? nb::steal(PyObject_GetAttr(manager.ptr(), g_state->s_disable))
                                        : nb::object();
  if (value.is_valid()) disable = PyLong_AsLong(value.ptr());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    disable = 0;
  }
  mask = 0;
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug}) {
    long py = python_level(l);
    if (py > disable && py >= level) mask |= level_bit(l);
  }
  return true;
}

// The target's entry with levels of the current generation. GIL held.
LoggerEntry* fresh_entry(std::string_view target) {
  // Read before the levels: a change racing with this read leaves the entry
  // stale, never wrongly current.
  uint64_t generation = g_generation.load(std::memory_order_acquire);
  LoggerEntry* entry = cache().find(target);
  if (entry == nullptr) {
    std::string name = logger_name(target);
    nb::object py_name = nb::steal(PyUnicode_DecodeUTF8(name.data(), name.size(), "replace"));
    nb::object logger = py_name.is_valid() ? nb::steal(PyObject_CallOneArg(g_state->get_logger, py_name.ptr()))
                                           : nb::object();
    if (!logger.is_valid()) {
      report_python_error(g_state->get_logger);
      return nullptr;
    }
    entry = cache().add(target, logger.release().ptr(), py_name.release().ptr());
  }
  if ((entry->levels.load(std::memory_order_acquire) >> 8) != generation ||
      !g_levels_cacheable.load(std::memory_order_relaxed)) {
    uint64_t mask = 0;
    if (!read_levels(entry->logger, mask)) return nullptr;
    entry->levels.store(generation << 8 | mask, std::memory_order_release);
  }
  return entry;
}

// makeRecord + handle, after the logger's own isEnabledFor. GIL held.
void send(const LoggerEntry& entry, const qv::log::Record& record) {
  nb::object level = nb::steal(PyLong_FromLong(python_level(record.level)));
  if (!level.is_valid()) return report_python_error(entry.logger);
  nb::object admitted = nb::steal(PyObject_CallMethodOneArg(entry.logger, g_state->s_is_enabled_for, level.ptr()));
  int yes = admitted.is_valid() ? PyObject_IsTrue(admitted.ptr()) : -1;
  if (yes <= 0) {
    if (yes < 0) report_python_error(entry.logger);
    return;
  }
  const char* file = record.file ? record.file : "";
  nb::object path = nb::steal(PyUnicode_DecodeUTF8(file, std::strlen(file), "replace"));
  nb::object line = nb::steal(PyLong_FromLong(record.line));
  nb::object message = nb::steal(PyUnicode_DecodeUTF8(record.message.data(), record.message.size(), "replace"));
  if (!path.is_valid() || !line.is_valid() || !message.is_valid()) return report_python_error(entry.logger);
  nb::object py_record = nb::steal(PyObject_CallMethodObjArgs(entry.logger, g_state->s_make_record, entry.name,
                                                              level.ptr(), path.ptr(), line.ptr(), message.ptr(),
                                                              g_state->empty_args, Py_None, nullptr));
  if (!py_record.is_valid()) return report_python_error(entry.logger);
  nb::object handled = nb::steal(PyObject_CallMethodOneArg(entry.logger, g_state->s_handle, py_record.ptr()));
  if (!handled.is_valid()) report_python_error(entry.logger);
}

class PythonLogBridge final : public qv::log::Sink {
 public:
  bool enabled(Level level, std::string_view target) override {
    if (!bridged(level) || g_python_gone.load(std::memory_order_relaxed)) return false;
    if (g_levels_cacheable.load(std::memory_order_relaxed)) {
      if (LoggerEntry* entry = cache().find(target)) {
        uint64_t levels = entry->levels.load(std::memory_order_acquire);
        if ((levels >> 8) == g_generation.load(std::memory_order_acquire)) return (levels & level_bit(level)) != 0;
      }
    }
    PythonCall call;
    if (!call.ok()) return false;
    GilGuard gil;
    if (g_python_gone.load()) return false;  // closed while this thread waited
    PendingErrorStash stash;
    LoggerEntry* entry = fresh_entry(target);
    return entry != nullptr && (entry->levels.load(std::memory_order_relaxed) & level_bit(level)) != 0;
  }

  void log(const qv::log::Record& record) override {
    if (!bridged(record.level)) return;
    PythonCall call;
    if (!call.ok()) return;
    GilGuard gil;
    if (g_python_gone.load()) return;
    PendingErrorStash stash;
    if (LoggerEntry* entry = fresh_entry(record.target)) send(*entry, record);
  }
};

PyObject* clear_cache_hook(PyObject* original, PyObject*) {
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  return PyObject_CallNoArgs(original);
}
PyMethodDef kClearCacheHook = {"_clear_cache", clear_cache_hook, METH_NOARGS,
                               "Clear the loggers' level caches, quorvane's logging bridge included."};

// Runs with the GIL, before finalization. Threads already waiting for the GIL
// get it while this one waits without it, see the door closed and leave. The
// wait is bounded: a handler stuck forever must not hang the exit.
PyObject* on_python_exit(PyObject*, PyObject*) {
  g_python_gone.store(true);
  if (g_calls_in_flight.load() != 0) {
    Py_BEGIN_ALLOW_THREADS for (int i = 0; i < 2000 && g_calls_in_flight.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}
PyMethodDef kExitHandler = {"quorvane_logging_shutdown", on_python_exit, METH_NOARGS,
                            "Stop sending quorvane's log records to Python."};

PyObject* checked(PyObject* object) {
  if (object == nullptr) throw nb::python_error();
  return object;
}

BridgeState* make_state() {
  nb::object logging = nb::steal(checked(PyImport_ImportModule("logging")));
  auto* state = new BridgeState{
      checked(PyObject_GetAttrString(logging.ptr(), "getLogger")),
      checked(PyTuple_New(0)),
      checked(PyUnicode_InternFromString("isEnabledFor")),
      checked(PyUnicode_InternFromString("getEffectiveLevel")),
      checked(PyUnicode_InternFromString("makeRecord")),
      checked(PyUnicode_InternFromString("handle")),
      checked(PyUnicode_InternFromString("manager")),
      checked(PyUnicode_InternFromString("disable")),
  };
  return state;
}

// obj.name; invalid (with the Python error set) if obj is invalid or lacks it.
nb::object attribute(const nb::object& obj, const char* name) {
  return obj.is_valid() ? nb::steal(PyObject_GetAttrString(obj.ptr(), name)) : nb::object();
}

// Wraps logging.Logger.manager._clear_cache so that every level change bumps
// the generation. Without it levels are not cached. GIL held.
void hook_level_changes() {
  nb::object logging = nb::steal(PyImport_ImportModule("logging"));
  nb::object manager = attribute(attribute(logging, "Logger"), "manager");
  nb::object original = attribute(manager, "_clear_cache");
  if (!original.is_valid() || !PyCallable_Check(original.ptr())) {
    PyErr_Clear();
    return;
  }
  nb::object hook = nb::steal(PyCFunction_New(&kClearCacheHook, original.ptr()));
  if (!hook.is_valid() || PyObject_SetAttrString(manager.ptr(), "_clear_cache", hook.ptr()) < 0) {
    PyErr_Clear();
    return;
  }
  g_levels_cacheable.store(true, std::memory_order_relaxed);
}

void register_exit_handler() {
  nb::object handler = nb::steal(PyCFunction_New(&kExitHandler, nullptr));
  nb::object reg = attribute(nb::steal(PyImport_ImportModule("atexit")), "register");
  nb::object done = reg.is_valid() && handler.is_valid() ? nb::steal(PyObject_CallOneArg(reg.ptr(), handler.ptr()))
                                                         : nb::object();
  if (!done.is_valid()) PyErr_Clear();  // then only the finalizing check guards exit
}

}  // namespace

bool install_python_log_bridge() {
  static bool installed = false;  // guarded by the GIL
  if (installed) return true;
  if (g_state == nullptr) g_state = make_state();
  if (!qv::log::set_sink(std::make_unique<PythonLogBridge>())) return false;
  // The maximum level stays Off until the end, so no record sees a half-made bridge.
  hook_level_changes();
  register_exit_handler();
  qv::log::set_max_level(Level::Debug);
  installed = true;
  return true;
}

}  // namespace qv::pylog
