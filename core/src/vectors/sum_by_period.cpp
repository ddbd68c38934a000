#include "vectors/sum_by_period.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/error.h"
#include "support/fmt.h"
#include "support/row_split.h"
#include "columnar/list_builder.h"
#include "columnar/operands.h"

namespace qv::vectors {
namespace {

using namespace columnar;  // the operand readers and list builders

// total[k] += v[k] for one row; each k is its own chain, so the loop may be
// vectorised across k without changing any sum.
inline void add_row(double* total, const double* v, int64_t n) {
  for (int64_t k = 0; k < n; ++k) total[k] += v[k];
}

}  // namespace

const columnar::Signature& sum_by_period_operands() {
  static const columnar::Signature signature{"sum_by_period", {{"values", columnar::Kind::NumberLists}}};
  return signature;
}

Field sum_by_period_output_type(const std::vector<Field>& fields) {
  return Field{fields.at(0).name, DataType::list(kFloat64)};
}

ColumnPtr sum_by_period(const std::vector<ColumnPtr>& inputs) {
  const ColumnPtr& column = inputs.at(0);
  if (!column->dtype().is_list() || column->length() == 0) {
    F64ListBuilder out(1, 0);
    out.push_empty_row();
    return out.finish(column->name());
  }

  const F64Lists lists(column, ListRows::Own);
  const int64_t rows = lists.length();
  int64_t width = 0, elements = 0;
  for (int64_t r = 0; r < rows; ++r) {
    if (!lists.is_valid(r)) continue;
    width = std::max(width, lists.row_length(r));
    elements += lists.row_length(r);
  }
  F64ListBuilder out(1, width);
  double* total = out.push_row(width);
  std::fill(total, total + width, 0.0);
  if (width == 0) return out.finish(column->name());

  // Row after row in their order: the same sums however the rows are chunked.
  // Large calls split the periods, not the rows: each period's total is still
  // added up row by row in row order, so no sum depends on the split.
  const bool complete = !lists.cast_has_nulls();
  // One stretch of periods a thread: a short stretch reads too little of each
  // row to keep the memory busy.
  const int64_t parts = std::min<int64_t>(width, split::threads());
  split::rows(parts, elements, [&](int64_t part_first, int64_t part_last) {
    const int64_t first = part_first * width / parts, last = part_last * width / parts;
    // Totals of its own: neighbouring ranges never write one cache line.
    std::vector<double> sums(static_cast<size_t>(last - first), 0.0);
    for (int64_t r = 0; r < rows; ++r) {
      if (!lists.is_valid(r)) continue;
      const F64Row row = lists.row(r);
      const int64_t end = std::min(row.n, last);
      if (end <= first) continue;
      if (complete) {
        add_row(sums.data(), row.values + first, end - first);
        continue;
      }
      for (int64_t k = first; k < end; ++k) {
        if (row.valid(k)) sums[static_cast<size_t>(k - first)] += row[k];
      }
    }
    std::copy(sums.begin(), sums.end(), total + first);
  });
  return out.finish(column->name());
}

}  // namespace qv::vectors
