// Exports of `rollforward`. Unlike the other field exports, the field export
// also receives the pickled program (two trailing arguments): the Struct it
// announces depends on the program's captures and labels.
#include "plugin_frame.h"
#include "polars_functions/rollforward/kernel.h"
#include "polars_functions/rollforward/program.h"

QV_EXPORT void _polars_plugin_rollforward(const ExportedSeries* inputs, size_t n_inputs, const uint8_t* kwargs,
                                          size_t kwargs_len, ExportedSeries* out) {
  qv::frame::run_compute(inputs, n_inputs, kwargs, kwargs_len, out,
                         [](const qv::Inputs& in, const uint8_t* kw, size_t kw_len) {
                           return qv::rollforward::rollforward_kernel(
                               in, qv::rollforward::decode_rollforward_kwargs(kw, kw_len));
                         });
}

QV_EXPORT void _polars_plugin_field_rollforward(const ArrowSchema* fields, size_t n_fields, ArrowSchema* out,
                                                const uint8_t* kwargs, size_t kwargs_len) {
  const uint8_t* kw = kwargs_len == 0 ? nullptr : kwargs;
  qv::frame::run_field(fields, n_fields, out, [kw, kwargs_len](const std::vector<qv::Field>&) {
    return qv::rollforward::rollforward_output_type(qv::rollforward::decode_rollforward_kwargs(kw, kwargs_len));
  });
}
