/*
 * Turns a Python data frame into a qv::DataFrame of imported columns. frame_from_python picks a
 * route by duck typing: objects with get_columns and width are read Series by Series through each
 * one's export record, others hand an __arrow_c_stream__ capsule to qv::import_stream, and
 * anything else raises TypeError.
 */
#include "frame_import.h"

#include <cstdint>
#include <string>
#include <vector>

#include "host/ffi.h"
#include "host/stream.h"
#include "support/error.h"

namespace nb = nanobind;

namespace {

std::vector<qv::ColumnPtr> columns_from_arrow_stream(nb::handle df) {
  nb::object capsule = df.attr("__arrow_c_stream__")();
  // A capsule not named "arrow_array_stream" makes PyCapsule_GetPointer return null with a Python
  // error set, which the next line rethrows.
  auto* source = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
  if (source == nullptr) throw nb::python_error();
  return qv::import_stream(source);
}

std::vector<qv::ColumnPtr> columns_from_polars(nb::handle df) {
  nb::object columns = df.attr("get_columns")();
  const auto width = nb::cast<size_t>(df.attr("width"));
  std::vector<qv::ColumnPtr> out;
  out.reserve(width);
  for (nb::handle column : columns) {
    ExportedSeries record{};
    column.attr("_s").attr("_export")(reinterpret_cast<uintptr_t>(&record));
    out.push_back(qv::import_series(&record));
  }
  // Width 3 with two exported Series, for instance, is refused here.
  if (out.size() != width) qv::throw_compute("the data frame's column count does not match its width");
  return out;
}

}  // namespace

qv::DataFrame frame_from_python(nb::handle df) {
  // Polars is tried first, so an object offering both routes takes the column-export one.
  if (nb::hasattr(df, "get_columns") && nb::hasattr(df, "width")) return qv::DataFrame(columns_from_polars(df));
  if (nb::hasattr(df, "__arrow_c_stream__")) return qv::DataFrame(columns_from_arrow_stream(df));
  PyErr_SetString(
      PyExc_TypeError,
      ("argument 'df': expected a polars DataFrame or an object offering __arrow_c_stream__ (a pyarrow "
       "Table, a pandas DataFrame), got " +
       std::string(nb::inst_name(df).c_str()))
          .c_str());
  throw nb::python_error();
}
