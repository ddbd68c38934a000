/*
 * Reports a pickled value's kind and renders it as a short phrase for messages. Also lets the tree
 * append nodes to its arena, recording each node's index and whether its kind can be hashed.
 */
#include "kwargs/value.h"

#include "support/fmt.h"

namespace qv::kw {

bool Value::is_sequence() const {
  return kind_ == ValueKind::List || kind_ == ValueKind::Tuple || kind_ == ValueKind::Set ||
         kind_ == ValueKind::FrozenSet;
}

std::string Value::describe() const {
  switch (kind_) {
    case ValueKind::None: return "None";
    case ValueKind::Bool: return format("boolean `{}`", bool_);
    case ValueKind::Int:
      switch (range_) {
        case IntRange::I64: return format("integer `{}`", i64_);
        case IntRange::U64: return format("integer `{}`", u64_);
        // Beyond 64 bits only the sign is kept, so the message gives a bound rather than the
        // number.
        case IntRange::TooLarge: return negative_ ? "integer below -2^63" : "integer above 2^64-1";
      }
      break;
    case ValueKind::Float: return format("floating point `{}`", f64_);
    case ValueKind::Str: return "string " + quoted(text_);
    case ValueKind::Bytes: return "byte array";
    case ValueKind::List: return "list";
    case ValueKind::Tuple: return "tuple";
    case ValueKind::Set: return "set";
    case ValueKind::FrozenSet: return "frozenset";
    case ValueKind::Dict: return "dict";
    case ValueKind::Global: return "global " + text_;
  }
  return "value";
}

Value* ValueTree::add(ValueKind kind) {
  Value& v = nodes_.emplace_back();
  v.kind_ = kind;
  // The deque has just grown by one, so size minus one is the new node's index; the third node
  // added gets id 2.
  v.id_ = nodes_.size() - 1;
  // Mutable containers are never hashable; a tuple's hashability is set by
  // whoever fills it.
  v.hashable_ = kind != ValueKind::List && kind != ValueKind::Dict && kind != ValueKind::Set;
  return &v;
}

}  // namespace qv::kw
