/*
 * Reads one cell of a chunk or a column into a Scalar, then displays or compares such values.
 * scalar_at switches on the type id and copies the physical value into its field (i, u, f, b,
 * text, or a list's child range). display_scalar and scalar_equal switch on the same ids and
 * recurse through list items with scalar_at, so all three switches must agree on which field each
 * type uses.
 */
#include "host/scalar.h"

#include <cmath>
#include <cstdio>

#include "support/calendar.h"
#include "support/error.h"
#include "support/fmt.h"

namespace qv {

Scalar scalar_at(const ArrayView& v, int64_t i) {
  QV_ASSERT(i >= 0 && i < v.length());
  Scalar s;
  s.kind = v.dtype->id;
  s.valid = v.is_valid(i);
  // Nulls return before the payload is read, so their fields keep their defaults.
  if (!s.valid) return s;
  switch (s.kind) {
    case TypeId::Boolean: s.b = v.bool_value(i); break;
    case TypeId::Int8: s.i = v.values<int8_t>()[i]; break;
    case TypeId::Int16: s.i = v.values<int16_t>()[i]; break;
    case TypeId::Int32:
    // Date shares the int32 read, and the temporal kinds below share the int64 read: each is
    // stored as a plain integer of that width.
    case TypeId::Date: s.i = v.values<int32_t>()[i]; break;
    case TypeId::Int64:
    case TypeId::Datetime:
    case TypeId::Duration:
    case TypeId::Time: s.i = v.values<int64_t>()[i]; break;
    case TypeId::UInt8: s.u = v.values<uint8_t>()[i]; break;
    case TypeId::UInt16: s.u = v.values<uint16_t>()[i]; break;
    case TypeId::UInt32: s.u = v.values<uint32_t>()[i]; break;
    case TypeId::UInt64: s.u = v.values<uint64_t>()[i]; break;
    case TypeId::Float32: s.f = v.values<float>()[i]; break;
    case TypeId::Float64: s.f = v.values<double>()[i]; break;
    case TypeId::String: s.text = v.str(i); break;
    case TypeId::Categorical:
    case TypeId::Enum: {
      s.code = v.cat_code(i);
      const ArrayView dict = v.dictionary();
      // A code beyond the dictionary, or one that points at a null entry, leaves has_text false.
      // Such a value displays as null and never equals a value that has text.
      s.has_text = s.code < dict.length() && dict.is_valid(s.code);
      if (s.has_text) s.text = dict.str(s.code);
      break;
    }
    case TypeId::List:
    case TypeId::Array: {
      s.items = v.child();
      auto [b, e] = v.list_range(i);
      s.start = b;
      s.end = e;
      break;
    }
    default: break;  // other kinds carry no payload that keys use
  }
  return s;
}

Scalar scalar_at(const Column& col, int64_t row) {
  QV_ASSERT(row >= 0 && row < col.length());
  size_t c = 0;
  while (row >= col.chunk(c).length()) row -= col.chunk(c++).length();
  return scalar_at(col.chunk(c), row);
}

namespace {

// Days since 1970-01-01 as YYYY-MM-DD.
std::string date_text(int64_t days) {
  const CivilDate date = civil_from_days(days);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(date.year), date.month, date.day);
  return buf;
}

}  // namespace

std::string display_scalar(const Scalar& s) {
  if (!s.valid) return "null";
  switch (s.kind) {
    case TypeId::Boolean: return s.b ? "true" : "false";
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::Datetime:
    case TypeId::Duration:
    case TypeId::Time: return to_text(s.i);
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64: return to_text(s.u);
    case TypeId::Float32:
    case TypeId::Float64: return to_text(s.f);
    case TypeId::Date: return date_text(s.i);
    case TypeId::String: return quoted(s.text);
    case TypeId::Categorical:
    case TypeId::Enum: return s.has_text ? quoted(s.text) : "null";
    case TypeId::List:
    case TypeId::Array: {
      std::string out = "[";
      for (int64_t k = s.start; k < s.end; ++k) {
        if (k > s.start) out += ", ";
        // At most ten items are shown: at the eleventh, the ellipsis follows its comma and the
        // loop stops.
        if (k - s.start == 10) {
          out += "…";
          break;
        }
        out += display_scalar(scalar_at(s.items, k));
      }
      return out + "]";
    }
    default: return "…";
  }
}

bool scalar_equal(const Scalar& a, const Scalar& b) {
  if (a.valid != b.valid || a.kind != b.kind) return false;
  if (!a.valid) return true;
  switch (a.kind) {
    case TypeId::Boolean: return a.b == b.b;
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64: return a.u == b.u;
    case TypeId::Float32:
    // NaN never equals itself under ==, so two NaNs are matched explicitly.
    case TypeId::Float64: return a.f == b.f || (std::isnan(a.f) && std::isnan(b.f));
    case TypeId::String: return a.text == b.text;
    case TypeId::Categorical:
    case TypeId::Enum: return a.has_text == b.has_text && a.text == b.text;
    case TypeId::List:
    case TypeId::Array: {
      // Lists of different lengths differ; otherwise the items are compared pairwise through
      // scalar_at, recursing into nested lists.
      if (a.end - a.start != b.end - b.start) return false;
      for (int64_t k = 0; k < a.end - a.start; ++k) {
        if (!scalar_equal(scalar_at(a.items, a.start + k), scalar_at(b.items, b.start + k))) return false;
      }
      return true;
    }
    // The signed integers and temporal kinds keep their value in i; every other kind left here has
    // i at its default zero.
    default: return a.i == b.i;
  }
}

}  // namespace qv
