// Taking a data frame in from Python.
#pragma once

#include <nanobind/nanobind.h>

#include "host/frame.h"

// The columns of `df`: a Polars DataFrame through the host's own column export,
// any other object offering __arrow_c_stream__ (a pyarrow Table, a pandas
// DataFrame, ...) through the Arrow C stream (see host/stream.h for its errors).
// TypeError for an object that is neither. The caller holds the GIL.
qv::DataFrame frame_from_python(nanobind::handle df);
