/*
 * Keeps the process-wide table registry as an immutable snapshot behind an atomic shared pointer.
 * Readers load the current snapshot without the registration lock. Writers serialise on that lock,
 * copy the snapshot, change the copy and publish it whole. A failing change leaves the published
 * snapshot untouched: a qv::Error is rethrown, and any other exception also poisons the lock so
 * later registrations fail. Contended waits can be routed through a host-supplied waiter.
 */
#include "tables/registry.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "support/error.h"
#include "support/fmt.h"
#include "support/log.h"

namespace qv::tables {
namespace {

constexpr const char* kTarget = "quorvane_core_lib::assumptions::registry";

#if defined(__cpp_lib_atomic_shared_ptr)
using SharedRegistry = std::atomic<std::shared_ptr<const AssumptionTableRegistry>>;
#else
// LLVM's C++ library (the portable wheel's) has no atomic shared_ptr: the
// same load and store under a mutex.
class SharedRegistry {
 public:
  explicit SharedRegistry(std::shared_ptr<const AssumptionTableRegistry> p) : ptr_(std::move(p)) {}
  // Returns a copy of the pointer, so the caller keeps that snapshot alive after the guard is
  // released.
  std::shared_ptr<const AssumptionTableRegistry> load() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return ptr_;
  }
  // `next` takes the previous registry and drops it after the guard.
  void store(std::shared_ptr<const AssumptionTableRegistry> next) {
    std::lock_guard<std::mutex> guard(mutex_);
    ptr_.swap(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const AssumptionTableRegistry> ptr_;
};
#endif

// Both globals are created on first use and never destroyed: lookups on host
// worker threads may still read the registry while the process exits.
SharedRegistry& global_registry() {
  static auto* g = new SharedRegistry(std::make_shared<const AssumptionTableRegistry>());
  return *g;
}

// The flag is set when a write fails with a non-qv::Error exception, and nothing here clears it.
struct PoisonableMutex {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
};

PoisonableMutex& registration_lock() {
  static auto* lock = new PoisonableMutex();
  return *lock;
}

// Optional hook for contended waits; null means blocking directly.
std::atomic<LockWaiter> g_waiter{nullptr};

std::unique_lock<std::mutex> lock_registration() {
  // An uncontended lock is taken at once without the waiter. On contention the blocking lock() is
  // handed to the waiter as a callable, and the lock is owned once that callable has run.
  std::unique_lock<std::mutex> lock(registration_lock().mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  const LockWaiter waiter = g_waiter.load();
  if (waiter) waiter([&] { lock.lock(); });
  else lock.lock();
  return lock;
}

// Readers already holding the previous snapshot keep it until they drop their pointer.
void publish(std::shared_ptr<const AssumptionTableRegistry> next) { global_registry().store(std::move(next)); }

// Runs a write under the held lock: a qv::Error passes through, anything else
// is a fatal failure that poisons the lock on its way out.
template <class Body>
void under_lock(Body&& body) {
  try {
    body();
  } catch (const Error&) {
    throw;
  } catch (...) {
    // Set before rethrowing, so the guard still unlocks on unwind while later writers see the
    // poison.
    registration_lock().poisoned.store(true);
    throw;
  }
}

// Verb forms for the log messages: past on success, base on failure.
struct Action {
  const char* past;
  const char* base;
};
constexpr Action kRegister{"registered", "register"};
constexpr Action kReplace{"replaced", "replace"};
constexpr Action kAppend{"appended to", "append to"};

// Copies the snapshot's map, applies `change` and publishes the copy; on a
// user error the copy is dropped and the published registry stays as it was.
template <class Change>
void write_protocol(const AssumptionTableRegistry& snapshot, Action action, const std::string& name,
                    Change&& change) {
  // Only this copy is changed; the published snapshot is never mutated.
  auto copy = std::make_shared<AssumptionTableRegistry>(snapshot);
  try {
    change(*copy);
  } catch (const Error& e) {
    QV_LOG_ERROR(kTarget, "Failed to {} table '{}': {}", action.base, name, e.display());
    throw;
  }
  // Publishing happens only after change returns, so readers never see a half-applied change.
  publish(std::move(copy));
  QV_LOG_DEBUG(kTarget, "Successfully {} table '{}' in global registry", action.past, name);
}

}  // namespace

// Names for the select and ultimate parts of a table: "mort" gives "mort/select" and
// "mort/ultimate".
std::string select_part_name(std::string_view name) { return std::string(name) + "/select"; }
std::string ultimate_part_name(std::string_view name) { return std::string(name) + "/ultimate"; }

std::string quoted_names(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + quoted(names[i]);
  return s + "]";
}

std::vector<std::string> AssumptionTableRegistry::list_tables() const {
  std::vector<std::string> names;
  names.reserve(tables_.size());
  for (const auto& [name, table] : tables_) names.push_back(name);
  return names;
}

bool AssumptionTableRegistry::table_exists(std::string_view name) const {
  return !tables_.empty() && tables_.find(name) != tables_.end();
}

TablePtr AssumptionTableRegistry::get_table(std::string_view name) const {
  QV_LOG_DEBUG(kTarget, "assumption tables available: {}", quoted_names(list_tables()));
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : it->second;
}

const SelectUltimateLayout* AssumptionTableRegistry::layout(std::string_view name) const {
  auto it = layouts_.find(name);
  return it == layouts_.end() ? nullptr : &it->second;
}

void AssumptionTableRegistry::register_table_with_mode(const std::string& name, const DataFrame& df,
                                                       const std::vector<std::string>& keys,
                                                       const std::string& value_column, StorageMode mode) {
  // The table is built before the map is touched, so a failed build leaves the map unchanged;
  // insert_or_assign overwrites any table already under the name.
  TablePtr table = AssumptionTable::build_with_mode(df, keys, value_column, mode);
  QV_LOG_DEBUG(kTarget, "assumption table registered with mode {}: {}", storage_mode_name(mode), quoted(name));
  tables_.insert_or_assign(name, std::move(table));
}

void AssumptionTableRegistry::append_to_table(const std::string& name, const DataFrame& df,
                                              const std::vector<std::string>& keys,
                                              const std::string& value_column) {
  auto it = tables_.find(name);
  if (it == tables_.end()) {
    throw_compute(
        format("Table '{}' not found for append. Available tables: {}", name, quoted_names(list_tables())));
  }
  // The entry is pointed at a new combined table, so earlier snapshots keep the table they held
  // before.
  TablePtr combined = it->second->build_combined(df, keys, value_column);
  it->second = std::move(combined);
  QV_LOG_DEBUG(kTarget, "Successfully appended data to table '{}'", name);
}

void AssumptionTableRegistry::remove_table(std::string_view name) {
  auto it = tables_.find(name);
  if (it != tables_.end()) tables_.erase(it);
}

RegistryPtr get_global_assumption_registry() { return global_registry().load(); }

void set_registration_lock_waiter(LockWaiter waiter) { g_waiter.store(waiter); }

// Poison is checked only after the lock is held; throwing here releases the lock as it unwinds.
RegistrationGuard acquire_registration_lock() {
  std::unique_lock<std::mutex> lock = lock_registration();
  if (registration_lock().poisoned.load()) throw_compute("Registration lock poisoned");
  return RegistrationGuard(std::move(lock));
}

// Uses lock_registration directly, without the poison check of acquire_registration_lock, so a
// reset still publishes an empty snapshot after a poisoned write.
void reset_global_assumption_registry() {
  QV_LOG_DEBUG(kTarget, "Attempting to reset global assumption registry...");
  {
    // Ordered with writes, so a write in progress cannot publish over the reset.
    std::unique_lock<std::mutex> lock = lock_registration();
    publish(std::make_shared<const AssumptionTableRegistry>());
  }
  QV_LOG_DEBUG(kTarget, "Global assumption registry reset. Current table count: {}",
               get_global_assumption_registry()->size());
}

void register_assumption_table_global_with_mode(const std::string& name, const DataFrame& df,
                                                const std::vector<std::string>& keys,
                                                const std::string& value_column, StorageMode mode) {
  RegistrationGuard guard = acquire_registration_lock();
  under_lock([&] {
    RegistryPtr snapshot = get_global_assumption_registry();
    // The existence check reads the same snapshot that is then copied, and the held lock keeps
    // other writers out in between.
    if (snapshot->get_table(name)) {
      throw_compute(format("assumption table '{}' already exists; pass replace=True to replace it", name));
    }
    write_protocol(*snapshot, kRegister, name, [&](AssumptionTableRegistry& copy) {
      copy.register_table_with_mode(name, df, keys, value_column, mode);
    });
  });
}

void register_or_replace_assumption_table_global_with_mode(const std::string& name, const DataFrame& df,
                                                           const std::vector<std::string>& keys,
                                                           const std::string& value_column, bool force_replace,
                                                           StorageMode mode) {
  RegistrationGuard guard = acquire_registration_lock();
  under_lock([&] {
    RegistryPtr snapshot = get_global_assumption_registry();
    const bool exists = snapshot->get_table(name) != nullptr;
    // Without force_replace, an existing table is kept silently and nothing is published.
    if (exists && !force_replace) {
      QV_LOG_DEBUG(kTarget, "Table '{}' already exists and force_replace=false, skipping registration", name);
      return;
    }
    write_protocol(*snapshot, exists ? kReplace : kRegister, name, [&](AssumptionTableRegistry& copy) {
      if (exists) {
        // If the new build then fails, the copy with the removal is discarded, so the old table
        // stays published.
        copy.remove_table(name);
        QV_LOG_DEBUG(kTarget, "Removed existing table '{}' for replacement", name);
      }
      copy.register_table_with_mode(name, df, keys, value_column, mode);
    });
  });
}

void append_to_assumption_table_global(const std::string& name, const DataFrame& df,
                                       const std::vector<std::string>& keys, const std::string& value_column) {
  RegistrationGuard guard = acquire_registration_lock();
  under_lock([&] {
    RegistryPtr snapshot = get_global_assumption_registry();
    // An unknown name throws from append_to_table inside write_protocol, so nothing is published.
    write_protocol(*snapshot, kAppend, name,
                   [&](AssumptionTableRegistry& copy) { copy.append_to_table(name, df, keys, value_column); });
  });
}

std::vector<TablePtr> register_tables_global(
    const std::vector<TableSource>& sources,
    const std::vector<std::pair<std::string, SelectUltimateLayout>>& layouts, bool replace) {
  std::vector<std::string> names;
  // Duplicate names are rejected before the lock is taken.
  std::set<std::string, std::less<>> seen;
  for (const TableSource& s : sources) {
    if (!seen.insert(s.name).second) throw_compute(format("assumption table '{}' is given twice", s.name));
    names.push_back(s.name);
  }
  // A single name is logged bare; several are logged as a quoted list.
  const std::string label = names.size() == 1 ? names[0] : quoted_names(names);
  std::vector<TablePtr> built;
  RegistrationGuard guard = acquire_registration_lock();
  under_lock([&] {
    RegistryPtr snapshot = get_global_assumption_registry();
    if (!replace) {
      std::vector<std::string> taken;
      for (const std::string& name : names) {
        // Every name already taken is collected, so the error lists all of them, not just the
        // first.
        if (snapshot->table_exists(name)) taken.push_back(name);
      }
      if (!taken.empty()) {
        std::string list = "[";
        for (size_t i = 0; i < taken.size(); ++i) list += (i ? ", " : "") + quoted(taken[i], '\'');
        // The list's closing bracket is in the format string.
        throw_compute(format("assumption table(s) {}] already exist; pass replace=True to replace them", list));
      }
    }
    // All sources and layouts go into one copy and one publish, so readers see all of them or
    // none; a failure on any source publishes none.
    write_protocol(*snapshot, replace ? kReplace : kRegister, label, [&](AssumptionTableRegistry& copy) {
      for (const TableSource& s : sources) {
        copy.register_table_with_mode(s.name, s.df, s.keys, s.value_column, s.mode);
        // Each stored table is read back from the copy, so the caller receives the pointers the
        // registry holds, in source order.
        built.push_back(copy.entries().find(s.name)->second);
      }
      // Layouts are set after all tables, on the same copy.
      for (const auto& [name, layout] : layouts) copy.set_layout(name, layout);
    });
  });
  return built;
}

}  // namespace qv::tables
