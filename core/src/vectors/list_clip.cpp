#include "vectors/list_clip.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "host/builders.h"
#include "support/error.h"
#include "support/fmt.h"
#include "columnar/list_builder.h"
#include "columnar/list_lengths.h"
#include "columnar/list_rows.h"
#include "columnar/operand_kinds.h"
#include "columnar/operands.h"

namespace qv::vectors {
namespace {

using namespace columnar;  // the operand readers and list builders

// The bound's value for row r when it is a plain column; null fails the call.
std::optional<double> row_bound(const F64Operand& bound, int64_t r, const char* which) {
  const F64Plain* scalar = bound.plain();
  if (!scalar) return std::nullopt;
  const std::optional<double> v = scalar->at(r);
  if (!v) throw_compute(format("{} bound at row {} is null", which, r));
  return v;
}

}  // namespace

double clip(double x, double lo, double hi) { return std::fmin(std::fmax(x, lo), hi); }

const Signature& list_clip_operands() {
  static const Signature signature{
      "list_clip", {{"values", Kind::NumberLists}, {"lower", kNumberOrList}, {"upper", kNumberOrList}}};
  return signature;
}

Field list_clip_output_type(const std::vector<Field>& fields) {
  return Field{fields.empty() ? "list_clip" : fields[0].name, DataType::list(kFloat64)};
}

ColumnPtr list_clip(const std::vector<ColumnPtr>& inputs) {
  const ColumnPtr& values_column = inputs.at(0);
  const ColumnPtr& lower_column = inputs.at(1);
  const ColumnPtr& upper_column = inputs.at(2);
  const F64Operand lower(lower_column, ListRows::Own);
  const F64Operand upper(upper_column, ListRows::Own);
  const F64Lists values(values_column, ListRows::Own);
  const F64Lists* lower_list = lower.lists();
  const F64Lists* upper_list = upper.lists();

  // Rows of every List input are walked together; plain bounds follow the values.
  int64_t rows = values.length();
  if (lower_list) rows = std::min(rows, lower_list->length());
  if (upper_list) rows = std::min(rows, upper_list->length());
  if (any_empty({values_column, lower_column, upper_column})) rows = 0;

  auto row_valid = [&](int64_t r) {
    return values.is_valid(r) && (!lower_list || lower_list->is_valid(r)) &&
           (!upper_list || upper_list->is_valid(r));
  };
  return list_rows(
      values_column->name(), rows,
      [&](int64_t r) -> int64_t {
        row_bound(lower, r, "lower");
        row_bound(upper, r, "upper");
        if (!row_valid(r)) return 0;
        const int64_t n = values.row_length(r);
        if (lower_list)
          require_equal_lengths("list_clip", r, {{"values", n}, {"lower", lower_list->row_length(r)}});
        if (upper_list)
          require_equal_lengths("list_clip", r, {{"values", n}, {"upper", upper_list->row_length(r)}});
        return n;
      },
      [&](int64_t r, double* dst, auto null) {
        if (!row_valid(r)) return;
        const std::optional<double> lo_row = row_bound(lower, r, "lower");
        const std::optional<double> hi_row = row_bound(upper, r, "upper");
        const F64Row x = values.row(r);
        F64Row lo, hi;
        if (lower_list) lo = lower_list->row(r);
        if (upper_list) hi = upper_list->row(r);
        for (int64_t k = 0; k < x.n; ++k) {
          const bool present = x.valid(k) && (!lower_list || lo.valid(k)) && (!upper_list || hi.valid(k));
          if (present) dst[k] = clip(x[k], lower_list ? lo[k] : *lo_row, upper_list ? hi[k] : *hi_row);
          else null(k);
        }
      });
}

}  // namespace qv::vectors
