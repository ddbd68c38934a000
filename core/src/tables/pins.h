// Pinned tables: table versions held for handles that must keep reading the
// table they were made with, whatever the registry holds later.
//
// A table is pinned by its version (AssumptionTable::version) and stays while
// any pin of that version lives; pinning one version twice holds it twice.
// Lookups naming a version find it among the pins or, once the pins are gone,
// as the table its name still holds; versions are never reused, so such a
// lookup never reads another table.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "tables/table.h"

namespace qv::tables {

// Holds `table` once more; returns its version.
uint64_t pin_table(TablePtr table);
// Drops one hold of the version (no-op for a version not pinned); the table
// goes with its last holder.
void release_pin(uint64_t version);
// The pinned table of that version, or null when no pin holds it.
TablePtr pinned_table(uint64_t version);
// The table of that version: pinned, or what `name` holds when it is that
// version; null otherwise.
TablePtr table_version(const std::string& name, uint64_t version);
// Number of versions pinned.
size_t pin_count();

// What follows "... is no longer held" in the message of a lookup whose pinned
// version is missing: the two ways that happens, and what to do about each.
inline constexpr const char* kUnheldVersionCauses =
    "its handle was dropped before the query ran and the name now holds another table (keep the handle, or a "
    "copy, alive until the query has run), or the expression was built in another process, such as a Spark "
    "driver, whose pins do not travel with it (build it where it runs, inside the model: a handle carries its "
    "data with the model)";

// Bytes held by the tables of the current registry and the pinned ones, each
// table counted once however many names and pins hold it.
uint64_t registry_memory_bytes();

}  // namespace qv::tables
