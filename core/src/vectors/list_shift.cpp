/*
 * Computes list_shift and survival row by row: each reads its List operand beside plain per-row
 * operands, fixes the row count through rows_beside, and hands list_rows one lambda giving each
 * output row's length and one writing its elements, reporting nulls through the null callback.
 */
#include "vectors/list_shift.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "support/error.h"
#include "support/fmt.h"
#include "columnar/list_builder.h"
#include "columnar/list_rows.h"
#include "columnar/operands.h"

namespace qv::vectors {
namespace {

using namespace columnar;  // the operand readers and list builders

// Rows of a List operand beside plain operands: the List's rows.
int64_t rows_beside(const F64Lists& lists, std::initializer_list<const F64Plain*> plains, std::string_view name) {
  // An empty plain operand makes the result zero rows before any row count is checked.
  for (const F64Plain* p : plains) {
    if (p->length() == 0) return 0;
  }
  const int64_t rows = lists.length();
  for (const F64Plain* p : plains) p->require_rows(rows, name);
  return rows;
}

}  // namespace

const Signature& list_shift_operands() {
  static const Signature signature{"list_shift",
                                   {{"values", Kind::NumberLists}, {"n", Kind::Numbers}, {"fill", Kind::Numbers}}};
  return signature;
}

Field list_shift_output_type(const std::vector<Field>& fields) {
  return Field{fields.at(0).name, DataType::list(kFloat64)};
}

ColumnPtr list_shift(const std::vector<ColumnPtr>& inputs) {
  const F64Lists values(inputs.at(0), ListRows::Own);
  const F64Plain n(inputs.at(1)), fill(inputs.at(2));
  const int64_t rows = rows_beside(values, {&n, &fill}, "list_shift");
  return list_rows(
      inputs.at(0)->name(), rows,
      [&](int64_t r) -> int64_t {
        if (!values.is_valid(r)) return 0;  // a null row gives an empty list, as list_pow's
        // Only rows that hold a List are checked. A NaN n fails trunc(by) == by and an infinite
        // one fails the bound, so both throw, and the bound keeps the later int64 cast in range.
        if (n.valid(r)) {
          const double by = n.value(r);
          if (!(std::trunc(by) == by) || std::fabs(by) > 9.0e15) {
            throw_compute(
                format("list_shift: row {}: `n` is {}, not a whole number of places; give an integer", r, by));
          }
        }
        return values.row_length(r);
      },
      [&](int64_t r, double* dst, auto null) {
        const F64Row row = values.row(r);
        if (!n.valid(r)) {
          for (int64_t k = 0; k < row.n; ++k) null(k);
          return;
        }
        const auto by = static_cast<int64_t>(n.value(r));
        const bool fill_valid = fill.valid(r);
        const double f = fill.value(r);
        // Fast path for a row with no null bitmap and a valid fill; one of lead and trail is
        // always zero. Example: 5 elements with by = 2 gives lead 2 and dst = [f, f, v0, v1, v2];
        // by = -2 gives trail 2 and dst = [v2, v3, v4, f, f]; by = 7 fills all five.
        if (row.validity.bits == nullptr && fill_valid) {
          // The row moved whole, the places it leaves filled: at the start
          // for a shift to later periods, at the end for one to earlier.
          const int64_t lead = std::clamp<int64_t>(by, 0, row.n);
          const int64_t trail = std::clamp<int64_t>(-by, 0, row.n);
          std::fill(dst, dst + lead, f);
          std::copy(row.values + trail, row.values + (row.n - lead), dst + lead);
          std::fill(dst + (row.n - trail), dst + row.n, f);
          return;
        }
        // General path: element k takes the element by places earlier, keeping its null, and
        // places outside the row take fill, or null when fill is null.
        for (int64_t k = 0; k < row.n; ++k) {
          const int64_t from = k - by;
          if (from >= 0 && from < row.n) {
            if (row.valid(from)) dst[k] = row[from];
            else null(k);
          } else if (fill_valid) {
            dst[k] = f;
          } else {
            null(k);
          }
        }
      });
}

const Signature& survival_operands() {
  static const Signature signature{"survival", {{"p", Kind::NumberLists}, {"start", Kind::Numbers}}};
  return signature;
}

Field survival_output_type(const std::vector<Field>& fields) {
  return Field{fields.at(0).name, DataType::list(kFloat64)};
}

ColumnPtr survival(const std::vector<ColumnPtr>& inputs) {
  const F64Lists p(inputs.at(0), ListRows::Own);
  const F64Plain start(inputs.at(1));
  const int64_t rows = rows_beside(p, {&start}, "survival");
  return list_rows(
      inputs.at(0)->name(), rows, [&](int64_t r) -> int64_t { return p.is_valid(r) ? p.row_length(r) : 0; },
      [&](int64_t r, double* dst, auto null) {
        const F64Row row = p.row(r);
        if (!start.valid(r)) {
          for (int64_t k = 0; k < row.n; ++k) null(k);
          return;
        }
        // Example: p = [0.9, 0.8, 0.5] with start 1 gives [1, 0.9, 0.72]; p's last element is
        // never read.
        double acc = start.value(r);
        dst[0] = acc;
        if (row.validity.bits == nullptr) {
          for (int64_t k = 1; k < row.n; ++k) {
            acc = acc * row[k - 1];
            dst[k] = acc;
          }
          return;
        }
        for (int64_t k = 1; k < row.n; ++k) {
          if (row.valid(k - 1)) {
            acc = acc * row[k - 1];
            dst[k] = acc;
          } else {
            // Once p[k - 1] is null the running product is unknown, so NaN carries into every
            // later product. With p = [0.9, null, 0.5, 0.7] and start 1 the row is [1, 0.9, null,
            // NaN].
            acc = NAN;
            null(k);
          }
        }
      });
}

}  // namespace qv::vectors
