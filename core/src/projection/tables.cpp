/*
 * Builds a TableReader from a TableRef and answers one lookup at a time. The constructor resolves
 * the table (its pinned version, or the registry's current one when unpinned) and maps the
 * missing-key rule. For a select-and-ultimate table it checks that both parts are array-stored
 * with whole-number key ranges and caches their axes and cells. For a plain array table whose keys
 * are all ranges it records the dimensions for dense access. at() sends each call to the
 * select-and-ultimate, array or hash reader, and each returns NaN when no entry matches instead of
 * raising.
 */
#include "projection/tables.h"

#include <cmath>
#include <limits>
#include <vector>

#include "tables/key_encoder.h"
#include "tables/pins.h"
#include "tables/registry.h"
#include "tables/select_ultimate.h"
#include "host/builders.h"
#include "support/error.h"
#include "support/fmt.h"

namespace qv::projection {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr int64_t kKeyLimit = tables::kSelectUltimateKeyLimit;

// A part of a select-and-ultimate table whose pinned version is missing.
[[noreturn]] void throw_unheld_part(const std::string& label, const std::string& part, uint64_t version) {
  throw_compute(
      format("projection: the version of select-and-ultimate table '{}' the projection was built with (its "
             "part '{}', version {}) is no longer held in this process: {}.",
             label, part, version, tables::kUnheldVersionCauses));
}

tables::TablePtr resolve(const TableRef& ref) {
  if (ref.select_ultimate) {
    // A select-and-ultimate reference must carry a pin; an unpinned one raises rather than falling
    // back to the registry.
    if (!ref.version)
      throw_compute(format("projection: select-and-ultimate table '{}' carries no pin", ref.label));
    tables::TablePtr table = tables::table_version(ref.name, *ref.version);
    if (!table) {
      throw_unheld_part(ref.label, ref.name, *ref.version);
    }
    return table;
  }
  if (ref.version) {
    tables::TablePtr table = tables::table_version(ref.name, *ref.version);
    if (!table) {
      throw_compute(
          format("projection: the version of table '{}' the projection was built with (version {}) is no longer "
                 "held in this process: {}.",
                 ref.name, *ref.version, tables::kUnheldVersionCauses));
    }
    return table;
  }
  tables::TablePtr table = tables::get_global_assumption_registry()->get_table(ref.name);
  if (!table) throw_compute(format("projection: table '{}' is not registered", ref.name));
  return table;
}

// Part `part` of a select-and-ultimate table: array-stored with n_keys
// whole-number axes within the key bound.
const tables::ArrayStorage& dense_part(const tables::TablePtr& table, const std::string& part, size_t n_keys,
                                       const std::string& label) {
  // A part counts as dense only if it is array-stored, has exactly n_keys key columns, and every
  // encoder is an integer range whose offset lies within the key bound.
  const auto* array = std::get_if<tables::ArrayStorage>(&table->storage());
  bool dense = array != nullptr && table->key_columns().size() == n_keys;
  for (size_t k = 0; dense && k < n_keys; ++k) {
    const tables::KeyEncoder& e = array->encoders()[k];
    dense = e.kind() == tables::KeyEncoder::Kind::IntegerRange && e.offset() >= -kKeyLimit &&
            e.offset() <= kKeyLimit;
  }
  if (!dense) {
    throw_compute(
        format("projection: table '{}' is not a part of select-and-ultimate table '{}' (an array-stored "
               "table with {} whole-number key(s))",
               part, label, n_keys));
  }
  return *array;
}

}  // namespace

TableReader::TableReader(const TableRef& ref)
    : table_(resolve(ref)),
      name_(ref.select_ultimate ? ref.label : ref.name),
      n_keys_(static_cast<size_t>(ref.n_keys)) {
  // "raise", or any other string, leaves missing_ at its default Raise.
  if (ref.on_missing == "nan" || ref.on_missing == "null") {
    missing_ = Missing::Nan;  // a projection's values are numbers: no value reads as NaN
  } else if (ref.on_missing == "fill") {
    missing_ = Missing::Fill;
    // "fill" with no fill value fills with NaN.
    fill_ = ref.fill_value.value_or(kNaN);
  }
  if (ref.select_ultimate) {
    if (n_keys_ != 2) {
      throw_compute(format("projection: select-and-ultimate table '{}' takes 2 keys, the lookup gives {}",
                           ref.label, n_keys_));
    }
    // The ultimate part needs its own pin, and the age offset must stay within the key bound.
    if (!ref.ultimate_version || ref.age_offset < -kKeyLimit || ref.age_offset > kKeyLimit) {
      throw_compute(format("projection: malformed select-and-ultimate table '{}'", ref.label));
    }
    ultimate_ = tables::table_version(ref.ultimate_name, *ref.ultimate_version);
    if (!ultimate_) {
      throw_unheld_part(ref.label, ref.ultimate_name, *ref.ultimate_version);
    }
    const tables::ArrayStorage& select = dense_part(table_, ref.name, 2, ref.label);
    const tables::ArrayStorage& ultimate = dense_part(ultimate_, ref.ultimate_name, 1, ref.label);
    issue_age_ = {select.encoders()[0].offset(), select.encoders()[0].size(), select.strides()[0]};
    duration_ = {select.encoders()[1].offset(), select.encoders()[1].size(), select.strides()[1]};
    // The ultimate part has a single axis, so its cells are consecutive and the stride is 1.
    age_ = {ultimate.encoders()[0].offset(), ultimate.encoders()[0].size(), 1};
    select_cells_ = select.cells();
    ultimate_cells_ = ultimate.cells();
    // The last duration on the select axis: with duration offset 1 and size 5, durations 1 to 5
    // read the select grid and duration 6 reads the ultimate column.
    select_period_ = duration_.offset + static_cast<int64_t>(duration_.size) - 1;
    age_offset_ = ref.age_offset;
    select_ultimate_ = true;
    // Returning here skips the key-count check and dims_, so dense() stays false for a
    // select-and-ultimate reader.
    return;
  }
  if (table_->key_columns().size() != n_keys_) {
    throw_compute(format("projection: table '{}' has {} key columns, the lookup gives {} keys", ref.name,
                         table_->key_columns().size(), n_keys_));
  }
  // Hash storage leaves dims_ empty and dense() false.
  if (const auto* array = std::get_if<tables::ArrayStorage>(&table_->storage())) {
    bool ranges = true;
    for (size_t k = 0; k < n_keys_; ++k) {
      const tables::KeyEncoder& e = array->encoders()[k];
      ranges = ranges && e.kind() == tables::KeyEncoder::Kind::IntegerRange;
      dims_.push_back({e.offset(), e.size(), array->strides()[k]});
    }
    // If any key is not an integer range, the dimensions are dropped and dense() is false. at()
    // still goes through at_array, which returns NaN for that key.
    if (ranges) {
      cells_ = array->cells();
      capacity_ = array->capacity();
    } else {
      dims_.clear();
    }
  }
}

double TableReader::at(const double* keys) const {
  if (select_ultimate_) return select_ultimate_at(keys[0], keys[1]);
  if (const auto* array = std::get_if<tables::ArrayStorage>(&table_->storage())) return at_array(*array, keys);
  return at_hash(std::get<tables::HashStorage>(table_->storage()), keys);
}

double TableReader::at_array(const tables::ArrayStorage& s, const double* keys) const {
  const std::vector<tables::KeyEncoder>& encoders = s.encoders();
  const std::vector<uint64_t>& strides = s.strides();
  uint64_t cell = 0;
  for (size_t k = 0; k < n_keys_; ++k) {
    const tables::KeyEncoder& e = encoders[k];
    if (e.kind() != tables::KeyEncoder::Kind::IntegerRange) return kNaN;  // a number finds no text
    const double v = keys[k];
    // Whole values well inside the exact range of doubles; the comparisons also reject NaN.
    if (!(v == std::floor(v) && std::fabs(v) < 4503599627370496.0)) return kNaN;
    // Unsigned subtraction makes a key below the offset wrap to a huge code that fails the size
    // test. With offset 20 and size 10, key 25 gives code 5, while key 18 wraps and is rejected.
    const uint64_t code = static_cast<uint64_t>(static_cast<int64_t>(v)) - static_cast<uint64_t>(e.offset());
    if (code >= e.size()) return kNaN;
    cell += code * strides[k];
  }
  // Row-major: each key's code times its stride, summed, with the capacity as a last bound.
  return cell < s.capacity() ? s.cells()[cell] : kNaN;
}

double TableReader::at_hash(const tables::HashStorage& s, const double* keys) const {
  // Up to 16 key codes fit on the stack; more keys use the heap vector.
  uint64_t codes[16];
  std::vector<uint64_t> many;
  uint64_t* c = codes;
  if (n_keys_ > 16) {
    many.resize(n_keys_);
    c = many.data();
  }
  for (size_t k = 0; k < n_keys_; ++k) {
    if (s.codecs()[k] == tables::ColumnCodec::String) return kNaN;
    // A whole-valued key is coded as its integer, so 3.0 finds a key stored as 3.
    if (auto whole = tables::f64_to_exact_i64(keys[k])) {
      c[k] = static_cast<uint64_t>(*whole);
      continue;
    }
    // Other numbers take the storage's own code of a Float64 value.
    const ColumnPtr one = make_float64("key", {keys[k]});
    uint8_t ok = 0;
    // A fraction is coded by the Float64 codec through a one-value column; if it cannot be
    // encoded, nothing is found.
    tables::encode_codes(tables::ColumnCodec::Float64, one->single(), 0, 1, &c[k], &ok);
    if (!ok) return kNaN;
  }
  const double* hit = s.values().find(tables::row_hash(c, n_keys_));
  return hit ? *hit : kNaN;
}

}  // namespace qv::projection
