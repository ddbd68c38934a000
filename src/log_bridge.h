// The logging facade's sink that hands records to Python's `logging`.
//
// A record of target "a::b" goes to the logger `logging.getLogger("a.b")` at
// level 40, 30, 20 or 10 (error, warn, info, debug), made with the logger's
// `makeRecord` (so pathname and lineno name the C++ source) and sent with its
// `handle`, and only if the logger `isEnabledFor` that level. Trace records are
// dropped: the bridge's maximum level is debug.
//
// Caching. Loggers and their effective levels are cached per target, so that a
// record no level admits is refused without the GIL and without formatting.
// The cache is refreshed by itself: the bridge watches the logging manager's
// `_clear_cache`, which Python's logging calls whenever a level changes
// (`Logger.setLevel`, `logging.disable`, `dictConfig`, pytest's caplog), and
// re-reads a level once its generation is stale. `Logger.disabled` is not
// cached at all (`Logger.handle` honours it). Changes made without telling
// `logging` (assigning `Logger.level` directly) need `quorvane.refresh_logging()`,
// which clears those caches the same way `setLevel` does. Where the manager
// offers no `_clear_cache`, nothing is cached and every check asks Python.
//
// Threads. Records may come from any thread: the bridge takes the GIL itself
// (PyGILState_Ensure) and restores any Python error pending on that thread. A
// thread that holds the GIL must therefore never wait for another thread that
// logs an enabled record. Records are dropped once the interpreter is
// finalizing or its atexit handlers have run: at that point the bridge closes
// and waits for calls already on their way into Python, because a thread still
// waiting for the GIL when finalization starts is ended by Python itself.
#pragma once

namespace qv::pylog {

// Installs the bridge as the facade's sink and sets the facade's maximum level
// to debug. Requires the GIL. Returns true if the bridge is (already) the sink,
// false if another sink was installed first. Throws nanobind::python_error if
// Python's logging cannot be reached.
bool install_python_log_bridge();

}  // namespace qv::pylog
