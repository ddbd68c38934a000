/*
 * Turns numbers and strings into display text and runs one substitution step of format. Non-finite
 * doubles are spelled out before to_chars. quoted escapes a string, and format_step consumes the
 * pattern up to the next "{}".
 */
#include "support/fmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qv {

std::string to_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // Whole numbers keep a ".0" so a float never reads as an integer.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string to_text_fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

std::string to_text(int64_t v) { return std::to_string(v); }
std::string to_text(uint64_t v) { return std::to_string(v); }

std::string quoted(std::string_view s, char quote) {
  std::string out(1, quote);
  for (unsigned char c : s) {
    if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
  return out;
}

namespace detail {

void format_step(std::string& out, std::string_view& pattern, const std::string& arg) {
  auto pos = pattern.find("{}");
  if (pos == std::string_view::npos) {  // more arguments than holes: append
    out.append(pattern);
    pattern = {};
    out += arg;
    return;
  }
  out.append(pattern.substr(0, pos));
  out += arg;
  // The text and hole just used are dropped; format appends what remains, so unfilled holes stay
  // as a literal "{}".
  pattern.remove_prefix(pos + 2);
}

}  // namespace detail
}  // namespace qv
