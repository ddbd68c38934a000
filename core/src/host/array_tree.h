// Arrow array trees made by this library: shared windows on existing trees
// (export, slicing) and arrays over owned buffers (builders).
#pragma once

#include <memory>
#include <vector>

#include "host/arrow_c.h"
#include "host/builders.h"

namespace qv {

// Fills *out with a new array tree that reads `src`'s buffers and keeps `keep`
// alive until *out is released. Children and dictionary are shared alike.
void share_array(const ArrowArray& src, std::shared_ptr<const void> keep, ArrowArray* out);

// Fills *out with an array over owned buffers; `children` are shared.
void build_array(int64_t length, int64_t null_count, std::vector<Buffer> buffers,
                 const std::vector<ChunkPtr>& children, const ChunkPtr& dictionary, ArrowArray* out);

}  // namespace qv
