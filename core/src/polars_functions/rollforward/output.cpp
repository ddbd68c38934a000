/*
 * Turns flat Float64 value buffers and one shared offsets vector into List columns, then bundles
 * them into a struct column named "rollforward". assemble_rollforward rejects duplicate field
 * names before building anything. It then calls build_list_series once per field with the same
 * offsets, so every field has the same row count. build_list_series checks the offsets, wraps the
 * first offsets.back() doubles as the items and copies the offsets into a buffer of their own.
 */
#include "polars_functions/rollforward/output.h"

#include <cstring>
#include <unordered_set>

#include "support/error.h"
#include "support/fmt.h"

namespace qv::rollforward {
namespace {

// Empty when the offsets are well formed, else what is wrong with them.
std::string offsets_problem(const std::vector<int64_t>& offsets) {
  if (offsets.empty()) return "offsets must have at least one entry";
  if (offsets.front() < 0) return "the first offset must not be negative";
  for (size_t i = 1; i < offsets.size(); ++i) {
    // Equal neighbours are allowed: they give an empty row.
    if (offsets[i] < offsets[i - 1]) return format("offsets decrease at position {}", i);
  }
  return {};
}

}  // namespace

ColumnPtr build_list_series(std::string name, const std::vector<int64_t>& offsets, Buffer values) {
  if (std::string problem = offsets_problem(offsets); !problem.empty()) {
    throw_compute("invalid offsets: " + problem);
  }
  // Offsets {0, 2, 2, 5} give three rows of 2, 0 and 3 values, and the items column takes the
  // first 5 doubles.
  const int64_t n_rows = static_cast<int64_t>(offsets.size()) - 1;
  const int64_t n_values = offsets.back();
  QV_ASSERT(static_cast<size_t>(n_values) * sizeof(double) <= values.size());
  ColumnPtr items = make_primitive("item", kFloat64, std::move(values), n_values);
  Buffer offs = Buffer::of<int64_t>(offsets.size());
  std::memcpy(offs.data(), offsets.data(), offsets.size() * sizeof(int64_t));
  return make_list(std::move(name), std::move(offs), n_rows, std::move(items));
}

ColumnPtr assemble_rollforward(std::vector<FieldBuffers> fields, const std::vector<int64_t>& offsets) {
  std::unordered_set<std::string> seen;
  for (const FieldBuffers& f : fields) {
    if (!seen.insert(f.name).second) {
      throw_error(ErrorKind::Duplicate, format("multiple fields with name '{}' found", f.name));
    }
  }
  std::vector<ColumnPtr> columns;
  columns.reserve(fields.size());
  for (FieldBuffers& f : fields) columns.push_back(build_list_series(std::move(f.name), offsets, std::move(f.values)));
  // The struct's row count comes from the same offsets every field was built with.
  return make_struct("rollforward", columns, static_cast<int64_t>(offsets.size()) - 1);
}

}  // namespace qv::rollforward
