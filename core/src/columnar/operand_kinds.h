// What each operand of a function may be, declared once per function and
// checked against the operands' data types before any value is read.
//
// A function lists its operands in input order, each with a name (as the
// user-facing function calls it) and the kinds of column it takes. The plugin
// frame checks the declaration twice: in the field export, so that a lazy
// query fails when it is planned, and in the compute export, which the host
// may call without asking for the field first. Either way the first operand
// that does not fit fails the call with one message naming the function, the
// operand, the data type it got and what it takes.
//
// Numbers widen (integers, floats, Decimal and Boolean all read as Float64);
// text is never read as a number, nor a date as one. A Null column (nothing
// but nulls, e.g. `pl.lit(None)`) fits every kind, and a List of Null every
// List kind: there is no value to misread.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/dtype.h"

namespace qv::columnar {

// Kinds of column an operand takes, combined with |.
enum class Kind : uint32_t {
  Numbers = 1u << 0,      // one number per row: integer, float, Decimal or Boolean
  NumberLists = 1u << 1,  // a List of such numbers per row
  Integers = 1u << 2,     // one integer per row (signed or unsigned, any width)
  Dates = 1u << 3,        // one Date or Datetime per row
  DateLists = 1u << 4,    // a List of them per row
  Texts = 1u << 5,        // one String, Categorical or Enum value per row
  TextLists = 1u << 6,    // a List of them per row
};

constexpr Kind operator|(Kind a, Kind b) {
  return static_cast<Kind>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool has(Kind set, Kind k) { return (static_cast<uint32_t>(set) & static_cast<uint32_t>(k)) != 0; }

// Shorthands for the common declarations.
inline constexpr Kind kNumberOrList = Kind::Numbers | Kind::NumberLists;
inline constexpr Kind kDateOrList = Kind::Dates | Kind::DateLists;

struct Operand {
  std::string name;
  Kind takes;
};

// A function's operands in input order. `function` names it in messages as
// the user calls it ("accumulate(reverse=True)").
struct Signature {
  std::string_view function;
  std::vector<Operand> operands;
};

// Whether a column of type `t` is one of `kinds`.
bool fits(const DataType& t, Kind kinds);

// The message for an operand of type `got` that is none of its kinds:
// "{function}: `{name}` is {type}, but it takes {kinds}", and what to do
// about it for the common mistakes (text for numbers, a plain column for a
// List): "pv: `rate` is String, but it takes numbers (integer, float,
// Decimal or Boolean), or a List of them per row; text is not read as
// numbers: convert it first, e.g. with `.cast(pl.Float64)`".
std::string operand_mismatch(std::string_view function, const Operand& operand, const DataType& got);

// The type a column of nothing but nulls reads as for an operand taking
// `takes`: Null and List(Null) become the first kind it takes, in the order
// of Kind (Float64 for numbers, List(Float64), Int64, Date, List(Date),
// String, List(String)). Any other type is returned as it is.
DataType conformed_type(const DataType& t, Kind takes);

// Throws a ComputeError (operand_mismatch) for the first of `types` that does
// not fit its operand. Types past the declared operands are not checked, nor
// operands past the types given (functions with optional inputs declare them all).
void check_operands(const Signature& signature, const std::vector<DataType>& types);

}  // namespace qv::columnar
