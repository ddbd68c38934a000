// Import and export across the Arrow C data interface and the host's
// per-column exchange record.
//
// Ownership (release protocol):
// - import_series takes over every chunk ArrowArray of the record (moves the
//   struct out; the library calls its release when the last reference goes)
//   and then calls the record's own release, whether the import succeeded or not.
// - export_series builds a record whose arrays share the column's buffers;
//   the consumer moves each ArrowArray out and calls its release; the record's
//   release frees the schema and containers only.
#pragma once

#include "host/arrow_c.h"
#include "host/column.h"

namespace qv {

// Data type of a schema (name ignored). Unknown formats are fatal.
DataType dtype_from_schema(const ArrowSchema* schema);
Field import_field(const ArrowSchema* schema);

// Imports one record (see above). Failures are fatal (FatalError).
ColumnPtr import_series(ExportedSeries* record);

// Exports `col` into a freshly filled record (does not look at *out first).
void export_series(const ColumnPtr& col, ExportedSeries* out);
// The library's release routine for records it produced.
void release_exported_series(ExportedSeries* record);

// Exports a field into *out (does not look at *out first).
void export_field(const Field& field, ArrowSchema* out);

// Exports one chunk as a standalone ArrowArray sharing its buffers.
void export_chunk(const ChunkPtr& chunk, ArrowArray* out);

}  // namespace qv
