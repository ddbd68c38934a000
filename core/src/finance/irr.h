// Internal rate of return, spreadsheet-compatible: a guarded Newton iteration,
// then a bracket search and bisection when Newton fails.
//
// Row-level failures never raise: they give null in the result column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/column.h"
#include "kwargs/record.h"
#include "columnar/operand_kinds.h"

namespace qv::finance {

struct IrrKwargs {
  std::optional<double> guess;
};

}  // namespace qv::finance

template <>
struct qv::kw::Record<qv::finance::IrrKwargs> {
  static constexpr const char* name = "IrrKwargs";
  static constexpr auto fields = std::make_tuple(field("guess", &qv::finance::IrrKwargs::guess));
};

namespace qv::finance {

// Why a row has no rate (never shown to users; the row becomes null).
enum class IrrFailure { Empty, NoSignChange, NonConverge, NoBracket, NullInList };

struct IrrResult {
  bool ok;
  double rate;         // when ok
  IrrFailure failure;  // when !ok
};

// Solves NPV(r) = 0 for cf[0..n-1], starting from `rate`.
// Whether the flows hold both a positive and a negative value: without both,
// no rate makes their present value zero.
bool has_sign_change(const double* cf, size_t n);

IrrResult calculate_irr(const double* cf, size_t n, double rate);

// calculate_irr for four rows of lens[l] >= 2 flows with a sign change each,
// in vector lanes; bit for bit the results of four scalar calls.
void calculate_irr4(const double* const* rows, const size_t* lens, const double* rates, IrrResult* out);

// One row's flows as an ArrayView slice [start, end) of any numeric type.
IrrResult irr_for_values(const ArrayView& values, int64_t start, int64_t end, double rate,
                         std::vector<double>& scratch);

// A flow costs a Newton iteration's step many times over: what a call's work counts per flow.
constexpr int64_t kWorkPerFlow = 8;

// One range's results: values written in place, null rows collected for the
// caller to mark once every range is done.
struct RangeResults {
  double* values;
  std::vector<int64_t>* nulls;

  void set_null(int64_t i) {
    values[i] = 0.0;
    nulls->push_back(i);
  }
  void set_opt(int64_t i, bool ok, double v) {
    if (ok) values[i] = v;
    else set_null(i);
  }
};

// Operands: cashflows (a List of numbers per row), then optionally a guess per row.
columnar::Signature irr_operands();
Field irr_output_type(const std::vector<Field>& fields);
ColumnPtr irr(const std::vector<ColumnPtr>& inputs, const IrrKwargs& kwargs);

}  // namespace qv::finance
