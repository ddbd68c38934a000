/*
 * Turns an Arrow C stream of struct batches into columns. The stream is moved into a local and
 * released by a guard on every exit. The schema is checked field by field before any batch is
 * read. Each batch's children are then moved into per-column holders, and each column's chunks go
 * through import_series as one exchange record. Holders release whatever was never handed over, so
 * a throw at any step leaves no array unreleased.
 */
#include "host/stream.h"

#include <memory>
#include <string>
#include <string_view>

#include "host/ffi.h"
#include "support/error.h"
#include "support/fmt.h"

namespace qv {
namespace {

// An Arrow array held until imported; released here if never taken over.
struct ArrayHolder {
  ArrowArray array{};
  ~ArrayHolder() {
    // release is null once the array has been moved elsewhere, so this runs only for arrays still
    // owned here.
    if (array.release) array.release(&array);
  }
};

// Whether the library reads this schema: its own type formats, and
// dictionaries (categoricals) of text only.
bool readable_schema(const ArrowSchema* s, std::string* why) {
  if (s->dictionary) {
    const std::string_view f = s->dictionary->format ? s->dictionary->format : "";
    if (f != "u" && f != "U" && f != "vu") {
      *why = "dictionary-encoded values that are not text";
      return false;
    }
  }
  for (int64_t i = 0; i < s->n_children; ++i) {
    // Children are checked first, so a nested problem reports the innermost cause.
    if (!readable_schema(s->children[i], why)) return false;
  }
  try {
    // Only a failure matters here; the returned type is discarded.
    dtype_from_schema(s);
  } catch (const FatalError&) {
    *why = std::string("Arrow format '") + (s->format ? s->format : "") + "'";
    return false;
  }
  return true;
}

}  // namespace

std::vector<ColumnPtr> import_stream(ArrowArrayStream* source) {
  // Moved out: from here the stream is ours to release.
  ArrowArrayStream stream = *source;
  // Clearing the caller's release marks its copy as released, so the stream is released exactly
  // once, through stream_guard.
  source->release = nullptr;
  struct StreamGuard {
    ArrowArrayStream* s;
    ~StreamGuard() {
      if (s->release) s->release(s);
    }
  } stream_guard{&stream};
  auto stream_error = [&](int code) {
    const char* text = stream.get_last_error ? stream.get_last_error(&stream) : nullptr;
    throw_compute(
        format("could not read the data frame's Arrow stream (error {}): {}", code, text ? text : "no message"));
  };

  ArrowSchema schema{};
  if (int rc = stream.get_schema(&stream, &schema); rc != 0) stream_error(rc);
  struct SchemaGuard {
    ArrowSchema* s;
    ~SchemaGuard() {
      if (s->release) s->release(s);
    }
  } schema_guard{&schema};
  if (std::string_view(schema.format ? schema.format : "") != "+s") {
    throw_compute("the data frame's Arrow stream does not hold record batches (struct arrays)");
  }
  const auto n_cols = static_cast<size_t>(schema.n_children);
  for (size_t k = 0; k < n_cols; ++k) {
    std::string why;
    const ArrowSchema* field = schema.children[k];
    if (!readable_schema(field, &why)) {
      throw_compute(format("cannot take in column '{}' of the data frame: unsupported type ({})",
                           field->name ? field->name : "", why));
    }
  }

  std::vector<std::vector<std::unique_ptr<ArrayHolder>>> chunks(n_cols);
  while (true) {
    ArrayHolder batch;
    if (int rc = stream.get_next(&stream, &batch.array); rc != 0) stream_error(rc);
    // A released array from get_next marks the end of the stream.
    if (batch.array.release == nullptr) break;
    if (batch.array.n_children != schema.n_children) {
      throw_compute("a record batch of the data frame's Arrow stream does not match its schema");
    }
    for (size_t k = 0; k < n_cols; ++k) {
      auto holder = std::make_unique<ArrayHolder>();
      ArrowArray* child = batch.array.children[k];
      holder->array = *child;
      child->release = nullptr;  // moved: the batch's release skips it
      // A struct's children are read through the struct's own window.
      if (batch.array.offset != 0 || holder->array.length != batch.array.length) {
        holder->array.offset += batch.array.offset;
        holder->array.length = batch.array.length;
        holder->array.null_count = -1;
      }
      chunks[k].push_back(std::move(holder));
    }
  }

  std::vector<ColumnPtr> columns;
  for (size_t k = 0; k < n_cols; ++k) {
    std::vector<ArrowArray*> arrays;
    for (auto& h : chunks[k]) arrays.push_back(&h->array);
    // The record borrows the arrays vector, which lives until import_series returns; import_series
    // takes each array over.
    ExportedSeries record{schema.children[k], arrays.data(), arrays.size(), nullptr, nullptr};
    columns.push_back(import_series(&record));
  }
  return columns;
}

}  // namespace qv
