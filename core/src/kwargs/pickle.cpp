/*
 * Decodes bytes in Python's pickle format into a ValueTree of plain values. PickleReader reads
 * opcodes one at a time and pushes the values it creates onto a stack divided by marks. It stores
 * and recalls values through a memo and folds runs of the stack into tuples, lists, dicts and
 * sets. The few accepted globals are applied by REDUCE to build sets and byte strings. After STOP,
 * the single result is checked in one non-recursive pass for cycles, leftover globals, depth and
 * expansion, and any malformed input throws a PickleError carrying the offset reached.
 */
#include "kwargs/pickle.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/fmt.h"

namespace qv::kw {

// The report is built once, here, by prefixing the text with the offset: offset 12 and "EOF while
// parsing" give "eval error at offset 12: EOF while parsing".
PickleError::PickleError(size_t offset, std::string text)
    : offset_(offset), text_(std::move(text)), report_(format("eval error at offset {}: {}", offset, text_)) {}

namespace {

namespace op {
// Each opcode is a single byte of input; step() dispatches on these values, and any byte it does
// not handle is reported as unsupported.
constexpr uint8_t MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2';
constexpr uint8_t FLOAT = 'F', INT = 'I', BININT = 'J', BININT1 = 'K', LONG = 'L';
constexpr uint8_t BININT2 = 'M', NONE = 'N', REDUCE = 'R', UNICODE = 'V', BINUNICODE = 'X';
constexpr uint8_t APPEND = 'a', GLOBAL = 'c', DICT = 'd', EMPTY_DICT = '}', APPENDS = 'e';
constexpr uint8_t GET = 'g', BINGET = 'h', LONG_BINGET = 'j', LIST = 'l', EMPTY_LIST = ']';
constexpr uint8_t PUT = 'p', BINPUT = 'q', LONG_BINPUT = 'r', SETITEM = 's', TUPLE = 't';
constexpr uint8_t EMPTY_TUPLE = ')', SETITEMS = 'u', BINFLOAT = 'G', BINBYTES = 'B';
constexpr uint8_t SHORT_BINBYTES = 'C', PROTO = 0x80, TUPLE1 = 0x85, TUPLE2 = 0x86;
constexpr uint8_t TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, LONG4 = 0x8b;
constexpr uint8_t SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d, BINBYTES8 = 0x8e;
constexpr uint8_t EMPTY_SET = 0x8f, ADDITEMS = 0x90, FROZENSET = 0x91, STACK_GLOBAL = 0x93;
constexpr uint8_t MEMOIZE = 0x94, FRAME = 0x95, BYTEARRAY8 = 0x96;
}  // namespace op

// The opcode byte as a quoted character, the way the message has always shown
// it: printable characters as themselves, the rest escaped.
std::string quoted_opcode(uint8_t b) {
  switch (b) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (b < 0x20 || (b >= 0x7f && b <= 0xa0) || b == 0xad) {
    static const char* hex = "0123456789abcdef";
    std::string out = "'\\u{";
    if (b >= 0x10) out += hex[b >> 4];
    out += hex[b & 15];
    return out + "}'";
  }
  std::string out = "'";
  if (b < 0x80) {
    out += static_cast<char>(b);
  } else {  // U+0080..U+00FF in UTF-8
    // Other bytes from 0x80 up are written as their Latin-1 code point in two-byte UTF-8: 0xE9
    // gives 0xC3 0xA9.
    out += static_cast<char>(0xc0 | (b >> 6));
    out += static_cast<char>(0x80 | (b & 0x3f));
  }
  return out + "'";
}

// Bytes of a protocol-0 line or global name, shown safely inside a message.
std::string printable(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    // Printable ASCII is kept; every other byte becomes \xHH with two lowercase hex digits, so a
    // tab shows as \x09.
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Strict UTF-8 check. Lead bytes 0x80..0xC1 and 0xF5 up are refused outright, truncated sequences
// and bad continuation bytes fail, and the decoded code point is checked at the end.
bool valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t cp;
    // The lead byte's range fixes the sequence length and keeps its payload bits: 0xC2..0xDF takes
    // one continuation byte, 0xE0..0xEF two, and 0xF0..0xF4 three.
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // n - i counts the lead byte too, so at least extra + 1 bytes must remain: with two bytes
    // left, a three-byte lead fails.
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates (Python pickles lone ones with surrogatepass)
    // and code points past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += extra + 1;
  }
  return true;
}

// Encodes one code point as UTF-8 in one to four bytes; its callers pass only values up to
// U+10FFFF.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Returns -1 for a non-hex character, which the escape decoder turns into an invalid literal.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// BadLiteral is reported as an invalid literal quoting the line, and NotUtf8 as text that is not
// UTF-8 encoded.
enum class TextStatus { Ok, BadLiteral, NotUtf8 };

// Python's raw-unicode-escape codec, as protocol 0 writes text: bytes are
// Latin-1 characters, except \uXXXX and \UXXXXXXXX after an odd run of
// backslashes.
TextStatus decode_raw_unicode_escape(std::string_view in, std::string& out) {
  size_t i = 0, n = in.size();
  while (i < n) {
    auto c = static_cast<uint8_t>(in[i]);
    if (c != '\\') {
      put_utf8(out, c);
      ++i;
      continue;
    }
    size_t run = 0;
    while (i < n && in[i] == '\\') ++run, ++i;
    bool escape = (run & 1) && i < n && (in[i] == 'u' || in[i] == 'U');
    out.append(escape ? run - 1 : run, '\\');
    if (!escape) continue;
    size_t digits = in[i] == 'u' ? 4 : 8;
    ++i;
    // Fewer than 4 (for u) or 8 (for U) characters left on the line make the literal invalid.
    if (n - i < digits) return TextStatus::BadLiteral;
    uint32_t cp = 0;
    for (size_t k = 0; k < digits; ++k) {
      int d = hex_digit(in[i + k]);
      if (d < 0) return TextStatus::BadLiteral;
      cp = (cp << 4) | static_cast<uint32_t>(d);
    }
    i += digits;
    // Code points above U+10FFFF can be written with U and eight digits, and are invalid literals.
    if (cp > 0x10ffff) return TextStatus::BadLiteral;
    // A surrogate cannot be written as UTF-8, so it is refused as not UTF-8 rather than as a bad
    // literal.
    if (cp >= 0xd800 && cp <= 0xdfff) return TextStatus::NotUtf8;
    put_utf8(out, cp);
  }
  return TextStatus::Ok;
}

// UTF-8 text whose code points all fit a byte, as those bytes (Latin-1).
bool encode_latin1(std::string_view utf8, std::string& out) {
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<uint8_t>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == 0xc2 || c == 0xc3) {  // U+0080..U+00FF
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<uint8_t>(utf8[i + 1]) & 0x3f));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// INT64_MAX as unsigned; kI64Max + 1 is the magnitude of INT64_MIN, the only negative value whose
// magnitude exceeds it.
constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

// The pickle machine: a stack, a stack of marks and a memo, as in Python's own
// unpickler. Pops never reach below the innermost mark.
class PickleReader {
 public:
  PickleReader(const uint8_t* data, size_t len) : data_(data), len_(len) {}

  // Runs opcodes until STOP, which is consumed without dispatch; input that ends before STOP
  // throws from read_byte.
  ValueTree run() {
    for (;;) {
      uint8_t code = read_byte();
      if (code == op::STOP) break;
      step(code);
    }
    // The result is the top of the stack above the innermost open mark; anything left below it,
    // marks included, is ignored.
    Value* result = pop();
    // STOP must be the last byte: anything after it is rejected.
    if (pos_ < len_) fail("trailing bytes found");
    check_tree(result);
    tree_.root_ = result;
    // root_ is set only after check_tree accepts the result; tree_ is then moved out, so a reader
    // yields one tree.
    return std::move(tree_);
  }

 private:
  // Every error carries pos_, the offset reached in the input when reading stopped.
  [[noreturn]] void fail(std::string text) const { throw PickleError(pos_, std::move(text)); }
  [[noreturn]] void fail_stack_top(const char* expected, const Value* got) const {
    fail(format("invalid stack top, expected {}, got {}", expected, got->describe()));
  }

  // --- input -------------------------------------------------------------
  size_t remaining() const { return len_ - pos_; }
  uint8_t read_byte() {
    if (remaining() < 1) fail("EOF while parsing");
    return data_[pos_++];
  }
  std::string_view read_bytes(uint64_t n) {
    // Lengths come from the input and can take 64 bits; comparing them with what remains, before
    // advancing, keeps pos_ within len_.
    if (n > remaining()) fail("EOF while parsing");
    std::string_view out(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  uint64_t read_le(size_t n) {
    std::string_view b = read_bytes(n);
    uint64_t v = 0;
    // Little-endian: byte i supplies bits 8i..8i+7, so bytes 01 02 read as 0x0201 = 513.
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
    return v;
  }
  // A protocol-0 argument: the bytes up to the next line feed, which is consumed.
  std::string_view read_line() {
    const void* nl = remaining() ? std::memchr(data_ + pos_, '\n', remaining()) : nullptr;
    // No line feed before the end of input means the argument is truncated.
    if (!nl) fail("EOF while parsing");
    size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nl) - (data_ + pos_));
    // Consumes the line feed along with the argument but returns the argument alone.
    std::string_view line = read_bytes(n + 1);
    return line.substr(0, n);
  }

  // --- stack -------------------------------------------------------------
  size_t base() const { return marks_.empty() ? 0 : marks_.back(); }
  void push(Value* v) { stack_.push_back(v); }
  Value* pop() {
    // Pops are checked against the innermost mark, not the whole stack: with a mark at height 3
    // and nothing pushed since, a pop fails.
    if (stack_.size() <= base()) fail("pickle stack underflow");
    Value* v = stack_.back();
    stack_.pop_back();
    return v;
  }
  Value* top() {
    if (stack_.size() <= base()) fail("pickle stack underflow");
    return stack_.back();
  }
  // Drops the innermost mark; the items above it are stack_[result..].
  size_t pop_mark() {
    // A closing opcode without an open mark counts as a stack underflow.
    if (marks_.empty()) fail("pickle stack underflow");
    size_t b = marks_.back();
    marks_.pop_back();
    return b;
  }

  // The container that APPENDS, SETITEMS and ADDITEMS fill: the value just
  // below the mark that pop_mark() returned.
  Value* below_mark(size_t first) {
    // first is the stack height at the mark. The container must sit at first - 1, above any outer
    // mark, so a mark at the very bottom leaves nothing to fill.
    if (first <= base()) fail("pickle stack underflow");
    return stack_[first - 1];
  }

  Value* make(ValueKind kind) { return tree_.add(kind); }
  Value* make_text(ValueKind kind, std::string_view bytes) {
    // Only Str is checked for UTF-8; Bytes keep any bytes.
    if (kind == ValueKind::Str && !valid_utf8(bytes)) fail("string is not UTF-8 encoded");
    Value* v = make(kind);
    v->text_.assign(bytes);
    return v;
  }
  Value* make_i64(int64_t i) {
    Value* v = make(ValueKind::Int);
    v->i64_ = i;
    return v;
  }
  Value* make_int(bool negative, uint64_t magnitude, bool too_large) {
    Value* v = make(ValueKind::Int);
    // A negative value past INT64_MIN is only flagged TooLarge with its sign, and its magnitude is
    // not kept.
    if (too_large || (negative && magnitude > kI64Max + 1)) {
      v->range_ = IntRange::TooLarge;
      v->negative_ = negative;
    } else if (negative) {
      // INT64_MIN is set directly because negating its magnitude as int64 would overflow.
      v->i64_ = magnitude == kI64Max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    } else if (magnitude <= kI64Max) {
      v->i64_ = static_cast<int64_t>(magnitude);
    } else {
      // Positive values from 2^63 up to 2^64 - 1 are kept in u64_ and marked U64.
      v->range_ = IntRange::U64;
      v->u64_ = magnitude;
    }
    return v;
  }

  void require_hashable(const Value* v) {
    if (!v->hashable()) fail("dict key or set item not hashable");
  }

  // --- literals ----------------------------------------------------------
  // Decimal integer text of INT and LONG (Python writes repr(int)).
  Value* parse_decimal(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    // A sign alone, or an empty line, is an invalid literal; a leading plus is accepted.
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    if (i == s.size()) fail(format("literal is invalid: {}", printable(s)));
    uint64_t mag = 0;
    bool too_large = false;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') fail(format("literal is invalid: {}", printable(s)));
      auto d = static_cast<uint64_t>(s[i] - '0');
      // Overflow is detected before multiplying: once mag exceeds (UINT64_MAX - d) / 10, the value
      // is only flagged too large, but the remaining characters are still checked as digits.
      if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) too_large = true;
      if (!too_large) mag = mag * 10 + d;
    }
    return make_int(negative, mag, too_large);
  }

  // LONG1/LONG4: little-endian two's complement of any length.
  Value* parse_le_int(std::string_view b) {
    size_t n = b.size();
    // Zero bytes encode zero.
    if (n == 0) return make_i64(0);
    auto byte = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
    bool negative = byte(n - 1) & 0x80;
    uint8_t fill = negative ? 0xff : 0x00;
    size_t sig = n;  // bytes past `sig` only repeat the sign
    while (sig > 0 && byte(sig - 1) == fill) --sig;
    // More than eight significant bytes cannot fit in 64 bits, and a negative value with exactly
    // eight, whose top byte has its high bit clear, lies below INT64_MIN. Example: FF FF FF FF FF
    // FF FF 7F FF strips to sig 8 with byte 7 equal to 0x7F, which is -2^63 - 1 and too large.
    if (sig > 8 || (negative && sig == 8 && !(byte(7) & 0x80))) return make_int(negative, 0, true);
    // A negative value starts from all ones, so the stripped sign bytes above sig read as 0xFF:
    // bytes 80 FF strip to one significant byte and give 0xFF...FF80, which is -128.
    uint64_t u = negative ? ~uint64_t{0} : 0;
    for (size_t i = 0; i < sig; ++i) {
      u &= ~(uint64_t{0xff} << (8 * i));
      u |= static_cast<uint64_t>(byte(i)) << (8 * i);
    }
    if (negative) return make_i64(static_cast<int64_t>(u));
    return make_int(false, u, false);
  }

  Value* parse_float_text(std::string_view s) {
    double d = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), d);
    // from_chars must consume the whole line, so trailing text or an empty line makes an invalid
    // literal.
    if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size())
      fail(format("literal is invalid: {}", printable(s)));
    Value* v = make(ValueKind::Float);
    v->f64_ = d;
    return v;
  }

  uint64_t parse_memo_id(std::string_view s) {
    uint64_t id = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), id);
    if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size())
      fail(format("literal is invalid: {}", printable(s)));
    return id;
  }

  // --- globals -------------------------------------------------------------
  Value* make_global(std::string_view module, std::string_view name) {
    // Only set, frozenset, bytes and bytearray from the builtins module (under either name), plus
    // _codecs.encode, are accepted. They are stored under one canonical name, so reduce() treats
    // __builtin__.set and builtins.set alike.
    bool builtins = module == "builtins" || module == "__builtin__";
    std::string known;
    if (builtins && (name == "set" || name == "frozenset" || name == "bytes" || name == "bytearray"))
      known = "builtins." + std::string(name);
    else if (module == "_codecs" && name == "encode") known = "_codecs.encode";
    else fail(format("unsupported global: {}.{}", printable(module), printable(name)));
    Value* v = make(ValueKind::Global);
    v->text_ = std::move(known);
    return v;
  }

  // Applies one of the known globals, the way pickle uses them for sets and
  // byte strings under the older protocols.
  void reduce() {
    // Pops the argument tuple first, then the callable below it.
    Value* args = pop();
    if (!args->is(ValueKind::Tuple)) fail_stack_top("tuple", args);
    Value* callable = pop();
    if (!callable->is(ValueKind::Global)) fail_stack_top("global reference", callable);
    const std::string& g = callable->text_;
    const Value::Items& a = args->items_;
    auto is_str = [&](size_t i) { return a.size() > i && a[i]->is(ValueKind::Str); };
    auto is_latin1_name = [&](size_t i) {
      return is_str(i) && (a[i]->text_ == "latin1" || a[i]->text_ == "latin-1");
    };
    if (g == "builtins.set" || g == "builtins.frozenset") {
      Value* out = make(g == "builtins.set" ? ValueKind::Set : ValueKind::FrozenSet);
      // A single sequence argument has each item checked as hashable before the items are copied;
      // with no argument the set is empty.
      if (a.size() == 1 && a[0]->is_sequence()) {
        for (const Value* item : a[0]->items_) require_hashable(item);
        out->items_ = a[0]->items_;
      } else if (!a.empty()) {
        // g.substr(9) drops the "builtins." prefix, so the message names just set or frozenset.
        fail(format("invalid value: {}() arg", g.substr(9)));
      }
      push(out);
      return;
    }
    Value* out = make(ValueKind::Bytes);
    bool ok = false;
    // _codecs.encode is accepted only as encode(text, "latin1" or "latin-1") with text whose code
    // points all fit in a byte; the result is those bytes.
    if (g == "_codecs.encode") {
      ok = a.size() == 2 && is_str(0) && is_latin1_name(1) && encode_latin1(a[0]->text_, out->text_);
    } else if (a.empty()) {  // bytes(), bytearray()
      ok = true;
    } else if (a.size() == 1 && a[0]->is(ValueKind::Bytes)) {
      out->text_ = a[0]->text_;
      ok = true;
    } else if (g == "builtins.bytearray" && a.size() == 2 && is_str(0) && is_latin1_name(1)) {
      ok = encode_latin1(a[0]->text_, out->text_);
    }
    // Any other argument shape, or text outside Latin-1, fails with a message that names the
    // callable without its module.
    if (!ok) fail(format("invalid value: {}() arg", g.substr(g.find('.') + 1)));
    push(out);
  }

  // --- containers --------------------------------------------------------
  Value* make_tuple_from(size_t first) {
    Value* t = make(ValueKind::Tuple);
    t->items_.assign(stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
    stack_.resize(first);
    // A tuple is hashable only when all its items are, so a tuple that holds a list cannot be a
    // dict key.
    t->hashable_ = std::all_of(t->items_.begin(), t->items_.end(), [](const Value* v) { return v->hashable(); });
    return t;
  }
  void tuple_n(size_t n) {
    // TUPLE1..TUPLE3 take the top n items without a mark, but never from below the innermost mark.
    if (stack_.size() < base() + n) fail("pickle stack underflow");
    push(make_tuple_from(stack_.size() - n));
  }
  void set_items(Value* dict, size_t first) {
    // Items alternate key and value from the mark upward, so an odd count leaves a key without a
    // value.
    if ((stack_.size() - first) % 2 != 0) fail("invalid value: odd number of dict items");
    for (size_t i = first; i < stack_.size(); i += 2) {
      require_hashable(stack_[i]);
      // Entries are appended in order; a repeated key is kept as a second entry, not merged.
      dict->entries_.emplace_back(stack_[i], stack_[i + 1]);
    }
    stack_.resize(first);
  }
  void add_items(Value* set, size_t first) {
    for (size_t i = first; i < stack_.size(); ++i) {
      require_hashable(stack_[i]);
      set->items_.push_back(stack_[i]);
    }
    stack_.resize(first);
  }

  // The memo stores the pointer, so a later GET shares the same node; a PUT to an existing id
  // replaces the earlier entry.
  void memo_put(uint64_t id) { memo_[id] = top(); }
  void memo_get(uint64_t id) {
    auto it = memo_.find(id);
    if (it == memo_.end()) fail(format("missing memo with id {}", id));
    push(it->second);
  }

  void step(uint8_t code);
  void check_tree(const Value* root);

  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
  ValueTree tree_;
  std::vector<Value*> stack_;
  std::vector<size_t> marks_;
  std::unordered_map<uint64_t, Value*> memo_;
};

void PickleReader::step(uint8_t code) {
  switch (code) {
    case op::PROTO: read_byte(); return;
    case op::FRAME: {
      // Frames only group opcodes for buffered reading; the bytes are here already.
      if (read_le(8) > remaining()) fail("EOF while parsing");
      return;
    }
    case op::MARK: marks_.push_back(stack_.size()); return;
    case op::POP:
      if (stack_.size() > base()) stack_.pop_back();
      else stack_.resize(pop_mark());  // Python pops the mark when nothing is above it
      return;
    case op::POP_MARK: stack_.resize(pop_mark()); return;
    // DUP pushes the same node again, so both stack slots share it.
    case op::DUP: push(top()); return;

    case op::NONE: push(make(ValueKind::None)); return;
    case op::NEWTRUE:
    case op::NEWFALSE: {
      Value* v = make(ValueKind::Bool);
      v->bool_ = code == op::NEWTRUE;
      push(v);
      return;
    }
    case op::INT: {
      std::string_view line = read_line();
      if (line == "00" || line == "01") {  // protocol 0 booleans
        Value* v = make(ValueKind::Bool);
        v->bool_ = line == "01";
        push(v);
      } else {
        push(parse_decimal(line));
      }
      return;
    }
    case op::LONG: {
      std::string_view line = read_line();
      // Protocol 0 LONG lines may end in an L suffix, which is dropped before parsing.
      if (!line.empty() && line.back() == 'L') line.remove_suffix(1);
      push(parse_decimal(line));
      return;
    }
    // BININT is a signed 32-bit value: bytes FF FF FF FF read as -1.
    case op::BININT: push(make_i64(static_cast<int32_t>(static_cast<uint32_t>(read_le(4))))); return;
    // BININT1 and BININT2 are unsigned, 0..255 and 0..65535.
    case op::BININT1: push(make_i64(read_byte())); return;
    case op::BININT2: push(make_i64(static_cast<int64_t>(read_le(2)))); return;
    case op::LONG1: push(parse_le_int(read_bytes(read_byte()))); return;
    case op::LONG4: {
      // The four-byte length is read as signed, so lengths from 2^31 up count as negative and are
      // refused.
      auto n = static_cast<int32_t>(static_cast<uint32_t>(read_le(4)));
      if (n < 0) fail("negative length prefix");
      push(parse_le_int(read_bytes(static_cast<uint64_t>(n))));
      return;
    }
    case op::FLOAT: push(parse_float_text(read_line())); return;
    case op::BINFLOAT: {
      std::string_view b = read_bytes(8);
      uint64_t bits = 0;
      // BINFLOAT stores its IEEE double big-endian, unlike the little-endian integers, so its
      // bytes are shifted in from the most significant end.
      for (char c : b) bits = (bits << 8) | static_cast<uint8_t>(c);  // big-endian
      Value* v = make(ValueKind::Float);
      std::memcpy(&v->f64_, &bits, sizeof bits);
      push(v);
      return;
    }

    case op::SHORT_BINUNICODE: push(make_text(ValueKind::Str, read_bytes(read_byte()))); return;
    // BINUNICODE and BINUNICODE8 carry 4- and 8-byte little-endian lengths; read_bytes checks each
    // against the remaining input.
    case op::BINUNICODE: push(make_text(ValueKind::Str, read_bytes(read_le(4)))); return;
    case op::BINUNICODE8: push(make_text(ValueKind::Str, read_bytes(read_le(8)))); return;
    case op::UNICODE: {
      std::string_view line = read_line();
      Value* v = make(ValueKind::Str);
      switch (decode_raw_unicode_escape(line, v->text_)) {
        case TextStatus::Ok: break;
        case TextStatus::BadLiteral: fail(format("literal is invalid: {}", printable(line)));
        case TextStatus::NotUtf8: fail("string is not UTF-8 encoded");
      }
      push(v);
      return;
    }
    case op::SHORT_BINBYTES: push(make_text(ValueKind::Bytes, read_bytes(read_byte()))); return;
    case op::BINBYTES: push(make_text(ValueKind::Bytes, read_bytes(read_le(4)))); return;
    case op::BINBYTES8:
    // bytearray is read as Bytes; the two are not told apart.
    case op::BYTEARRAY8: push(make_text(ValueKind::Bytes, read_bytes(read_le(8)))); return;

    case op::EMPTY_LIST: push(make(ValueKind::List)); return;
    case op::EMPTY_DICT: push(make(ValueKind::Dict)); return;
    case op::EMPTY_SET: push(make(ValueKind::Set)); return;
    // An empty tuple is built from the empty range at the stack top, so it is marked hashable.
    case op::EMPTY_TUPLE: push(make_tuple_from(stack_.size())); return;
    case op::TUPLE1: tuple_n(1); return;
    case op::TUPLE2: tuple_n(2); return;
    case op::TUPLE3: tuple_n(3); return;
    case op::TUPLE: {
      size_t first = pop_mark();
      push(make_tuple_from(first));
      return;
    }
    case op::LIST: {
      size_t first = pop_mark();
      Value* list = make(ValueKind::List);
      list->items_.assign(stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
      stack_.resize(first);
      push(list);
      return;
    }
    case op::DICT: {
      size_t first = pop_mark();
      Value* dict = make(ValueKind::Dict);
      set_items(dict, first);
      push(dict);
      return;
    }
    case op::FROZENSET: {
      size_t first = pop_mark();
      Value* set = make(ValueKind::FrozenSet);
      add_items(set, first);
      push(set);
      return;
    }
    case op::APPEND: {
      Value* item = pop();
      // APPEND leaves the list on the stack so that further items can follow.
      Value* list = top();
      if (!list->is(ValueKind::List)) fail_stack_top("list", list);
      list->items_.push_back(item);
      return;
    }
    case op::APPENDS: {
      size_t first = pop_mark();
      // APPENDS, SETITEMS and ADDITEMS fill the container just below their mark and leave it on
      // the stack.
      Value* list = below_mark(first);
      if (!list->is(ValueKind::List)) fail_stack_top("list", list);
      list->items_.insert(list->items_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
      stack_.resize(first);
      return;
    }
    case op::SETITEM: {
      Value* value = pop();
      Value* key = pop();
      Value* dict = top();
      if (!dict->is(ValueKind::Dict)) fail_stack_top("dict", dict);
      require_hashable(key);
      dict->entries_.emplace_back(key, value);
      return;
    }
    case op::SETITEMS: {
      size_t first = pop_mark();
      Value* dict = below_mark(first);
      if (!dict->is(ValueKind::Dict)) fail_stack_top("dict", dict);
      set_items(dict, first);
      return;
    }
    case op::ADDITEMS: {
      size_t first = pop_mark();
      Value* set = below_mark(first);
      // ADDITEMS fills only a mutable Set; a FrozenSet is refused.
      if (!set->is(ValueKind::Set)) fail_stack_top("set", set);
      add_items(set, first);
      return;
    }

    case op::PUT: memo_put(parse_memo_id(read_line())); return;
    case op::BINPUT: memo_put(read_byte()); return;
    case op::LONG_BINPUT: memo_put(read_le(4)); return;
    // MEMOIZE uses the memo's size as the id, so with ids 0..k-1 already stored the next one is k.
    case op::MEMOIZE: memo_put(memo_.size()); return;
    case op::GET: memo_get(parse_memo_id(read_line())); return;
    case op::BINGET: memo_get(read_byte()); return;
    case op::LONG_BINGET: memo_get(read_le(4)); return;

    case op::GLOBAL: {
      std::string module(read_line());
      std::string_view name = read_line();
      push(make_global(module, name));
      return;
    }
    case op::STACK_GLOBAL: {
      // STACK_GLOBAL takes the name from the top and the module from below it; both must be Str.
      Value* name = pop();
      Value* module = pop();
      if (!name->is(ValueKind::Str)) fail_stack_top("string", name);
      if (!module->is(ValueKind::Str)) fail_stack_top("string", module);
      push(make_global(module->text_, name->text_));
      return;
    }
    case op::REDUCE: reduce(); return;

    default: fail(format("unsupported opcode {}", quoted_opcode(code)));
  }
}

// One pass over the result, without recursion: refuses cycles (a container
// appended into itself through the memo), leftover globals, excessive depth,
// and shared parts that would expand too far for the decoders, which walk
// shared nodes once per reference.
void PickleReader::check_tree(const Value* root) {
  // Expansion counts each node once per path that reaches it. The cap is 16 values per input byte,
  // with a floor of 2^22 = 4,194,304, so a 1,048,576-byte pickle may expand to 16,777,216 values.
  const uint64_t max_expanded = std::max<uint64_t>(uint64_t{16} * len_, uint64_t{1} << 22);
  const size_t n = tree_.nodes_.size();
  // The vectors are indexed by id_, so each node's id_ must lie below the node count.
  std::vector<uint8_t> state(n, 0);  // 0 unseen, 1 on the current path, 2 done
  std::vector<uint32_t> height(n, 0);
  std::vector<uint64_t> expanded(n, 0);

  auto child_count = [](const Value* v) {
    // A dict's children are its keys and values interleaved: entry i gives child 2i (the key) and
    // child 2i + 1 (the value).
    return v->is(ValueKind::Dict) ? 2 * v->entries_.size() : v->items_.size();
  };
  auto child = [](const Value* v, size_t i) {
    if (!v->is(ValueKind::Dict)) return v->items_[i];
    const auto& e = v->entries_[i / 2];
    return i % 2 ? e.second : e.first;
  };

  struct Frame {
    const Value* v;
    size_t next;
  };
  // An explicit stack of frames replaces recursion; next is the index of the next child to visit.
  std::vector<Frame> path{{root, 0}};
  state[root->id_] = 1;
  while (!path.empty()) {
    const Value* v = path.back().v;
    // A Global still in the result was never consumed by REDUCE.
    if (v->is(ValueKind::Global)) fail("unresolved global reference");
    size_t i = path.back().next;
    if (i < child_count(v)) {
      ++path.back().next;
      const Value* c = child(v, i);
      // Meeting a node that is still on the current path means a cycle, as when a list is appended
      // into itself through GET.
      if (state[c->id_] == 1) fail("recursive structure found");
      // A finished node is not entered again; its stored height and expansion are reused below.
      if (state[c->id_] == 0) {
        state[c->id_] = 1;
        path.push_back({c, 0});
      }
      continue;
    }
    uint32_t h = 0;
    uint64_t e = 1;
    for (size_t k = 0, m = child_count(v); k < m; ++k) {
      const Value* c = child(v, k);
      h = std::max(h, height[c->id_]);
      // Expansion sums the children's counts plus one for the node itself, clamped at max_expanded
      // + 1 so the sum cannot overflow. A list holding the same shared three-item list twice
      // counts 1 + 4 + 4 = 9.
      e = std::min(e + expanded[c->id_], max_expanded + 1);
    }
    height[v->id_] = h + 1;
    expanded[v->id_] = e;
    state[v->id_] = 2;
    // Height counts levels, with a leaf at 1, and is checked against ValueTree::kMaxDepth.
    if (h + 1 > ValueTree::kMaxDepth)
      fail(format("invalid value: nesting deeper than {} levels", ValueTree::kMaxDepth));
    if (e > max_expanded)
      fail(format("invalid value: shared references expand to more than {} values", max_expanded));
    path.pop_back();
  }
}

// Each call builds a fresh reader, so no stack, memo or tree carries over between inputs.
ValueTree read_pickle(const uint8_t* data, size_t len) { return PickleReader(data, len).run(); }

}  // namespace qv::kw
