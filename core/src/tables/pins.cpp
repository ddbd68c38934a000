/*
 * Keeps table versions alive for handles, in a process-wide map from version to table and hold
 * count guarded by one mutex. pin_table and release_pin raise and lower the count, and the entry
 * is erased when it reaches zero. table_version checks the pins first, then falls back to the
 * registry's current table for the name if its version matches. registry_memory_bytes sums both
 * sources, counting each table once.
 */
#include "tables/pins.h"

#include <map>
#include <mutex>
#include <set>

#include "tables/registry.h"

namespace qv::tables {
namespace {

struct Pin {
  TablePtr table;
  size_t holds = 0;
};

struct PinStore {
  std::mutex mutex;
  std::map<uint64_t, Pin> pins;
};

// Never destroyed, like the registry: a lookup on a host worker thread may
// still read a pin while the process exits.
PinStore& store() {
  static auto* s = new PinStore();
  return *s;
}

}  // namespace

uint64_t pin_table(TablePtr table) {
  const uint64_t version = table->version();
  PinStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  // operator[] creates the entry on the first pin. A repeat pin of the version stores the table
  // again and adds a hold, so two pins followed by one release leave it held.
  Pin& pin = s.pins[version];
  pin.table = std::move(table);
  ++pin.holds;
  return version;
}

void release_pin(uint64_t version) {
  // Declared before the guard, so it is destroyed after the mutex is released and the table's
  // teardown runs outside the lock.
  TablePtr released;  // freed after the lock
  PinStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.pins.find(version);
  if (it == s.pins.end()) return;
  if (--it->second.holds > 0) return;
  released = std::move(it->second.table);
  s.pins.erase(it);
}

TablePtr pinned_table(uint64_t version) {
  PinStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.pins.find(version);
  return it == s.pins.end() ? nullptr : it->second.table;
}

TablePtr table_version(const std::string& name, uint64_t version) {
  if (TablePtr table = pinned_table(version)) return table;
  TablePtr current = get_global_assumption_registry()->get_table(name);
  return current && current->version() == version ? current : nullptr;
}

size_t pin_count() {
  PinStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.pins.size();
}

uint64_t registry_memory_bytes() {
  // Tables are deduplicated by address, so one that is both named and pinned, or held under two
  // names, is counted once.
  std::set<const AssumptionTable*> seen;
  uint64_t bytes = 0;
  auto add = [&](const TablePtr& table) {
    if (table && seen.insert(table.get()).second) bytes += table->memory_bytes();
  };
  const RegistryPtr registry = get_global_assumption_registry();
  for (const auto& [name, table] : registry->entries()) add(table);
  PinStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const auto& [version, pin] : s.pins) add(pin.table);
  return bytes;
}

}  // namespace qv::tables
