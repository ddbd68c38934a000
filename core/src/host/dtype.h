// Data types of the host's column model and their display forms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

enum class TypeId {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  Int128,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  UInt128,
  Float16,
  Float32,
  Float64,
  Decimal,
  String,
  Binary,
  Date,
  Datetime,
  Duration,
  Time,
  List,
  Array,
  Struct,
  Categorical,
  Enum,
};

enum class TimeUnit { Seconds, Milliseconds, Microseconds, Nanoseconds };

struct Field;

inline constexpr uint8_t kPhysView = 0, kPhysLarge = 1, kPhysSmall = 2;

// A value type: cheap to copy (nested parts are shared).
struct DataType {
  TypeId id = TypeId::Null;
  TimeUnit unit = TimeUnit::Microseconds;                      // Datetime, Duration
  std::string tz;                                              // Datetime: "" when naive
  int precision = 0, scale = 0;                                // Decimal
  int64_t width = 0;                                           // Array
  std::shared_ptr<const DataType> inner;                       // List, Array
  std::shared_ptr<const std::vector<Field>> fields;            // Struct
  std::shared_ptr<const std::vector<std::string>> categories;  // Enum
  // Physical Arrow layout of this node; ignored by equality and display.
  //   String/Binary: kPhysView (Utf8View, the host's newest), kPhysLarge (64-bit
  //   offsets), kPhysSmall (32-bit offsets). List: kPhysLarge (64-bit offsets,
  //   default kPhysView is treated alike) or kPhysSmall (32-bit). Categorical/
  //   Enum: index width in bytes (1, 2, 4, 8; 0 means 4) and `inner` holds the
  //   dictionary's String type.
  uint8_t phys = 0;

  DataType() = default;
  explicit DataType(TypeId i) : id(i) {}

  static DataType list(const DataType& inner);
  static DataType array(const DataType& inner, int64_t width);
  static DataType structure(std::vector<Field> fields);
  static DataType datetime(TimeUnit unit, std::string tz = {});
  static DataType decimal(int precision, int scale);

  bool is_integer() const;  // Int*/UInt* (128-bit included)
  bool is_float() const;    // Float16/32/64
  bool is_numeric() const { return is_integer() || is_float() || id == TypeId::Decimal; }
  bool is_list() const { return id == TypeId::List; }
  bool is_categorical() const { return id == TypeId::Categorical || id == TypeId::Enum; }
  const DataType& inner_type() const;  // List/Array only; fatal otherwise

  // Short display form used in messages: "f64", "list[f64]", "datetime[μs, UTC]".
  std::string short_name() const;
  // Long (debug) form: "Float64", "List(Float64)", "Datetime('μs')".
  std::string long_name() const;

  friend bool operator==(const DataType& a, const DataType& b);
};

// Bytes per value of a fixed-width primitive type; 0 for every other type.
size_t fixed_width(TypeId id);

struct Field {
  std::string name;
  DataType dtype;
};

inline const DataType kFloat64{TypeId::Float64};
inline const DataType kInt64{TypeId::Int64};
inline const DataType kBoolean{TypeId::Boolean};
inline const DataType kString{TypeId::String};
inline const DataType kDate{TypeId::Date};

}  // namespace qv
