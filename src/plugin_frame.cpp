/*
 * Runs each plugin export inside a guard that turns C++ exceptions into a per-thread last-error
 * text, and moves columns and fields across the Arrow C interface. run_compute imports every input
 * record, hands the columns to the body and exports its result into *out. run_field does the same
 * for schemas and the field rule. prepare_inputs and prepare_fields check operand types against a
 * signature and conform them before a body or rule reads them. The first
 * _polars_plugin_get_version call switches on the verbose fatal-error report.
 */
#include "plugin_frame.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <utility>

#include "support/error.h"
#include "host/cast.h"
#include "host/ffi.h"

namespace qv::frame {
namespace {

// Each thread has its own text, so a failure on one thread cannot overwrite the message another
// thread is about to read; last_error's pointer stays valid until this thread's next store.
thread_local std::string t_last_error;  // created empty on first touch

// Stays false until the host's first _polars_plugin_get_version call, so report_fatal prints
// nothing before then.
std::atomic<bool> g_report_hook_installed{false};
// Guards the one-time store above: exchange lets only the first caller across threads perform it.
std::atomic<bool> g_report_hook_once{false};

// The text every fatal error leaves in t_last_error, in place of the exception's own description.
constexpr const char* kPanic = "PANIC";

// The fatal-error report: with POLARS_VERBOSE=1, a description on stderr.
void report_fatal(const char* where, const char* what) {
  if (!g_report_hook_installed.load(std::memory_order_acquire)) return;
  const char* verbose = std::getenv("POLARS_VERBOSE");
  // Only the exact value "1" turns printing on; "true" or "2" leave it off.
  if (verbose == nullptr || std::strcmp(verbose, "1") != 0) return;
  std::fprintf(stderr, "quorvane: fatal error in %s: %s\n", where, what);
}

// Runs `step` under the fatal-error guard: user errors become their display
// text, everything else "PANIC".
template <class Step>
void guarded(const char* where, Step&& step) {
  // The inner try catches user errors first. A throw from set_last_error itself, such as a NUL
  // byte in the display text, is caught by the outer handlers and ends as PANIC, so the two layers
  // cannot be merged.
  try {
    try {
      step();
    } catch (const Error& e) {
      set_last_error(e.display());
    }
  } catch (const std::exception& e) {
    report_fatal(where, e.what());
    t_last_error = kPanic;
  } catch (...) {
    report_fatal(where, "unknown exception");
    t_last_error = kPanic;
  }
}

}  // namespace

void set_last_error(const std::string& text) {
  // The host reads the text as a C string, and an embedded NUL would cut it short, so this case is
  // fatal instead.
  if (text.find('\0') != std::string::npos) throw_fatal("error text contains a NUL byte");
  t_last_error = text;
}

const char* last_error() { return t_last_error.c_str(); }

// Collects each input's dtype and has check_operands validate them. It then casts only the inputs
// whose conformed type differs. Inputs past the declared operands keep their type, and the copy
// leaves the caller's Inputs unchanged.
Inputs prepare_inputs(const columnar::Signature& signature, const Inputs& inputs) {
  std::vector<DataType> types;
  types.reserve(inputs.size());
  for (const ColumnPtr& c : inputs) types.push_back(c->dtype());
  columnar::check_operands(signature, types);
  Inputs ready = inputs;
  for (size_t i = 0; i < ready.size() && i < signature.operands.size(); ++i) {
    const DataType to = columnar::conformed_type(types[i], signature.operands[i].takes);
    // When the type already matches, the same column pointer is passed on without a cast.
    if (!(to == types[i])) ready[i] = cast(ready[i], to);
  }
  return ready;
}

std::vector<Field> prepare_fields(const columnar::Signature& signature, const std::vector<Field>& fields) {
  std::vector<DataType> types;
  types.reserve(fields.size());
  for (const Field& f : fields) types.push_back(f.dtype);
  columnar::check_operands(signature, types);
  std::vector<Field> ready = fields;
  for (size_t i = 0; i < ready.size() && i < signature.operands.size(); ++i) {
    // Fields need no data cast, so only their dtype is replaced.
    ready[i].dtype = columnar::conformed_type(types[i], signature.operands[i].takes);
  }
  return ready;
}

void run_compute(const ExportedSeries* inputs, size_t n_inputs, const uint8_t* kwargs, size_t kwargs_len,
                 ExportedSeries* out, const ComputeBody& body) {
  guarded("compute", [&] {
    Inputs columns;
    columns.reserve(n_inputs);
    // A fixed-size Array (what a 2-D numpy array becomes) reaches every
    // function as the List it is read as: its rows are lists of one length.
    // Every record is taken over and released, even after one fails to import,
    // so no input chunk leaks; the first failure then ends the call.
    std::exception_ptr import_failure;
    for (size_t i = 0; i < n_inputs; ++i) {
      ExportedSeries record = inputs[i];
      try {
        columns.push_back(array_as_list(import_series(&record)));
      } catch (...) {
        // Only the first failure is kept. The loop still goes on importing, so every later record
        // is consumed too.
        if (!import_failure) import_failure = std::current_exception();
      }
    }
    if (import_failure) {
      // Columns imported before the failure are dropped before the rethrow.
      columns.clear();
      std::rethrow_exception(import_failure);
    }
    // An empty kwargs buffer is passed as null, whatever pointer the host gave.
    ColumnPtr result = body(columns, kwargs_len == 0 ? nullptr : kwargs, kwargs_len);
    QV_ASSERT(result != nullptr);
    // The result is exported into a fresh record first. Only after that succeeds is the old *out
    // released and overwritten, so a throw in export_series leaves *out untouched.
    ExportedSeries fresh{};
    export_series(result, &fresh);
    if (out->release != nullptr) out->release(out);
    *out = fresh;
  });
}

void run_field(const ArrowSchema* fields, size_t n_fields, ArrowSchema* out, const FieldRule& rule) {
  guarded("field", [&] {
    std::vector<Field> imported;
    imported.reserve(n_fields);
    for (size_t i = 0; i < n_fields; ++i) {
      Field field = import_field(&fields[i]);
      // Fixed-size Array fields are retyped as List, matching what run_compute does to the
      // columns.
      field.dtype = array_as_list(field.dtype);
      imported.push_back(std::move(field));
    }
    Field result = rule(imported);
    ArrowSchema fresh{};
    export_field(result, &fresh);
    if (out->release != nullptr) out->release(out);
    *out = fresh;
  });
}

}  // namespace qv::frame

QV_EXPORT const char* _polars_plugin_get_last_error_message() { return qv::frame::last_error(); }

QV_EXPORT uint32_t _polars_plugin_get_version() {
  // exchange returns the previous value, so only the first caller stores true; every call returns
  // 1.
  if (!qv::frame::g_report_hook_once.exchange(true)) {
    qv::frame::g_report_hook_installed.store(true, std::memory_order_release);
  }
  return 1;
}
