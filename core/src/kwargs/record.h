// Keyword records: declared once, decoded by one generic decoder.
//
// A record is a plain struct plus a `Record<T>` specialisation naming it and
// listing its fields in declaration order. The decoder takes the pickled value
// in dict form (keys are field names; unknown keys are ignored) or in sequence
// form (list, tuple, set or frozenset holding the fields in order) and produces
// the kwargs error texts. No decoder code is written per record:
//
//   struct YearFracKwargs { std::optional<int32_t> basis; };
//   template <> struct qv::kw::Record<YearFracKwargs> {
//     static constexpr const char* name = "YearFracKwargs";
//     static constexpr auto fields = std::make_tuple(field("basis", &YearFracKwargs::basis));
//   };
//   YearFracKwargs kw = qv::kw::decode_kwargs<YearFracKwargs>(data, len);
//
// (Inside a specialisation, `field`, `variant` and `value_init` need no
// qualification: the specialisation belongs to qv::kw.)
//
// Field kinds: bool, std::string, any integer type (range-checked), double
// (any pickled number), std::vector<T>, std::optional<T>, Json, and nested
// records and unions, each declared as shown here.
//
// Absent fields: a std::optional member is absent (nullopt) when its key is
// missing or its value is None. A third argument to `field` is a default, used
// when the key is missing in dict form and when the elements run out in
// sequence form; `value_init` stands for the member's empty value:
//   field("require_uniform", &K::require_uniform, false)
//   field("lapse_state_indices", &K::lapse_state_indices, value_init)
//   field("contract_boundary_arg", &K::contract_boundary_arg, std::nullopt)
// Every other field is required: "missing field `x`" in dict form, "invalid
// length" in sequence form (optional fields without a default included). More
// elements than fields are refused too.
//
// Internally tagged unions: a std::variant of structs and one `variant` per
// alternative, in the same order, giving the text the tag member must hold,
// the variant's display name (defaults to the tag) and its fields, either
// listed or as one tuple (std::tuple_cat shares common fields). Two tags may
// share one alternative type.
//   struct ArgInput { uint64_t idx; };
//   struct ArgState { uint64_t state; uint64_t point; };
//   using ArgRef = std::variant<ArgInput, ArgState>;
//   template <> struct qv::kw::Union<ArgRef> {
//     static constexpr const char* name = "ArgRef";
//     static constexpr const char* tag = "kind";
//     static constexpr auto variants = std::make_tuple(
//         variant<ArgInput>("input", "Input", field("idx", &ArgInput::idx)),
//         variant<ArgState>("state", "State", field("state", &ArgState::state),
//                           field("point", &ArgState::point)));
//   };
// Accepted forms: {"kind": "input", "idx": 3} and ["input", 3].
//
// Specialisations must be visible wherever the type is decoded. Decoding is
// reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kwargs/json.h"
#include "kwargs/pickle.h"
#include "kwargs/value.h"

namespace qv::kw {

template <class T>
struct Record;
template <class T>
struct Union;

// --- declarations ------------------------------------------------------------

struct NoDefault {};
struct ValueInit {};
inline constexpr ValueInit value_init{};

template <class C, class M, class D>
struct Field {
  using Member = M;
  static constexpr bool has_default = !std::is_same_v<D, NoDefault>;
  const char* name;
  M C::* member;
  D default_value;
};

template <class C, class M>
constexpr Field<C, M, NoDefault> field(const char* name, M C::* member) {
  return {name, member, {}};
}

template <class C, class M, class D>
constexpr Field<C, M, D> field(const char* name, M C::* member, D default_value) {
  return {name, member, default_value};
}

template <class T>
inline constexpr bool is_field_v = false;
template <class C, class M, class D>
inline constexpr bool is_field_v<Field<C, M, D>> = true;

template <class V, class... F>
struct VariantDecl {
  using Type = V;
  const char* tag;
  const char* name;
  std::tuple<F...> fields;
};

template <class V, class... F>
  requires(is_field_v<F> && ...)
constexpr VariantDecl<V, F...> variant(const char* tag, F... fields) {
  return {tag, tag, {fields...}};
}

template <class V, class... F>
  requires(is_field_v<F> && ...)
constexpr VariantDecl<V, F...> variant(const char* tag, const char* name, F... fields) {
  return {tag, name, {fields...}};
}

template <class V, class... F>
  requires(is_field_v<F> && ...)
constexpr VariantDecl<V, F...> variant(const char* tag, const char* name, std::tuple<F...> fields) {
  return {tag, name, fields};
}

// --- errors ------------------------------------------------------------------

// A failure while mapping values onto a record; what() is the bare text
// ("missing field `x`"), which the kwargs report prefixes with "decoding error: ".
class DecodeError : public std::exception {
 public:
  explicit DecodeError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

namespace detail {

// How a record or union variant is named in expectation texts.
struct Shape {
  const char* owner;  // union name for a variant, nullptr for a record
  const char* name;
  size_t n_fields;
};
std::string shape_text(const Shape& s);           // "struct X", "struct variant U::V"
std::string shape_text_with_len(const Shape& s);  // "... with N element(s)"

[[noreturn]] void fail_invalid_type(const Value& v, std::string_view expected);
[[noreturn]] void fail_invalid_value(const Value& v, std::string_view expected);
[[noreturn]] void fail_invalid_length(size_t n, std::string_view expected);
[[noreturn]] void fail_missing_field(std::string_view name);
[[noreturn]] void fail_duplicate_field(std::string_view name);
[[noreturn]] void fail_unknown_variant(std::string_view found, const std::vector<std::string_view>& names);
[[noreturn]] void fail_integer_too_large();
// Pickle failures become the kwargs error; so do decoding failures.
ValueTree read_kwargs_pickle(const uint8_t* data, size_t len);
[[noreturn]] void throw_kwargs_error(const std::string& report);

Json decode_json(const Value& v);

template <class T>
inline constexpr bool always_false_v = false;
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;
template <class T>
inline constexpr bool is_variant_v = false;
template <class... T>
inline constexpr bool is_variant_v<std::variant<T...>> = true;

template <class T>
concept DeclaredRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};
template <class T>
concept DeclaredUnion = requires {
  Union<T>::name;
  Union<T>::tag;
  Union<T>::variants;
};

template <class I>
constexpr const char* integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class Tuple, class F>
constexpr void for_each_indexed(const Tuple& t, F&& f) {
  std::apply(
      [&](const auto&... items) {
        size_t i = 0;
        (f(i++, items), ...);
      },
      t);
}

template <class T>
void decode_into(const Value& v, T& out);

template <class T, class FieldT>
void fill_absent(const FieldT& f, T& out) {
  using M = typename FieldT::Member;
  if constexpr (FieldT::has_default) {
    if constexpr (std::is_same_v<std::decay_t<decltype(f.default_value)>, ValueInit>) out.*(f.member) = M{};
    else out.*(f.member) = static_cast<M>(f.default_value);
  } else if constexpr (is_optional_v<M>) {
    (out.*(f.member)).reset();
  } else {
    fail_missing_field(f.name);
  }
}

template <class T, class... F>
void decode_struct_map(const Value::Entries& entries, T& out, const std::tuple<F...>& fields) {
  constexpr size_t n = sizeof...(F);
  std::array<bool, n> seen{};
  for (const auto& [key, value] : entries) {
    if (!key->is(ValueKind::Str)) continue;  // names no field
    // Captured by name: clang before 16 cannot capture a structured binding.
    for_each_indexed(fields, [&, &name = key, &field = value](size_t i, const auto& f) {
      if (name->text() != f.name) return;
      if (seen[i]) fail_duplicate_field(f.name);
      seen[i] = true;
      decode_into(*field, out.*(f.member));
    });
  }
  for_each_indexed(fields, [&](size_t i, const auto& f) {
    if (!seen[i]) fill_absent(f, out);
  });
}

template <class T, class... F>
void decode_struct_seq(const Value* const* items, size_t count, T& out, const std::tuple<F...>& fields,
                       const Shape& shape) {
  for_each_indexed(fields, [&](size_t i, const auto& f) {
    if (i < count) decode_into(*items[i], out.*(f.member));
    else if constexpr (std::decay_t<decltype(f)>::has_default) fill_absent(f, out);
    else fail_invalid_length(count, shape_text_with_len(shape));
  });
  // Extra elements would be silently lost: refuse them.
  if (count > sizeof...(F)) fail_invalid_length(count, shape_text_with_len(shape));
}

template <class T, class... F>
void decode_struct(const Value& v, T& out, const std::tuple<F...>& fields, const Shape& shape) {
  if (v.is(ValueKind::Dict)) decode_struct_map(v.entries(), out, fields);
  else if (v.is_sequence()) decode_struct_seq(v.items().data(), v.items().size(), out, fields, shape);
  else fail_invalid_type(v, shape_text(shape));
}

template <class V>
void decode_union(const Value& v, V& out) {
  using U = Union<V>;
  const Value* tag = nullptr;
  const Value* const* rest = nullptr;
  size_t rest_count = 0;
  if (v.is(ValueKind::Dict)) {
    for (const auto& [key, value] : v.entries()) {
      if (!key->is(ValueKind::Str) || key->text() != U::tag) continue;
      if (tag) fail_duplicate_field(U::tag);
      tag = value;
    }
    if (!tag) fail_missing_field(U::tag);
  } else if (v.is_sequence()) {
    if (v.items().empty()) fail_missing_field(U::tag);
    tag = v.items()[0];
    rest = v.items().data() + 1;
    rest_count = v.items().size() - 1;
  } else {
    fail_invalid_type(v, std::string("internally tagged enum ") + U::name);
  }
  if (tag->is(ValueKind::Int) && tag->int_range() == IntRange::TooLarge) fail_integer_too_large();
  if (!tag->is(ValueKind::Str)) fail_invalid_type(*tag, "variant identifier");

  bool found = false;
  std::apply(
      [&](const auto&... decls) {
        [&]<size_t... I>(std::index_sequence<I...>) {
          auto try_one = [&]<size_t K>(std::integral_constant<size_t, K>, const auto& decl) {
            using Alt = std::variant_alternative_t<K, V>;
            static_assert(std::is_same_v<typename std::decay_t<decltype(decl)>::Type, Alt>,
                          "union variants must be declared in the order of the std::variant");
            if (found || tag->text() != decl.tag) return;
            found = true;
            Alt& alt = out.template emplace<K>();
            Shape shape{U::name, decl.name, std::tuple_size_v<decltype(decl.fields)>};
            if (v.is(ValueKind::Dict)) decode_struct_map(v.entries(), alt, decl.fields);
            else decode_struct_seq(rest, rest_count, alt, decl.fields, shape);
          };
          (try_one(std::integral_constant<size_t, I>{}, decls), ...);
        }(std::make_index_sequence<sizeof...(decls)>{});
      },
      U::variants);
  if (found) return;
  std::vector<std::string_view> names;
  std::apply([&](const auto&... decls) { (names.emplace_back(decls.tag), ...); }, U::variants);
  fail_unknown_variant(tag->text(), names);
}

template <class T>
void decode_into(const Value& v, T& out) {
  if (v.is(ValueKind::Int) && v.int_range() == IntRange::TooLarge) fail_integer_too_large();
  if constexpr (is_optional_v<T>) {
    if (v.is(ValueKind::None)) out.reset();
    else decode_into(v, out.emplace());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is(ValueKind::Bool)) fail_invalid_type(v, "a boolean");
    out = v.as_bool();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is(ValueKind::Int)) fail_invalid_type(v, integer_name<T>());
    bool fits = v.int_range() == IntRange::I64 ? std::in_range<T>(v.as_i64()) : std::in_range<T>(v.as_u64());
    if (!fits) fail_invalid_value(v, integer_name<T>());
    out = v.int_range() == IntRange::I64 ? static_cast<T>(v.as_i64()) : static_cast<T>(v.as_u64());
  } else if constexpr (std::is_same_v<T, double>) {
    if (v.is(ValueKind::Float)) out = v.as_f64();
    else if (!v.is(ValueKind::Int)) fail_invalid_type(v, "f64");
    else if (v.int_range() == IntRange::I64) out = static_cast<double>(v.as_i64());
    else out = static_cast<double>(v.as_u64());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is(ValueKind::Str)) fail_invalid_type(v, "a string");
    out = v.text();
  } else if constexpr (std::is_same_v<T, Json>) {
    out = decode_json(v);
  } else if constexpr (is_vector_v<T>) {
    if (!v.is_sequence()) fail_invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.items().size());
    for (const Value* item : v.items()) {
      typename T::value_type element{};
      decode_into(*item, element);
      out.push_back(std::move(element));
    }
  } else if constexpr (DeclaredRecord<T>) {
    Shape shape{nullptr, Record<T>::name, std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>};
    decode_struct(v, out, Record<T>::fields, shape);
  } else if constexpr (is_variant_v<T> && DeclaredUnion<T>) {
    decode_union(v, out);
  } else {
    static_assert(always_false_v<T>, "no keyword decoding declared for this type");
  }
}

}  // namespace detail

// Maps a value tree onto T; throws DecodeError.
template <class T>
T decode_value(const Value& v) {
  T out{};
  detail::decode_into(v, out);
  return out;
}

// Decodes the kwargs bytes of a plugin call. Throws qv::Error (InvalidOperation)
// "could not parse kwargs: '<report>'\n\nCheck: registration of kwargs in the plugin."
// where the report is "eval error at offset {}: {}" or "decoding error: {}".
// Never reads the bytes when len is 0.
template <class T>
T decode_kwargs(const uint8_t* data, size_t len) {
  ValueTree tree = detail::read_kwargs_pickle(data, len);
  try {
    return decode_value<T>(tree.root());
  } catch (const DecodeError& e) {
    detail::throw_kwargs_error(std::string("decoding error: ") + e.what());
  }
}

}  // namespace qv::kw
