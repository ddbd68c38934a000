// Small message-formatting helpers (g++ 12 has no <format>).
//
// format("a {} b {}", x, y) replaces each "{}" in order with the plain display
// text of the argument: integers in decimal, doubles in shortest round-trip form
// (as Python's repr: "0.1", "1e+20" style from std::to_chars), strings as is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv {

std::string to_text(double v);                      // shortest round trip; "NaN", "inf", "-inf"
std::string to_text_fixed(double v, int decimals);  // {:.1}, {:.2}
std::string to_text(int64_t v);
std::string to_text(uint64_t v);
// Double-quoted string literal with backslash escapes for quotes, backslashes and
// control characters (the debug display of a text); `quote` picks the quote
// character (the other one needs no escape).
std::string quoted(std::string_view s, char quote = '"');

namespace detail {
inline std::string arg_text(std::string_view s) { return std::string(s); }
inline std::string arg_text(const std::string& s) { return s; }
inline std::string arg_text(const char* s) { return s; }
inline std::string arg_text(char c) { return std::string(1, c); }
inline std::string arg_text(bool b) { return b ? "true" : "false"; }
inline std::string arg_text(double v) { return to_text(v); }
inline std::string arg_text(float v) { return to_text(static_cast<double>(v)); }
template <class T>
  requires std::is_integral_v<T>
std::string arg_text(T v) {
  if constexpr (std::is_signed_v<T>) return to_text(static_cast<int64_t>(v));
  else return to_text(static_cast<uint64_t>(v));
}
void format_step(std::string& out, std::string_view& pattern, const std::string& arg);
}  // namespace detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  (detail::format_step(out, pattern, detail::arg_text(args)), ...);
  out.append(pattern);
  return out;
}

}  // namespace qv
