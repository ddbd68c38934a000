// The shape of a vector lookup: the element offsets of the first list key.
#pragma once

#include <cstdint>

#include "host/builders.h"
#include "host/column.h"

namespace qv::tables {

// rows + 1 offsets starting at 0, one list per row of `lists`; a null row is
// an empty list, whatever range the producer left under it.
inline Buffer element_offsets(const ArrayView& lists, int64_t rows) {
  Buffer offsets = Buffer::of<int64_t>(static_cast<size_t>(rows) + 1);
  int64_t* offs = offsets.as<int64_t>();
  offs[0] = 0;
  for (int64_t r = 0; r < rows; ++r) {
    int64_t len = 0;
    if (lists.is_valid(r)) {
      auto [s, e] = lists.list_range(r);
      len = e - s;
    }
    offs[r + 1] = offs[r] + len;
  }
  return offsets;
}

}  // namespace qv::tables
