// Rows that repeat. The rows of a model often hold the same elements as a row
// before them: every policy on one monthly grid of times, a shorter term being
// a prefix of a longer one. A function whose result element depends only on
// the elements at the same place copies such a row's results from the earlier
// row instead of computing them again; comparing a row by its bits costs far
// less than evaluating it, and copying results changes no value.
//
// Thread safety: none inside; a loop keeps one RepeatedRow per range of rows
// (or per thread and call).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host/column.h"

namespace qv::columnar {

// Whether elements [0, n) of two rows hold the same bits, validity included.
inline bool same_elements(const double* a, Bitmap a_valid, const double* b, Bitmap b_valid, int64_t n) {
  if (n <= 0) return true;
  if (a[0] != b[0] && a[0] == a[0]) return false;  // the usual miss, before memcmp
  if (std::memcmp(a, b, static_cast<size_t>(n) * sizeof(double)) != 0) return false;
  if (a_valid.bits == nullptr && b_valid.bits == nullptr) return true;
  for (int64_t i = 0; i < n; ++i) {
    if (a_valid.get(i) != b_valid.get(i)) return false;
  }
  return true;
}

// The last row a loop computed (not copied), where its elements and results
// lie. Rows are compared over their common length: a row equal to a prefix
// of it copies all its results, a row of which it is a prefix copies its
// length's worth and computes the rest.
struct RepeatedRow {
  const double* elements = nullptr;
  Bitmap valid;
  int64_t length = -1;  // -1: no row yet
  const double* results = nullptr;

  // How many leading results a row of `n` elements can copy: min(n, length)
  // when the two agree there, else 0.
  int64_t shared(const double* row, Bitmap row_valid, int64_t n) const {
    const int64_t m = std::min(n, length);
    return m > 0 && same_elements(row, row_valid, elements, valid, m) ? m : 0;
  }
};

}  // namespace qv::columnar
