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
#include "assumptions.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assumptions/registry.h"
#include "support/error.h"
#include "host/ffi.h"
#include "support/fmt.h"
#include "host/frame.h"
#include "support/log.h"

namespace nb = nanobind;
using qv::assumptions::StorageMode;

namespace {

// Log target of this file's debug lines; log_registry_now also asks whether it is enabled before
// listing the tables.
constexpr const char* kTarget = "quorvane_core_python::assumptions";

// Carries no data: every bound method takes an instance only to be callable on it and never reads
// it.
struct PyAssumptionTableRegistry {};

// quorvane._internal.PanicException; created once, never released.
PyObject* g_panic_type = nullptr;

// Sets the Python error first, then throws python_error, which nanobind hands back to Python as
// that pending error; being noreturn lets callers such as frame_of and mode_of end without a
// return.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

// Runs a method body, mapping C++ failures onto Python exceptions.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  // Catch order matters: errors already meant for Python, from raise, key_names or nanobind's own
  // conversions, pass through unchanged, qv::Error is tried before std::exception so a user error
  // reaches Python as RuntimeError, and only what is left becomes PanicException.
  try {
    return body();
  } catch (const nb::python_error&) {
    throw;
  } catch (const nb::builtin_exception&) {
    throw;
  } catch (const qv::Error& e) {
    raise(PyExc_RuntimeError, e.display());
  } catch (const std::exception& e) {
    raise(g_panic_type, e.what());
  } catch (...) {
    raise(g_panic_type, "unknown fatal error");
  }
}

// --------------------------------------------------------------- arguments

std::vector<std::string> key_names(nb::handle keys) {
  // str and bytes are sequences too, so they are turned away here: keys="policy" would otherwise
  // read as the keys p, o, l, i, c, y.
  if (PyUnicode_Check(keys.ptr()) || PyBytes_Check(keys.ptr()) || !PySequence_Check(keys.ptr())) {
    raise(PyExc_TypeError, "argument 'keys': expected a sequence of str (a list or tuple of column names), got " +
                               std::string(nb::inst_name(keys).c_str()));
  }
  // An empty sequence passes and gives an empty list, handed on as is.
  std::vector<std::string> names;
  for (nb::handle item : nb::borrow<nb::sequence>(keys)) {
    if (!PyUnicode_Check(item.ptr())) {
      raise(PyExc_TypeError, "argument 'keys': every key column name must be a str, got " +
                                 std::string(nb::inst_name(item).c_str()));
    }
    names.push_back(nb::cast<std::string>(item));
  }
  return names;
}

// Python None becomes "auto", the same default the bindings declare, since they let callers pass
// None explicitly.
StorageMode mode_of(const std::optional<std::string>& text) {
  try {
    return qv::assumptions::parse_storage_mode(text.value_or("auto"));
  } catch (const qv::Error& e) {
    raise(PyExc_ValueError, e.display());
  }
}

// The Arrow C stream interface (as the Arrow project defines it).
struct ArrowArrayStream {
  // Field order and types must match that interface exactly, because the struct is read straight
  // from the pointer another library put in the capsule.
  int (*get_schema)(ArrowArrayStream*, ArrowSchema*);
  int (*get_next)(ArrowArrayStream*, ArrowArray*);
  const char* (*get_last_error)(ArrowArrayStream*);
  void (*release)(ArrowArrayStream*);
  void* private_data;
};

// An Arrow array held until imported; released here if never taken over.
struct ArrayHolder {
  // Zero-initialised, so release starts null; a null release marks an array as released or moved
  // out, so the destructor frees only what no one took over, including on a throw partway through
  // a batch.
  ArrowArray array{};
  ~ArrayHolder() {
    if (array.release) array.release(&array);
  }
};

// Whether the library reads this schema: its own type formats, and
// dictionaries (categoricals) of text only.
bool readable_schema(const ArrowSchema* s, std::string* why) {
  // For categoricals the dictionary's value format must be one of Arrow's text formats (utf8,
  // large utf8, utf8 view). A child's failure is reported before the parent's own format is tried,
  // and dtype_from_schema throwing FatalError marks a format the library has no type for.
  if (s->dictionary) {
    const std::string_view f = s->dictionary->format ? s->dictionary->format : "";
    if (f != "u" && f != "U" && f != "vu") {
      *why = "dictionary-encoded values that are not text";
      return false;
    }
  }
  for (int64_t i = 0; i < s->n_children; ++i) {
    if (!readable_schema(s->children[i], why)) return false;
  }
  try {
    qv::dtype_from_schema(s);
  } catch (const qv::FatalError&) {
    *why = std::string("Arrow format '") + (s->format ? s->format : "") + "'";
    return false;
  }
  return true;
}

// Columns of an object offering __arrow_c_stream__ (pyarrow tables, pandas
// frames, ...). Each record batch's struct children become chunks.
std::vector<qv::ColumnPtr> columns_from_arrow_stream(nb::handle df) {
  // The capsule must carry the name arrow_array_stream; a wrong name leaves a Python error set,
  // which is rethrown as python_error.
  nb::object capsule = df.attr("__arrow_c_stream__")();
  auto* source = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
  if (source == nullptr) throw nb::python_error();
  // Move the stream out of the capsule; from here it is ours to release.
  ArrowArrayStream stream = *source;
  // Nulling the source's release after the copy moves the stream: the capsule's own destructor
  // then finds it released and leaves it alone, and StreamGuard releases it on every exit, throws
  // included.
  source->release = nullptr;
  struct StreamGuard {
    ArrowArrayStream* s;
    ~StreamGuard() {
      if (s->release) s->release(s);
    }
  } stream_guard{&stream};
  // get_last_error is asked only after a failing call, and its text goes into the message before
  // StreamGuard can release the stream.
  auto stream_error = [&](int code) {
    const char* text = stream.get_last_error ? stream.get_last_error(&stream) : nullptr;
    qv::throw_compute(qv::format("could not read the data frame's Arrow stream (error {}): {}", code,
                                 text ? text : "no message"));
  };

  // Released by SchemaGuard only at the end of the function, after the columns are imported, since
  // each column's record points into schema.children.
  ArrowSchema schema{};
  if (int rc = stream.get_schema(&stream, &schema); rc != 0) stream_error(rc);
  struct SchemaGuard {
    ArrowSchema* s;
    ~SchemaGuard() {
      if (s->release) s->release(s);
    }
  } schema_guard{&schema};
  // "+s" is Arrow's struct format: a stream of record batches arrives as struct arrays with one
  // child per column.
  if (std::string_view(schema.format ? schema.format : "") != "+s") {
    qv::throw_compute("the data frame's Arrow stream does not hold record batches (struct arrays)");
  }
  const auto n_cols = static_cast<size_t>(schema.n_children);
  // Every column's type is checked before any batch is pulled, so an unsupported column fails
  // before data is read.
  for (size_t k = 0; k < n_cols; ++k) {
    std::string why;
    const ArrowSchema* field = schema.children[k];
    if (!readable_schema(field, &why)) {
      qv::throw_compute(qv::format("cannot take in column '{}' of the data frame: unsupported type ({})",
                                   field->name ? field->name : "", why));
    }
  }

  // One holder per batch per column, kept behind unique_ptr so each ArrowArray keeps its address
  // while the vectors grow; the import below takes pointers to them.
  std::vector<std::vector<std::unique_ptr<ArrayHolder>>> chunks(n_cols);
  while (true) {
    // The batch holder releases the struct array at the end of each pass, after its children have
    // been moved out.
    ArrayHolder batch;
    if (int rc = stream.get_next(&stream, &batch.array); rc != 0) stream_error(rc);
    // An array left with a null release marks the end of the stream.
    if (batch.array.release == nullptr) break;
    if (batch.array.n_children != schema.n_children) {
      qv::throw_compute("a record batch of the data frame's Arrow stream does not match its schema");
    }
    for (size_t k = 0; k < n_cols; ++k) {
      auto holder = std::make_unique<ArrayHolder>();
      ArrowArray* child = batch.array.children[k];
      holder->array = *child;
      child->release = nullptr;  // moved: the batch's release skips it
      // A struct's children are read through the struct's own window.
      if (batch.array.offset != 0 || holder->array.length != batch.array.length) {
        // Example: a batch at offset 10 with length 5 over children of length 20 gives each child
        // offset 10 and length 5; null_count -1 means unknown, since the stored count covered the
        // whole child.
        holder->array.offset += batch.array.offset;
        holder->array.length = batch.array.length;
        holder->array.null_count = -1;
      }
      chunks[k].push_back(std::move(holder));
    }
  }

  // Each column goes to import_series with its schema child and its chunks in batch order.
  std::vector<qv::ColumnPtr> columns;
  for (size_t k = 0; k < n_cols; ++k) {
    std::vector<ArrowArray*> arrays;
    for (auto& h : chunks[k]) arrays.push_back(&h->array);
    ExportedSeries record{schema.children[k], arrays.data(), arrays.size(), nullptr, nullptr};
    columns.push_back(qv::import_series(&record));
  }
  return columns;
}

// Columns of a Polars DataFrame, through the host's own column export.
std::vector<qv::ColumnPtr> columns_from_polars(nb::handle df) {
  nb::object columns = df.attr("get_columns")();
  const auto width = nb::cast<size_t>(df.attr("width"));
  std::vector<qv::ColumnPtr> out;
  out.reserve(width);
  for (nb::handle column : columns) {
    ExportedSeries record{};
    // Each Series writes its export into the record whose address it is given as an integer, and
    // import_series then reads that record.
    column.attr("_s").attr("_export")(reinterpret_cast<uintptr_t>(&record));
    out.push_back(qv::import_series(&record));
  }
  // Checked after the import, so a mismatch fails only once every column has been read.
  if (out.size() != width) qv::throw_compute("the data frame's column count does not match its width");
  return out;
}

qv::DataFrame frame_of(nb::handle df) {
  // The Polars route is tried first, so an object with get_columns, width and __arrow_c_stream__
  // is read through get_columns; raise never returns, so no value follows it.
  if (nb::hasattr(df, "get_columns") && nb::hasattr(df, "width")) return qv::DataFrame(columns_from_polars(df));
  if (nb::hasattr(df, "__arrow_c_stream__")) return qv::DataFrame(columns_from_arrow_stream(df));
  raise(PyExc_TypeError,
        "argument 'df': expected a polars DataFrame or an object offering __arrow_c_stream__ (a pyarrow "
        "Table, a pandas DataFrame), got " +
            std::string(nb::inst_name(df).c_str()));
}

// ------------------------------------------------------------------ methods

void log_registry_now(const char* method, const char* action, const std::string& name) {
  // Returns before list_tables when debug logging is off for this target, so the listing is paid
  // for only when it is written.
  if (!qv::log::enabled(qv::log::Level::Debug, kTarget)) return;
  const auto names = qv::assumptions::get_global_assumption_registry()->list_tables();
  QV_LOG_DEBUG(kTarget, "PyAssumptionTableRegistry::{}: Successfully {} '{}'. Registry now has {} tables: {}", method,
               action, name, names.size(), qv::assumptions::quoted_names(names));
}

void register_table(const std::string& name, nb::handle df, nb::handle keys, const std::string& value_column,
                    const std::optional<std::string>& storage_mode) {
  guarded([&] {
    // Keys and mode are checked before frame_of, so a bad argument fails before any data is
    // imported.
    std::vector<std::string> key_cols = key_names(keys);
    const StorageMode mode = mode_of(storage_mode);
    const qv::DataFrame frame = frame_of(df);
    QV_LOG_DEBUG(kTarget,
                 "PyAssumptionTableRegistry::register_table: Registering table '{}' with {} rows, keys: {}, "
                 "value_column: '{}', mode: {}",
                 name, frame.height(), qv::assumptions::quoted_names(key_cols), value_column,
                 qv::assumptions::storage_mode_name(mode));
    qv::assumptions::register_assumption_table_global_with_mode(name, frame, key_cols, value_column, mode);
    log_registry_now("register_table", "registered", name);
  });
}

void register_or_replace_table(const std::string& name, nb::handle df, nb::handle keys,
                               const std::string& value_column, std::optional<bool> force_replace,
                               const std::optional<std::string>& storage_mode) {
  guarded([&] {
    std::vector<std::string> key_cols = key_names(keys);
    const StorageMode mode = mode_of(storage_mode);
    // None means replace, as the binding's default does.
    const bool force = force_replace.value_or(true);
    const qv::DataFrame frame = frame_of(df);
    QV_LOG_DEBUG(kTarget,
                 "PyAssumptionTableRegistry::register_or_replace_table: Registering/replacing table '{}' with {} "
                 "rows, keys: {}, value_column: '{}', force_replace: {}, mode: {}",
                 name, frame.height(), qv::assumptions::quoted_names(key_cols), value_column, force,
                 qv::assumptions::storage_mode_name(mode));
    qv::assumptions::register_or_replace_assumption_table_global_with_mode(name, frame, key_cols, value_column,
                                                                           force, mode);
    log_registry_now("register_or_replace_table", "registered/replaced", name);
  });
}

void append_to_table(const std::string& name, nb::handle df, nb::handle keys, const std::string& value_column) {
  guarded([&] {
    // Keys are checked before the frame is imported, as in register_table; no storage mode is read
    // here and nothing is logged afterwards.
    std::vector<std::string> key_cols = key_names(keys);
    const qv::DataFrame frame = frame_of(df);
    qv::assumptions::append_to_assumption_table_global(name, frame, key_cols, value_column);
  });
}

// A null pointer for an unknown name; not guarded itself, so each caller wraps it.
qv::assumptions::TablePtr find_table(const std::string& name) {
  return qv::assumptions::get_global_assumption_registry()->get_table(name);
}

nb::object table_metadata(const std::string& name) {
  // The explicit nb::object return type lets the None branch and the tuple branch share one type.
  return guarded([&]() -> nb::object {
    const auto table = find_table(name);
    if (!table) return nb::none();
    const auto keys = table->get_key_columns_owned();
    // Example: keys ["age", "sex"] give (2, ["age", "sex"]).
    return nb::make_tuple(keys.size(), nb::cast(keys));
  });
}

nb::object table_storage_mode(const std::string& name) {
  return guarded([&]() -> nb::object {
    const auto table = find_table(name);
    if (!table) return nb::none();
    // Built through a std::string so nb::str receives a terminated C string.
    return nb::str(std::string(qv::assumptions::storage_mode_text(table->storage_mode())).c_str());
  });
}

// Registration waits for the lock without the GIL (see the file comment).
void wait_without_gil(const std::function<void()>& block) {
  // PyGILState_Check tells whether this thread holds the GIL; releasing a GIL it does not hold is
  // an error, so a caller without it runs the block directly. gil_scoped_release takes the GIL
  // back when block returns or throws.
  if (PyGILState_Check()) {
    nb::gil_scoped_release release;
    block();
  } else {
    block();
  }
}

}  // namespace

void init_assumptions(nb::module_& m) {
  // Created once however often init runs, so every call sees the same exception type; a failed
  // creation leaves its Python error set for python_error.
  if (g_panic_type == nullptr) {
    g_panic_type = PyErr_NewExceptionWithDoc(
        "quorvane._internal.PanicException",
        "A fatal internal error in the native core (a broken invariant, not bad input). It derives from "
        "BaseException so that it is not swallowed by `except Exception`.",
        PyExc_BaseException, nullptr);
    if (g_panic_type == nullptr) throw nb::python_error();
  }
  // Installed before the class is bound, so registrations made through it wait for the lock in
  // wait_without_gil.
  qv::assumptions::set_registration_lock_waiter(wait_without_gil);

  // Each method ignores its instance and forwards to the functions above inside guarded; get_table
  // and table_exists both answer whether a name is registered, get_table by looking the table up.
  nb::class_<PyAssumptionTableRegistry>(
      m, "PyAssumptionTableRegistry",
      "The process-wide registry of assumption tables that lookups read. Stateless: every instance works on "
      "the same tables.")
      .def(nb::init<>())
      .def(
          "register_table",
          [](PyAssumptionTableRegistry&, const std::string& name, nb::handle df, nb::handle keys,
             const std::string& value_column, const std::optional<std::string>& storage_mode) {
            // storage_mode may arrive as None, which mode_of reads as "auto".
            register_table(name, df, keys, value_column, storage_mode);
          },
          nb::arg("name"), nb::arg("df"), nb::arg("keys"), nb::arg("value_column"),
          nb::arg("storage_mode").none() = "auto",
          "Register a table under a new name; RuntimeError if the name is taken.")
      .def(
          "register_or_replace_table",
          [](PyAssumptionTableRegistry&, const std::string& name, nb::handle df, nb::handle keys,
             const std::string& value_column, std::optional<bool> force_replace,
             const std::optional<std::string>& storage_mode) {
            register_or_replace_table(name, df, keys, value_column, force_replace, storage_mode);
          },
          nb::arg("name"), nb::arg("df"), nb::arg("keys"), nb::arg("value_column"),
          nb::arg("force_replace").none() = true, nb::arg("storage_mode").none() = "auto",
          "Register a table, replacing one of the same name when force_replace is true (else keep it).")
      .def(
          "append_to_table",
          [](PyAssumptionTableRegistry&, const std::string& name, nb::handle df, nb::handle keys,
             const std::string& value_column) { append_to_table(name, df, keys, value_column); },
          nb::arg("name"), nb::arg("df"), nb::arg("keys"), nb::arg("value_column"),
          "Add rows with new key combinations to a hash-stored table.")
      .def(
          "get_table",
          [](PyAssumptionTableRegistry&, const std::string& name) {
            // Returns a bool, not the table.
            return guarded([&] { return find_table(name) != nullptr; });
          },
          nb::arg("name"), "True if a table of that name is registered.")
      .def(
          "list_tables",
          [](PyAssumptionTableRegistry&) {
            return guarded([] { return qv::assumptions::get_global_assumption_registry()->list_tables(); });
          },
          "The registered table names.")
      .def(
          "table_exists",
          [](PyAssumptionTableRegistry&, const std::string& name) {
            return guarded([&] { return qv::assumptions::get_global_assumption_registry()->table_exists(name); });
          },
          nb::arg("name"), "True if a table of that name is registered.")
      .def(
          "reset", [](PyAssumptionTableRegistry&) { guarded([] { qv::assumptions::reset_global_assumption_registry(); }); },
          "Remove every table.")
      .def(
          "get_table_metadata", [](PyAssumptionTableRegistry&, const std::string& name) { return table_metadata(name); },
          nb::arg("name"), "(number of key columns, key column names), or None for an unknown name.")
      .def(
          "get_table_storage_mode",
          [](PyAssumptionTableRegistry&, const std::string& name) { return table_storage_mode(name); },
          nb::arg("name"), "'hash' or 'array', or None for an unknown name.")
      .def_static(
          "_arm_fatal_build_for_tests", [] { qv::assumptions::testing::arm_fatal_build(); },
          "Test only: make the next table build fail fatally. This poisons the registration lock for the rest "
          "of the process, so call it only in a throwaway process.")
      .def_static(
          "_arm_hash_collision_for_tests", [] { qv::assumptions::testing::arm_row_hash_collision(); },
          "Test only: the next hash-storage build gives every row the same row hash, as a 64-bit collision "
          "between distinct keys would.");
}
