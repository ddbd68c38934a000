#include "columnar/operand_kinds.h"

#include <algorithm>
#include <array>

#include "support/error.h"
#include "support/fmt.h"

namespace qv::columnar {
namespace {

// One kind of value, plain and as a List, with the words messages use for it.
struct ValueKind {
  Kind plain;
  Kind list;
  const char* word;      // "numbers"
  const char* glossary;  // what the word covers
};

constexpr std::array<ValueKind, 4> kValueKinds{{
    {Kind::Numbers, Kind::NumberLists, "numbers", "integer, float, Decimal or Boolean"},
    {Kind::Integers, Kind::Integers, "integers", "any integer type"},
    {Kind::Dates, Kind::DateLists, "dates", "Date or Datetime"},
    {Kind::Texts, Kind::TextLists, "text", "String, Categorical or Enum"},
}};

bool is_text(const DataType& t) { return t.id == TypeId::String || t.is_categorical(); }

// Whether a plain (non-List) type is a value of kind `k`.
bool plain_fits(const DataType& t, Kind k) {
  if (t.id == TypeId::Null) return true;
  switch (k) {
    case Kind::Numbers: return t.is_numeric() || t.id == TypeId::Boolean;
    case Kind::Integers: return t.is_integer();
    case Kind::Dates: return t.id == TypeId::Date || t.id == TypeId::Datetime;
    case Kind::Texts: return is_text(t);
    default: return false;
  }
}

// "numbers (integer, ...) or text (String, ...)" for the value kinds whose
// plain (or, with `lists`, List) form is in `kinds`; `glossed` says whether
// the words were explained already.
std::string words(Kind kinds, bool lists, bool glossed) {
  std::string out;
  for (const ValueKind& v : kValueKinds) {
    if (!has(kinds, lists ? v.list : v.plain) || (lists && v.list == v.plain)) continue;
    if (!out.empty()) out += " or ";
    out += v.word;
    if (!glossed) out += format(" ({})", v.glossary);
  }
  return out;
}

// What `kinds` take, in words: "numbers (...), or a List of them per row".
std::string kinds_text(Kind kinds) {
  const std::string plain = words(kinds, false, false);
  const std::string lists = words(kinds, true, true);
  if (lists.empty()) return plain;
  if (plain.empty()) return format("a List of {} per row", words(kinds, true, false));
  // The list form names the plain words again when they differ.
  if (lists == words(kinds, false, true)) return plain + ", or a List of them per row";
  return format("{}, or a List of {} per row", plain, lists);
}

bool list_kinds_in(Kind kinds) {
  for (const ValueKind& v : kValueKinds) {
    if (v.list != v.plain && has(kinds, v.list)) return true;
  }
  return false;
}

// What to do, for the common mistakes; empty when nothing specific helps.
std::string hint(Kind kinds, const DataType& got) {
  const bool got_list = got.is_list();
  const DataType& value = got_list ? got.inner_type() : got;
  if (is_text(value) && !has(kinds, got_list ? Kind::TextLists : Kind::Texts)) {
    if (has(kinds, Kind::Dates) || has(kinds, Kind::DateLists)) {
      return "text is not read as dates: parse it first, e.g. with `.str.to_date()`";
    }
    const char* to = has(kinds, Kind::Integers) ? "pl.Int64" : "pl.Float64";
    return got_list ? format("text is not read as numbers: convert it first, e.g. with `.cast(pl.List({}))`", to)
                    : format("text is not read as numbers: convert it first, e.g. with `.cast({})`", to);
  }
  if (has(kinds, Kind::Integers) && !got_list && value.is_numeric()) {
    return "round the values and cast them to an integer type first, e.g. with `.cast(pl.Int64)`";
  }
  const bool plain_would_fit = [&] {
    for (const ValueKind& v : kValueKinds) {
      if (has(kinds, v.plain) && plain_fits(value, v.plain)) return true;
    }
    return false;
  }();
  if (!got_list && list_kinds_in(kinds) && !plain_would_fit) {
    for (const ValueKind& v : kValueKinds) {
      if (v.list != v.plain && has(kinds, v.list) && plain_fits(got, v.plain)) {
        return "give each row a List of values, e.g. with `pl.concat_list`";
      }
    }
  }
  if (got_list && !list_kinds_in(kinds) && plain_would_fit) return "give one value per row, not a List";
  return "";
}

}  // namespace

bool fits(const DataType& t, Kind kinds) {
  if (t.id == TypeId::Null) return true;
  for (const ValueKind& v : kValueKinds) {
    if (t.is_list()) {
      if (v.list != v.plain && has(kinds, v.list) && plain_fits(t.inner_type(), v.plain)) return true;
    } else if (has(kinds, v.plain) && plain_fits(t, v.plain)) {
      return true;
    }
  }
  return false;
}

DataType conformed_type(const DataType& t, Kind takes) {
  const bool null_list = t.is_list() && t.inner_type().id == TypeId::Null;
  if (t.id != TypeId::Null && !null_list) return t;
  static const DataType kReadAs[] = {kFloat64, DataType::list(kFloat64), kInt64, kDate, DataType::list(kDate),
                                     kString,  DataType::list(kString)};
  static constexpr Kind kOrder[] = {Kind::Numbers,   Kind::NumberLists, Kind::Integers, Kind::Dates,
                                    Kind::DateLists, Kind::Texts,       Kind::TextLists};
  for (size_t k = 0; k < std::size(kOrder); ++k) {
    if (!has(takes, kOrder[k])) continue;
    // A List of Null stays a List: it takes the first List kind.
    if (null_list && !kReadAs[k].is_list()) continue;
    return kReadAs[k];
  }
  return t;
}

std::string operand_mismatch(std::string_view function, const Operand& operand, const DataType& got) {
  std::string text = format("{}: `{}` is {}, but it takes {}", function, operand.name, got.long_name(),
                            kinds_text(operand.takes));
  const std::string what_to_do = hint(operand.takes, got);
  if (!what_to_do.empty()) text += "; " + what_to_do;
  return text;
}

void check_operands(const Signature& signature, const std::vector<DataType>& types) {
  const size_t n = std::min(types.size(), signature.operands.size());
  for (size_t i = 0; i < n; ++i) {
    const Operand& operand = signature.operands[i];
    if (!fits(types[i], operand.takes)) throw_compute(operand_mismatch(signature.function, operand, types[i]));
  }
}

}  // namespace qv::columnar
