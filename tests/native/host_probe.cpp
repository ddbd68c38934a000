// A thin C entry point over the host column model, built by the host tests so
// that import, export, chunk merging, slicing and casts can be checked against
// Polars' own series. Not part of the library.
#include <cstring>
#include <string>

#include "host/builders.h"
#include "host/cast.h"
#include "support/error.h"
#include "host/ffi.h"

namespace {

qv::DataType parse_type(const std::string& name) {
  using qv::DataType;
  using qv::TypeId;
  if (name == "f64") return qv::kFloat64;
  if (name == "i64") return qv::kInt64;
  if (name == "i32") return DataType(TypeId::Int32);
  if (name == "u32") return DataType(TypeId::UInt32);
  if (name == "date") return qv::kDate;
  if (name == "str") return qv::kString;
  if (name == "list_f64") return DataType::list(qv::kFloat64);
  throw qv::FatalError("unknown type " + name);
}

void fail(char* err, size_t errlen, const std::string& text) {
  std::snprintf(err, errlen, "%s", text.c_str());
}

}  // namespace

// op: steps among identity, rechunk, slice, cast, broadcast, debug, dtype, nulls
// Returns 0 on success, 1 for a user error, 2 for a fatal error; `err` gets the text.
extern "C" __attribute__((visibility("default"))) int probe(ExportedSeries* in, const char* op,
                                                             const char* arg, int64_t a, int64_t b,
                                                             ExportedSeries* out, char* err,
                                                             size_t errlen) {
  try {
    qv::ColumnPtr res = qv::import_series(in);
    // `op` is a comma-separated pipeline of steps; `arg` holds the cast target.
    std::string pipeline = op;
    size_t start = 0;
    while (start <= pipeline.size()) {
      size_t end = pipeline.find(',', start);
      if (end == std::string::npos) end = pipeline.size();
      const std::string what = pipeline.substr(start, end - start);
      start = end + 1;
      if (what == "identity") continue;
      if (what == "rechunk") res = qv::rechunk(res);
      else if (what == "slice") res = qv::slice(res, a, b);
      else if (what == "cast") res = qv::cast(res, parse_type(arg));
      else if (what == "broadcast") res = qv::broadcast(res, a, b);
      else if (what == "debug") { fail(err, errlen, res->debug_string()); return 0; }
      else if (what == "dtype") { fail(err, errlen, res->dtype().short_name() + "|" + res->dtype().long_name()); return 0; }
      else if (what == "nulls") { fail(err, errlen, std::to_string(res->null_count())); return 0; }
      else throw qv::FatalError("unknown op " + what);
    }
    qv::export_series(res, out);
    return 0;
  } catch (const qv::Error& e) {
    fail(err, errlen, e.display());
    return 1;
  } catch (const std::exception& e) {
    fail(err, errlen, e.what());
    return 2;
  }
}
