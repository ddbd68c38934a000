/*
 * Builds the roll-forward result as one Struct column from per-field double buffers that all share
 * one offsets array. Every name is checked for duplicates before any list column is built.
 */
#include "rollforward/output.h"

#include <unordered_set>

#include "support/error.h"
#include "support/fmt.h"
#include "columnar/list_builder.h"

namespace qv::rollforward {

ColumnPtr assemble_rollforward(std::vector<FieldBuffers> fields, const std::vector<int64_t>& offsets) {
  std::unordered_set<std::string> seen;
  for (const FieldBuffers& f : fields) {
    // A repeated name throws before any column is built, so the first repeat is the one reported.
    if (!seen.insert(f.name).second) {
      throw_error(ErrorKind::Duplicate, format("multiple fields with name '{}' found", f.name));
    }
  }
  std::vector<ColumnPtr> columns;
  columns.reserve(fields.size());
  for (FieldBuffers& f : fields) {
    columns.push_back(columnar::f64_list_checked(std::move(f.name), offsets, std::move(f.values)));
  }
  return make_struct("rollforward", columns, static_cast<int64_t>(offsets.size()) - 1);
}

}  // namespace qv::rollforward
