// The call frame every plugin export runs, and the per-thread error channel.
//
// A plugin function is declared once with QV_PLUGIN_FUNCTION (no keyword
// record) or QV_PLUGIN_FUNCTION_KW (with one); the macro emits the pair of C
// exports `_polars_plugin_<name>` and `_polars_plugin_field_<name>`.
//
//   Body:  qv::ColumnPtr body(const qv::Inputs& inputs [, const Kwargs& kw]);
//   Rule:  qv::Field rule(const std::vector<qv::Field>& fields [, const Kwargs& kw]);
//
// The host passes the pickled kwargs to the field export as well. A rule that
// takes the record (QV_PLUGIN_FUNCTION_KW only) gets it decoded there, by the
// same rules and with the same failure text as the compute export; any other
// rule never reads the kwargs arguments.
//
// An input of a fixed-size Array type reaches the body as a List column and
// the rule as a List field (host/cast.h, array_as_list): every function reads
// it as it reads a List, and a rule that answers List for List inputs answers
// List for it too.
//
// Bodies signal bad input by throwing qv::Error; any other exception is a fatal
// error, which the frame turns into the last-error text "PANIC". A failing call
// never writes *out; every input chunk is released exactly once on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "host/arrow_c.h"
#include "host/column.h"
#include "host/dtype.h"
#include "kwargs/record.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace qv {

using Inputs = std::vector<ColumnPtr>;

namespace frame {

// Stores `text` as the calling thread's last-error text. A text holding a NUL
// byte cannot be stored and is a fatal error.
void set_last_error(const std::string& text);
const char* last_error();

using ComputeBody = std::function<ColumnPtr(const Inputs&, const uint8_t*, size_t)>;
using FieldRule = std::function<Field(const std::vector<Field>&)>;

void run_compute(const ExportedSeries* inputs, size_t n_inputs, const uint8_t* kwargs, size_t kwargs_len,
                 ExportedSeries* out, const ComputeBody& body);
void run_field(const ArrowSchema* fields, size_t n_fields, ArrowSchema* out, const FieldRule& rule);

// Decodes the kwargs bytes into a record (declared with kwargs/record.h).
template <class Kwargs>
Kwargs decode(const uint8_t* data, size_t len) {
  return kw::decode_kwargs<Kwargs>(len == 0 ? nullptr : data, len);
}

// The keyword record of a function that has none.
struct NoKwargs {};

// The rule run_field applies: `rule` itself, or, for a rule that takes the
// record, `rule` with the record decoded from the kwargs bytes when it runs
// (after the fields are read, under the frame's guard).
template <class Kwargs, class Rule>
FieldRule field_rule(Rule rule, const uint8_t* kwargs, size_t kwargs_len) {
  if constexpr (std::is_invocable_r_v<Field, const Rule&, const std::vector<Field>&, const Kwargs&>) {
    return [rule, kwargs, kwargs_len](const std::vector<Field>& fields) {
      return rule(fields, decode<Kwargs>(kwargs, kwargs_len));
    };
  } else {
    return rule;
  }
}

}  // namespace frame
}  // namespace qv

#define QV_PLUGIN_FIELD_EXPORT(name, Kwargs, rule)                                                            \
  QV_EXPORT void _polars_plugin_field_##name(const ArrowSchema* fields, size_t n_fields, ArrowSchema* out,    \
                                             const uint8_t* kwargs, size_t kwargs_len) {                      \
    ::qv::frame::run_field(fields, n_fields, out, ::qv::frame::field_rule<Kwargs>(rule, kwargs, kwargs_len)); \
  }

#define QV_PLUGIN_FUNCTION(name, body, rule)                                                                 \
  QV_EXPORT void _polars_plugin_##name(const ExportedSeries* inputs, size_t n_inputs, const uint8_t* kwargs, \
                                       size_t kwargs_len, ExportedSeries* out) {                             \
    ::qv::frame::run_compute(inputs, n_inputs, kwargs, kwargs_len, out,                                      \
                             [](const ::qv::Inputs& in, const uint8_t*, size_t) { return body(in); });       \
  }                                                                                                          \
  QV_PLUGIN_FIELD_EXPORT(name, ::qv::frame::NoKwargs, rule)

#define QV_PLUGIN_FUNCTION_KW(name, Kwargs, body, rule)                                                      \
  QV_EXPORT void _polars_plugin_##name(const ExportedSeries* inputs, size_t n_inputs, const uint8_t* kwargs, \
                                       size_t kwargs_len, ExportedSeries* out) {                             \
    ::qv::frame::run_compute(inputs, n_inputs, kwargs, kwargs_len, out,                                      \
                             [](const ::qv::Inputs& in, const uint8_t* kw, size_t kw_len) {                  \
                               return body(in, ::qv::frame::decode<Kwargs>(kw, kw_len));                     \
                             });                                                                             \
  }                                                                                                          \
  QV_PLUGIN_FIELD_EXPORT(name, Kwargs, rule)
