// One value of a column, with its kind: the host's scalar value.
//
// A `Scalar` borrows from the column it was read from (texts, list items), so
// it is valid only while that column lives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/column.h"

namespace qv {

struct Scalar {
  TypeId kind = TypeId::Null;  // the column's data type id
  bool valid = false;          // false: the value is null
  int64_t i = 0;               // Int8..Int64, Date, Datetime, Duration, Time
  uint64_t u = 0;              // UInt8..UInt64
  double f = 0.0;              // Float32, Float64
  bool b = false;              // Boolean
  std::string_view text;       // String; Categorical/Enum: the category text
  bool has_text = false;       // Categorical/Enum: the code has a text
  uint32_t code = 0;           // Categorical/Enum: the physical code
  ArrayView items;             // List/Array: the child array ...
  int64_t start = 0, end = 0;  // ... and this value's item range

  bool is_null() const { return !valid; }
};

// The value at row `i` of one chunk view (offset honoured).
Scalar scalar_at(const ArrayView& v, int64_t i);
// The value at row `row` of a column (any chunk); an out-of-range row is fatal.
Scalar scalar_at(const Column& col, int64_t row);

// Display form of a single value: numbers plainly, texts double-quoted, lists
// bracketed, dates as YYYY-MM-DD, null as "null".
std::string display_scalar(const Scalar& s);

// Equality of two values of the same column type; null equals null and NaN
// equals NaN (two identical keys are equal, whatever their value).
bool scalar_equal(const Scalar& a, const Scalar& b);

}  // namespace qv
