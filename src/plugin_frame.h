// The call frame every plugin export runs, and the per-thread error channel.
//
// A plugin function is declared once with QV_PLUGIN_FUNCTION (no keyword
// record) or QV_PLUGIN_FUNCTION_KW (with one); the macro emits the pair of C
// exports `_polars_plugin_<name>` and `_polars_plugin_field_<name>`.
//
//   Body:      qv::ColumnPtr body(const qv::Inputs& inputs [, const Kwargs& kw]);
//   Rule:      qv::Field rule(const std::vector<qv::Field>& fields [, const Kwargs& kw]);
//   Operands:  qv::columnar::Signature operands([const Kwargs& kw]);   (optional, last)
//
// A function that declares its operands (vectors/operand_kinds.h) has them
// checked against the input types by both exports, before the rule or the
// body runs: the field export fails a lazy query when it is planned, and the
// compute export checks again, as the host may call it alone.
//
// The host passes the pickled kwargs to the field export as well. A rule or
// an operand declaration that takes the record (QV_PLUGIN_FUNCTION_KW only)
// gets it decoded there, by the same rules and with the same failure text as
// the compute export; otherwise the field export never reads the kwargs.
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
#include "columnar/operand_kinds.h"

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

// A function without an operand declaration: nothing to check.
struct NoOperands {};
inline NoOperands declared_operands() { return {}; }
template <class Operands>
Operands declared_operands(Operands operands) {
  return operands;
}

template <class Kwargs, class Operands>
inline constexpr bool kOperandsTakeRecord = std::is_invocable_v<const Operands&, const Kwargs&>;

// Checks the inputs against the signature (columnar::check_operands) and
// gives them as the body reads them: a column of nothing but nulls takes the
// type its operand reads (columnar::conformed_type).
Inputs prepare_inputs(const columnar::Signature& signature, const Inputs& inputs);
// The same for the fields the field export reads.
std::vector<Field> prepare_fields(const columnar::Signature& signature, const std::vector<Field>& fields);

// `items` (Inputs or fields) prepared by the declared operands (a function
// giving the Signature, from the record when it takes one), then `run` on them.
template <class Kwargs, class Operands, class Items, class Run>
auto with_operands(const Operands& operands, const Kwargs* record, const Items& items, Run&& run) {
  if constexpr (std::is_same_v<Operands, NoOperands>) {
    return run(items);
  } else {
    auto prepared = [&](const columnar::Signature& signature) {
      if constexpr (std::is_same_v<Items, Inputs>) return run(prepare_inputs(signature, items));
      else return run(prepare_fields(signature, items));
    };
    if constexpr (kOperandsTakeRecord<Kwargs, Operands>) return prepared(operands(*record));
    else return prepared(operands());
  }
}

// The compute body run_compute calls: the record decoded, the inputs
// prepared by the declared operands, then `body`.
template <class Kwargs, class Operands, class Body>
ColumnPtr checked_call(const Operands& operands, const Body& body, const Inputs& in, const uint8_t* kwargs,
                       size_t kwargs_len) {
  if constexpr (std::is_same_v<Kwargs, NoKwargs>) {
    return with_operands<Kwargs>(operands, nullptr, in, [&](const Inputs& ready) { return body(ready); });
  } else {
    const Kwargs record = decode<Kwargs>(kwargs, kwargs_len);
    return with_operands<Kwargs>(operands, &record, in, [&](const Inputs& ready) { return body(ready, record); });
  }
}

// The rule run_field applies: the fields prepared by the declared operands,
// then `rule`. The record is decoded from the kwargs bytes when the rule or
// the operands take it, as the rule runs (after the fields are read, under
// the frame's guard).
template <class Kwargs, class Rule, class Operands>
FieldRule field_rule(Rule rule, Operands operands, const uint8_t* kwargs, size_t kwargs_len) {
  constexpr bool rule_takes_record =
      std::is_invocable_r_v<Field, const Rule&, const std::vector<Field>&, const Kwargs&>;
  if constexpr (rule_takes_record || kOperandsTakeRecord<Kwargs, Operands>) {
    return [rule, operands, kwargs, kwargs_len](const std::vector<Field>& fields) {
      const Kwargs record = decode<Kwargs>(kwargs, kwargs_len);
      return with_operands<Kwargs>(operands, &record, fields, [&](const std::vector<Field>& ready) {
        if constexpr (rule_takes_record) return rule(ready, record);
        else return rule(ready);
      });
    };
  } else {
    return [rule, operands](const std::vector<Field>& fields) {
      return with_operands<Kwargs>(operands, static_cast<const Kwargs*>(nullptr), fields,
                                   [&](const std::vector<Field>& ready) { return rule(ready); });
    };
  }
}

}  // namespace frame
}  // namespace qv

#define QV_PLUGIN_FIELD_EXPORT(name, Kwargs, rule, operands)                                               \
  QV_EXPORT void _polars_plugin_field_##name(const ArrowSchema* fields, size_t n_fields, ArrowSchema* out, \
                                             const uint8_t* kwargs, size_t kwargs_len) {                   \
    ::qv::frame::run_field(fields, n_fields, out,                                                          \
                           ::qv::frame::field_rule<Kwargs>(rule, operands, kwargs, kwargs_len));           \
  }

#define QV_PLUGIN_FUNCTION(name, body, rule, ...)                                                            \
  QV_EXPORT void _polars_plugin_##name(const ExportedSeries* inputs, size_t n_inputs, const uint8_t* kwargs, \
                                       size_t kwargs_len, ExportedSeries* out) {                             \
    ::qv::frame::run_compute(inputs, n_inputs, kwargs, kwargs_len, out,                                      \
                             [](const ::qv::Inputs& in, const uint8_t* kw, size_t kw_len) {                  \
                               return ::qv::frame::checked_call<::qv::frame::NoKwargs>(                      \
                                   ::qv::frame::declared_operands(__VA_ARGS__), body, in, kw, kw_len);       \
                             });                                                                             \
  }                                                                                                          \
  QV_PLUGIN_FIELD_EXPORT(name, ::qv::frame::NoKwargs, rule, ::qv::frame::declared_operands(__VA_ARGS__))

#define QV_PLUGIN_FUNCTION_KW(name, Kwargs, body, rule, ...)                                                 \
  QV_EXPORT void _polars_plugin_##name(const ExportedSeries* inputs, size_t n_inputs, const uint8_t* kwargs, \
                                       size_t kwargs_len, ExportedSeries* out) {                             \
    ::qv::frame::run_compute(inputs, n_inputs, kwargs, kwargs_len, out,                                      \
                             [](const ::qv::Inputs& in, const uint8_t* kw, size_t kw_len) {                  \
                               return ::qv::frame::checked_call<Kwargs>(                                     \
                                   ::qv::frame::declared_operands(__VA_ARGS__), body, in, kw, kw_len);       \
                             });                                                                             \
  }                                                                                                          \
  QV_PLUGIN_FIELD_EXPORT(name, Kwargs, rule, ::qv::frame::declared_operands(__VA_ARGS__))
