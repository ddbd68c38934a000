// The process-wide registry of assumption tables.
//
// Copy-on-write over immutable snapshots: a registry value is a map from
// table name to a shared, immutable table, beside the layouts of the
// select-and-ultimate tables whose two parts it holds under derived names
// ("<name>/select", "<name>/ultimate"); the process holds the current value
// behind an atomically swappable pointer (GLOBAL_REGISTRY). Every write copies
// the current map, changes the copy and publishes it with one atomic store, so
// readers never lock and never see a half-made change. Writers are serialised
// by REGISTRATION_LOCK, which is held for the whole write, the table build
// included, and becomes poisoned when its holder fails fatally (any exception
// other than qv::Error): every later write then fails with "Registration lock
// poisoned".
//
// Errors are thrown as qv::Error (ComputeError unless a table build says
// otherwise); a failed write leaves the published registry as it was.
//
// Thread safety: every function may be called from any thread. Snapshots stay
// valid (and keep their tables alive) for as long as they are held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tables/table.h"
#include "host/frame.h"

namespace qv::tables {

// How a select-and-ultimate table reads its two parts: durations up to
// `select_period` read the select grid, later ones the ultimate column at
// attained age issue age + duration + `age_offset`.
struct SelectUltimateLayout {
  int64_t select_period = 0;
  int64_t age_offset = -1;
};

// The registry names of a select-and-ultimate table's parts.
std::string select_part_name(std::string_view name);
std::string ultimate_part_name(std::string_view name);

// One table to build and register under `name`.
struct TableSource {
  std::string name;
  DataFrame df;
  std::vector<std::string> keys;
  std::string value_column;
  StorageMode mode = StorageMode::Auto;
};

class AssumptionTableRegistry {
 public:
  using Map = std::map<std::string, TablePtr, std::less<>>;
  using Layouts = std::map<std::string, SelectUltimateLayout, std::less<>>;

  AssumptionTableRegistry() = default;
  explicit AssumptionTableRegistry(Map tables) : tables_(std::move(tables)) {}

  // Every name (in byte order).
  std::vector<std::string> list_tables() const;
  bool table_exists(std::string_view name) const;
  // The table of that name or null; logs the available names at DEBUG first.
  TablePtr get_table(std::string_view name) const;
  size_t size() const { return tables_.size(); }
  const Map& entries() const { return tables_; }
  // The layout of the select-and-ultimate table of that name, or null.
  const SelectUltimateLayout* layout(std::string_view name) const;
  const Layouts& layouts() const { return layouts_; }
  void set_layout(const std::string& name, SelectUltimateLayout layout) {
    layouts_.insert_or_assign(name, layout);
  }

  // Builds the table and stores it under `name`, replacing any table there.
  void register_table_with_mode(const std::string& name, const DataFrame& df, const std::vector<std::string>& keys,
                                const std::string& value_column, StorageMode mode);
  // Replaces the named table by its append with the new rows.
  void append_to_table(const std::string& name, const DataFrame& df, const std::vector<std::string>& keys,
                       const std::string& value_column);
  // Drops the named table (no-op when absent).
  void remove_table(std::string_view name);

 private:
  Map tables_;
  Layouts layouts_;
};

using RegistryPtr = std::shared_ptr<const AssumptionTableRegistry>;

// Bracketed list of double-quoted names: ["a", "b"].
std::string quoted_names(const std::vector<std::string>& names);

// The current snapshot; never blocks.
RegistryPtr get_global_assumption_registry();
// Publishes an empty registry (ordered with writes; a poisoned lock does not
// stop it).
void reset_global_assumption_registry();

void register_assumption_table_global_with_mode(const std::string& name, const DataFrame& df,
                                                const std::vector<std::string>& keys,
                                                const std::string& value_column, StorageMode mode);
void register_or_replace_assumption_table_global_with_mode(const std::string& name, const DataFrame& df,
                                                           const std::vector<std::string>& keys,
                                                           const std::string& value_column, bool force_replace,
                                                           StorageMode mode);
void append_to_assumption_table_global(const std::string& name, const DataFrame& df,
                                       const std::vector<std::string>& keys, const std::string& value_column);
// Builds every source and publishes them, with the layouts, in one registry
// snapshot: a reader sees all of them or none. Without `replace`, a name
// already taken (or given twice) fails before anything is built. Returns the
// built tables in the sources' order.
std::vector<TablePtr> register_tables_global(
    const std::vector<TableSource>& sources,
    const std::vector<std::pair<std::string, SelectUltimateLayout>>& layouts, bool replace);

// A held REGISTRATION_LOCK.
class RegistrationGuard {
 public:
  explicit RegistrationGuard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}

 private:
  std::unique_lock<std::mutex> lock_;
};

// Takes the lock (blocking); ComputeError "Registration lock poisoned" when a
// former holder failed fatally.
RegistrationGuard acquire_registration_lock();

// How a thread waits when the lock is taken: the waiter runs `block` (which
// blocks until the lock is held) and may release a lock of its own meanwhile,
// e.g. an interpreter lock that the current holder needs to finish. Set once,
// before any write; by default `block` simply runs.
using LockWaiter = void (*)(const std::function<void()>& block);
void set_registration_lock_waiter(LockWaiter waiter);

}  // namespace qv::tables
