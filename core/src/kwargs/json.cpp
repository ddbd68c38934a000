/*
 * Builds Json values through one factory per kind, each setting kind_ and the one matching field,
 * and writes them back as compact text. dump recurses through arrays and objects and keeps object
 * members in their stored order. Strings are quoted with JSON escapes, and non-finite floats come
 * out as the bare words NaN, Infinity and -Infinity.
 */
#include "kwargs/json.h"

#include <cmath>
#include <cstdio>

#include "support/fmt.h"

namespace qv::kw {

Json Json::boolean(bool b) {
  Json j;
  j.kind_ = Kind::Bool;
  j.bool_ = b;
  return j;
}

Json Json::integer(int64_t i) {
  Json j;
  j.kind_ = Kind::Int;
  j.i64_ = i;
  return j;
}

Json Json::unsigned_integer(uint64_t u) {
  Json j;
  j.kind_ = Kind::UInt;
  j.u64_ = u;
  return j;
}

Json Json::number(double d) {
  Json j;
  j.kind_ = Kind::Float;
  j.f64_ = d;
  return j;
}

Json Json::string(std::string s) {
  Json j;
  j.kind_ = Kind::String;
  j.string_ = std::move(s);
  return j;
}

Json Json::array(Array items) {
  Json j;
  j.kind_ = Kind::Array;
  j.array_ = std::move(items);
  return j;
}

Json Json::object(Object members) {
  Json j;
  j.kind_ = Kind::Object;
  j.object_ = std::move(members);
  return j;
}

double Json::as_f64() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(i64_);
    case Kind::UInt: return static_cast<double>(u64_);
    case Kind::Float: return f64_;
    // Values that are not numbers give 0.0 rather than failing.
    default: return 0.0;
  }
}

const Json* Json::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  // Scans in member order, so with duplicate keys the first one wins.
  for (const auto& [k, v] : object_)
    if (k == key) return &v;
  return nullptr;
}

namespace {

void dump_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void dump_to(std::string& out, const Json& j) {
  switch (j.kind()) {
    case Json::Kind::Null: out += "null"; break;
    case Json::Kind::Bool: out += j.as_bool() ? "true" : "false"; break;
    // Int and UInt print exactly, so a value above the int64 range keeps every digit.
    case Json::Kind::Int: out += to_text(j.as_i64()); break;
    case Json::Kind::UInt: out += to_text(j.as_u64()); break;
    case Json::Kind::Float: {
      double d = j.as_f64();
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += to_text(d);
      break;
    }
    case Json::Kind::String: dump_string(out, j.as_string()); break;
    case Json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Json& item : j.as_array()) {
        // Commas go between items only, never after the last one.
        if (!first) out += ',';
        first = false;
        dump_to(out, item);
      }
      out += ']';
      break;
    }
    case Json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.as_object()) {
        if (!first) out += ',';
        first = false;
        dump_string(out, k);
        out += ':';
        dump_to(out, v);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// Builds the whole text in one string, which dump_to appends to.
std::string Json::dump() const {
  std::string out;
  dump_to(out, *this);
  return out;
}

}  // namespace qv::kw
