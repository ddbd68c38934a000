// Reads a Python pickle (protocols 0 to 5) into a value tree.
//
// Accepted: everything CPython's pickle module writes for None, bool, int,
// float, str, bytes, bytearray, list, tuple, set, frozenset and dict, including
// the protocol 0-3 forms that go through the globals `_codecs.encode`,
// `builtins.bytes`, `builtins.bytearray`, `builtins.set` and
// `builtins.frozenset` (`__builtin__` under protocols 0-2). Anything else, and
// every malformed stream, is a `PickleError`.
//
// Guarantees: never reads outside [data, data + len) (nothing at all when len
// is 0); every length prefix is checked against the bytes that remain before
// anything is allocated; memory and time are linear in len; no recursion.
// Shared references stay shared (see value.h); a tree whose shared parts would
// expand past a generous bound, a cyclic tree and a tree deeper than
// ValueTree::kMaxDepth are refused. Thread safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "kwargs/value.h"

namespace qv::kw {

// A failure while evaluating the pickle stream: the byte offset reached and a
// fixed text ("EOF while parsing", ...). what() is the report
// "eval error at offset {}: {}".
class PickleError : public std::exception {
 public:
  PickleError(size_t offset, std::string text);
  size_t offset() const noexcept { return offset_; }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return report_.c_str(); }

 private:
  size_t offset_;
  std::string text_;
  std::string report_;
};

// One pickle from position 0; no bytes may follow its STOP opcode.
ValueTree read_pickle(const uint8_t* data, size_t len);

}  // namespace qv::kw
