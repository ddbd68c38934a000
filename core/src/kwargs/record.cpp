/*
 * Holds the non-template parts of the keyword decoder in record.h: the fixed error texts its
 * templates throw as DecodeError, the step that turns a pickle failure into the kwargs Error, and
 * the conversion of a value tree into Json. Each fail_ function throws DecodeError, which
 * decode_kwargs later prefixes with "decoding error: " and hands to throw_kwargs_error.
 * decode_json recurses over the tree and hands back JSON null, booleans, numbers, strings, arrays
 * and objects.
 */
#include "kwargs/record.h"

#include <unordered_map>

#include "support/error.h"
#include "support/fmt.h"

namespace qv::kw::detail {

std::string shape_text(const Shape& s) {
  // owner is set only for union variants: owner "ArgRef" and name "State" give "struct variant
  // ArgRef::State".
  if (s.owner) return format("struct variant {}::{}", s.owner, s.name);
  return format("struct {}", s.name);
}

std::string shape_text_with_len(const Shape& s) {
  // Exactly one field reads "element"; two give "struct X with 2 elements".
  return format("{} with {} {}", shape_text(s), s.n_fields, s.n_fields == 1 ? "element" : "elements");
}

void fail_invalid_type(const Value& v, std::string_view expected) {
  throw DecodeError(format("invalid type: {}, expected {}", v.describe(), expected));
}

void fail_invalid_value(const Value& v, std::string_view expected) {
  throw DecodeError(format("invalid value: {}, expected {}", v.describe(), expected));
}

void fail_invalid_length(size_t n, std::string_view expected) {
  throw DecodeError(format("invalid length {}, expected {}", n, expected));
}

void fail_missing_field(std::string_view name) { throw DecodeError(format("missing field `{}`", name)); }

void fail_duplicate_field(std::string_view name) { throw DecodeError(format("duplicate field `{}`", name)); }

void fail_unknown_variant(std::string_view found, const std::vector<std::string_view>& names) {
  std::string expected;
  // Three or more names are joined with commas after "one of", e.g. "one of `a`, `b`, `c`".
  if (names.empty()) {
    expected = "no variants";
  } else if (names.size() == 1) {
    expected = format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += format("`{}`", names[i]);
    }
  }
  throw DecodeError(format("unknown variant `{}`, expected {}", found, expected));
}

void fail_integer_too_large() { throw DecodeError("invalid value: integer too large"); }

void throw_kwargs_error(const std::string& report) {
  throw Error(ErrorKind::InvalidOperation,
              format("could not parse kwargs: '{}'\n\nCheck: registration of kwargs in the plugin.", report));
}

ValueTree read_kwargs_pickle(const uint8_t* data, size_t len) {
  // The PickleError report "eval error at offset N: text" becomes the kwargs error;
  // throw_kwargs_error never returns, so no value follows the catch.
  try {
    return read_pickle(data, len);
  } catch (const PickleError& e) {
    throw_kwargs_error(e.what());
  }
}

Json decode_json(const Value& v) {
  switch (v.kind()) {
    case ValueKind::None: return Json();
    case ValueKind::Bool: return Json::boolean(v.as_bool());
    case ValueKind::Int:
      // An integer beyond the u64 range has no JSON form and fails as "integer too large".
      switch (v.int_range()) {
        case IntRange::I64: return Json::integer(v.as_i64());
        case IntRange::U64: return Json::unsigned_integer(v.as_u64());
        case IntRange::TooLarge: fail_integer_too_large();
      }
      break;
    case ValueKind::Float: return Json::number(v.as_f64());
    case ValueKind::Str: return Json::string(v.text());
    // All four sequence kinds become JSON arrays that keep the item order.
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      Json::Array items;
      items.reserve(v.items().size());
      for (const Value* item : v.items()) items.push_back(decode_json(*item));
      return Json::array(std::move(items));
    }
    case ValueKind::Dict: {
      // A repeated key keeps its first place and its last value, as a dict would.
      Json::Object members;
      std::unordered_map<std::string_view, size_t> index;
      for (const auto& [key, value] : v.entries()) {
        if (!key->is(ValueKind::Str)) {
          // An oversized integer key reports "integer too large" rather than the key type error,
          // as decode_into does.
          if (key->is(ValueKind::Int) && key->int_range() == IntRange::TooLarge) fail_integer_too_large();
          fail_invalid_type(*key, "a string");
        }
        Json decoded = decode_json(*value);
        // index maps each key to its first slot in members.
        auto [it, fresh] = index.try_emplace(key->text(), members.size());
        if (fresh) members.emplace_back(key->text(), std::move(decoded));
        else members[it->second].second = std::move(decoded);
      }
      return Json::object(std::move(members));
    }
    // Bytes and globals have no JSON form and end in the type error below.
    case ValueKind::Bytes:
    case ValueKind::Global: break;
  }
  fail_invalid_type(v, "any valid JSON value");
}

}  // namespace qv::kw::detail
