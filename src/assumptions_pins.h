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

#include "assumptions/table.h"

// (version, capsule) pinning what `name` holds now, or None for an unknown name.
nanobind::object pin_registered_table(const std::string& name);
// (version, capsule) pinning a table built from `df` without registering it.
nanobind::object pin_new_table(nanobind::handle df, const std::vector<std::string>& keys,
                               const std::string& value_column, qv::assumptions::StorageMode mode);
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
