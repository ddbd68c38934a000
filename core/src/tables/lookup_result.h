// What a storage lookup returns.
#pragma once

#include "host/column.h"

namespace qv::tables {

struct LookupResult {
  ColumnPtr column;
  // Whether any value is NaN (an absent key or a NaN-valued entry), so that
  // the missing-key policy can skip its pass over the values when none is.
  bool any_nan = true;
};

}  // namespace qv::tables
