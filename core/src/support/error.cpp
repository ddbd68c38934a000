/*
 * Builds Error values whose display text carries a prefix chosen by the kind, and provides the
 * throw helpers.
 */
#include "support/error.h"

#include <utility>

namespace qv {
namespace {

std::string prefixed(ErrorKind kind, const std::string& message) {
  switch (kind) {
    case ErrorKind::ColumnNotFound: return "not found: " + message;
    case ErrorKind::Duplicate: return "duplicate: " + message;
    case ErrorKind::ShapeMismatch: return "lengths don't match: " + message;
    default: return message;
  }
}

}  // namespace

// display_ reads the members, not the parameters, because message was already moved into message_;
// kind_ and message_ are declared first.
Error::Error(ErrorKind kind, std::string message)
    : kind_(kind), message_(std::move(message)), display_(prefixed(kind_, message_)) {}

Error::Error(ErrorKind kind, std::string message, std::string display)
    : kind_(kind), message_(std::move(message)), display_(std::move(display)) {}

Error Error::with_context(const std::string& context) const {
  // Kind and message stay; only the display grows, e.g. "not found: x: in join".
  return Error(kind_, message_, display_ + ": " + context);
}

void throw_error(ErrorKind kind, std::string message) { throw Error(kind, std::move(message)); }
void throw_compute(std::string message) { throw Error(ErrorKind::ComputeError, std::move(message)); }
void throw_fatal(const std::string& what) { throw FatalError(what); }

}  // namespace qv
