// Sample keyword records with one field of every kind the real records use,
// shared by the native decoding driver and the pickle fuzzer, plus a printer of
// decoded values built on the same declarations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kwargs/record.h"

namespace kw = qv::kw;

struct Inner {
  uint64_t state;
  uint64_t point;
};

// One member for each decoding kind: required scalars, optionals, a vector and a nested vector, an
// optional nested record, and strings; which of them take a third argument to field is set by the
// declaration below, not here.
struct Sample {
  std::string name;
  bool flag;
  int32_t small;
  int64_t big;
  uint64_t count;
  double rate;
  std::optional<int32_t> maybe;
  std::vector<double> values;
  std::vector<std::vector<std::string>> names;
  std::string policy;
  std::optional<Inner> inner;
  std::optional<uint64_t> index;
  std::string mode;
};

struct ArgInput {
  uint64_t idx;
};
struct ArgState {
  uint64_t state;
  uint64_t point;
};
using ArgRef = std::variant<ArgInput, ArgState>;

// Two tags may share one alternative type (Add and Subtract).
struct OpAdd {
  uint64_t target_state;
  uint64_t target_point;
  ArgRef expr_arg;
  std::optional<std::string> label;
};
struct OpDeductNar {
  uint64_t target_state;
  uint64_t target_point;
  ArgRef coi_rate_arg;
  ArgRef death_benefit_arg;
  bool nar_at_end_of_period;
  std::optional<ArgRef> credited_rate_arg;
  std::optional<int32_t> round_charge;
  std::optional<std::string> label;
};
struct OpFloor {
  uint64_t target_state;
  uint64_t target_point;
  double value;
};
using Op = std::variant<OpAdd, OpAdd, OpDeductNar, OpFloor>;

// ir is a Json member, so that part of the pickle is kept as a value tree and printed back
// unchanged.
struct Program {
  kw::Json ir;
  bool track_increments;
  std::vector<Op> ops;
  std::vector<uint64_t> lapse_state_indices;
  std::optional<uint64_t> contract_boundary_arg;
  bool require_uniform;
};

struct Lookup {
  std::string table_name;
  std::optional<std::string> on_missing;
  std::optional<double> fill_value;
};

// Maps each keyword name to a member pointer; Sample's optional inner field decodes through this
// declaration.
template <>
struct kw::Record<Inner> {
  static constexpr const char* name = "Inner";
  static constexpr auto fields = std::make_tuple(field("state", &Inner::state), field("point", &Inner::point));
};

template <>
struct kw::Record<Sample> {
  static constexpr const char* name = "Sample";
  // Fields given a third argument (false, 7, value_init, "nan", std::nullopt, "only") differ from
  // the rest only by it here; to_json prints the fields in this tuple's order, so JSON key order
  // follows it.
  static constexpr auto fields = std::make_tuple(
      field("name", &Sample::name), field("flag", &Sample::flag, false), field("small", &Sample::small),
      field("big", &Sample::big), field("count", &Sample::count, 7), field("rate", &Sample::rate),
      field("maybe", &Sample::maybe), field("values", &Sample::values), field("names", &Sample::names, value_init),
      field("policy", &Sample::policy, "nan"), field("inner", &Sample::inner),
      field("index", &Sample::index, std::nullopt), field("mode", &Sample::mode, "only"));
};

// The alternative is chosen by the "kind" key; each variant names its tag value, a second name and
// its fields, in the same order as the std::variant alternatives, which to_json pairs by index.
template <>
struct kw::Union<ArgRef> {
  static constexpr const char* name = "ArgRef";
  static constexpr const char* tag = "kind";
  static constexpr auto variants = std::make_tuple(
      variant<ArgInput>("input", "Input", field("idx", &ArgInput::idx)),
      variant<ArgState>("state", "State", field("state", &ArgState::state), field("point", &ArgState::point)));
};

template <>
struct kw::Union<Op> {
  static constexpr const char* name = "OpV2";
  static constexpr const char* tag = "op";
  // Add and Subtract share these fields and both decode into OpAdd; only the variant index (0 or
  // 1) records which tag it was.
  static constexpr auto add_fields =
      std::make_tuple(field("target_state", &OpAdd::target_state), field("target_point", &OpAdd::target_point),
                      field("expr_arg", &OpAdd::expr_arg), field("label", &OpAdd::label));
  // DeductNAR and Floor pass a single name, where Add and Subtract pass the tag and a second name.
  static constexpr auto variants = std::make_tuple(
      variant<OpAdd>("Add", "Add", add_fields), variant<OpAdd>("Subtract", "Subtract", add_fields),
      variant<OpDeductNar>("DeductNAR", field("target_state", &OpDeductNar::target_state),
                           field("target_point", &OpDeductNar::target_point),
                           field("coi_rate_arg", &OpDeductNar::coi_rate_arg),
                           field("death_benefit_arg", &OpDeductNar::death_benefit_arg),
                           field("nar_at_end_of_period", &OpDeductNar::nar_at_end_of_period, false),
                           field("credited_rate_arg", &OpDeductNar::credited_rate_arg),
                           field("round_charge", &OpDeductNar::round_charge), field("label", &OpDeductNar::label)),
      variant<OpFloor>("Floor", field("target_state", &OpFloor::target_state),
                       field("target_point", &OpFloor::target_point), field("value", &OpFloor::value)));
};

// ops decodes each element through Union<Op>; the last three fields take a third argument, the
// first three do not.
template <>
struct kw::Record<Program> {
  static constexpr const char* name = "Program";
  static constexpr auto fields = std::make_tuple(
      field("ir", &Program::ir), field("track_increments", &Program::track_increments),
      field("ops", &Program::ops), field("lapse_state_indices", &Program::lapse_state_indices, value_init),
      field("contract_boundary_arg", &Program::contract_boundary_arg, std::nullopt),
      field("require_uniform", &Program::require_uniform, false));
};

template <>
struct kw::Record<Lookup> {
  static constexpr const char* name = "AssumptionLookupKwargs";
  static constexpr auto fields = std::make_tuple(field("table_name", &Lookup::table_name),
                                                 field("on_missing", &Lookup::on_missing),
                                                 field("fill_value", &Lookup::fill_value));
};

// A decoded value as JSON: records as objects, union variants as objects that
// carry their tag, absent optionals as null.
template <class T>
kw::Json to_json(const T& v);

// Appends each declared field after the members passed in; the union printer passes its tag pair
// first, so the tag leads the object, and the comma fold keeps declaration order.
template <class T, class Fields>
kw::Json fields_to_json(const T& v, const Fields& fields, kw::Json::Object members = {}) {
  std::apply([&](const auto&... f) { (members.emplace_back(f.name, to_json(v.*(f.member))), ...); }, fields);
  return kw::Json::object(std::move(members));
}

template <class T>
kw::Json to_json(const T& v) {
  using kw::Json;
  namespace d = kw::detail;
  // Checked at compile time, optional first and bool before the integer branches, since bool is
  // integral and would otherwise print as an unsigned number.
  if constexpr (d::is_optional_v<T>) {
    return v ? to_json(*v) : Json();
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json::boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Json::integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Json::unsigned_integer(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return Json::number(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json::string(v);
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (d::is_vector_v<T>) {
    Json::Array items;
    for (const auto& item : v) items.push_back(to_json(item));
    return Json::array(std::move(items));
  } else if constexpr (d::DeclaredRecord<T>) {
    return fields_to_json(v, kw::Record<T>::fields);
  } else {
    using U = kw::Union<T>;
    Json out;
    std::apply(
        [&](const auto&... decls) {
          [&]<size_t... I>(std::index_sequence<I...>) {
            ((v.index() == I
                  ? (out = fields_to_json(std::get<I>(v), decls.fields, {{U::tag, Json::string(decls.tag)}}), 0)
                  : 0),
             ...);
          }(std::make_index_sequence<sizeof...(decls)>{});
        },
        U::variants);
    // Stays the null Json when no index matches, as with a valueless variant.
    return out;
  }
}
