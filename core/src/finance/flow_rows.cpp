/*
 * Settles a call's result length, reads each row's cash flows in place from broadcast lists, and
 * estimates the work that decides how rows are split over threads.
 */
#include "finance/flow_rows.h"

#include <algorithm>

#include "support/error.h"
#include "support/fmt.h"

namespace qv::finance {

int64_t result_rows(const std::vector<ColumnPtr>& inputs, const char* function) {
  // Takes the last length other than 1, so operands of lengths 1, 5, 1 give 5, and all of length 1
  // give 1.
  int64_t rows = 1;
  for (const ColumnPtr& c : inputs) {
    if (c->length() != 1) rows = c->length();
  }
  for (const ColumnPtr& c : inputs) {
    if (c->length() != 1 && c->length() != rows) {
      throw_compute(format("{}: operands have {} and {} rows; give them equal lengths or one row", function,
                           c->length(), rows));
    }
  }
  return rows;
}

columnar::F64Lists flow_lists(const ColumnPtr& col) {
  return columnar::F64Lists(col, columnar::ListRows::Broadcast);
}

bool read_flows(const columnar::F64Lists& lists, int64_t r, const double*& v, size_t& n) {
  if (!lists.is_valid(r)) return false;
  const columnar::F64Row row = lists.row(r);
  // Flows are checked only when the row carries a validity bitmap; one null flow rejects the whole
  // row.
  if (row.validity.bits) {
    for (int64_t k = 0; k < row.n; ++k) {
      if (!row.valid(k)) return false;
    }
  }
  v = row.values;
  n = static_cast<size_t>(row.n);
  return true;
}

int64_t flow_work(const columnar::F64Lists& values, int64_t rows) {
  const int64_t flows = values.length() == 1 && rows > 0 ? rows * (values.values_end() - values.values_begin())
                                                         : values.values_end() - values.values_begin();
  // The maximum with rows keeps at least one step per row even when rows hold no flows.
  return std::max(rows, flows * kWorkPerFlow);
}

}  // namespace qv::finance
