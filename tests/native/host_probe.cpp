// Thin C entry points over the host column model, built by the host tests so
// that import, export, chunk merging, slicing, casts and the Arrow C stream
// import can be checked against Polars' and pyarrow's own data. Not part of
// the library.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/builders.h"
#include "host/cast.h"
#include "host/ffi.h"
#include "host/scalar.h"
#include "host/stream.h"
#include "support/error.h"
#include "native/probe_failure.h"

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

// Every value's display form, one per line.
std::string displayed_values(const qv::Column& col) {
  std::string out;
  for (int64_t row = 0; row < col.length(); ++row) {
    if (row > 0) out += '\n';
    out += qv::display_scalar(qv::scalar_at(col, row));
  }
  return out;
}

}  // namespace

// op: steps among identity, rechunk, slice, cast, broadcast, debug, dtype, nulls, values
// Returns 0 on success, 1 for a user error, 2 for a fatal error; `err` gets the text.
extern "C" __attribute__((visibility("default"))) int probe(ExportedSeries* in, const char* op, const char* arg,
                                                            int64_t a, int64_t b, ExportedSeries* out, char* err,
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
      else if (what == "debug") {
        probe_report::fail(err, errlen, res->debug_string());
        return 0;
      } else if (what == "dtype") {
        probe_report::fail(err, errlen, res->dtype().short_name() + "|" + res->dtype().long_name());
        return 0;
      } else if (what == "nulls") {
        probe_report::fail(err, errlen, std::to_string(res->null_count()));
        return 0;
      } else if (what == "values") {
        probe_report::fail(err, errlen, displayed_values(*res));
        return 0;
      } else throw qv::FatalError("unknown op " + what);
    }
    qv::export_series(res, out);
    return 0;
  } catch (...) {
    return probe_report::failure_code(err, errlen);
  }
}

// ---- The Arrow C stream import, over a producer's stream wrapped so that every
// array it hands out counts its releases, and so that a failure can be injected.

namespace {

// The producer's own release of one array, and how often ours was called.
struct CountedRelease {
  void (*release)(ArrowArray*);
  void* private_data;
  int calls = 0;
};

// Every array handed out since the last probe_stream call; kept after release so
// that a second release is counted rather than a use after free.
std::vector<std::unique_ptr<CountedRelease>> g_counted;

void counted_release(ArrowArray* a) {
  auto* c = static_cast<CountedRelease*>(a->private_data);
  if (++c->calls > 1) return;
  a->release = c->release;
  a->private_data = c->private_data;
  a->release(a);
}

// Wraps the array and, first, its children and dictionary: the producer's
// release of a parent releases the children still in it through theirs.
void count_releases(ArrowArray* a) {
  for (int64_t i = 0; i < a->n_children; ++i) count_releases(a->children[i]);
  if (a->dictionary) count_releases(a->dictionary);
  g_counted.push_back(std::make_unique<CountedRelease>(CountedRelease{a->release, a->private_data}));
  a->release = counted_release;
  a->private_data = g_counted.back().get();
}

struct Wrapped {
  ArrowArrayStream inner;          // the producer's stream (batches, and the schema by default)
  ArrowArrayStream schema_source;  // when set, gives the schema instead
  int64_t fail_at;                 // the get_next call that fails; -1: get_schema; below: none
  int64_t calls = 0;
  std::string error;
  int* stream_releases;
};

Wrapped* wrapped(ArrowArrayStream* s) { return static_cast<Wrapped*>(s->private_data); }

int wrapped_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  Wrapped* w = wrapped(s);
  if (w->fail_at == -1) {
    w->error = "injected failure of get_schema";
    return EIO;
  }
  ArrowArrayStream* from = w->schema_source.release ? &w->schema_source : &w->inner;
  const int rc = from->get_schema(from, out);
  if (rc != 0) w->error = from->get_last_error(from) ? from->get_last_error(from) : "";
  return rc;
}

int wrapped_get_next(ArrowArrayStream* s, ArrowArray* out) {
  Wrapped* w = wrapped(s);
  if (w->calls++ == w->fail_at) {
    w->error = "injected failure of batch " + std::to_string(w->fail_at);
    return EIO;
  }
  const int rc = w->inner.get_next(&w->inner, out);
  if (rc != 0) {
    const char* text = w->inner.get_last_error(&w->inner);
    w->error = text ? text : "";
    return rc;
  }
  if (out->release) count_releases(out);
  return 0;
}

const char* wrapped_last_error(ArrowArrayStream* s) { return wrapped(s)->error.c_str(); }

void wrapped_release(ArrowArrayStream* s) {
  Wrapped* w = wrapped(s);
  w->inner.release(&w->inner);
  if (w->schema_source.release) w->schema_source.release(&w->schema_source);
  ++*w->stream_releases;
  delete w;
  s->release = nullptr;
}

int g_stream_releases = 0;

}  // namespace

// Imports `stream` (whose schema comes from `schema_source` when that is not
// null; both are taken over) and exports the columns into out[0..*n_out), at
// most `max_out`. `fail_at`: see Wrapped. Returns as probe does.
extern "C" __attribute__((visibility("default"))) int probe_stream(ArrowArrayStream* stream,
                                                                   ArrowArrayStream* schema_source,
                                                                   int64_t fail_at, ExportedSeries* out,
                                                                   int64_t max_out, int64_t* n_out, char* err,
                                                                   size_t errlen) {
  g_counted.clear();
  g_stream_releases = 0;
  auto* w = new Wrapped{*stream, ArrowArrayStream{}, fail_at, 0, "", &g_stream_releases};
  stream->release = nullptr;
  if (schema_source) {
    w->schema_source = *schema_source;
    schema_source->release = nullptr;
  }
  ArrowArrayStream s{wrapped_get_schema, wrapped_get_next, wrapped_last_error, wrapped_release, w};
  try {
    const std::vector<qv::ColumnPtr> columns = qv::import_stream(&s);
    if (s.release != nullptr) throw qv::FatalError("the stream was not taken over");
    if (static_cast<int64_t>(columns.size()) > max_out) throw qv::FatalError("too many columns");
    *n_out = static_cast<int64_t>(columns.size());
    for (size_t k = 0; k < columns.size(); ++k) qv::export_series(columns[k], &out[k]);
    return 0;
  } catch (...) {
    return probe_report::failure_code(err, errlen);
  }
}

// Counts since the last probe_stream call: [0] arrays handed out, [1] of them
// released exactly once, [2] released more than once, [3] stream releases.
extern "C" __attribute__((visibility("default"))) void probe_stream_releases(int64_t* counts) {
  counts[0] = static_cast<int64_t>(g_counted.size());
  counts[1] = counts[2] = 0;
  for (const auto& c : g_counted) {
    if (c->calls == 1) ++counts[1];
    if (c->calls > 1) ++counts[2];
  }
  counts[3] = g_stream_releases;
}
