/*
 * Turns registry tables into Python pins and answers questions about a table from Python.
 * pin_object takes a pin on a table and wraps a heap copy of its version in a named capsule whose
 * destructor drops the pin, so each returned (version, capsule) pair owns one pin. The pin
 * functions and register_tables get tables from the global registry, or build them from a frame,
 * and pass each to pin_object. table_of resolves a name or pinned version for table_summary and
 * table_rows, and the small *_of helpers check Python argument types, raising TypeError with the
 * caller's message.
 */
#include "tables_pins.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "tables/pins.h"
#include "tables/registry.h"
#include "frame_import.h"
#include "host/cast.h"
#include "host/ffi.h"
#include "support/error.h"

namespace nb = nanobind;
using qv::tables::TablePtr;

namespace {

// release_capsule fetches the pointer under this name, so a capsule made with any other name
// yields null there.
constexpr const char* kCapsuleName = "quorvane.table_pin";

void release_capsule(PyObject* capsule) {
  // PyCapsule_GetPointer sets a Python error on a name mismatch. It is cleared because a capsule
  // destructor must not leave one pending.
  auto* version = static_cast<uint64_t*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (version == nullptr) {
    PyErr_Clear();  // a destructor must not leave an error set
    return;
  }
  // The version is read and its pin dropped before the heap copy is freed.
  qv::tables::release_pin(*version);
  delete version;
}

nb::object pin_object(TablePtr table) {
  const uint64_t version = qv::tables::pin_table(std::move(table));
  // The capsule carries only a pointer, so the version goes on the heap; release_capsule deletes
  // it.
  auto* owned = new uint64_t(version);
  PyObject* capsule = PyCapsule_New(owned, kCapsuleName, release_capsule);
  // If the capsule cannot be made, the pin just taken is undone and the copy freed, so neither
  // leaks. The error PyCapsule_New set is then raised.
  if (capsule == nullptr) {
    qv::tables::release_pin(version);
    delete owned;
    throw nb::python_error();
  }
  // nb::steal takes over the capsule's one reference, so the tuple owns it and the pin ends when
  // the tuple's last holder lets go.
  return nb::make_tuple(version, nb::steal(capsule));
}

TablePtr table_of(nb::handle which) {
  // A str is looked up by registry name, an int by pinned version. A bool passes PyLong_Check too,
  // so True reads as version 1.
  if (PyUnicode_Check(which.ptr())) {
    return qv::tables::get_global_assumption_registry()->get_table(nb::cast<std::string>(which));
  }
  if (PyLong_Check(which.ptr())) return qv::tables::pinned_table(nb::cast<uint64_t>(which));
  PyErr_SetString(PyExc_TypeError, "a table is given by its name (str) or its version (int)");
  throw nb::python_error();
}

// `item` as a tuple of `n` items; TypeError otherwise.
nb::tuple tuple_of(nb::handle item, size_t n, const char* what) {
  // Only a tuple of exactly n items passes; a list of the right length is rejected.
  if (!PyTuple_Check(item.ptr()) || static_cast<size_t>(PyTuple_GET_SIZE(item.ptr())) != n) {
    throw nb::type_error(what);
  }
  return nb::borrow<nb::tuple>(item);
}

std::string text_of(nb::handle item, const char* what) {
  if (!PyUnicode_Check(item.ptr())) throw nb::type_error(what);
  return nb::cast<std::string>(item);
}

int64_t whole_of(nb::handle item, const char* what) {
  if (!PyLong_Check(item.ptr())) throw nb::type_error(what);
  // PyLong_AsLongLong returns -1 with an error set when the int does not fit in 64 bits. A genuine
  // -1 sets no error and is returned.
  const long long v = PyLong_AsLongLong(item.ptr());
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

std::vector<std::string> texts_of(nb::handle items, const char* what) {
  // A str is itself a sequence, so it is refused up front; otherwise "ab" would be read as the
  // names "a" and "b".
  if (PyUnicode_Check(items.ptr()) || !PySequence_Check(items.ptr())) throw nb::type_error(what);
  std::vector<std::string> out;
  for (nb::handle item : nb::borrow<nb::sequence>(items)) out.push_back(text_of(item, what));
  return out;
}

}  // namespace

nb::object pin_registered_table(const std::string& name) {
  TablePtr table = qv::tables::get_global_assumption_registry()->get_table(name);
  // An unknown name gives None without taking a pin.
  if (!table) return nb::none();
  return pin_object(std::move(table));
}

nb::object pin_new_table(nb::handle df, const std::vector<std::string>& keys, const std::string& value_column,
                         qv::tables::StorageMode mode) {
  const qv::DataFrame frame = frame_from_python(df);
  return pin_object(qv::tables::AssumptionTable::build_with_mode(frame, keys, value_column, mode));
}

nb::object pin_tables(nb::handle names) {
  const qv::tables::RegistryPtr registry = qv::tables::get_global_assumption_registry();
  // One registry pointer is kept for the whole call, so the lookups, pins and layouts all come
  // from the same snapshot.
  const auto& tables = registry->entries();
  const std::vector<std::string> chosen =
      names.is_none() ? registry->list_tables() : texts_of(names, "table names must be a sequence of str");
  std::set<std::string> pinned;
  nb::list missing;
  // A name can match twice: as a plain table, and as a select-and-ultimate name whose two parts
  // are registered. It is missing only when neither holds. The set drops duplicates and orders the
  // pins by name.
  for (const std::string& name : chosen) {
    bool found = false;
    if (tables.find(name) != tables.end()) {
      pinned.insert(name);
      found = true;
    }
    const std::string parts[] = {qv::tables::select_part_name(name), qv::tables::ultimate_part_name(name)};
    // Besides the layout, both part tables must be registered; a layout with one part absent pins
    // nothing for that name.
    if (registry->layout(name) && tables.count(parts[0]) && tables.count(parts[1])) {
      pinned.insert(parts[0]);
      pinned.insert(parts[1]);
      found = true;
    }
    if (!found) missing.append(name);
  }
  nb::list pins;
  // Every name in the set was found in tables above, so find reaches an entry.
  for (const std::string& name : pinned) {
    nb::tuple pin = nb::borrow<nb::tuple>(pin_object(tables.find(name)->second));
    pins.append(nb::make_tuple(name, pin[0], pin[1]));
  }
  nb::list layouts;
  for (const auto& [name, layout] : registry->layouts()) {
    // A layout is reported whenever both its parts were pinned, including when the caller named
    // the two parts directly.
    if (pinned.count(qv::tables::select_part_name(name)) && pinned.count(qv::tables::ultimate_part_name(name))) {
      layouts.append(nb::make_tuple(name, layout.select_period, layout.age_offset));
    }
  }
  return nb::make_tuple(pins, layouts, missing);
}

nb::object pin_select_ultimate(const std::string& name) {
  const qv::tables::RegistryPtr registry = qv::tables::get_global_assumption_registry();
  const qv::tables::SelectUltimateLayout* layout = registry->layout(name);
  const auto& tables = registry->entries();
  auto select = tables.find(qv::tables::select_part_name(name));
  auto ultimate = tables.find(qv::tables::ultimate_part_name(name));
  // Nothing is pinned unless the layout and both parts are present, so a None answer leaves no
  // pins behind.
  if (!layout || select == tables.end() || ultimate == tables.end()) return nb::none();
  return nb::make_tuple(layout->select_period, layout->age_offset, pin_object(select->second),
                        pin_object(ultimate->second));
}

nb::object register_tables(nb::handle sources, nb::handle layouts, bool replace) {
  std::vector<qv::tables::TableSource> built_from;
  constexpr const char* kSource = "a table source is a tuple (name, frame, keys, value column, storage)";
  constexpr const char* kLayout = "a layout is a tuple (name, select period, age offset)";
  // All sources and layouts are read and type-checked before register_tables_global runs, so a
  // malformed entry raises with the registry unchanged.
  for (nb::handle item : nb::borrow<nb::sequence>(sources)) {
    const nb::tuple entry = tuple_of(item, 5, kSource);
    qv::tables::TableSource source;
    source.name = text_of(entry[0], kSource);
    source.df = frame_from_python(entry[1]);
    source.keys = texts_of(entry[2], kSource);
    source.value_column = text_of(entry[3], kSource);
    // Unlike mode_of in tables_registry.cpp, a bad storage text is not turned into ValueError
    // here.
    source.mode = qv::tables::parse_storage_mode(text_of(entry[4], kSource));
    built_from.push_back(std::move(source));
  }
  std::vector<std::pair<std::string, qv::tables::SelectUltimateLayout>> shapes;
  for (nb::handle item : nb::borrow<nb::sequence>(layouts)) {
    const nb::tuple entry = tuple_of(item, 3, kLayout);
    shapes.emplace_back(text_of(entry[0], kLayout), qv::tables::SelectUltimateLayout{whole_of(entry[1], kLayout),
                                                                                     whole_of(entry[2], kLayout)});
  }
  const std::vector<TablePtr> tables = qv::tables::register_tables_global(built_from, shapes, replace);
  nb::list pins;
  // Pins follow the order of the tables register_tables_global returns.
  for (const TablePtr& table : tables) pins.append(pin_object(table));
  return pins;
}

nb::object table_summary(nb::handle which) {
  const TablePtr table = table_of(which);
  if (!table) return nb::none();
  nb::dict out;
  out["keys"] = nb::cast(table->get_key_columns_owned());
  // The mode text is made into a std::string so that c_str gives nb::str a terminated string.
  out["storage"] = nb::str(std::string(qv::tables::storage_mode_text(table->storage_mode())).c_str());
  out["rows"] = table->row_count();
  out["memory_bytes"] = table->memory_bytes();
  return out;
}

nb::object table_rows(nb::handle which, nb::handle importer) {
  const TablePtr table = table_of(which);
  if (!table) return nb::none();
  nb::list parts;
  // One Python list per stored part, each holding that part's columns in order.
  for (const qv::DataFrame& part : table->rows().parts) {
    nb::list series;
    for (const qv::ColumnPtr& col : part.columns()) {
      // Categorical keys go out as their texts, which is all a table keeps of
      // them (matching is by text). The importer takes the record over, its
      // release included.
      const qv::ColumnPtr out = col->dtype().is_categorical() ? qv::cast(col, qv::kString) : col;
      // A fresh zeroed record per column. The importer takes it over, so nothing here releases it;
      // as a local it lives until the importer returns.
      ExportedSeries record{};
      qv::export_series(out, &record);
      // The record's address goes to Python as an integer, and the importer reads the record
      // through it during this call.
      series.append(importer(reinterpret_cast<uintptr_t>(&record)));
    }
    parts.append(series);
  }
  return parts;
}

uint64_t tables_memory_bytes() { return qv::tables::registry_memory_bytes(); }

size_t live_pin_count() { return qv::tables::pin_count(); }
