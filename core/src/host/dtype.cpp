/*
 * Implements the DataType factories, byte widths, type predicates, display names and equality
 * declared in the header. Parameterized types are built through the static factories, which wrap
 * nested types in shared pointers so that copies share them. Both name functions first try a table
 * of fixed names and fall back to a switch that assembles parameterized forms, recursing into
 * inner and field types. Equality compares only what each type id carries and never reads the
 * physical layout field.
 */
#include "host/dtype.h"

#include <algorithm>

#include "support/error.h"
#include "support/fmt.h"

namespace qv {
namespace {

// Unit suffix shared by both display forms; the final "?" covers an enum value outside the four
// named units.
const char* unit_text(TimeUnit u) {
  switch (u) {
    case TimeUnit::Seconds: return "s";
    case TimeUnit::Milliseconds: return "ms";
    case TimeUnit::Microseconds: return "μs";
    case TimeUnit::Nanoseconds: return "ns";
  }
  return "?";
}

// Fixed short names; nullptr for parameterized types tells short_name to build the name itself.
const char* simple_short(TypeId id) {
  switch (id) {
    case TypeId::Null: return "null";
    case TypeId::Boolean: return "bool";
    case TypeId::Int8: return "i8";
    case TypeId::Int16: return "i16";
    case TypeId::Int32: return "i32";
    case TypeId::Int64: return "i64";
    case TypeId::Int128: return "i128";
    case TypeId::UInt8: return "u8";
    case TypeId::UInt16: return "u16";
    case TypeId::UInt32: return "u32";
    case TypeId::UInt64: return "u64";
    case TypeId::UInt128: return "u128";
    case TypeId::Float16: return "f16";
    case TypeId::Float32: return "f32";
    case TypeId::Float64: return "f64";
    case TypeId::String: return "str";
    case TypeId::Binary: return "binary";
    case TypeId::Date: return "date";
    case TypeId::Time: return "time";
    case TypeId::Categorical: return "cat";
    case TypeId::Enum: return "enum";
    default: return nullptr;
  }
}

// An Enum's long form lists this many categories and counts the rest.
constexpr size_t kEnumCategoriesShown = 10;

// Fixed long names; Enum is absent here, unlike in simple_short, so long_name can list its
// categories.
const char* simple_long(TypeId id) {
  switch (id) {
    case TypeId::Null: return "Null";
    case TypeId::Boolean: return "Boolean";
    case TypeId::Int8: return "Int8";
    case TypeId::Int16: return "Int16";
    case TypeId::Int32: return "Int32";
    case TypeId::Int64: return "Int64";
    case TypeId::Int128: return "Int128";
    case TypeId::UInt8: return "UInt8";
    case TypeId::UInt16: return "UInt16";
    case TypeId::UInt32: return "UInt32";
    case TypeId::UInt64: return "UInt64";
    case TypeId::UInt128: return "UInt128";
    case TypeId::Float16: return "Float16";
    case TypeId::Float32: return "Float32";
    case TypeId::Float64: return "Float64";
    case TypeId::String: return "String";
    case TypeId::Binary: return "Binary";
    case TypeId::Date: return "Date";
    case TypeId::Time: return "Time";
    case TypeId::Categorical: return "Categorical";
    default: return nullptr;
  }
}

}  // namespace

DataType DataType::list(const DataType& inner) {
  DataType t(TypeId::List);
  // The inner type is copied into a shared pointer so later copies of the list type share it.
  t.inner = std::make_shared<const DataType>(inner);
  return t;
}

DataType DataType::array(const DataType& inner, int64_t width) {
  DataType t(TypeId::Array);
  t.inner = std::make_shared<const DataType>(inner);
  // width is the fixed number of inner values per row, shown in both display forms and compared by
  // equality.
  t.width = width;
  return t;
}

DataType DataType::structure(std::vector<Field> fields) {
  DataType t(TypeId::Struct);
  t.fields = std::make_shared<const std::vector<Field>>(std::move(fields));
  return t;
}

DataType DataType::datetime(TimeUnit unit, std::string tz) {
  DataType t(TypeId::Datetime);
  t.unit = unit;
  t.tz = std::move(tz);
  return t;
}

DataType DataType::decimal(int precision, int scale) {
  DataType t(TypeId::Decimal);
  t.precision = precision;
  t.scale = scale;
  return t;
}

// Boolean, String, Binary, Null and nested types get 0 because they are not one fixed-size value
// per row; concat_primitive asserts on a nonzero result. Decimal and the 128-bit integers take 16
// bytes; Datetime, Duration and Time take 8.
size_t fixed_width(TypeId id) {
  switch (id) {
    case TypeId::Int8:
    case TypeId::UInt8: return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16: return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date: return 4;
    case TypeId::Int128:
    case TypeId::UInt128:
    case TypeId::Decimal: return 16;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Datetime:
    case TypeId::Duration:
    case TypeId::Time: return 8;
    default: return 0;
  }
}

bool DataType::is_integer() const {
  switch (id) {
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::Int128:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::UInt128: return true;
    default: return false;
  }
}

bool DataType::is_float() const { return id == TypeId::Float16 || id == TypeId::Float32 || id == TypeId::Float64; }

const DataType& DataType::inner_type() const {
  // A missing inner type is a failed assertion rather than an empty result.
  QV_ASSERT(inner != nullptr);
  return *inner;
}

std::string DataType::short_name() const {
  if (const char* s = simple_short(id)) return s;
  switch (id) {
    // Example: milliseconds with tz "UTC" gives "datetime[ms, UTC]"; a naive datetime omits the
    // comma part.
    case TypeId::Datetime: return std::string("datetime[") + unit_text(unit) + (tz.empty() ? "" : ", " + tz) + "]";
    case TypeId::Duration: return std::string("duration[") + unit_text(unit) + "]";
    case TypeId::Decimal: return "decimal[" + std::to_string(precision) + "," + std::to_string(scale) + "]";
    case TypeId::List: return "list[" + inner_type().short_name() + "]";
    case TypeId::Array: return "array[" + inner_type().short_name() + ", " + std::to_string(width) + "]";
    // Only the field count is shown; a null fields pointer counts as 0.
    case TypeId::Struct: return "struct[" + std::to_string(fields ? fields->size() : 0) + "]";
    default: return "unknown";
  }
}

std::string DataType::long_name() const {
  if (const char* s = simple_long(id)) return s;
  switch (id) {
    case TypeId::Datetime:
      return std::string("Datetime('") + unit_text(unit) + "'" + (tz.empty() ? "" : ", '" + tz + "'") + ")";
    case TypeId::Duration: return std::string("Duration('") + unit_text(unit) + "')";
    case TypeId::Decimal: return "Decimal(" + std::to_string(precision) + ", " + std::to_string(scale) + ")";
    case TypeId::List: return "List(" + inner_type().long_name() + ")";
    // Example: inner Int32 with width 3 gives "Array(Int32, shape=(3,))".
    case TypeId::Array: return "Array(" + inner_type().long_name() + ", shape=(" + std::to_string(width) + ",))";
    case TypeId::Struct: {
      std::string s = "Struct({";
      if (fields) {
        for (size_t i = 0; i < fields->size(); ++i) {
          if (i) s += ", ";
          s += "'" + (*fields)[i].name + "': " + (*fields)[i].dtype.long_name();
        }
      }
      return s + "})";
    }
    case TypeId::Enum: {
      // Categories the producer did not list show as the host shows elided ones.
      if (!categories) return "Enum([...])";
      std::string s = "Enum([";
      // Example: with 12 categories the first 10 are listed, each in single quotes, followed by a
      // suffix counting the 2 left out.
      const size_t shown = std::min(categories->size(), kEnumCategoriesShown);
      for (size_t i = 0; i < shown; ++i) {
        if (i) s += ", ";
        s += quoted((*categories)[i], '\'');
      }
      if (shown < categories->size()) s += format(", \xE2\x80\xA6 {} more", categories->size() - shown);
      return s + "])";
    }
    default: return "Unknown";
  }
}

// Ids must match; then only the parameters that id uses are compared. Categorical and Enum fall to
// the default and match on id alone, and phys is never compared, so types differing only in layout
// are equal.
bool operator==(const DataType& a, const DataType& b) {
  if (a.id != b.id) return false;
  switch (a.id) {
    case TypeId::Datetime: return a.unit == b.unit && a.tz == b.tz;
    case TypeId::Duration: return a.unit == b.unit;
    case TypeId::Decimal: return a.precision == b.precision && a.scale == b.scale;
    // Nested types compare recursively through inner_type, which asserts that both sides have one.
    case TypeId::List: return a.inner_type() == b.inner_type();
    case TypeId::Array: return a.width == b.width && a.inner_type() == b.inner_type();
    case TypeId::Struct: {
      // A null fields pointer is treated as zero fields, so it equals a struct with an empty field
      // list.
      const size_t na = a.fields ? a.fields->size() : 0, nb = b.fields ? b.fields->size() : 0;
      if (na != nb) return false;
      for (size_t i = 0; i < na; ++i) {
        // Fields are compared pairwise by position, so the same names in another order are
        // unequal.
        if ((*a.fields)[i].name != (*b.fields)[i].name || !((*a.fields)[i].dtype == (*b.fields)[i].dtype))
          return false;
      }
      return true;
    }
    default: return true;
  }
}

}  // namespace qv
