// Import of an Arrow C stream of record batches (what `__arrow_c_stream__`
// hands out for a pyarrow table, a pandas frame, ...): one column per field of
// the stream's struct schema, one chunk per batch.
#pragma once

#include <vector>

#include "host/arrow_c.h"
#include "host/column.h"

namespace qv {

// Takes `*stream` over (moves it out; `*stream` is left released), reads it to
// the end and releases it. Every array taken from the stream is released exactly
// once: by the returned columns when their last reference goes, or before
// returning when the import fails.
//
// ComputeError when the stream fails to give its schema or a batch (the message
// carries the stream's error code and text), when its schema is not a struct,
// when a field has a type the column model does not read (dictionaries of
// anything but text included), and when a batch has another number of columns
// than the schema. A batch that breaks its own layout is fatal, as in
// import_series.
std::vector<ColumnPtr> import_stream(ArrowArrayStream* stream);

}  // namespace qv
