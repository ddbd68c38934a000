// Assembly of the roll-forward result: one Struct column named "rollforward"
// with a List[Float64] field per capture, then one per labelled increment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/builders.h"
#include "host/column.h"

namespace qv::rollforward {

// One output field's values, row r spanning offsets[r] to offsets[r + 1].
struct FieldBuffers {
  std::string name;
  Buffer values;  // at least offsets.back() doubles
};

// The Struct column "rollforward" of offsets.size() - 1 rows, each field a
// List[Float64] column over its values with these offsets (malformed offsets
// are a ComputeError "invalid offsets: ..."). A repeated field name is a
// Duplicate error.
ColumnPtr assemble_rollforward(std::vector<FieldBuffers> fields, const std::vector<int64_t>& offsets);

}  // namespace qv::rollforward
