// The one length rule for the List operands of a call: in every row, each
// List operand holds as many elements as the others. A row where a List
// operand is null is left to the function's own null rule and not compared.
//
// Every function states a broken rule in the same words, naming the row, two
// operands and their lengths:
//   "pv: row 3: `rate` has 2 elements but `nper` has 1; give lists of equal
//    length per row"
// Rows count within the columns the host hands over (a chunk or a streaming
// batch), as every row number in a message does.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/operands.h"

namespace qv::columnar {

// One List operand's length in a row.
struct ListLength {
  std::string_view name;
  int64_t length;
};

// The rule's message for row `row`, where `a` and `b` differ.
std::string unequal_lengths(std::string_view function, int64_t row, const ListLength& a, const ListLength& b);
[[noreturn]] void throw_unequal_lengths(std::string_view function, int64_t row, const ListLength& a,
                                        const ListLength& b);

// One row: every length equal to the first, else an error naming the first
// and the first that differs.
inline void require_equal_lengths(std::string_view function, int64_t row,
                                  std::initializer_list<ListLength> lists) {
  const ListLength* first = lists.begin();
  for (const ListLength& l : lists) {
    if (l.length != first->length) throw_unequal_lengths(function, row, *first, l);
  }
}

// A named List operand read as Float64 lists.
struct NamedLists {
  std::string_view name;
  const F64Lists* lists;
};

// Rows [0, rows) of every operand, in row order, skipping rows where any of
// them is null; each operand must supply `rows` rows (or stand for all with one).
void require_equal_row_lengths(std::string_view function, int64_t rows, const std::vector<NamedLists>& operands);

}  // namespace qv::columnar
