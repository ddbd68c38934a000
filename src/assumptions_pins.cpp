/*
 * Hands assumption tables to Python under pins: pin_object pins a table and returns its version
 * with a capsule, whose destructor drops that pin once Python frees it. table_of reaches a table
 * by registered name or by pinned version, and table_summary and table_rows read it, giving None
 * where no table is found. pin_registered_table pins a table from the registry, pin_new_table one
 * built from a data frame.
 */
#include "assumptions_pins.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <vector>

#include "assumptions/pins.h"
#include "assumptions/registry.h"
#include "frame_import.h"
#include "host/cast.h"
#include "host/ffi.h"
#include "support/error.h"

namespace nb = nanobind;
using qv::assumptions::TablePtr;

namespace {

constexpr const char* kCapsuleName = "quorvane.table_pin";

// Drops the pin for the stored version, then frees its heap copy; a capsule not under kCapsuleName
// yields null and is left alone.
void release_capsule(PyObject* capsule) {
  auto* version = static_cast<uint64_t*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (version == nullptr) {
    PyErr_Clear();  // a destructor must not leave an error set
    return;
  }
  qv::assumptions::release_pin(*version);
  delete version;
}

nb::object pin_object(TablePtr table) {
  const uint64_t version = qv::assumptions::pin_table(std::move(table));
  auto* owned = new uint64_t(version);
  // If the capsule cannot be made, the pin and the heap copy are undone so no pin outlives the
  // call.
  PyObject* capsule = PyCapsule_New(owned, kCapsuleName, release_capsule);
  if (capsule == nullptr) {
    qv::assumptions::release_pin(version);
    delete owned;
    throw nb::python_error();
  }
  // steal takes the capsule's new reference, so the tuple holds its only one and freeing the tuple
  // can release the pin.
  return nb::make_tuple(version, nb::steal(capsule));
}

TablePtr table_of(nb::handle which) {
  // A str is a registered name, an int a pinned version; bool passes PyLong_Check, so True reads
  // as version 1. An unknown name gives a null table, which callers return as None.
  if (PyUnicode_Check(which.ptr())) {
    return qv::assumptions::get_global_assumption_registry()->get_table(nb::cast<std::string>(which));
  }
  if (PyLong_Check(which.ptr())) return qv::assumptions::pinned_table(nb::cast<uint64_t>(which));
  PyErr_SetString(PyExc_TypeError, "a table is given by its name (str) or its version (int)");
  throw nb::python_error();
}

}  // namespace

nb::object pin_registered_table(const std::string& name) {
  TablePtr table = qv::assumptions::get_global_assumption_registry()->get_table(name);
  if (!table) return nb::none();
  return pin_object(std::move(table));
}

nb::object pin_new_table(nb::handle df, const std::vector<std::string>& keys, const std::string& value_column,
                         qv::assumptions::StorageMode mode) {
  const qv::DataFrame frame = frame_from_python(df);
  return pin_object(qv::assumptions::AssumptionTable::build_with_mode(frame, keys, value_column, mode));
}

nb::object table_summary(nb::handle which) {
  const TablePtr table = table_of(which);
  if (!table) return nb::none();
  nb::dict out;
  out["keys"] = nb::cast(table->get_key_columns_owned());
  out["storage"] = nb::str(std::string(qv::assumptions::storage_mode_text(table->storage_mode())).c_str());
  out["rows"] = table->row_count();
  out["memory_bytes"] = table->memory_bytes();
  return out;
}

nb::object table_rows(nb::handle which, nb::handle importer) {
  const TablePtr table = table_of(which);
  if (!table) return nb::none();
  nb::list parts;
  // One Python list of exported series per stored part, so the result is a list of lists.
  for (const qv::DataFrame& part : table->rows().parts) {
    nb::list series;
    for (const qv::ColumnPtr& col : part.columns()) {
      // Categorical keys go out as their texts, which is all a table keeps of
      // them (matching is by text). The importer takes the record over, its
      // release included.
      const qv::ColumnPtr out = col->dtype().is_categorical() ? qv::cast(col, qv::kString) : col;
      ExportedSeries record{};
      qv::export_series(out, &record);
      series.append(importer(reinterpret_cast<uintptr_t>(&record)));
    }
    parts.append(series);
  }
  return parts;
}

uint64_t tables_memory_bytes() { return qv::assumptions::registry_memory_bytes(); }

size_t live_pin_count() { return qv::assumptions::pin_count(); }
