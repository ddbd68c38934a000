// A thin C entry point over the vectors layer, built by its tests so that the
// list builders and operand readers can be checked against Polars' own
// series. Not part of the library.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/builders.h"
#include "host/cast.h"
#include "host/ffi.h"
#include "native/probe_failure.h"
#include "support/error.h"
#include "columnar/elementwise.h"
#include "columnar/list_builder.h"
#include "columnar/operands.h"
#include "columnar/pow_batch.h"

namespace {

using qv::ColumnPtr;
using qv::columnar::F64ListBuilder;
using qv::columnar::F64Lists;
using qv::columnar::F64Operand;
using qv::columnar::F64Plain;
using qv::columnar::F64Row;
using qv::columnar::ListRows;

// `rows` rows of the operand as lists, one pass: a null List row stays null,
// a plain value becomes a row of one.
ColumnPtr rows_of(const ColumnPtr& col, ListRows one_row, int64_t rows, bool fatal_cast) {
  const F64Operand operand(col, one_row);
  int64_t capacity = rows;
  if (const F64Lists* l = operand.lists()) capacity = rows * (l->values_end() - l->values_begin());
  F64ListBuilder out(rows, capacity);
  for (int64_t r = 0; r < rows; ++r) {
    const F64Lists* l = operand.lists();
    if (l && !l->is_valid(r)) {
      out.push_null_row();
      continue;
    }
    const F64Row x = l && fatal_cast ? l->row_or_fatal(r) : operand.row(r);
    double* dst = out.push_row(x.n);
    for (int64_t k = 0; k < x.n; ++k) {
      if (x.valid(k)) dst[k] = x[k];
      else out.set_null_in_row(k);
    }
  }
  return out.finish(col->name());
}

// A List column copied through the lengths-first builder.
ColumnPtr copy_lengths_first(const ColumnPtr& col) {
  const F64Lists lists(col, ListRows::Own);
  const int64_t rows = lists.length();
  auto out = F64ListBuilder::lengths_first(rows);
  for (int64_t r = 0; r < rows; ++r) {
    if (lists.is_valid(r)) out.add_row(lists.row_length(r));
    else out.add_null_row();
  }
  out.allocate_values();
  double* dst = out.values();
  for (int64_t r = 0; r < rows; ++r) {
    if (!lists.is_valid(r)) continue;
    const F64Row x = lists.row(r);
    const int64_t base = out.row_start(r);
    for (int64_t k = 0; k < x.n; ++k) {
      if (x.valid(k)) dst[base + k] = x[k];
      else out.set_null_value(base + k);
    }
  }
  return out.finish(col->name());
}

// Int64 offsets taken as given, over the values 0, 1, 2, ...
ColumnPtr over_offsets(const ColumnPtr& col) {
  const ColumnPtr merged = qv::rechunk(col);
  const int64_t* o = merged->single().values<int64_t>();
  const std::vector<int64_t> offsets(o, o + merged->length());
  const int64_t n = offsets.empty() || offsets.back() < 0 ? 0 : offsets.back();
  qv::Buffer values = qv::Buffer::of<double>(static_cast<size_t>(n > 0 ? n : 1));
  for (int64_t i = 0; i < n; ++i) values.as<double>()[i] = static_cast<double>(i);
  return qv::columnar::f64_list_checked(col->name(), offsets, std::move(values));
}

// The probe's element-wise operands: x, y (the column twice) and c.
const qv::columnar::Signature& probe_operands() {
  static const qv::columnar::Signature signature{"probe",
                                                 {{"x", qv::columnar::kNumberOrList},
                                                  {"y", qv::columnar::kNumberOrList},
                                                  {"c", qv::columnar::Kind::Numbers}}};
  return signature;
}

// x + y + c element-wise over (col, col, c): c is `a` as a one-row plain
// column, or a null one for a negative `a`.
ColumnPtr sum_with_plain(const ColumnPtr& col, int64_t a, qv::columnar::PlainNull rule) {
  qv::Float64Builder plain = qv::float64_builder(1);
  plain.set_opt(0, a >= 0, static_cast<double>(a));
  const qv::columnar::ElementwiseRules rules{probe_operands(), "plain", col->name(), rule};
  return qv::columnar::elementwise<3>(rules, {col, col, plain.finish("c")},
                                      [](double x, double y, double c) { return x + y + c; });
}

// x + y + c over (col, col, c) as sum_with_plain, with no result (null) where x is negative.
ColumnPtr sum_or_null(const ColumnPtr& col, int64_t a) {
  qv::Float64Builder plain = qv::float64_builder(1);
  plain.set_opt(0, true, static_cast<double>(a));
  const qv::columnar::ElementwiseRules rules{probe_operands(), "plain", col->name(),
                                             qv::columnar::PlainNull::Element};
  return qv::columnar::elementwise<3>(rules, {col, col, plain.finish("c")},
                                      [](double x, double y, double c) -> std::optional<double> {
                                        if (x < 0.0) return std::nullopt;
                                        return x + y + c;
                                      });
}

}  // namespace

// op: rows_own, rows_broadcast, rows_own_fatal_cast (`a` result rows), lengths_first,
// cast_lists, offsets, require_rows (`a` rows), sum_element / sum_row_beside_two
// (`a` the plain value, negative for null), sum_or_null (`a` the plain value). Returns 0 on success, 1 for a
// user error, 2 for a fatal error; `err` gets the text.
extern "C" __attribute__((visibility("default"))) int vectors_probe(ExportedSeries* in, const char* op, int64_t a,
                                                                    ExportedSeries* out, char* err,
                                                                    size_t errlen) {
  try {
    const ColumnPtr col = qv::import_series(in);
    const std::string what = op;
    ColumnPtr res;
    if (what == "rows_own") res = rows_of(col, ListRows::Own, a, false);
    else if (what == "rows_broadcast") res = rows_of(col, ListRows::Broadcast, a, false);
    else if (what == "rows_own_fatal_cast") res = rows_of(col, ListRows::Own, a, true);
    else if (what == "lengths_first") res = copy_lengths_first(col);
    else if (what == "cast_lists") res = qv::cast_list_f64(col);
    else if (what == "offsets") res = over_offsets(col);
    else if (what == "sum_element") res = sum_with_plain(col, a, qv::columnar::PlainNull::Element);
    else if (what == "sum_row_beside_two")
      res = sum_with_plain(col, a, qv::columnar::PlainNull::RowBesideTwoLists);
    else if (what == "sum_or_null") res = sum_or_null(col, a);
    else if (what == "require_rows") {
      F64Plain(col).require_rows(a, "probe");
      res = col;
    } else {
      throw qv::FatalError("unknown op " + what);
    }
    qv::export_series(res, out);
    return 0;
  } catch (...) {
    return probe_report::failure_code(err, errlen);
  }
}

// pow_batch over n pairs: `shape` 0 pairs base[k] with exponent[k], 1 every
// base[k] with exponent[0], 2 base[0] with every exponent[k]; returns the
// kernel pow_batch uses (0 std::pow, 1 AVX2, 2 AVX-512). Shape 3 pairs them as
// 0 does through kernel `kernel` and returns whether the processor runs it.
extern "C" __attribute__((visibility("default"))) int pow_batch_probe(const double* base, const double* exponent,
                                                                      double* out, int64_t n, int shape,
                                                                      int kernel) {
  using qv::columnar::PowKernel;
  if (shape == 3)
    return qv::columnar::pow_batch_with(static_cast<PowKernel>(kernel), base, exponent, out, n) ? 1 : 0;
  if (shape == 0) qv::columnar::pow_batch(base, exponent, out, n);
  else if (shape == 1) qv::columnar::pow_batch(base, exponent[0], out, n);
  else qv::columnar::pow_batch(base[0], exponent, out, n);
  return static_cast<int>(qv::columnar::pow_batch_kernel());
}
