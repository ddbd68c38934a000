#include "excel/pv.h"

#include <algorithm>
#include <array>

#include "excel/list_result.h"
#include "host/builders.h"
#include "host/cast.h"
#include "support/error.h"
#include "support/fmt.h"

namespace qv::excel {
namespace {

// A plain Float64 operand read by row; a one-row column stands for every row.
struct Plain {
  const double* values;
  Bitmap valid;
  bool nulls;
  int64_t step;  // 0 for a one-row column

  bool valid_at(int64_t i) const { return !nulls || valid.get(i * step); }
  double at(int64_t i) const { return values[i * step]; }
};

Plain plain_operand(const ColumnPtr& col, int64_t rows) {
  ArrayView v = col->single();
  const int64_t len = v.length();
  // Not a user error by design: the host hands over columns of matching length.
  if (len != 1 && len < rows) {
    throw_fatal(format("pv: a column of {} rows cannot supply {} rows", len, rows));
  }
  return Plain{v.values<double>(), v.validity(), v.has_nulls(), len == 1 ? 0 : 1};
}

// A List(Float64) operand: its rows and their elements.
struct Lists {
  ArrayView rows;
  ArrayView items;
  const double* values;
  bool item_nulls;
};

Lists list_operand(const ColumnPtr& col) {
  ArrayView rows = col->single();
  ArrayView items = rows.child();
  return Lists{rows, items, items.values<double>(), items.has_nulls()};
}

}  // namespace

ColumnPtr pv_lists(const ColumnPtr& rate, const ColumnPtr& nper, const ColumnPtr& pmt, double fv, double w) {
  const std::array<ColumnPtr, 3> in{rate, nper, pmt};
  std::vector<int> list_pos, plain_pos;
  for (int k = 0; k < 3; ++k) (in[k]->dtype().is_list() ? list_pos : plain_pos).push_back(k);
  QV_ASSERT(!list_pos.empty());

  int64_t rows = in[list_pos[0]]->length();
  for (int k : list_pos) rows = std::min(rows, in[k]->length());
  if (any_empty({rate, nper, pmt})) rows = 0;
  std::vector<Lists> lists;
  for (int k : list_pos) lists.push_back(list_operand(in[k]));
  std::vector<Plain> plains;
  for (int k : plain_pos) plains.push_back(plain_operand(in[k], rows));
  const bool plain_null_nulls_row = list_pos.size() >= 2;

  auto plains_valid = [&](int64_t i) {
    for (const Plain& p : plains) {
      if (!p.valid_at(i)) return false;
    }
    return true;
  };

  ListResult out(rows);
  std::vector<uint8_t> row_ok(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) {
    bool ok = !(plain_null_nulls_row && !plains_valid(i));
    int64_t len = INT64_MAX;
    for (const Lists& l : lists) {
      if (!l.rows.is_valid(i)) { ok = false; break; }
      auto [s, e] = l.rows.list_range(i);
      len = std::min(len, e - s);
    }
    row_ok[static_cast<size_t>(i)] = ok;
    if (ok) out.add_row(len); else out.add_null_row();
  }
  out.allocate();

  double* dst = out.values();
  std::array<double, 3> args{};
  std::array<int64_t, 3> starts{};
  for (int64_t i = 0; i < rows; ++i) {
    if (!row_ok[static_cast<size_t>(i)]) continue;
    const bool row_plains_ok = plains_valid(i);
    for (size_t j = 0; j < plains.size(); ++j) args[plain_pos[j]] = plains[j].at(i);
    for (size_t j = 0; j < lists.size(); ++j) starts[j] = lists[j].rows.list_range(i).first;
    const int64_t base = out.start(i), len = out.start(i + 1) - base;
    for (int64_t e = 0; e < len; ++e) {
      bool ok = row_plains_ok;
      for (size_t j = 0; j < lists.size(); ++j) {
        const int64_t k = starts[j] + e;
        if (lists[j].item_nulls && !lists[j].items.is_valid(k)) ok = false;
        args[list_pos[j]] = lists[j].values[k];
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
  const Plain r = plain_operand(rate, rows), n = plain_operand(nper, rows), p = plain_operand(pmt, rows);
  Float64Builder out = float64_builder(rows);
  double* dst = out.data();
  if (!r.nulls && !n.nulls && !p.nulls) {
    for (int64_t i = 0; i < rows; ++i) dst[i] = pv_element(r.at(i), n.at(i), p.at(i), fv, w);
  } else {
    for (int64_t i = 0; i < rows; ++i) {
      if (r.valid_at(i) && n.valid_at(i) && p.valid_at(i)) {
        dst[i] = pv_element(r.at(i), n.at(i), p.at(i), fv, w);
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
