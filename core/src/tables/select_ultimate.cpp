#include "tables/select_ultimate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>

#include "tables/lookup_expression.h"
#include "tables/pins.h"
#include "tables/registry.h"
#include "host/builders.h"
#include "host/cast.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/row_split.h"
#include "columnar/list_builder.h"
#include "columnar/list_lengths.h"
#include "columnar/list_rows.h"

namespace qv::tables {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kLimit = kSelectUltimateKeyLimit;

// What reading a key gave.
enum KeyState : uint8_t { kWhole = 0, kNull = 1, kNoCell = 2 };

bool is_list(const ColumnPtr& c) { return c->dtype().id == TypeId::List; }

// One key operand (issue age or duration), plain or List, read as whole
// numbers block by block: the values stay in their own type, so an integer
// key costs no cast.
class WholeKeys {
 public:
  WholeKeys(const ColumnPtr& column, const char* role) {
    col_ = rechunk(column);
    list_ = is_list(col_);
    rows_ = col_->single();
    values_ = list_ ? rows_.child() : rows_;
    if (!readable(values_.dtype->id)) {
      if (values_.dtype->id != TypeId::Decimal) {
        throw_error(ErrorKind::SchemaMismatch,
                    format("{} `{}` must hold numbers (whole ages or durations), got `{}`; cast it, e.g. "
                           "pl.col(\"{}\").cast(pl.Int64)",
                           role, col_->name(), col_->dtype().short_name(), col_->name()));
      }
      // Decimals: through Float64, which holds every whole age exactly.
      col_ = list_ ? cast_list_f64(col_) : cast_f64(col_);
      rows_ = col_->single();
      values_ = list_ ? rows_.child() : rows_;
    }
    values_have_nulls_ = values_.has_nulls();
  }

  bool list() const { return list_; }
  int64_t length() const { return col_->length(); }
  const ArrayView& rows() const { return rows_; }
  TypeId value_type() const { return values_.dtype->id; }
  bool values_have_nulls() const { return values_have_nulls_; }
  // The plain column's values or the List's items, unconverted.
  template <class T>
  const T* raw() const {
    return values_.values<T>();
  }

  // The value at `pos` of the plain column or the List's items, as a message shows it.
  std::string text(int64_t pos) const {
    if (!values_.is_valid(pos)) return "null";
    switch (values_.dtype->id) {
      case TypeId::Int8: return to_text(int64_t{raw<int8_t>()[pos]});
      case TypeId::Int16: return to_text(int64_t{raw<int16_t>()[pos]});
      case TypeId::Int32: return to_text(int64_t{raw<int32_t>()[pos]});
      case TypeId::Int64: return to_text(raw<int64_t>()[pos]);
      case TypeId::UInt8: return to_text(uint64_t{raw<uint8_t>()[pos]});
      case TypeId::UInt16: return to_text(uint64_t{raw<uint16_t>()[pos]});
      case TypeId::UInt32: return to_text(uint64_t{raw<uint32_t>()[pos]});
      case TypeId::UInt64: return to_text(raw<uint64_t>()[pos]);
      case TypeId::Float32: return to_text(static_cast<double>(raw<float>()[pos]));
      case TypeId::Float64: return to_text(raw<double>()[pos]);
      default: QV_ASSERT(false);
    }
    return {};
  }

  // Values [begin, begin + len) of the plain column or of the List's items.
  void read(int64_t begin, int64_t len, int64_t* out, uint8_t* state) const {
    switch (values_.dtype->id) {
      case TypeId::Int8: return read_as<int8_t>(begin, len, out, state);
      case TypeId::Int16: return read_as<int16_t>(begin, len, out, state);
      case TypeId::Int32: return read_as<int32_t>(begin, len, out, state);
      case TypeId::Int64: return read_as<int64_t>(begin, len, out, state);
      case TypeId::UInt8: return read_as<uint8_t>(begin, len, out, state);
      case TypeId::UInt16: return read_as<uint16_t>(begin, len, out, state);
      case TypeId::UInt32: return read_as<uint32_t>(begin, len, out, state);
      case TypeId::UInt64: return read_as<uint64_t>(begin, len, out, state);
      case TypeId::Float32: return read_as<float>(begin, len, out, state);
      case TypeId::Float64: return read_as<double>(begin, len, out, state);
      default: QV_ASSERT(false);
    }
  }

 private:
  static bool readable(TypeId id) {
    switch (id) {
      case TypeId::Int8:
      case TypeId::Int16:
      case TypeId::Int32:
      case TypeId::Int64:
      case TypeId::UInt8:
      case TypeId::UInt16:
      case TypeId::UInt32:
      case TypeId::UInt64:
      case TypeId::Float32:
      case TypeId::Float64: return true;
      default: return false;
    }
  }

  template <class T>
  void read_as(int64_t begin, int64_t len, int64_t* out, uint8_t* state) const {
    const T* x = values_.values<T>() + begin;
    for (int64_t i = 0; i < len; ++i) {
      bool whole;
      if constexpr (std::is_floating_point_v<T>) {
        const double v = static_cast<double>(x[i]);
        // NaN fails both comparisons.
        whole = v >= -static_cast<double>(kLimit) && v <= static_cast<double>(kLimit) && v == std::trunc(v);
        out[i] = whole ? static_cast<int64_t>(v) : 0;
      } else if constexpr (std::is_signed_v<T>) {
        whole = x[i] >= -kLimit && x[i] <= kLimit;
        out[i] = whole ? static_cast<int64_t>(x[i]) : 0;
      } else {
        whole = static_cast<uint64_t>(x[i]) <= static_cast<uint64_t>(kLimit);
        out[i] = whole ? static_cast<int64_t>(x[i]) : 0;
      }
      state[i] = whole ? kWhole : kNoCell;
    }
    if (values_have_nulls_) {
      for (int64_t i = 0; i < len; ++i) {
        if (!values_.is_valid(begin + i)) state[i] = kNull;
      }
    }
  }

  ColumnPtr col_;
  bool list_ = false;
  bool values_have_nulls_ = false;
  ArrayView rows_, values_;
};

// One whole-number axis of an array-stored part.
struct Axis {
  int64_t first = 0;
  uint64_t size = 0;
};

// Both parts as the pass reads them; holds the tables for the call.
struct Parts {
  TablePtr select, ultimate;
  Axis issue_age, duration, age;
  uint64_t select_stride = 0;
  const double* select_cells = nullptr;
  const double* ultimate_cells = nullptr;
  int64_t select_period = 0;
  int64_t age_offset = 0;

  // Keys within kLimit, so no sum overflows; a negative difference wraps to a
  // code above every axis size.
  double rate(int64_t issue_age_value, int64_t d) const {
    if (d <= select_period) {
      const auto ci = static_cast<uint64_t>(issue_age_value - issue_age.first);
      const auto cd = static_cast<uint64_t>(d - duration.first);
      return ci < issue_age.size && cd < duration.size ? select_cells[ci * select_stride + cd] : kNaN;
    }
    const auto ca = static_cast<uint64_t>(issue_age_value + d + age_offset - age.first);
    return ca < age.size ? ultimate_cells[ca] : kNaN;
  }

  // rate() for one issue age (within kLimit) and n integer durations of any
  // magnitude: the per-row terms are hoisted, and the differences taken in
  // unsigned arithmetic, where they wrap (defined) to codes past every axis
  // for out-of-range durations. True if any rate is NaN.
  template <class D>
  bool row_rates(int64_t issue_age_value, const D* d, int64_t n, double* y) const {
    const auto ci = static_cast<uint64_t>(issue_age_value - issue_age.first);
    const bool in_select = ci < issue_age.size;
    const double* row = select_cells + (in_select ? ci * select_stride : 0);
    const uint64_t select_size = in_select ? duration.size : 0;
    const auto first_duration = static_cast<uint64_t>(duration.first);
    const auto ultimate_base = static_cast<uint64_t>(issue_age_value + age_offset - age.first);
    bool any_nan = false;
    for (int64_t j = 0; j < n; ++j) {
      const auto dj = static_cast<int64_t>(d[j]);
      double v;
      if (dj <= select_period) {
        const uint64_t cd = static_cast<uint64_t>(dj) - first_duration;
        v = cd < select_size ? row[cd] : kNaN;
      } else {
        const uint64_t ca = ultimate_base + static_cast<uint64_t>(dj);
        v = ca < age.size ? ultimate_cells[ca] : kNaN;
      }
      y[j] = v;
      any_nan |= v != v;
    }
    return any_nan;
  }
};

// The part `part` of table `name`: the pinned version when one is given, else
// what the name holds in `registry`.
TablePtr find_part(const RegistryPtr& registry, const std::string& part, std::optional<uint64_t> version,
                   const std::string& name) {
  if (version) {
    TablePtr table = table_version(part, *version);
    if (!table) {
      throw_compute(
          format("the version of select-and-ultimate table '{}' this lookup was built from (its part '{}', "
                 "version {}) is no longer held in this process: {}.",
                 name, part, *version, kUnheldVersionCauses));
    }
    return table;
  }
  TablePtr table = registry->get_table(part);
  if (!table) {
    throw_compute(
        format("Select-and-ultimate table '{}' reads table '{}', which is not registered. Available "
               "tables: {}. Register it with SelectUltimateTable.register(\"{}\", ...).",
               name, part, quoted_names(registry->list_tables()), name));
  }
  return table;
}

const ArrayStorage& dense_part(const TablePtr& table, const std::string& part, size_t n_keys,
                               const std::string& name) {
  const auto* array = std::get_if<ArrayStorage>(&table->storage());
  bool dense = array != nullptr && table->key_columns().size() == n_keys;
  if (dense) {
    // Axes within the key bound keep every difference of keys in range.
    for (const auto& e : array->encoders()) {
      dense = dense && e.kind() == KeyEncoder::Kind::IntegerRange && e.offset() >= -kLimit && e.offset() <= kLimit;
    }
  }
  if (!dense) {
    throw_compute(
        format("Table '{}' is not a part of select-and-ultimate table '{}' (an array-stored table "
               "with {} whole-number key(s)); it was replaced by another table. Register '{}' again "
               "with SelectUltimateTable.register(\"{}\", ..., replace=True).",
               part, name, n_keys, name, name));
  }
  return *array;
}

Axis axis_of(const KeyEncoder& e) { return Axis{e.offset(), e.size()}; }

Parts read_parts(const SelectUltimateKwargs& kw) {
  if (kw.age_offset < -kLimit || kw.age_offset > kLimit) {
    throw_compute(
        format("age_offset {} is no attained-age offset; use a small whole number such as -1", kw.age_offset));
  }
  if (kw.select_version.has_value() != kw.ultimate_version.has_value()) {
    throw_compute("a select-and-ultimate lookup pins both of its parts or neither");
  }
  // One snapshot for both parts, so that a re-registration running meanwhile
  // is read whole or not at all.
  const RegistryPtr registry = get_global_assumption_registry();
  Parts p;
  p.select = find_part(registry, kw.select_table, kw.select_version, kw.name);
  p.ultimate = find_part(registry, kw.ultimate_table, kw.ultimate_version, kw.name);
  const ArrayStorage& select = dense_part(p.select, kw.select_table, 2, kw.name);
  const ArrayStorage& ultimate = dense_part(p.ultimate, kw.ultimate_table, 1, kw.name);
  p.issue_age = axis_of(select.encoders()[0]);
  p.duration = axis_of(select.encoders()[1]);
  p.age = axis_of(ultimate.encoders()[0]);
  p.select_stride = select.strides()[0];
  p.select_cells = select.cells();
  p.ultimate_cells = ultimate.cells();
  p.select_period = p.duration.first + static_cast<int64_t>(p.duration.size) - 1;
  p.age_offset = kw.age_offset;
  return p;
}

// Rates for n keys pairs; the second key steps by `d_step` (0: one value for
// all). Null slots are collected in `nulls`. True if any rate is NaN.
template <class Null>
bool fill_rates(const Parts& parts, const int64_t* ia, const uint8_t* ia_state, int64_t ia_step, const int64_t* d,
                const uint8_t* d_state, int64_t d_step, int64_t n, double* out, Null null) {
  bool any_nan = false;
  for (int64_t j = 0; j < n; ++j) {
    const uint8_t a = ia_state[j * ia_step], b = d_state[j * d_step];
    if (a == kNull || b == kNull) {
      out[j] = 0.0;
      null(j);
      continue;
    }
    out[j] = a == kWhole && b == kWhole ? parts.rate(ia[j * ia_step], d[j * d_step]) : kNaN;
    any_nan |= out[j] != out[j];
  }
  return any_nan;
}

LookupResult plain_lookup(const Parts& parts, const WholeKeys& ia, const WholeKeys& d, int64_t rows) {
  constexpr int64_t kBlock = 4096;
  Buffer values = Buffer::of<double>(static_cast<size_t>(rows > 0 ? rows : 1));
  ValidityBuilder validity(rows);
  std::atomic<bool> any_nan{false};
  const bool ia_one = ia.length() == 1, d_one = d.length() == 1;
  split::rows_marking(
      rows, rows,
      [&](int64_t first, int64_t last, std::vector<int64_t>& nulls) {
        std::vector<int64_t> a(kBlock), b(kBlock);
        std::vector<uint8_t> sa(kBlock), sb(kBlock);
        if (ia_one) ia.read(0, 1, a.data(), sa.data());
        if (d_one) d.read(0, 1, b.data(), sb.data());
        bool nan_here = false;
        for (int64_t begin = first; begin < last; begin += kBlock) {
          const int64_t len = std::min(kBlock, last - begin);
          if (!ia_one) ia.read(begin, len, a.data(), sa.data());
          if (!d_one) d.read(begin, len, b.data(), sb.data());
          nan_here |= fill_rates(parts, a.data(), sa.data(), ia_one ? 0 : 1, b.data(), sb.data(), d_one ? 0 : 1,
                                 len, values.as<double>() + begin, [&](int64_t j) { nulls.push_back(begin + j); });
        }
        if (nan_here) any_nan.store(true, std::memory_order_relaxed);
      },
      [&](int64_t i) { validity.set_null(i); });
  const int64_t nulls = validity.null_count();
  return {make_primitive("lookup_result", kFloat64, std::move(values), rows, validity.finish(), nulls),
          any_nan.load()};
}

// Elements of row r of a List key, or nullopt for a null row.
std::optional<std::pair<int64_t, int64_t>> row_range(const WholeKeys& k, int64_t r) {
  if (!k.rows().is_valid(r)) return std::nullopt;
  return k.rows().list_range(r);
}

// A list lookup's rows: the lead key's lists (the issue ages when they are a
// List, else the durations), beside the other key's lists or plain values.
struct ListKeys {
  const WholeKeys& ia;
  const WholeKeys& d;
  const WholeKeys& lead;
  const WholeKeys* other;  // the durations when both keys are Lists
  const WholeKeys& plain;  // read only when `other` is null

  ListKeys(const WholeKeys& ia_, const WholeKeys& d_)
      : ia(ia_),
        d(d_),
        lead(ia_.list() ? ia_ : d_),
        other(ia_.list() && d_.list() ? &d_ : nullptr),
        plain(ia_.list() ? d_ : ia_) {}

  // Row r's length: a null row where a List key is null; unequal Lists fail.
  int64_t length(int64_t r) const {
    const auto range = row_range(lead, r);
    const auto other_range = other ? row_range(*other, r) : range;
    if (!range || !other_range) return columnar::kNullRow;
    const int64_t len = range->second - range->first;
    const int64_t other_len = other_range->second - other_range->first;
    if (len != other_len) {
      columnar::throw_unequal_lengths("SelectUltimateTable.lookup", r, {"issue_age", ia.list() ? len : other_len},
                                      {"duration", ia.list() ? other_len : len});
    }
    return len;
  }
};

// The rates of a list lookup with a plain issue age and List durations of type
// D without nulls, read where the durations lie; sets `any_nan` if a rate is NaN.
template <class D>
ColumnPtr plain_issue_age_rows(const Parts& parts, const ListKeys& keys, int64_t rows,
                               std::atomic<bool>& any_nan) {
  const D* items = keys.d.raw<D>();
  const bool ia_one = keys.ia.length() == 1;
  int64_t fixed_value = 0;
  uint8_t fixed_state = kWhole;
  if (ia_one) keys.ia.read(0, 1, &fixed_value, &fixed_state);
  return columnar::list_rows(
      "lookup_result", rows, [&](int64_t r) { return keys.length(r); },
      [&](int64_t r, double* y, auto null) {
        const auto [begin, end] = keys.d.rows().list_range(r);
        int64_t value = fixed_value;
        uint8_t state = fixed_state;
        if (!ia_one) keys.ia.read(r, 1, &value, &state);
        bool nan = false;
        if (state == kWhole) {
          nan = parts.row_rates(value, items + begin, end - begin, y);
        } else if (state == kNoCell) {
          std::fill(y, y + (end - begin), kNaN);
          nan = true;
        } else {
          for (int64_t k = 0; k < end - begin; ++k) null(k);
        }
        if (nan) any_nan.store(true, std::memory_order_relaxed);
      });
}

LookupResult list_lookup(const Parts& parts, const WholeKeys& ia, const WholeKeys& d, int64_t rows) {
  const ListKeys keys(ia, d);
  std::atomic<bool> any_nan{false};
  // The usual case, a plain issue age beside integer durations without nulls.
  if (!ia.list() && !d.values_have_nulls()) {
    switch (d.value_type()) {
      case TypeId::Int64: return {plain_issue_age_rows<int64_t>(parts, keys, rows, any_nan), any_nan.load()};
      case TypeId::Int32: return {plain_issue_age_rows<int32_t>(parts, keys, rows, any_nan), any_nan.load()};
      default: break;
    }
  }
  ColumnPtr out = columnar::list_rows(
      "lookup_result", rows, [&](int64_t r) { return keys.length(r); },
      [&](int64_t r, double* y, auto null) {
        // Scratch of this thread, reused from row to row.
        thread_local std::vector<int64_t> a, b;
        thread_local std::vector<uint8_t> sa, sb;
        const auto range = row_range(keys.lead, r);
        const int64_t len = range->second - range->first;
        a.resize(static_cast<size_t>(len));
        sa.resize(static_cast<size_t>(len));
        keys.lead.read(range->first, len, a.data(), sa.data());
        int64_t step = 1;
        if (keys.other) {
          b.resize(static_cast<size_t>(len));
          sb.resize(static_cast<size_t>(len));
          keys.other->read(keys.other->rows().list_range(r).first, len, b.data(), sb.data());
        } else {
          b.resize(1);
          sb.resize(1);
          keys.plain.read(keys.plain.length() == 1 ? 0 : r, 1, b.data(), sb.data());
          step = 0;
        }
        // The lead is the issue age unless only the duration is a List.
        const bool nan = ia.list()
                             ? fill_rates(parts, a.data(), sa.data(), 1, b.data(), sb.data(), step, len, y, null)
                             : fill_rates(parts, b.data(), sb.data(), 0, a.data(), sa.data(), 1, len, y, null);
        if (nan) any_nan.store(true, std::memory_order_relaxed);
      });
  return {out, any_nan.load()};
}

// ------------------------------------------------------------ misses

constexpr size_t kShownMisses = 3;

// Where key `k` of result row `r`, element `j` lies in its operand.
int64_t key_position(const WholeKeys& k, int64_t r, int64_t j) {
  const int64_t row = k.length() == 1 ? 0 : r;
  return k.list() ? k.rows().list_range(row).first + j : row;
}

std::string span(int64_t first, uint64_t size) {
  return format("{} to {}", first, first + static_cast<int64_t>(size) - 1);
}

// Why the key pair at these positions found no rate.
std::string describe_miss(const Parts& p, const WholeKeys& ia, int64_t ia_pos, const WholeKeys& d, int64_t d_pos) {
  int64_t a = 0, dur = 0;
  uint8_t sa = kWhole, sd = kWhole;
  ia.read(ia_pos, 1, &a, &sa);
  d.read(d_pos, 1, &dur, &sd);
  const std::string keys = format("issue age {}, duration {}", ia.text(ia_pos), d.text(d_pos));
  if (sa != kWhole) return keys + " (the issue age is no whole number)";
  if (sd != kWhole) return keys + " (the duration is no whole number)";
  if (dur < 1) return keys + " (durations count from 1)";
  if (dur <= p.select_period) {
    if (static_cast<uint64_t>(a - p.issue_age.first) >= p.issue_age.size) {
      return format("{} (the select grid covers issue ages {})", keys, span(p.issue_age.first, p.issue_age.size));
    }
    if (static_cast<uint64_t>(dur - p.duration.first) >= p.duration.size) {
      return format("{} (the select grid covers durations {})", keys, span(p.duration.first, p.duration.size));
    }
    return keys + " (the select cell is empty)";
  }
  const int64_t attained = a + dur + p.age_offset;
  const std::string where = format("{}, attained age {}", keys, attained);
  if (static_cast<uint64_t>(attained - p.age.first) >= p.age.size) {
    return format("{} (the ultimate column covers attained ages {})", where, span(p.age.first, p.age.size));
  }
  return where + " (the ultimate cell is empty)";
}

// Fails naming the first misses of a result that holds NaN rates.
[[noreturn]] void raise_misses(const Parts& p, const WholeKeys& ia, const WholeKeys& d, const ColumnPtr& result,
                               const std::string& name) {
  const ColumnPtr col = rechunk(result);
  const ArrayView v = col->single();
  const bool list = v.dtype->id == TypeId::List;
  const ArrayView values = list ? v.child() : v;
  const double* x = values.values<double>();
  int64_t missing = 0;
  std::string shown;
  for (int64_t r = 0; r < v.length(); ++r) {
    if (!v.is_valid(r)) continue;
    const auto [begin, end] = list ? v.list_range(r) : std::pair<int64_t, int64_t>{r, r + 1};
    for (int64_t i = begin; i < end; ++i) {
      if (!values.is_valid(i) || x[i] == x[i]) continue;
      if (static_cast<size_t>(missing) < kShownMisses) {
        const int64_t j = i - begin;
        shown += missing ? "; " : "";
        shown += list ? format("row {}, element {}: ", r, j) : format("row {}: ", r);
        shown += describe_miss(p, ia, key_position(ia, r, j), d, key_position(d, r, j));
      }
      ++missing;
    }
  }
  throw_compute(
      format("Select-and-ultimate table '{}' has no rate for {} key(s); first misses: {}. To give "
             "missing keys a value instead of failing, pass on_missing=\"nan\" (NaN), "
             "on_missing=\"null\" (null) or fill_value=<number> to lookup(...).",
             name, missing, shown));
}

LookupResult empty_result(bool list) {
  if (!list) return {float64_builder(0).finish("lookup_result"), false};
  return {columnar::F64ListBuilder(0, 0).finish("lookup_result"), false};
}

}  // namespace

Field select_ultimate_output_type(const std::vector<Field>& fields) {
  bool any_list = false;
  for (const auto& f : fields) any_list = any_list || f.dtype.id == TypeId::List;
  return Field{"lookup_result", any_list ? DataType::list(kFloat64) : kFloat64};
}

ColumnPtr lookup_select_ultimate(const std::vector<ColumnPtr>& keys, const SelectUltimateKwargs& kwargs) {
  if (keys.size() != 2) {
    throw_error(ErrorKind::ShapeMismatch,
                format("a select-and-ultimate lookup takes 2 keys (issue age, duration), got {}", keys.size()));
  }
  const Parts parts = read_parts(kwargs);
  const WholeKeys ia(keys[0], "issue age"), d(keys[1], "duration");
  const bool list = ia.list() || d.list();
  const int64_t rows = std::max(ia.length(), d.length());
  for (const WholeKeys* k : {&ia, &d}) {
    if (k->length() != rows && k->length() != 1) {
      throw_error(ErrorKind::ShapeMismatch,
                  format("key lengths differ: {} and {} rows; give keys of one length (or one value for all)",
                         ia.length(), d.length()));
    }
  }
  // A one-row List beside longer keys stands for every row, as in plain lookups.
  if (ia.list() && ia.length() == 1 && rows > 1) {
    return lookup_select_ultimate({broadcast(keys[0], 0, rows), keys[1]}, kwargs);
  }
  if (d.list() && d.length() == 1 && rows > 1) {
    return lookup_select_ultimate({keys[0], broadcast(keys[1], 0, rows)}, kwargs);
  }
  const bool empty = ia.length() == 0 || d.length() == 0;
  const LookupResult result = empty ? empty_result(list)
                                    : (list ? list_lookup(parts, ia, d, rows) : plain_lookup(parts, ia, d, rows));
  if (result.any_nan && raises_on_missing(kwargs.on_missing))
    raise_misses(parts, ia, d, result.column, kwargs.name);
  return apply_missing_policy(result, keys, kwargs.name, kwargs.on_missing, kwargs.fill_value);
}

}  // namespace qv::tables
