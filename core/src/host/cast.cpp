/*
 * Converts columns between data types chunk by chunk under lenient rules: a value that is null,
 * cannot be read or does not fit the target becomes null. cast chooses a helper from the target
 * type, then checks the source type. Numeric targets read each row through read_i64 or read_f64,
 * which turn any supported source into a common int64 or double, and a builder writes the results
 * into fresh chunks. List casts call cast again on the child values. array_as_list builds only new
 * offsets and validity and shares the existing values. Unsupported pairs end in unsupported, which
 * throws.
 */
#include "host/cast.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "host/array_tree.h"
#include "host/builders.h"
#include "support/error.h"

namespace qv {
namespace {

// Never returns, so cast needs no return value after calling it. The message names both types in
// their long form.
[[noreturn]] void unsupported(const DataType& from, const DataType& to) {
  throw Error(ErrorKind::InvalidOperation,
              "casting from " + from.long_name() + " to " + to.long_name() + " not supported");
}

// Reads the 16-byte slot at row i and adds the array offset itself, because values<T>() has no
// 128-bit element type. memcpy avoids any alignment requirement on the buffer. Decimal and UInt128
// rows are read through this same signed form.
__int128 read_i128(const ArrayView& v, int64_t i) {
  __int128 x;
  std::memcpy(&x, static_cast<const uint8_t*>(v.arr->buffers[1]) + 16 * (v.offset() + i), 16);
  return x;
}

// Multiplies out 10^k for a decimal scale, and any k of zero or below gives 1.0. For example,
// scale 2 gives 100.0, so an unscaled 12345 reads as 123.45.
double pow10(int k) {
  double r = 1.0;
  for (int i = 0; i < k; ++i) r *= 10.0;
  return r;
}

// Number of units in one day: 86400 seconds, times 1000 for each finer unit. The final 1 is
// reached only for a value outside the four enumerators.
int64_t units_per_day(TimeUnit u) {
  switch (u) {
    case TimeUnit::Seconds: return 86400LL;
    case TimeUnit::Milliseconds: return 86400000LL;
    case TimeUnit::Microseconds: return 86400000000LL;
    case TimeUnit::Nanoseconds: return 86400000000000LL;
  }
  return 1;
}

// IEEE half-precision bits as a double (exact: every half is a double).
double half_to_double(uint16_t bits) {
  // Worked case: 0x3C00 has exponent 15 and fraction 0, so the normal branch gives (0 + 1024) *
  // 2^(15 - 25) = 1.0.
  const int exponent = (bits >> 10) & 0x1f;
  const int fraction = bits & 0x3ff;
  double v;
  // Exponent 0 has no implicit leading bit, so the fraction is scaled by 2^-24 directly. 0x0001
  // gives 2^-24, the smallest positive half.
  if (exponent == 0) v = std::ldexp(fraction, -24);  // zero and subnormals
  else if (exponent == 0x1f) v = fraction != 0 ? std::numeric_limits<double>::quiet_NaN() : INFINITY;
  else v = std::ldexp(fraction + 1024, exponent - 25);
  // The sign is applied last, so 0x8000 yields negative zero and 0xFC00 yields negative infinity.
  return (bits & 0x8000) != 0 ? -v : v;
}

// One row as a double; false when the value is null or cannot be read.
bool read_f64(const ArrayView& v, int64_t i, double* out) {
  // Null rows are rejected before the switch, so no branch reads the value slot behind a null.
  if (!v.is_valid(i)) return false;
  switch (v.dtype->id) {
    case TypeId::Float64: *out = v.values<double>()[i]; return true;
    case TypeId::Float32: *out = v.values<float>()[i]; return true;
    case TypeId::Float16: *out = half_to_double(v.values<uint16_t>()[i]); return true;
    case TypeId::Int8: *out = v.values<int8_t>()[i]; return true;
    case TypeId::Int16: *out = v.values<int16_t>()[i]; return true;
    // Date rows yield their raw day count, and the 64-bit temporal types yield their raw count in
    // their own unit, with no unit conversion.
    case TypeId::Int32:
    case TypeId::Date: *out = v.values<int32_t>()[i]; return true;
    case TypeId::Int64:
    case TypeId::Datetime:
    case TypeId::Duration:
    // int64 values above 2^53 round to the nearest representable double.
    case TypeId::Time: *out = static_cast<double>(v.values<int64_t>()[i]); return true;
    case TypeId::UInt8: *out = v.values<uint8_t>()[i]; return true;
    case TypeId::UInt16: *out = v.values<uint16_t>()[i]; return true;
    case TypeId::UInt32: *out = v.values<uint32_t>()[i]; return true;
    case TypeId::UInt64: *out = static_cast<double>(v.values<uint64_t>()[i]); return true;
    case TypeId::Int128: *out = static_cast<double>(read_i128(v, i)); return true;
    case TypeId::UInt128: *out = static_cast<double>(static_cast<unsigned __int128>(read_i128(v, i))); return true;
    // The unscaled integer is converted to double before the division, so very large unscaled
    // values are already rounded when divided by 10^scale.
    case TypeId::Decimal: *out = static_cast<double>(read_i128(v, i)) / pow10(v.dtype->scale); return true;
    case TypeId::Boolean: *out = v.bool_value(i) ? 1.0 : 0.0; return true;
    // Spaces on both sides and one leading '+' are stripped, because from_chars does not accept
    // '+'. The parse must consume all the remaining text, so ' 1.5 ' reads 1.5, while '1.5x', an
    // empty string or an all-space string counts as unreadable.
    case TypeId::String: {
      auto s = v.str(i);
      while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
      return res.ec == std::errc() && res.ptr == s.data() + s.size() && !s.empty();
    }
    // Types without a branch, such as nested or categorical ones, count as unreadable, and callers
    // turn that into null.
    default: return false;
  }
}

// One row as an int64; false when null or not representable.
bool read_i64(const ArrayView& v, int64_t i, int64_t* out) {
  if (!v.is_valid(i)) return false;
  switch (v.dtype->id) {
    case TypeId::Int8: *out = v.values<int8_t>()[i]; return true;
    case TypeId::Int16: *out = v.values<int16_t>()[i]; return true;
    case TypeId::Int32:
    case TypeId::Date: *out = v.values<int32_t>()[i]; return true;
    case TypeId::Int64:
    case TypeId::Datetime:
    case TypeId::Duration:
    case TypeId::Time: *out = v.values<int64_t>()[i]; return true;
    case TypeId::UInt8: *out = v.values<uint8_t>()[i]; return true;
    case TypeId::UInt16: *out = v.values<uint16_t>()[i]; return true;
    case TypeId::UInt32: *out = v.values<uint32_t>()[i]; return true;
    // A UInt64 above INT64_MAX cannot fit and reports false. cast_integer<uint64_t> handles that
    // case itself.
    case TypeId::UInt64: {
      const uint64_t x = v.values<uint64_t>()[i];
      if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      *out = static_cast<int64_t>(x);
      return true;
    }
    case TypeId::Int128:
    case TypeId::UInt128:
    case TypeId::Decimal: {
      // Decimal rows are truncated toward zero by repeated integer division by 10. For example,
      // -12.75 at scale 2, stored as -1275, becomes -12.
      __int128 x = read_i128(v, i);
      if (v.dtype->id == TypeId::Decimal) {
        for (int k = 0; k < v.dtype->scale; ++k) x /= 10;
      }
      if (x > std::numeric_limits<int64_t>::max() || x < std::numeric_limits<int64_t>::min()) return false;
      *out = static_cast<int64_t>(x);
      return true;
    }
    case TypeId::Boolean: *out = v.bool_value(i) ? 1 : 0; return true;
    case TypeId::String: {
      auto s = v.str(i);
      // Unlike read_f64, nothing is stripped here, and the whole text must be one integer. '12'
      // reads 12, while ' 12', '+12' and '1.0' count as unreadable.
      auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
      return res.ec == std::errc() && res.ptr == s.data() + s.size() && !s.empty();
    }
    // The remaining sources, the float types among them, are read as doubles and then truncated.
    default: {
      double d;
      if (!read_f64(v, i, &d)) return false;
      // Truncation toward zero; NaN and values outside the range give null.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
      *out = static_cast<int64_t>(d);
      return true;
    }
  }
}

// Lists the sources that read_i64 and read_f64 can turn into numbers. Null is included even though
// cast deals with Null sources before its switch.
bool castable_numeric_source(const DataType& t) {
  return t.is_numeric() || t.id == TypeId::Boolean || t.id == TypeId::Null || t.id == TypeId::String;
}

// Integer targets by width; values outside the target's range become null.
template <class T>
ColumnPtr cast_integer(const ColumnPtr& col, const DataType& to) {
  // Each input chunk becomes one fresh chunk of the target type with the same length, so the
  // output keeps the input's chunk boundaries.
  std::vector<ChunkPtr> out;
  for (size_t c = 0; c < col->n_chunks(); ++c) {
    ArrayView v = col->chunk(c);
    const int64_t n = v.length();
    PrimitiveBuilder<T> b(to, n);
    for (int64_t i = 0; i < n; ++i) {
      int64_t x;
      bool ok = read_i64(v, i, &x);
      if constexpr (std::is_same_v<T, uint64_t>) {
        // A UInt64 above INT64_MAX fails read_i64 but still fits a uint64 target, so its value is
        // copied unchanged instead of becoming null.
        if (!ok && v.is_valid(i) && v.dtype->id == TypeId::UInt64) {
          b.set(i, v.values<uint64_t>()[i]);
          continue;
        }
      }
      // The range test is done in int64. The minimum test nulls any negative x for unsigned
      // targets, whose min is 0. The maximum test is skipped when T's max reaches INT64_MAX (int64
      // and uint64), where casting that max to int64 would wrap. For int8, 200 exceeds 127 and
      // becomes null.
      if (ok && (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                 (std::numeric_limits<T>::max() < static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
                  x > static_cast<int64_t>(std::numeric_limits<T>::max())))) {
        ok = false;
      }
      if (ok) b.set(i, static_cast<T>(x));
      else b.set_null(i);
    }
    // finish builds a one-chunk column, and only its chunk is kept, so the empty name plays no
    // part.
    out.push_back(b.finish("")->chunk_ptr(0));
  }
  return std::make_shared<Column>(col->name(), to, std::move(out));
}

template <class T>
void convert_all(const T* src, int64_t n, double* dst) {
  // Converts every element with no null or range checks. cast_to_f64 calls it only for null-free
  // chunks.
  for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<double>(src[i]);
}

ColumnPtr cast_to_f64(const ColumnPtr& col) {
  std::vector<ChunkPtr> out;
  for (size_t c = 0; c < col->n_chunks(); ++c) {
    ArrayView v = col->chunk(c);
    const int64_t n = v.length();
    Float64Builder b = float64_builder(n);
    double* dst = b.data();
    // Contiguous integers without nulls convert in a plain loop; everything
    // else goes value by value.
    if (!v.has_nulls() && v.dtype->id == TypeId::Int64) {
      // values<T>() already applies the array offset, so a sliced chunk converts starting from its
      // own first row.
      convert_all(v.values<int64_t>(), n, dst);
    } else if (!v.has_nulls() && v.dtype->id == TypeId::Int32) {
      convert_all(v.values<int32_t>(), n, dst);
    } else {
      for (int64_t i = 0; i < n; ++i) {
        double x;
        // Rows that are null or unreadable, such as text that does not parse, become null.
        if (read_f64(v, i, &x)) dst[i] = x;
        else b.set_null(i);
      }
    }
    out.push_back(b.finish("")->chunk_ptr(0));
  }
  return std::make_shared<Column>(col->name(), kFloat64, std::move(out));
}

ColumnPtr cast_datetime_to_date(const ColumnPtr& col) {
  const DataType& t = col->dtype();
  // Days are counted in UTC, so only naive columns and zones spelled as UTC are accepted. Any
  // other zone throws before any chunk is built.
  if (!t.tz.empty() && t.tz != "UTC" && t.tz != "Etc/UTC" && t.tz != "+00:00") {
    throw Error(
        ErrorKind::ComputeError,
        "cannot reduce " + t.short_name() + " values to dates here: the time zone '" + t.tz +
            "' is not known to this library; convert the column to Date first (for example with `.dt.date()`)");
  }
  const int64_t per_day = units_per_day(t.unit);
  std::vector<ChunkPtr> out;
  for (size_t c = 0; c < col->n_chunks(); ++c) {
    ArrayView v = col->chunk(c);
    const int64_t n = v.length();
    PrimitiveBuilder<int32_t> b(kDate, n);
    const int64_t* s = v.values<int64_t>();
    for (int64_t i = 0; i < n; ++i) {
      if (!v.is_valid(i)) {
        b.set_null(i);
        continue;
      }
      // For example, in seconds 90000 gives day 1, while -3600 truncates to 0 and the next step
      // lowers it to -1.
      int64_t q = s[i] / per_day;
      if (s[i] % per_day != 0 && s[i] < 0) --q;  // floor: 1969-12-31 23:00 is day -1
      // Coarse units reach beyond the 32-bit day count; never wrap silently.
      if (q < std::numeric_limits<int32_t>::min() || q > std::numeric_limits<int32_t>::max()) {
        // A single out-of-range row throws for the whole column instead of becoming null as in the
        // integer casts.
        throw Error(ErrorKind::ComputeError, "the " + t.short_name() + " value " + std::to_string(s[i]) +
                                                 " lies outside the range of Date");
      }
      b.set(i, static_cast<int32_t>(q));
    }
    out.push_back(b.finish("")->chunk_ptr(0));
  }
  return std::make_shared<Column>(col->name(), kDate, std::move(out));
}

ColumnPtr cast_categorical_to_string(const ColumnPtr& col) {
  std::vector<std::optional<std::string>> texts;
  // Collects the text of every row across all chunks, in order, into one list for make_string.
  // Null rows stay nullopt.
  texts.reserve(static_cast<size_t>(col->length()));
  for (size_t c = 0; c < col->n_chunks(); ++c) {
    ArrayView v = col->chunk(c);
    for (int64_t i = 0; i < v.length(); ++i) {
      if (v.is_valid(i)) texts.emplace_back(std::string(v.cat_text(i)));
      else texts.emplace_back(std::nullopt);
    }
  }
  return make_string(col->name(), texts);
}

ColumnPtr cast_list(const ColumnPtr& input, const DataType& to) {
  // Merging into one chunk first means a single offsets buffer and a single child describe every
  // row.
  ColumnPtr col = rechunk(input);
  ArrayView v = col->single();
  const int64_t n = v.length();
  // The child as a column of its own (sharing buffers), cast as a whole.
  ArrowArray child_arr;
  // share_array receives the child together with col's chunk, and the new Chunk then takes over
  // child_arr. The child keeps its own offset and length.
  share_array(*v.arr->children[0], col->chunk_ptr(0), &child_arr);
  auto child = std::make_shared<Column>("item", v.dtype->inner_type(),
                                        std::vector<ChunkPtr>{std::make_shared<const Chunk>(&child_arr)});
  // cast is called again on the element types, so List(Int32) to List(Float64) casts the Int32
  // child to Float64. rechunk keeps the result in one chunk to match the single offsets buffer.
  ColumnPtr cast_child = rechunk(cast(child, to.inner_type()));
  Buffer offsets = Buffer::of<int64_t>(static_cast<size_t>(n) + 1);
  auto* o = offsets.as<int64_t>();
  ValidityBuilder vb(n);
  // Offsets are copied as they are, not rebased to 0, so they index the cast child exactly as they
  // indexed the original. The first offset is row 0's start, or 0 when there are no rows.
  o[0] = n > 0 ? v.list_range(0).first : 0;
  for (int64_t i = 0; i < n; ++i) {
    // Only each row's end is stored, because in the offsets layout row i's start equals row i -
    // 1's end.
    auto [s, e] = v.list_range(i);
    (void)s;
    o[i + 1] = e;
    // Validity is rebuilt from position 0 through is_valid, which already applies the source
    // offset.
    if (!v.is_valid(i)) vb.set_null(i);
  }
  const int64_t nulls = vb.null_count();
  return make_list(col->name(), std::move(offsets), n, cast_child, vb.finish(), nulls);
}

}  // namespace

ColumnPtr cast(const ColumnPtr& col, const DataType& to) {
  const DataType& from = col->dtype();
  // A cast to the same type returns the input column itself, without copying.
  if (from == to) return col;
  // A Null column becomes an all-null column of the target type and the same length, whatever the
  // target.
  if (from.id == TypeId::Null) {
    auto out = full_null(col->name(), to, col->length());
    return out;
  }
  // Dispatch is on the target type. Each case accepts its own set of sources and otherwise breaks
  // to the error. Int32 also takes Date, while the narrower integers take only
  // castable_numeric_source types.
  switch (to.id) {
    case TypeId::Float64:
      if (castable_numeric_source(from) || from.id == TypeId::Date || from.id == TypeId::Datetime ||
          from.id == TypeId::Duration)
        return cast_to_f64(col);
      break;
    case TypeId::Int64:
      if (castable_numeric_source(from) || from.id == TypeId::Date || from.id == TypeId::Datetime ||
          from.id == TypeId::Duration)
        return cast_integer<int64_t>(col, to);
      break;
    case TypeId::Int32:
      if (castable_numeric_source(from) || from.id == TypeId::Date) return cast_integer<int32_t>(col, to);
      break;
    case TypeId::Int16:
      if (castable_numeric_source(from)) return cast_integer<int16_t>(col, to);
      break;
    case TypeId::Int8:
      if (castable_numeric_source(from)) return cast_integer<int8_t>(col, to);
      break;
    case TypeId::UInt64:
      if (castable_numeric_source(from)) return cast_integer<uint64_t>(col, to);
      break;
    case TypeId::UInt32:
      if (castable_numeric_source(from)) return cast_integer<uint32_t>(col, to);
      break;
    case TypeId::UInt16:
      if (castable_numeric_source(from)) return cast_integer<uint16_t>(col, to);
      break;
    case TypeId::UInt8:
      if (castable_numeric_source(from)) return cast_integer<uint8_t>(col, to);
      break;
    case TypeId::Date:
      if (from.id == TypeId::Datetime) return cast_datetime_to_date(col);
      break;
    case TypeId::String:
      if (from.is_categorical()) return cast_categorical_to_string(col);
      break;
    case TypeId::List:
      if (from.id == TypeId::List) return cast_list(col, to);
      break;
    default: break;
  }
  unsupported(from, to);
}

ColumnPtr cast_f64(const ColumnPtr& col) {
  // Only the type id is checked, so any Float64 column is returned unchanged.
  if (col->dtype().id == TypeId::Float64) return col;
  return cast(col, kFloat64);
}

ColumnPtr cast_list_f64(const ColumnPtr& col) {
  // Built once and used both as the target type and in the error message for input that is not a
  // list.
  static const DataType list_f64 = DataType::list(kFloat64);
  // A list of Float64 is returned unchanged, and every other list goes through cast and then
  // cast_list.
  if (col->dtype().id == TypeId::List && col->dtype().inner_type().id == TypeId::Float64) return col;
  if (col->dtype().id != TypeId::List) unsupported(col->dtype(), list_f64);
  return cast(col, list_f64);
}

DataType array_as_list(const DataType& t) {
  // A fixed-size Array type becomes a List of the same inner type with 64-bit offsets, which
  // matches the offsets the column version builds. Every other type is returned unchanged.
  if (t.id != TypeId::Array) return t;
  DataType list = DataType::list(t.inner_type());
  list.phys = kPhysLarge;
  return list;
}

ColumnPtr array_as_list(const ColumnPtr& col) {
  if (col->dtype().id != TypeId::Array) return col;
  const int64_t width = col->dtype().width;
  std::vector<ChunkPtr> chunks;
  chunks.reserve(col->n_chunks());
  for (size_t c = 0; c < col->n_chunks(); ++c) {
    const ArrayView v = col->chunk(c);
    const int64_t n = v.length();
    // Row k starts width values after row k - 1 (list_range knows where row 0 does).
    Buffer offsets = Buffer::of<int64_t>(static_cast<size_t>(n) + 1);
    int64_t* o = offsets.as<int64_t>();
    // For an Array, list_range(0) is computed from the offset and width without reading an offsets
    // buffer. For example, width 3 and a start of 6 give offsets 6, 9, 12 and so on.
    const int64_t first = v.list_range(0).first;
    for (int64_t k = 0; k <= n; ++k) o[k] = first + k * width;
    // The new array starts at offset 0, so the validity bits are realigned.
    ValidityBuilder validity(n);
    // A chunk without nulls leaves the builder untouched. If finish then returns no buffer, an
    // empty Buffer fills the validity slot.
    if (v.has_nulls()) {
      for (int64_t k = 0; k < n; ++k) validity.set(k, v.is_valid(k));
    }
    const int64_t nulls = validity.null_count();
    std::optional<Buffer> bits = validity.finish();
    std::vector<Buffer> buffers;
    buffers.push_back(bits ? std::move(*bits) : Buffer());
    buffers.push_back(std::move(offsets));
    ArrowArray values;
    // The values are shared, not copied, and the new offsets point at their existing positions.
    share_array(*v.arr->children[0], col->chunk_ptr(c), &values);
    chunks.push_back(make_chunk(n, nulls, std::move(buffers), {std::make_shared<const Chunk>(&values)}));
  }
  return std::make_shared<Column>(col->name(), array_as_list(col->dtype()), std::move(chunks));
}

}  // namespace qv
