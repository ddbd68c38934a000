/*
 * Formats the per-row List length rule's message, throws it as a compute error, and checks every
 * row of several List operands against the first operand's length.
 */
#include "columnar/list_lengths.h"

#include "support/error.h"
#include "support/fmt.h"

namespace qv::columnar {

std::string unequal_lengths(std::string_view function, int64_t row, const ListLength& a, const ListLength& b) {
  return format("{}: row {}: `{}` has {} element{} but `{}` has {}; give lists of equal length per row", function,
                row, a.name, a.length, a.length == 1 ? "" : "s", b.name, b.length);
}

void throw_unequal_lengths(std::string_view function, int64_t row, const ListLength& a, const ListLength& b) {
  throw_compute(unequal_lengths(function, row, a, b));
}

void require_equal_row_lengths(std::string_view function, int64_t rows, const std::vector<NamedLists>& operands) {
  if (operands.size() < 2) return;
  for (int64_t r = 0; r < rows; ++r) {
    bool all_valid = true;
    // A row where any operand is null is skipped rather than compared.
    for (const NamedLists& o : operands) all_valid = all_valid && o.lists->is_valid(r);
    if (!all_valid) continue;
    const NamedLists& first = operands.front();
    const int64_t n = first.lists->row_length(r);
    // The first operand is compared with itself too; the first mismatch throws, naming the first
    // operand and the one that differs.
    for (const NamedLists& o : operands) {
      const int64_t m = o.lists->row_length(r);
      if (m != n) throw_unequal_lengths(function, r, {first.name, n}, {o.name, m});
    }
  }
}

}  // namespace qv::columnar
