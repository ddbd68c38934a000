/*
 * Converts between Arrow C data interface structures and the host's DataType, Field and Column.
 * Import reads a schema's format string, plus metadata and flags for dictionaries, into a
 * DataType, recursing through children; import_series then wraps each incoming array in a Chunk
 * and checks its buffer and child counts against that type. Export goes the other way:
 * export_field builds an ArrowSchema tree whose strings and children live in a SchemaPrivate freed
 * by release_schema, and export_series hands out chunks through share_array inside a record freed
 * by release_exported_series.
 */
#include "host/ffi.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/array_tree.h"
#include "host/builders.h"
#include "support/error.h"

namespace qv {
namespace {

// Every format parse failure ends here; [[noreturn]] lets the value-returning parsers call it from
// a switch default without a following return.
[[noreturn]] void bad_format(std::string_view f) {
  throw_fatal("unsupported Arrow format '" + std::string(f) + "'");
}

// Maps the unit letter of a temporal format; f is passed only for the error message.
TimeUnit unit_of(char c, std::string_view f) {
  switch (c) {
    case 's': return TimeUnit::Seconds;
    case 'm': return TimeUnit::Milliseconds;
    case 'u': return TimeUnit::Microseconds;
    case 'n': return TimeUnit::Nanoseconds;
    default: bad_format(f);
  }
}

// Inverse of unit_of for export; the final return only covers an enum value outside the four
// units.
char unit_char(TimeUnit u) {
  switch (u) {
    case TimeUnit::Seconds: return 's';
    case TimeUnit::Milliseconds: return 'm';
    case TimeUnit::Microseconds: return 'u';
    case TimeUnit::Nanoseconds: return 'n';
  }
  return 'u';
}

// Arrow's binary metadata: int32 count, then (int32 len, key, int32 len, value)*.
std::optional<std::string_view> metadata_value(const char* metadata, std::string_view key) {
  // A null metadata pointer means no key is present.
  if (!metadata) return std::nullopt;
  int32_t n;
  std::memcpy(&n, metadata, 4);
  const char* p = metadata + 4;
  // Walks the pairs in order and returns the first value whose key matches, reading at most 1024
  // pairs. Keys and values are views into the metadata bytes, so the result is valid only as long
  // as the schema's metadata is.
  for (int32_t i = 0; i < n && i < 1024; ++i) {
    int32_t klen, vlen;
    std::memcpy(&klen, p, 4);
    // A negative length ends the search with no value.
    if (klen < 0) return std::nullopt;
    std::string_view k(p + 4, static_cast<size_t>(klen));
    p += 4 + klen;
    std::memcpy(&vlen, p, 4);
    if (vlen < 0) return std::nullopt;
    std::string_view v(p + 4, static_cast<size_t>(vlen));
    p += 4 + vlen;
    if (k == key) return v;
  }
  return std::nullopt;
}

// An Enum's categories as the host lists them: "<byte length>;<text>" for each,
// in order ("2;zz1;a" is zz, a). Null when the list does not read that way.
std::shared_ptr<const std::vector<std::string>> enum_categories(std::string_view listed) {
  auto out = std::make_shared<std::vector<std::string>>();
  while (!listed.empty()) {
    size_t len = 0;
    const auto [end, ec] = std::from_chars(listed.data(), listed.data() + listed.size(), len);
    const size_t digits = static_cast<size_t>(end - listed.data());
    // Each entry needs a parsed length immediately followed by ';'; a non-number, digits with
    // nothing after them, or a missing ';' make the whole list unreadable. An empty listing gives
    // an empty vector, not null.
    if (ec != std::errc() || digits == listed.size() || listed[digits] != ';') return nullptr;
    listed.remove_prefix(digits + 1);
    // A length running past the remaining text also rejects the list.
    if (len > listed.size()) return nullptr;
    out->emplace_back(listed.substr(0, len));
    listed.remove_prefix(len);
  }
  return out;
}

// Decodes a non-dictionary Arrow format string. Single-character codes map directly; longer ones
// are matched by exact text or prefix and parsed for their parameters. Nested formats recurse
// through dtype_from_schema or import_field for each child.
DataType dtype_of_value_format(const ArrowSchema* s) {
  const std::string_view f = s->format ? s->format : "";
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n': return DataType(TypeId::Null);
      case 'b': return DataType(TypeId::Boolean);
      case 'c': return DataType(TypeId::Int8);
      case 'C': return DataType(TypeId::UInt8);
      case 's': return DataType(TypeId::Int16);
      case 'S': return DataType(TypeId::UInt16);
      case 'i': return DataType(TypeId::Int32);
      case 'I': return DataType(TypeId::UInt32);
      case 'l': return DataType(TypeId::Int64);
      case 'L': return DataType(TypeId::UInt64);
      case 'e': return DataType(TypeId::Float16);
      case 'f': return DataType(TypeId::Float32);
      case 'g': return DataType(TypeId::Float64);
      case 'u':
      case 'U':
      case 'z':
      case 'Z': {
        DataType t((f[0] == 'u' || f[0] == 'U') ? TypeId::String : TypeId::Binary);
        // Lowercase 'u'/'z' use 32-bit offsets and uppercase 'U'/'Z' 64-bit ones; the view formats
        // below keep the default phys, kPhysView.
        t.phys = (f[0] == 'u' || f[0] == 'z') ? kPhysSmall : kPhysLarge;
        return t;
      }
      default: bad_format(f);
    }
  }
  if (f == "vu") return DataType(TypeId::String);
  if (f == "vz") return DataType(TypeId::Binary);
  if (f == "_pli128") return DataType(TypeId::Int128);
  if (f == "_plu128") return DataType(TypeId::UInt128);
  if (f == "tdD") return DataType(TypeId::Date);
  // Timestamp: unit letter at index 2, then ':' and a possibly empty time zone. "tsu:UTC" gives
  // microseconds in UTC; "tsn:" gives a naive nanosecond datetime.
  if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':') {
    return DataType::datetime(unit_of(f[2], f), std::string(f.substr(4)));
  }
  if (f.size() == 3 && f.substr(0, 2) == "tD") {
    DataType t(TypeId::Duration);
    t.unit = unit_of(f[2], f);
    return t;
  }
  // Any time unit maps to Time and the unit is not kept; export always writes nanoseconds.
  if (f.size() == 3 && f.substr(0, 2) == "tt") return DataType(TypeId::Time);
  if (f.size() > 2 && f.substr(0, 2) == "d:") {
    int p = 0, sc = 0;
    // Precision and scale are the first two integers after "d:": "d:10,2" gives precision 10,
    // scale 2.
    if (std::sscanf(std::string(f.substr(2)).c_str(), "%d,%d", &p, &sc) != 2) bad_format(f);
    return DataType::decimal(p, sc);
  }
  if (f == "+L" || f == "+l") {
    if (s->n_children != 1) bad_format(f);
    DataType t = DataType::list(dtype_from_schema(s->children[0]));
    // List offset width: "+l" is 32-bit, "+L" 64-bit.
    t.phys = f == "+l" ? kPhysSmall : kPhysLarge;
    return t;
  }
  if (f.size() > 3 && f.substr(0, 3) == "+w:") {
    if (s->n_children != 1) bad_format(f);
    // The width is the text after "+w:" parsed by std::stoll, which throws its own exception on a
    // non-number.
    return DataType::array(dtype_from_schema(s->children[0]), std::stoll(std::string(f.substr(3))));
  }
  if (f == "+s") {
    std::vector<Field> fields;
    for (int64_t i = 0; i < s->n_children; ++i) fields.push_back(import_field(s->children[i]));
    return DataType::structure(std::move(fields));
  }
  bad_format(f);
}

// For a dictionary-encoded array the schema's own format is the index type; this returns that
// index's byte width for phys and rejects non-integer formats.
uint8_t index_width(std::string_view f) {
  if (f == "c" || f == "C") return 1;
  if (f == "s" || f == "S") return 2;
  if (f == "i" || f == "I") return 4;
  if (f == "l" || f == "L") return 8;
  bad_format(f);
}

// Buffers a well-formed array of this type carries (view strings: at least).
void check_array(const ArrowArray* a, const DataType& t) {
  if (a == nullptr || a->release == nullptr || a->length < 0 || a->offset < 0) {
    throw_fatal("malformed Arrow array");
  }
  // The default of 2 covers validity plus one values or offsets buffer, which includes List; Null
  // needs none, Struct and fixed-size Array only validity.
  int64_t want = 2;
  switch (t.id) {
    case TypeId::Null: want = 0; break;
    case TypeId::Struct: want = 1; break;
    case TypeId::Array: want = 1; break;
    // Validity, offsets or views, then data (offset layouts) or the data
    // buffer sizes (views, which may have no data buffer at all).
    case TypeId::String:
    case TypeId::Binary: want = 3; break;
    default: break;
  }
  if (a->n_buffers < want) throw_fatal("Arrow array has too few buffers");
  // Children and dictionaries are checked recursively against the matching inner or field types,
  // so a mismatch anywhere in the tree is fatal.
  if (t.id == TypeId::List || t.id == TypeId::Array) {
    if (a->n_children != 1) throw_fatal("list array without child");
    check_array(a->children[0], t.inner_type());
  } else if (t.id == TypeId::Struct) {
    // The child count must equal the field count before fields are indexed by child position.
    if (a->n_children != static_cast<int64_t>(t.fields->size())) throw_fatal("struct arity mismatch");
    for (int64_t i = 0; i < a->n_children; ++i) check_array(a->children[i], (*t.fields)[i].dtype);
  } else if (t.is_categorical()) {
    if (a->dictionary == nullptr) throw_fatal("categorical array without dictionary");
    check_array(a->dictionary, t.inner_type());
  }
}

// ---- export of schemas

struct SchemaPrivate {
  // Owns the strings whose c_str pointers the exported schema exposes and the child schemas it
  // allocated; it must outlive every use of those pointers.
  std::string format, name, metadata;
  std::vector<ArrowSchema*> children;
};

// Releases and deletes each child, then frees the private block and nulls release, which marks the
// schema as released; a second call returns at the top.
void release_schema(ArrowSchema* s) {
  if (s == nullptr || s->release == nullptr) return;
  auto* priv = static_cast<SchemaPrivate*>(s->private_data);
  for (ArrowSchema* c : priv->children) {
    if (c->release) c->release(c);
    delete c;
  }
  delete priv;
  s->release = nullptr;
  s->private_data = nullptr;
}

// Encodes a DataType as an Arrow format string, the inverse of dtype_of_value_format. Strings
// choose by phys: kPhysView gives "vu", kPhysLarge "U", anything else "u". Lists use "+l" only for
// kPhysSmall, so the default phys exports as "+L". Categorical and Enum have no case here and
// throw.
std::string format_of(const DataType& t) {
  switch (t.id) {
    case TypeId::Null: return "n";
    case TypeId::Boolean: return "b";
    case TypeId::Int8: return "c";
    case TypeId::UInt8: return "C";
    case TypeId::Int16: return "s";
    case TypeId::UInt16: return "S";
    case TypeId::Int32: return "i";
    case TypeId::UInt32: return "I";
    case TypeId::Int64: return "l";
    case TypeId::UInt64: return "L";
    case TypeId::Int128: return "_pli128";
    case TypeId::UInt128: return "_plu128";
    case TypeId::Float16: return "e";
    case TypeId::Float32: return "f";
    case TypeId::Float64: return "g";
    case TypeId::String: return t.phys == kPhysView ? "vu" : t.phys == kPhysLarge ? "U" : "u";
    case TypeId::Binary: return t.phys == kPhysView ? "vz" : t.phys == kPhysLarge ? "Z" : "z";
    case TypeId::Date: return "tdD";
    case TypeId::Datetime: return std::string("ts") + unit_char(t.unit) + ":" + t.tz;
    case TypeId::Duration: return std::string("tD") + unit_char(t.unit);
    case TypeId::Time: return "ttn";
    case TypeId::Decimal: return "d:" + std::to_string(t.precision) + "," + std::to_string(t.scale);
    case TypeId::List: return t.phys == kPhysSmall ? "+l" : "+L";
    case TypeId::Array: return "+w:" + std::to_string(t.width);
    case TypeId::Struct: return "+s";
    default: throw_fatal("cannot export data type " + t.long_name());
  }
}

}  // namespace

DataType dtype_from_schema(const ArrowSchema* s) {
  if (s == nullptr || s->format == nullptr) throw_fatal("malformed Arrow schema");
  // A schema with a dictionary is categorical: its own format is the index type and the
  // dictionary's format the value type. It becomes Enum when the metadata key is present or the
  // ordered flag is set.
  if (s->dictionary != nullptr) {
    const std::optional<std::string_view> categories = metadata_value(s->metadata, "_PL_ENUM_VALUES2");
    const bool is_enum = categories || (s->flags & ARROW_FLAG_DICTIONARY_ORDERED);
    DataType t(is_enum ? TypeId::Enum : TypeId::Categorical);
    t.phys = index_width(s->format);
    t.inner = std::make_shared<const DataType>(dtype_of_value_format(s->dictionary));
    // Unreadable category text leaves categories null, which long_name shows as an elided list.
    if (categories) t.categories = enum_categories(*categories);
    return t;
  }
  return dtype_of_value_format(s);
}

Field import_field(const ArrowSchema* s) {
  DataType t = dtype_from_schema(s);
  // A missing name becomes an empty string.
  return Field{s->name ? s->name : "", std::move(t)};
}

ColumnPtr import_series(ExportedSeries* record) {
  // Works on a copy of the record; release is called on the copy both after success and on any
  // exception, which is then rethrown.
  ExportedSeries copy = *record;
  std::vector<ChunkPtr> chunks;
  try {
    Field field = import_field(copy.schema);
    // A positive count requires the array list; a count of 0 gives a column with no chunks.
    if (copy.chunk_count > 0 && copy.arrays == nullptr) throw_fatal("exchange record without arrays");
    for (uint64_t i = 0; i < copy.chunk_count; ++i) {
      ArrowArray* a = copy.arrays[i];
      // Take over first so the buffers are released even if the layout is bad.
      if (a == nullptr || a->release == nullptr) throw_fatal("released Arrow array in input");
      auto chunk = std::make_shared<const Chunk>(a);
      chunks.push_back(chunk);
      // Checked after the chunk is pushed, so on failure the chunk is already held by the local
      // vector and is destroyed with it as the exception unwinds.
      check_array(&chunk->array(), field.dtype);
    }
    if (copy.release) copy.release(&copy);
    return std::make_shared<Column>(std::move(field.name), std::move(field.dtype), std::move(chunks));
  } catch (...) {
    if (copy.release) copy.release(&copy);
    throw;
  }
}

// Fills out recursively: a list or fixed-size array gets one child named "item", a struct one
// child per field. No dictionary or metadata is written, and every field is flagged nullable.
void export_field(const Field& field, ArrowSchema* out) {
  auto priv = std::make_unique<SchemaPrivate>();
  priv->format = format_of(field.dtype);
  priv->name = field.name;
  if (field.dtype.id == TypeId::List || field.dtype.id == TypeId::Array) {
    auto* c = new ArrowSchema{};
    priv->children.push_back(c);
    export_field(Field{"item", field.dtype.inner_type()}, c);
  } else if (field.dtype.id == TypeId::Struct) {
    for (const auto& f : *field.dtype.fields) {
      auto* c = new ArrowSchema{};
      priv->children.push_back(c);
      export_field(f, c);
    }
  }
  *out = ArrowSchema{};
  // priv's strings and child vector no longer change from here, so these pointers stay valid until
  // release_schema deletes priv.
  out->format = priv->format.c_str();
  out->name = priv->name.c_str();
  out->metadata = nullptr;
  out->flags = ARROW_FLAG_NULLABLE;
  out->n_children = static_cast<int64_t>(priv->children.size());
  out->children = priv->children.empty() ? nullptr : priv->children.data();
  out->dictionary = nullptr;
  out->release = release_schema;
  // Ownership of priv passes to the schema only after every field of out is filled.
  out->private_data = priv.release();
}

void export_chunk(const ChunkPtr& chunk, ArrowArray* out) { share_array(chunk->array(), chunk, out); }

namespace {

// Records what export_series allocated so release_exported_series can free the schema, each array
// holder and the pointer list.
struct ExportedSeriesPrivate {
  ArrowSchema* schema;
  ArrowArray** arrays;
  size_t n_arrays;
};

}  // namespace

void export_series(const ColumnPtr& input, ExportedSeries* out) {
  // A column with no chunks is replaced by full_null's zero-row column of the same name and type
  // before export.
  ColumnPtr col = input->n_chunks() == 0 ? full_null(input->name(), input->dtype(), 0) : input;
  auto* schema = new ArrowSchema{};
  export_field(Field{col->name(), col->dtype()}, schema);
  const size_t n = col->n_chunks();
  // Each array is its own heap holder, so the consumer can move its contents out while release
  // later deletes only the holders.
  auto** arrays = new ArrowArray*[n];
  for (size_t i = 0; i < n; ++i) {
    arrays[i] = new ArrowArray{};
    export_chunk(col->chunk_ptr(i), arrays[i]);
  }
  out->schema = schema;
  out->arrays = arrays;
  out->chunk_count = n;
  out->release = release_exported_series;
  // release and private_data are set last, so the record is complete only once this function
  // returns.
  out->private_data = new ExportedSeriesPrivate{schema, arrays, n};
}

void release_exported_series(ExportedSeries* record) {
  if (record == nullptr || record->private_data == nullptr) return;
  auto* priv = static_cast<ExportedSeriesPrivate*>(record->private_data);
  // The consumer has moved every array's contents out; free the holders only.
  for (size_t i = 0; i < priv->n_arrays; ++i) delete priv->arrays[i];
  // release is cleared before freeing, marking the record as released; private_data is nulled last
  // so a repeat call returns at the top.
  record->release = nullptr;
  // The schema is released through its own callback, which frees its children and SchemaPrivate,
  // before its holder is deleted.
  if (priv->schema->release) priv->schema->release(priv->schema);
  delete priv->schema;
  delete[] priv->arrays;
  delete priv;
  record->private_data = nullptr;
}

}  // namespace qv
