#include "vectors/list_pow.h"

#include <algorithm>
#include <cmath>

#include "host/builders.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/row_split.h"
#include "columnar/list_builder.h"
#include "columnar/list_lengths.h"
#include "columnar/list_rows.h"
#include "columnar/operand_kinds.h"
#include "columnar/operands.h"
#include "columnar/pow_batch.h"

namespace qv::vectors {
namespace {

using namespace columnar;  // the operand readers and list builders

// Whether no value under the rows is null (false when the cast failed: the
// rows raise that error where they read their values).
bool complete_values(const F64Lists& lists) {
  try {
    return !lists.cast_has_nulls();
  } catch (const Error&) {
    return false;
  }
}

// Row pairs; a null row on either side gives an empty list.
ColumnPtr pow_lists(const std::string& name, const F64Lists& base, const F64Lists& exponent) {
  const int64_t rows = std::min(base.length(), exponent.length());
  auto valid = [&](int64_t r) { return base.is_valid(r) && exponent.is_valid(r); };
  const bool complete = rows > 0 && complete_values(base) && complete_values(exponent);
  return list_rows(
      name, rows,
      [&](int64_t r) -> int64_t {
        if (!valid(r)) return 0;
        const F64Row b = base.row(r);
        const F64Row e = exponent.row(r);
        require_equal_lengths("list_pow", r, {{"base", b.n}, {"exponent", e.n}});
        return b.n;
      },
      [&](int64_t r, double* dst, auto null) {
        if (!valid(r)) return;
        const F64Row b = base.row(r);
        const F64Row e = exponent.row(r);
        // Every element is computed, the ones under nulls too (nulling clears them).
        columnar::pow_batch(b.values, e.values, dst, b.n);
        if (complete) return;
        for (int64_t k = 0; k < b.n; ++k) {
          if (!(b.valid(k) && e.valid(k))) null(k);
        }
      });
}

// One exponent per row; its null check comes before the row's own.
ColumnPtr pow_list_scalar(const std::string& name, const F64Lists& base, const F64Plain& exponent) {
  const int64_t rows = exponent.length() == 0 ? 0 : base.length();
  const bool complete = rows > 0 && complete_values(base);
  return list_rows(
      name, rows,
      [&](int64_t r) -> int64_t {
        if (!exponent.at(r)) throw_compute(format("rhs scalar at row {} is null", r));
        return base.is_valid(r) ? base.row_or_fatal(r).n : 0;
      },
      [&](int64_t r, double* dst, auto null) {
        if (!base.is_valid(r)) return;
        const F64Row b = base.row_or_fatal(r);
        columnar::pow_batch(b.values, *exponent.at(r), dst, b.n);
        if (complete) return;
        for (int64_t k = 0; k < b.n; ++k) {
          if (!b.valid(k)) null(k);
        }
      });
}

// One base per row (or one for all rows) raised to each exponent of the row's
// list. A null exponent row gives an empty list, as beside a List base; a null
// base gives the row's elements as nulls, as a null plain operand does in pv.
ColumnPtr pow_scalar_list(const std::string& name, const F64Plain& base, const F64Lists& exponent) {
  const int64_t rows = base.length() == 0 ? 0 : exponent.length();
  base.require_rows(rows, "list_pow");
  const bool complete = rows > 0 && complete_values(exponent);
  return list_rows(
      name, rows, [&](int64_t r) -> int64_t { return exponent.is_valid(r) ? exponent.row(r).n : 0; },
      [&](int64_t r, double* dst, auto null) {
        if (!exponent.is_valid(r)) return;
        const F64Row e = exponent.row(r);
        if (!base.valid(r)) {
          for (int64_t k = 0; k < e.n; ++k) null(k);
          return;
        }
        columnar::pow_batch(base.value(r), e.values, dst, e.n);
        if (complete) return;
        for (int64_t k = 0; k < e.n; ++k) {
          if (!e.valid(k)) null(k);
        }
      });
}

// Two plain columns; a length-1 side stands for every row of the other.
ColumnPtr pow_plain(const ColumnPtr& base_column, const ColumnPtr& exponent_column) {
  const F64Plain base(base_column);
  const F64Plain exponent(exponent_column);
  const int64_t nb = base.length(), ne = exponent.length();
  if (!(ne == 1 || nb == 1 || nb == ne)) {
    throw_compute(format("list_pow: base and exponent lengths differ ({} vs {})", nb, ne));
  }
  // Broadcasting over an empty column leaves nothing to compute.
  const int64_t rows = (nb == 0 || ne == 0) ? 0 : std::max(nb, ne);
  Float64Builder out = float64_builder(rows);
  if (rows == 0) return out.finish(base_column->name());
  double* values = out.data();
  split::rows(rows, rows, [&](int64_t first, int64_t last) {
    const int64_t n = last - first;
    if (nb == ne) columnar::pow_batch(base.values() + first, exponent.values() + first, values + first, n);
    else if (ne == 1) columnar::pow_batch(base.values() + first, exponent.values()[0], values + first, n);
    else columnar::pow_batch(base.values()[0], exponent.values() + first, values + first, n);
  });
  if (base.has_nulls() || exponent.has_nulls()) {
    for (int64_t r = 0; r < rows; ++r) {
      if (!base.at(r) || !exponent.at(r)) out.set_null(r);
    }
  }
  return out.finish(base_column->name());
}

}  // namespace

const Signature& list_pow_operands() {
  static const Signature signature{"list_pow", {{"base", kNumberOrList}, {"exponent", kNumberOrList}}};
  return signature;
}

Field list_pow_output_type(const std::vector<Field>& fields) {
  const Field& first = fields.at(0);
  const bool any_list = first.dtype.is_list() || (fields.size() > 1 && fields.at(1).dtype.is_list());
  return Field{first.name, any_list ? DataType::list(kFloat64) : kFloat64};
}

ColumnPtr list_pow(const std::vector<ColumnPtr>& inputs) {
  const ColumnPtr& base = inputs.at(0);
  const ColumnPtr& exponent = inputs.at(1);
  if (!base->dtype().is_list()) {
    if (exponent->dtype().is_list()) {
      return pow_scalar_list(base->name(), F64Plain(base), F64Lists(exponent, ListRows::Own));
    }
    return pow_plain(base, exponent);
  }
  if (exponent->dtype().is_list()) {
    return pow_lists(base->name(), F64Lists(base, ListRows::Own), F64Lists(exponent, ListRows::Own));
  }
  const F64Plain exponents(exponent);
  return pow_list_scalar(base->name(), F64Lists(base, ListRows::Own), exponents);
}

}  // namespace qv::vectors
