// Table lookups inside a projection: a pinned assumption table read one key
// combination at a time, straight from its storage.
//
// Keys are numbers. A key equal to a whole number finds integer and Float64
// keys of that value (the lookup's matching rule: 3 and 3.0 are one key); a
// key with a fraction finds Float64 keys of exactly that value; a number
// never finds a text key.
//
// Thread safety: a reader is immutable once built; any thread may read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

  // The value at keys[0 .. n_keys); NaN when the table has no such entry.
  double at(const double* keys) const;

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
  std::string name_;
  size_t n_keys_ = 0;
  Missing missing_ = Missing::Raise;
  double fill_ = 0.0;
  std::vector<Dim> dims_;
  const double* cells_ = nullptr;  // set when dense
  uint64_t capacity_ = 0;
};

}  // namespace qv::projection
