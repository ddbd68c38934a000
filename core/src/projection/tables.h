// Table lookups inside a projection: a pinned assumption table read one key
// combination at a time, straight from its storage.
//
// A select-and-ultimate table reads its two pinned parts as
// `SelectUltimateTable.lookup` does: keys (issue age, duration) that are
// whole numbers within the lookup's key bound; the select cell while the
// duration is at most the select period, the ultimate cell at issue age +
// duration + age offset beyond; anything else (a fraction, NaN, a key
// outside the parts) finds no value.
//
// Keys are numbers. A key equal to a whole number finds integer and Float64
// keys of that value (the lookup's matching rule: 3 and 3.0 are one key); a
// key with a fraction finds Float64 keys of exactly that value; a number
// never finds a text key.
//
// Thread safety: a reader is immutable once built; any thread may read it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tables/select_ultimate.h"
#include "tables/table.h"
#include "projection/program.h"

namespace qv::projection {

class TableReader {
 public:
  enum class Missing { Raise, Nan, Fill };

  // The table `ref` names: its pinned version, or what its name holds now when
  // it carries none. ComputeError when that version is no longer held.
  explicit TableReader(const TableRef& ref);

  size_t n_keys() const { return n_keys_; }
  Missing missing() const { return missing_; }
  double fill() const { return fill_; }
  const std::string& name() const { return name_; }
  bool select_ultimate() const { return select_ultimate_; }

  // The value at keys[0 .. n_keys); NaN when the table has no such entry.
  double at(const double* keys) const;

  // A select-and-ultimate table's rate at (issue age, duration); NaN for none.
  double select_ultimate_at(double a, double d) const {
    // Whole numbers within the key bound, as the lookup reads a Float64 key; NaN fails the comparisons.
    constexpr double limit = static_cast<double>(tables::kSelectUltimateKeyLimit);
    if (!(a >= -limit && a <= limit && a == std::trunc(a) && d >= -limit && d <= limit && d == std::trunc(d))) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    const auto ia = static_cast<int64_t>(a);
    const auto dur = static_cast<int64_t>(d);
    // A negative difference wraps to a code above every axis size.
    if (dur <= select_period_) {
      const auto ci = static_cast<uint64_t>(ia - issue_age_.offset);
      const auto cd = static_cast<uint64_t>(dur - duration_.offset);
      return ci < issue_age_.size && cd < duration_.size ? select_cells_[ci * issue_age_.stride + cd]
                                                         : std::numeric_limits<double>::quiet_NaN();
    }
    const auto ca = static_cast<uint64_t>(ia + dur + age_offset_ - age_.offset);
    return ca < age_.size ? ultimate_cells_[ca] : std::numeric_limits<double>::quiet_NaN();
  }

  // A table stored as an array keyed by whole numbers in ranges: each key's
  // first value, count of values and cell stride, and the cells (row-major).
  struct Dim {
    int64_t offset = 0;
    uint64_t size = 0;
    uint64_t stride = 0;
  };
  bool dense() const { return cells_ != nullptr; }
  const Dim& dim(size_t k) const { return dims_[k]; }
  const double* cells() const { return cells_; }
  uint64_t capacity() const { return capacity_; }

 private:
  double at_array(const tables::ArrayStorage& s, const double* keys) const;
  double at_hash(const tables::HashStorage& s, const double* keys) const;

  tables::TablePtr table_;
  tables::TablePtr ultimate_;  // a select-and-ultimate table's second part
  bool select_ultimate_ = false;
  // A select-and-ultimate table's axes: issue age, duration, attained age.
  Dim issue_age_, duration_, age_;
  const double* select_cells_ = nullptr;
  const double* ultimate_cells_ = nullptr;
  int64_t select_period_ = 0;
  int64_t age_offset_ = 0;
  std::string name_;
  size_t n_keys_ = 0;
  Missing missing_ = Missing::Raise;
  double fill_ = 0.0;
  std::vector<Dim> dims_;
  const double* cells_ = nullptr;  // set when dense
  uint64_t capacity_ = 0;
};

}  // namespace qv::projection
