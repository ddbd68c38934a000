// The host's standard (non-strict) casts: values that cannot be represented
// become null; unsupported type pairs fail with the host's InvalidOperation error.
#pragma once

#include "host/column.h"

namespace qv {

// Supported: numeric/Boolean/Decimal/Null/String -> Float64 and Int64 (and the
// other integer widths); Date -> Int32/Int64/Float64; Datetime -> Date (naive or
// UTC; other zones fail with ComputeError); Categorical/Enum -> String;
// List(x) -> List(y) for any supported x -> y; same type -> the column itself.
ColumnPtr cast(const ColumnPtr& col, const DataType& to);

// Float64 stays; anything else is cast to Float64.
ColumnPtr cast_f64(const ColumnPtr& col);
// List(Float64) stays; any List is cast to List(Float64) (fails for non-lists).
ColumnPtr cast_list_f64(const ColumnPtr& col);

// A fixed-size Array(x, n) column as List(x): the same rows, validity and
// values, the values shared rather than copied (only the offsets k·n are
// built). Any other column is returned as it is; nested arrays stay arrays.
ColumnPtr array_as_list(const ColumnPtr& col);
// The type array_as_list gives a column of type `t`.
DataType array_as_list(const DataType& t);

}  // namespace qv
