// PyAssumptionTableRegistry: the Python face of the process-wide table
// registry. Stateless: every instance works on the one global registry.
//
// Errors: a user error becomes RuntimeError (ValueError for a bad storage
// mode); any other C++ exception is a fatal error and becomes PanicException, a
// BaseException subclass, so that `except Exception` does not swallow it.
//
// The GIL is held for the whole of every method, except while a registration
// waits for the registration lock: its holder may need the GIL to log, so
// waiting for that lock with the GIL held could deadlock.
#include "tables_registry.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tables/registry.h"
#include "tables_pins.h"
#include "frame_import.h"
#include "support/error.h"
#include "support/log.h"

namespace nb = nanobind;
using qv::tables::StorageMode;

namespace {

// Log target for every debug line in this file; log_registry_now tests it before listing the
// tables.
constexpr const char* kTarget = "quorvane_core_python::assumptions";

// Empty type bound as the Python class. Instances carry no data and every method goes to the
// global registry, so two instances see the same tables.
struct PyAssumptionTableRegistry {};

// quorvane._internal.PanicException; created once, never released.
PyObject* g_panic_type = nullptr;

// Sets the Python error and throws nb::python_error, which nanobind hands back to Python as that
// exception. [[noreturn]] lets callers such as mode_of end without a return.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

// Runs a method body, mapping C++ failures onto Python exceptions.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  // Exceptions that already stand for a Python error are rethrown unchanged. Order matters here:
  // python_error derives from std::exception, so catching std::exception first would turn a
  // TypeError into PanicException.
  try {
    return body();
  } catch (const nb::python_error&) {
    throw;
  } catch (const nb::builtin_exception&) {
    throw;
  } catch (const qv::Error& e) {
    // A user error becomes RuntimeError with its display text.
    raise(PyExc_RuntimeError, e.display());
  } catch (const std::exception& e) {
    // Any other standard exception becomes PanicException. g_panic_type is set by init_assumptions
    // before the class, and so any method, exists.
    raise(g_panic_type, e.what());
  } catch (...) {
    raise(g_panic_type, "unknown fatal error");
  }
}

// --------------------------------------------------------------- arguments

std::vector<std::string> key_names(nb::handle keys) {
  // A str or bytes is a sequence too and would split into characters or integers, so both are
  // rejected before the sequence test. The message names the type actually given.
  if (PyUnicode_Check(keys.ptr()) || PyBytes_Check(keys.ptr()) || !PySequence_Check(keys.ptr())) {
    raise(PyExc_TypeError, "argument 'keys': expected a sequence of str (a list or tuple of column names), got " +
                               std::string(nb::inst_name(keys).c_str()));
  }
  std::vector<std::string> names;
  for (nb::handle item : nb::borrow<nb::sequence>(keys)) {
    // The first item that is not a str ends the call with TypeError naming its type.
    if (!PyUnicode_Check(item.ptr())) {
      raise(PyExc_TypeError, "argument 'keys': every key column name must be a str, got " +
                                 std::string(nb::inst_name(item).c_str()));
    }
    names.push_back(nb::cast<std::string>(item));
  }
  return names;
}

StorageMode mode_of(const std::optional<std::string>& text) {
  try {
    // A mode of None from Python means "auto".
    return qv::tables::parse_storage_mode(text.value_or("auto"));
  } catch (const qv::Error& e) {
    // A bad mode text is raised as ValueError, not the RuntimeError guarded gives other user
    // errors.
    raise(PyExc_ValueError, e.display());
  }
}

// ------------------------------------------------------------------ methods

void log_registry_now(const char* method, const char* action, const std::string& name) {
  // Returns before listing the tables when debug logging is off, so the list is built only for a
  // line that will be written.
  if (!qv::log::enabled(qv::log::Level::Debug, kTarget)) return;
  const auto names = qv::tables::get_global_assumption_registry()->list_tables();
  QV_LOG_DEBUG(kTarget, "PyAssumptionTableRegistry::{}: Successfully {} '{}'. Registry now has {} tables: {}",
               method, action, name, names.size(), qv::tables::quoted_names(names));
}

void register_table(const std::string& name, nb::handle df, nb::handle keys, const std::string& value_column,
                    const std::optional<std::string>& storage_mode) {
  // The steps run in the order keys, mode, frame, so a bad key list or mode is reported before the
  // frame is converted.
  guarded([&] {
    std::vector<std::string> key_cols = key_names(keys);
    const StorageMode mode = mode_of(storage_mode);
    const qv::DataFrame frame = frame_from_python(df);
    QV_LOG_DEBUG(kTarget,
                 "PyAssumptionTableRegistry::register_table: Registering table '{}' with {} rows, keys: {}, "
                 "value_column: '{}', mode: {}",
                 name, frame.height(), qv::tables::quoted_names(key_cols), value_column,
                 qv::tables::storage_mode_name(mode));
    // When this throws, the log line after it is skipped; the docstring gives a taken name as one
    // such failure.
    qv::tables::register_assumption_table_global_with_mode(name, frame, key_cols, value_column, mode);
    log_registry_now("register_table", "registered", name);
  });
}

void register_or_replace_table(const std::string& name, nb::handle df, nb::handle keys,
                               const std::string& value_column, std::optional<bool> force_replace,
                               const std::optional<std::string>& storage_mode) {
  guarded([&] {
    std::vector<std::string> key_cols = key_names(keys);
    const StorageMode mode = mode_of(storage_mode);
    // None counts as true, as the Python default does.
    const bool force = force_replace.value_or(true);
    const qv::DataFrame frame = frame_from_python(df);
    QV_LOG_DEBUG(kTarget,
                 "PyAssumptionTableRegistry::register_or_replace_table: Registering/replacing table '{}' with {} "
                 "rows, keys: {}, value_column: '{}', force_replace: {}, mode: {}",
                 name, frame.height(), qv::tables::quoted_names(key_cols), value_column, force,
                 qv::tables::storage_mode_name(mode));
    qv::tables::register_or_replace_assumption_table_global_with_mode(name, frame, key_cols, value_column, force,
                                                                      mode);
    log_registry_now("register_or_replace_table", "registered/replaced", name);
  });
}

void append_to_table(const std::string& name, nb::handle df, nb::handle keys, const std::string& value_column) {
  guarded([&] {
    std::vector<std::string> key_cols = key_names(keys);
    const qv::DataFrame frame = frame_from_python(df);
    // No storage mode is taken and no log line is written, unlike the two registrations.
    qv::tables::append_to_assumption_table_global(name, frame, key_cols, value_column);
  });
}

// Null when no table has that name; callers turn that into None or False.
qv::tables::TablePtr find_table(const std::string& name) {
  return qv::tables::get_global_assumption_registry()->get_table(name);
}

nb::object table_metadata(const std::string& name) {
  return guarded([&]() -> nb::object {
    const auto table = find_table(name);
    if (!table) return nb::none();
    const auto keys = table->get_key_columns_owned();
    // The key count comes first, then the names as a list, so a table with no keys would give (0,
    // []).
    return nb::make_tuple(keys.size(), nb::cast(keys));
  });
}

nb::object table_storage_mode(const std::string& name) {
  return guarded([&]() -> nb::object {
    const auto table = find_table(name);
    if (!table) return nb::none();
    // The same storage text table_summary reports under "storage".
    return nb::str(std::string(qv::tables::storage_mode_text(table->storage_mode())).c_str());
  });
}

// Registration waits for the lock without the GIL (see the file comment).
void wait_without_gil(const std::function<void()>& block) {
  // Releases the GIL only if this thread holds it; block runs either way. The GIL is taken back
  // when release leaves scope, after block returns or throws.
  if (PyGILState_Check()) {
    nb::gil_scoped_release release;
    block();
  } else {
    block();
  }
}

}  // namespace

void init_assumptions(nb::module_& m) {
  // The exception class is made once per process, so a second init_assumptions reuses it.
  if (g_panic_type == nullptr) {
    g_panic_type = PyErr_NewExceptionWithDoc(
        "quorvane._internal.PanicException",
        "A fatal internal error in the native core (a broken invariant, not bad input). It derives from "
        "BaseException so that it is not swallowed by `except Exception`.",
        PyExc_BaseException, nullptr);
    // On failure Python has already set the error, which this throw passes on.
    if (g_panic_type == nullptr) throw nb::python_error();
  }
  // Installed on every init, so each registration waits for its lock through wait_without_gil.
  qv::tables::set_registration_lock_waiter(wait_without_gil);

  // Every instance method ignores self and runs under guarded, directly or through a helper, so
  // the error mapping above holds for all of them.
  nb::class_<PyAssumptionTableRegistry>(
      m, "PyAssumptionTableRegistry",
      "The process-wide registry of assumption tables that lookups read. Stateless: every instance works on "
      "the same tables.")
      .def(nb::init<>())
      .def(
          "register_table",
          [](PyAssumptionTableRegistry&, const std::string& name, nb::handle df, nb::handle keys,
             const std::string& value_column, const std::optional<std::string>& storage_mode) {
            // storage_mode accepts None, and both None and the default "auto" reach mode_of as
            // auto.
            register_table(name, df, keys, value_column, storage_mode);
          },
          nb::sig("def register_table(self, name: str, df: polars.DataFrame, keys: collections.abc.Sequence[str], "
                  "value_column: str, storage_mode: str | None = 'auto') -> None"),
          nb::arg("name"), nb::arg("df"), nb::arg("keys"), nb::arg("value_column"),
          nb::arg("storage_mode").none() = "auto",
          "Register a table under a new name; RuntimeError if the name is taken.")
      .def(
          "register_or_replace_table",
          [](PyAssumptionTableRegistry&, const std::string& name, nb::handle df, nb::handle keys,
             const std::string& value_column, std::optional<bool> force_replace,
             const std::optional<std::string>& storage_mode) {
            // force_replace and storage_mode accept None, which the helper reads as their
            // defaults.
            register_or_replace_table(name, df, keys, value_column, force_replace, storage_mode);
          },
          nb::sig("def register_or_replace_table(self, name: str, df: polars.DataFrame, keys: "
                  "collections.abc.Sequence[str], value_column: str, force_replace: bool | None = True, "
                  "storage_mode: str | None = 'auto') -> None"),
          nb::arg("name"), nb::arg("df"), nb::arg("keys"), nb::arg("value_column"),
          nb::arg("force_replace").none() = true, nb::arg("storage_mode").none() = "auto",
          "Register a table, replacing one of the same name when force_replace is true (else keep it).")
      .def(
          "append_to_table",
          [](PyAssumptionTableRegistry&, const std::string& name, nb::handle df, nb::handle keys,
             const std::string& value_column) { append_to_table(name, df, keys, value_column); },
          nb::sig("def append_to_table(self, name: str, df: polars.DataFrame, keys: "
                  "collections.abc.Sequence[str], value_column: str) -> None"),
          nb::arg("name"), nb::arg("df"), nb::arg("keys"), nb::arg("value_column"),
          "Add rows with new key combinations to a hash-stored table.")
      .def(
          "get_table",
          [](PyAssumptionTableRegistry&, const std::string& name) {
            // Answers only whether the name is registered; no table object reaches Python.
            return guarded([&] { return find_table(name) != nullptr; });
          },
          nb::arg("name"), "True if a table of that name is registered.")
      .def(
          "list_tables",
          [](PyAssumptionTableRegistry&) {
            // The names go back as a Python list through the stl vector caster.
            return guarded([] { return qv::tables::get_global_assumption_registry()->list_tables(); });
          },
          "The registered table names.")
      .def(
          "table_exists",
          [](PyAssumptionTableRegistry&, const std::string& name) {
            // Asks the registry directly, while get_table goes through find_table; both answer the
            // same question.
            return guarded([&] { return qv::tables::get_global_assumption_registry()->table_exists(name); });
          },
          nb::arg("name"), "True if a table of that name is registered.")
      .def(
          "reset",
          [](PyAssumptionTableRegistry&) { guarded([] { qv::tables::reset_global_assumption_registry(); }); },
          "Remove every table.")
      .def(
          "get_table_metadata",
          [](PyAssumptionTableRegistry&, const std::string& name) { return table_metadata(name); },
          nb::sig("def get_table_metadata(self, name: str) -> tuple[int, list[str]] | None"), nb::arg("name"),
          "(number of key columns, key column names), or None for an unknown name.")
      .def(
          "get_table_storage_mode",
          [](PyAssumptionTableRegistry&, const std::string& name) { return table_storage_mode(name); },
          nb::sig("def get_table_storage_mode(self, name: str) -> str | None"), nb::arg("name"),
          "'hash' or 'array', or None for an unknown name.")
      .def(
          "pin_table",
          [](PyAssumptionTableRegistry&, const std::string& name) {
            // Each call takes a new pin, even for a name pinned before.
            return guarded([&] { return pin_registered_table(name); });
          },
          nb::sig("def pin_table(self, name: str) -> tuple[int, object] | None"), nb::arg("name"),
          "(table version, owner) pinning the table the name holds now, or None for an unknown name. The pin "
          "lasts "
          "as long as the owner object.")
      .def(
          "pin_new_table",
          [](PyAssumptionTableRegistry&, nb::handle df, nb::handle keys, const std::string& value_column,
             const std::optional<std::string>& storage_mode) {
            // keys and storage_mode are checked here, before pin_new_table converts the frame.
            return guarded([&] {
              std::vector<std::string> key_cols = key_names(keys);
              const StorageMode mode = mode_of(storage_mode);
              return pin_new_table(df, key_cols, value_column, mode);
            });
          },
          nb::sig("def pin_new_table(self, df: polars.DataFrame, keys: collections.abc.Sequence[str], "
                  "value_column: str, storage_mode: str | None = 'auto') -> tuple[int, object]"),
          nb::arg("df"), nb::arg("keys"), nb::arg("value_column"), nb::arg("storage_mode").none() = "auto",
          "(table version, owner) pinning a table built from the frame, without registering it under a name.")
      .def(
          "register_tables",
          [](PyAssumptionTableRegistry&, nb::handle sources, nb::handle layouts, bool replace) {
            // Every source is read before registration, so an argument error leaves the registry
            // unchanged.
            return guarded([&] { return register_tables(sources, layouts, replace); });
          },
          nb::sig("def register_tables(self, sources: collections.abc.Sequence[tuple[str, polars.DataFrame, "
                  "collections.abc.Sequence[str], str, str]], layouts: collections.abc.Sequence[tuple[str, int, "
                  "int]], replace: bool) -> list[tuple[int, object]]"),
          nb::arg("sources"), nb::arg("layouts"), nb::arg("replace"),
          "Build tables from (name, frame, keys, value column, storage) and register them, with the "
          "select-and-ultimate layouts (name, select period, age offset), in one registry snapshot: a query "
          "sees all of them or none. Without replace, a taken name fails before anything is built. Returns a "
          "(version, owner) pin per table, in order.")
      .def(
          "pin_tables",
          [](PyAssumptionTableRegistry&, nb::handle names) { return guarded([&] { return pin_tables(names); }); },
          nb::sig("def pin_tables(self, names: collections.abc.Sequence[str] | None) -> tuple[list[tuple[str, "
                  "int, object]], list[tuple[str, int, int]], list[str]]"),
          nb::arg("names").none(),
          "From one registry snapshot: ([(name, version, owner)] pinning the named tables, every table for "
          "None, a select-and-ultimate name pinning its two parts; [(name, select period, age offset)] of the "
          "select-and-ultimate tables both of whose parts are pinned; [names found neither way]).")
      .def(
          "pin_select_ultimate",
          [](PyAssumptionTableRegistry&, const std::string& name) {
            // None when the layout or either part is absent, with no pin taken.
            return guarded([&] { return pin_select_ultimate(name); });
          },
          nb::sig("def pin_select_ultimate(self, name: str) -> tuple[int, int, tuple[int, object], tuple[int, "
                  "object]] | None"),
          nb::arg("name"),
          "From one registry snapshot: (select period, age offset, select part pin, ultimate part pin) of a "
          "select-and-ultimate table, or None when its layout or a part is not registered.")
      .def(
          "table_summary",
          [](PyAssumptionTableRegistry&, nb::handle which) {
            // which must be a str or an int; any other type raises TypeError from table_of.
            return guarded([&] { return table_summary(which); });
          },
          nb::sig("def table_summary(self, which: str | int) -> dict[str, typing.Any] | None"), nb::arg("which"),
          "{keys, storage, rows, memory_bytes} of a table given by name or pinned version; None when there is "
          "none.")
      .def(
          "table_rows",
          [](PyAssumptionTableRegistry&, nb::handle which, nb::handle importer) {
            // The importer is called once per column while the GIL is held.
            return guarded([&] { return table_rows(which, importer); });
          },
          nb::sig("def table_rows(self, which: str | int, importer: collections.abc.Callable[[int], "
                  "polars.Series]) -> list[list[polars.Series]] | None"),
          nb::arg("which"), nb::arg("importer"),
          "The source rows of a table given by name or pinned version: one list of Series per registration or "
          "append "
          "(keys, then the value), each made by `importer` (polars.Series._import); None when there is none.")
      .def(
          "memory_bytes", [](PyAssumptionTableRegistry&) { return guarded([] { return tables_memory_bytes(); }); },
          "Bytes held by the registered and pinned tables, each table counted once.")
      .def(
          "pin_count", [](PyAssumptionTableRegistry&) { return guarded([] { return live_pin_count(); }); },
          "Number of pinned table versions.")
      .def_static(
          "_arm_fatal_build_for_tests", [] { qv::tables::testing::arm_fatal_build(); },
          "Test only: make the next table build fail fatally. This poisons the registration lock for the rest "
          "of the process, so call it only in a throwaway process.")
      .def_static(
          "_arm_hash_collision_for_tests", [] { qv::tables::testing::arm_row_hash_collision(); },
          "Test only: the next hash-storage build gives every row the same row hash, as a 64-bit collision "
          "between distinct keys would.");
}
