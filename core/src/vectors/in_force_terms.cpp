#include "vectors/in_force_terms.h"

#include <cmath>
#include <cstdint>

#include "host/builders.h"
#include "host/cast.h"
#include "support/error.h"
#include "support/fmt.h"

namespace qv::vectors {
namespace {

constexpr const char* kFix = "give each policy's term as a whole number of months";

[[noreturn]] void bad_term(int64_t row, const std::string& shown, const char* why) {
  throw_compute(format("Schedule.in_force: row {}: `term_months` is {}, {}; {}", row, shown, why, kFix));
}

}  // namespace

const columnar::Signature& in_force_terms_operands() {
  static const columnar::Signature signature{"Schedule.in_force", {{"term_months", columnar::Kind::Numbers}}};
  return signature;
}

Field in_force_terms_output_type(const std::vector<Field>& fields) { return Field{fields.at(0).name, kInt64}; }

ColumnPtr in_force_terms(const std::vector<ColumnPtr>& inputs) {
  const ColumnPtr& terms = inputs.at(0);
  const int64_t rows = terms->length();
  PrimitiveBuilder<int64_t> out(kInt64, rows);
  if (terms->dtype().is_integer() && terms->dtype().id != TypeId::UInt64 && terms->dtype().id != TypeId::UInt128 &&
      terms->dtype().id != TypeId::Int128) {
    // Every value of these types is a whole number within Int64: only the sign is left to check.
    const ColumnPtr whole = rechunk(cast(terms, kInt64));
    const ArrayView v = whole->single();
    const int64_t* n = v.values<int64_t>();
    for (int64_t r = 0; r < rows; ++r) {
      if (!v.is_valid(r)) {
        out.set_null(r);
        continue;
      }
      if (n[r] < 0) bad_term(r, to_text(n[r]), "a negative term");
      out.set(r, n[r]);
    }
    return out.finish(terms->name());
  }
  // Every other number is read as a double: exactly for what can be a term
  // (whole numbers below 2^53), and a fraction stays a fraction.
  const ColumnPtr values = rechunk(cast_f64(terms));
  const ArrayView v = values->single();
  const double* x = v.values<double>();
  for (int64_t r = 0; r < rows; ++r) {
    if (!v.is_valid(r)) {
      out.set_null(r);
      continue;
    }
    const double t = x[r];
    if (!(t == std::trunc(t))) bad_term(r, to_text(t), "not a whole number of months");
    if (t < 0.0) bad_term(r, to_text(t), "a negative term");
    if (!(t < 0x1p63)) bad_term(r, to_text(t), "beyond any term a schedule can count");
    out.set(r, static_cast<int64_t>(t));
  }
  return out.finish(terms->name());
}

}  // namespace qv::vectors
