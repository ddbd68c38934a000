#include "excel/pv.h"

#include <algorithm>
#include <array>

#include "host/builders.h"
#include "host/cast.h"
#include "support/error.h"
#include "support/fmt.h"
#include "vectors/list_builder.h"
#include "vectors/operands.h"

namespace qv::excel {

using vectors::F64Lists;
using vectors::F64Plain;
using vectors::F64Row;

ColumnPtr pv_lists(const ColumnPtr& rate, const ColumnPtr& nper, const ColumnPtr& pmt, double fv, double w) {
  const std::array<ColumnPtr, 3> in{rate, nper, pmt};
  std::vector<int> list_pos, plain_pos;
  for (int k = 0; k < 3; ++k) (in[k]->dtype().is_list() ? list_pos : plain_pos).push_back(k);
  QV_ASSERT(!list_pos.empty());

  int64_t rows = in[list_pos[0]]->length();
  for (int k : list_pos) rows = std::min(rows, in[k]->length());
  if (any_empty({rate, nper, pmt})) rows = 0;
  std::vector<F64Lists> lists;
  for (int k : list_pos) lists.emplace_back(in[k], vectors::ListRows::Own);
  std::vector<F64Plain> plains;
  for (int k : plain_pos) {
    plains.emplace_back(in[k]);
    plains.back().require_rows(rows, "pv");
  }
  const bool plain_null_nulls_row = list_pos.size() >= 2;

  auto plains_valid = [&](int64_t i) {
    for (const F64Plain& p : plains) {
      if (!p.valid(i)) return false;
    }
    return true;
  };

  auto out = vectors::F64ListBuilder::lengths_first(rows);
  std::vector<uint8_t> row_ok(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) {
    bool ok = !(plain_null_nulls_row && !plains_valid(i));
    int64_t len = INT64_MAX;
    for (const F64Lists& l : lists) {
      if (!l.is_valid(i)) { ok = false; break; }
      len = std::min(len, l.row_length(i));
    }
    row_ok[static_cast<size_t>(i)] = ok;
    if (ok) out.add_row(len); else out.add_null_row();
  }
  out.allocate_values();

  double* dst = out.values();
  std::array<double, 3> args{};
  std::array<F64Row, 3> row_values{};
  for (int64_t i = 0; i < rows; ++i) {
    if (!row_ok[static_cast<size_t>(i)]) continue;
    const bool row_plains_ok = plains_valid(i);
    for (size_t j = 0; j < plains.size(); ++j) args[plain_pos[j]] = plains[j].value(i);
    for (size_t j = 0; j < lists.size(); ++j) row_values[j] = lists[j].row(i);
    const int64_t base = out.row_start(i), len = out.row_start(i + 1) - base;
    for (int64_t e = 0; e < len; ++e) {
      bool ok = row_plains_ok;
      for (size_t j = 0; j < lists.size(); ++j) {
        if (!row_values[j].valid(e)) ok = false;
        args[list_pos[j]] = row_values[j][e];
      }
      if (ok) dst[base + e] = pv_element(args[0], args[1], args[2], fv, w);
      else out.set_null_value(base + e);
    }
  }
  return out.finish("");
}

ColumnPtr cast_to_float_if_needed(const ColumnPtr& col) {
  return col->dtype().is_list() ? cast_list_f64(col) : cast_f64(col);
}

Field pv_output_type(const std::vector<Field>& fields) {
  const bool any_list = fields.at(0).dtype.is_list() || fields.at(1).dtype.is_list() ||
                        fields.at(2).dtype.is_list();
  return Field{"pv", any_list ? DataType::list(kFloat64) : kFloat64};
}

ColumnPtr pv_scalar(const ColumnPtr& rate, const ColumnPtr& nper, const ColumnPtr& pmt, double fv, double w) {
  // As many rows as the longest column, and none beside an empty one.
  const int64_t rows =
      any_empty({rate, nper, pmt}) ? 0 : std::max({rate->length(), nper->length(), pmt->length()});
  const F64Plain r(rate), n(nper), p(pmt);
  for (const F64Plain* operand : {&r, &n, &p}) operand->require_rows(rows, "pv");
  Float64Builder out = float64_builder(rows);
  double* dst = out.data();
  if (!r.has_nulls() && !n.has_nulls() && !p.has_nulls()) {
    for (int64_t i = 0; i < rows; ++i) dst[i] = pv_element(r.value(i), n.value(i), p.value(i), fv, w);
  } else {
    for (int64_t i = 0; i < rows; ++i) {
      if (r.valid(i) && n.valid(i) && p.valid(i)) {
        dst[i] = pv_element(r.value(i), n.value(i), p.value(i), fv, w);
      } else {
        out.set_null(i);
      }
    }
  }
  return out.finish("pv");
}

ColumnPtr pv(const std::vector<ColumnPtr>& inputs, const PvKwargs& kwargs) {
  if (inputs.size() < 3) throw_fatal("pv needs rate, nper and pmt inputs");
  const double fv = kwargs.fv.value_or(0.0);
  const double w = kwargs.typ.value_or(0) != 0 ? 1.0 : 0.0;
  const ColumnPtr rate = rechunk(cast_to_float_if_needed(inputs.at(0)));
  const ColumnPtr nper = rechunk(cast_to_float_if_needed(inputs.at(1)));
  const ColumnPtr pmt = rechunk(cast_to_float_if_needed(inputs.at(2)));
  if (rate->dtype().is_list() || nper->dtype().is_list() || pmt->dtype().is_list()) {
    return pv_lists(rate, nper, pmt, fv, w);
  }
  return pv_scalar(rate, nper, pmt, fv, w);
}

}  // namespace qv::excel
