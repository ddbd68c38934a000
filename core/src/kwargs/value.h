// The value tree a pickle becomes: the Python value kinds that keyword
// arguments are made of.
//
// A `ValueTree` owns every node in one flat arena; containers refer to their
// items by pointer, so a value that the pickle shares (memo references) is one
// node seen from several places, exactly as in Python. Nodes never own each
// other, which keeps destruction flat however deep or shared a tree is.
//
// Invariants of a tree returned by `read_pickle`: acyclic, at most
// `kMaxDepth` levels deep, no global references left. Thread safety: a tree is
// immutable once returned; concurrent readers are fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::kw {

enum class ValueKind : uint8_t {
  None,
  Bool,
  Int,
  Float,
  Str,
  Bytes,
  List,
  Tuple,
  Set,
  FrozenSet,
  Dict,
  // A global reference (`builtins.set`, ...) that the reader has not yet
  // applied. Never present in a tree returned by `read_pickle`.
  Global,
};

// Where a pickled integer falls. Python integers have no size limit; beyond
// 64 bits only the fact that it is too large is kept.
enum class IntRange : uint8_t { I64, U64, TooLarge };

class Value {
 public:
  using Items = std::vector<const Value*>;
  using Entries = std::vector<std::pair<const Value*, const Value*>>;

  ValueKind kind() const { return kind_; }
  bool is(ValueKind k) const { return kind_ == k; }
  // List, tuple, set or frozenset: the kinds that can stand for a sequence.
  bool is_sequence() const;

  bool as_bool() const { return bool_; }
  IntRange int_range() const { return range_; }
  int64_t as_i64() const { return i64_; }         // IntRange::I64
  uint64_t as_u64() const { return u64_; }        // IntRange::U64 (values >= 2^63)
  bool is_negative() const { return negative_; }  // IntRange::TooLarge
  double as_f64() const { return f64_; }
  // Str: UTF-8 text. Bytes: raw bytes. Global: "module.name".
  const std::string& text() const { return text_; }
  const Items& items() const { return items_; }        // sequences
  const Entries& entries() const { return entries_; }  // Dict, in pickle order

  // Whether Python could use the value as a dict key or set member.
  bool hashable() const { return hashable_; }

  // Short description for messages: "integer `5`", "string \"a\"", "dict", ...
  std::string describe() const;

 private:
  friend class ValueTree;
  friend class PickleReader;

  ValueKind kind_ = ValueKind::None;
  IntRange range_ = IntRange::I64;
  bool bool_ = false;
  bool negative_ = false;
  bool hashable_ = true;
  size_t id_ = 0;  // position in the tree's arena
  int64_t i64_ = 0;
  uint64_t u64_ = 0;
  double f64_ = 0.0;
  std::string text_;
  Items items_;
  Entries entries_;
};

class ValueTree {
 public:
  // Deeper trees are refused by the reader. The decoders recurse per level
  // (about 0.5 KB of stack each, several times that under sanitizers) on host
  // worker threads with 2 MiB stacks; real keyword arguments nest a few levels.
  static constexpr size_t kMaxDepth = 256;

  ValueTree() = default;
  ValueTree(ValueTree&&) = default;
  ValueTree& operator=(ValueTree&&) = default;
  ValueTree(const ValueTree&) = delete;
  ValueTree& operator=(const ValueTree&) = delete;

  const Value& root() const { return *root_; }
  size_t node_count() const { return nodes_.size(); }

 private:
  friend class PickleReader;

  Value* add(ValueKind kind);

  std::deque<Value> nodes_;  // stable addresses while growing
  const Value* root_ = nullptr;
};

}  // namespace qv::kw
