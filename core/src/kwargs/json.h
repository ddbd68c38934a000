// A JSON-like value: what a free-form keyword member (the roll-forward `ir`
// tree) decodes into. Objects keep their members in the order given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::kw {

class Json {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() = default;
  static Json boolean(bool b);
  static Json integer(int64_t i);
  static Json unsigned_integer(uint64_t u);  // for values above the int64 range
  static Json number(double d);
  static Json string(std::string s);
  static Json array(Array items);
  static Json object(Object members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::UInt || kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const { return bool_; }
  int64_t as_i64() const { return i64_; }
  uint64_t as_u64() const { return u64_; }
  double as_f64() const;  // any number, converted
  const std::string& as_string() const { return string_; }
  const Array& as_array() const { return array_; }
  const Object& as_object() const { return object_; }

  // Member `key` of an object; nullptr when absent or when this is no object.
  const Json* find(std::string_view key) const;

  // Compact JSON text (NaN and infinities as NaN, Infinity, -Infinity).
  std::string dump() const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  int64_t i64_ = 0;
  uint64_t u64_ = 0;
  double f64_ = 0.0;
  std::string string_;
  Array array_;
  Object object_;
};

}  // namespace qv::kw
