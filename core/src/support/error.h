// Error values shared by every layer (the column model, keyword arguments, the functions).
//
// Every user-facing failure is an `Error`: a kind plus a message. Its display
// text (what reaches Python) is the message with a prefix chosen by the kind.
// Any other exception escaping a function body is fatal: the plugin frame turns
// it into "PANIC", the Python module into a BaseException subclass.
#pragma once

#include <stdexcept>
#include <string>

namespace qv {

// The kinds this library raises; each matches the host error of the same name.
enum class ErrorKind {
  ComputeError,
  InvalidOperation,
  SchemaMismatch,
  ColumnNotFound,
  Duplicate,
  ShapeMismatch,
};

class Error : public std::exception {
 public:
  Error(ErrorKind kind, std::string message);

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // Prefixed display text ("not found: x" for ColumnNotFound, ...).
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

  // An error with added context displays as "<inner display>: <context>".
  Error with_context(const std::string& context) const;

 private:
  Error(ErrorKind kind, std::string message, std::string display);
  ErrorKind kind_;
  std::string message_;
  std::string display_;
};

// A broken internal invariant. Never a user-facing message.
class FatalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void throw_error(ErrorKind kind, std::string message);
[[noreturn]] void throw_compute(std::string message);
[[noreturn]] void throw_fatal(const std::string& what);

}  // namespace qv

#define QV_ASSERT(cond)                                                                                \
  do {                                                                                                 \
    if (!(cond)) ::qv::throw_fatal(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond); \
  } while (0)
