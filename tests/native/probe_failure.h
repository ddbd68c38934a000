// How the native probes report a failure to the Python tests: the text into
// the caller's buffer, and a return code telling a user error from a fatal one.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include "support/error.h"

namespace probe_report {

inline void fail(char* err, size_t errlen, const std::string& text) {
  std::snprintf(err, errlen, "%s", text.c_str());
}

// Inside a catch block: 1 for a user error, 2 for a fatal one; `err` gets the text.
inline int failure_code(char* err, size_t errlen) {
  try {
    throw;
  } catch (const qv::Error& e) {
    fail(err, errlen, e.display());
    return 1;
  } catch (const std::exception& e) {
    fail(err, errlen, e.what());
    return 2;
  }
}

}  // namespace probe_report
