// Python face of pinned tables and of what a table gives back: its rows, its
// size. The registry class of assumptions.cpp exposes these as methods.
//
// A pin reaches Python as (table version, capsule): the capsule owns one hold
// of the version and releases it when Python frees the capsule, so a pin lives
// exactly as long as the Python objects that hold its capsule. The caller
// holds the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "tables/table.h"

// (version, capsule) pinning what `name` holds now, or None for an unknown name.
nanobind::object pin_registered_table(const std::string& name);
// (version, capsule) pinning a table built from `df` without registering it.
nanobind::object pin_new_table(nanobind::handle df, const std::vector<std::string>& keys,
                               const std::string& value_column, qv::tables::StorageMode mode);
// From one registry snapshot, pins of the named tables (every table when
// `names` is None); a name of a select-and-ultimate table pins its two parts.
// Returns ([(name, version, capsule)] sorted by name, [(name, select period,
// age offset)] of the select-and-ultimate tables both of whose parts are
// pinned, [names found neither way]).
nanobind::object pin_tables(nanobind::handle names);
// From one registry snapshot, (select period, age offset, (version, capsule)
// of the select part, (version, capsule) of the ultimate part) of the
// select-and-ultimate table `name`, or None when its layout or a part is
// absent.
nanobind::object pin_select_ultimate(const std::string& name);
// Pins of tables built from `sources` [(name, frame, keys, value column,
// storage)] and registered, with the select-and-ultimate `layouts` [(name,
// select period, age offset)], in one registry snapshot (see
// register_tables_global); in the sources' order.
nanobind::object register_tables(nanobind::handle sources, nanobind::handle layouts, bool replace);
// {"keys", "storage", "rows", "memory_bytes"} of a table given by name (str)
// or pinned version (int); None when there is none.
nanobind::object table_summary(nanobind::handle which);
// The table's source rows: one list of Series per part (key columns, then the
// value column; categorical keys as String), each Series made by `importer`
// (polars.Series._import) from an exported column record. None when there is
// no such table.
nanobind::object table_rows(nanobind::handle which, nanobind::handle importer);
// Bytes held by the registered and pinned tables, each counted once.
uint64_t tables_memory_bytes();
// Number of pinned versions.
size_t live_pin_count();
