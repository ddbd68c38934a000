/*
 * Supplies result memory and assembles result columns. Each Buffer takes 64-byte aligned memory
 * from the installed host allocator or the C heap, and frees it through whichever made it.
 * `ValidityBuilder` builds a null bitmap only once a null is set. The `make_*` and `full_null`
 * functions put validity in buffer slot 0, then data, and pass them to `make_chunk`, which wraps
 * them with `build_array`.
 */
#include "host/builders.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>

#include "host/array_tree.h"
#include "support/error.h"
#include "host/memory.h"

namespace qv {

namespace {

// Read with acquire at each Buffer's construction; a buffer keeps the allocator it saw then.
std::atomic<const BufferAllocator*> g_allocator{nullptr};

// 64-byte alignment and a size rounded up to it, as Arrow recommends.
size_t allocation_size(size_t bytes) {
  // For example, 100 bytes round to 128, and 0 becomes 64, so no zero-size request is made.
  const size_t rounded = ((bytes + 63) / 64) * 64;
  return rounded == 0 ? 64 : rounded;
}

// 64-byte aligned memory for `bytes`; null when the allocator refuses.
void* allocate(size_t bytes, const BufferAllocator* from) {
  constexpr size_t kHugePage = size_t{2} << 20;
  // Larger sizes would wrap when rounded up to 64 bytes or to the 2 MiB huge-page size.
  if (bytes > SIZE_MAX - kHugePage) return nullptr;  // the roundings below would wrap
  if (from) return from->alloc(allocation_size(bytes), 64);
  // Large result buffers are filled once from end to end: backing them with
  // huge pages turns thousands of page faults into a few (a failed madvise
  // only loses the speed-up).
  if (bytes >= 4 * kHugePage) {
    // Requests of 8 MiB or more are rounded to a multiple of 2 MiB (9 MiB becomes 10 MiB), as
    // `aligned_alloc` needs a size that is a multiple of the alignment.
    const size_t rounded = ((bytes + kHugePage - 1) / kHugePage) * kHugePage;
    void* data = std::aligned_alloc(kHugePage, rounded);
#if defined(MADV_HUGEPAGE)  // Linux only; elsewhere the pages stay as the system gives them
    if (data) madvise(data, rounded, MADV_HUGEPAGE);
#endif
    return data;
  }
  return std::aligned_alloc(64, allocation_size(bytes));
}

}  // namespace

void set_buffer_allocator(const BufferAllocator* allocator) { g_allocator.store(allocator); }

Buffer::Buffer(uint64_t count, size_t width)
    : size_(require_memory(count, width, "a result buffer")), from_(g_allocator.load(std::memory_order_acquire)) {
  data_ = allocate(size_, from_);
  if (!data_) throw_allocation_refused(count, width, "a result buffer");
}

void Buffer::release() noexcept {
  if (!data_) return;
  // The host allocator gets back the same rounded size and alignment it was asked for.
  if (from_) from_->dealloc(data_, allocation_size(size_), 64);
  else std::free(data_);
  // Clearing the pointer makes a later release, including the destructor's, do nothing.
  data_ = nullptr;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  // Self-assignment would otherwise free the data it then adopts.
  if (this != &o) {
    release();
    data_ = o.data_;
    size_ = o.size_;
    from_ = o.from_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void Buffer::zero() {
  if (data_) std::memset(data_, 0, size_);
}

void ValidityBuilder::materialise() {
  bits_ = Buffer((static_cast<size_t>(length_) + 7) / 8);
  // All bits set means all valid, so only the nulls set later clear bits.
  std::memset(bits_.data(), 0xff, bits_.size());
}

void ValidityBuilder::set_null(int64_t i) {
  // The bitmap is allocated at the first null, so columns without nulls never pay for it.
  if (!bits_) materialise();
  auto* b = bits_.as<uint8_t>();
  const uint8_t mask = static_cast<uint8_t>(1u << (i & 7));
  // Bit i lives in byte i/8 at position i%8, least significant bit first. Only a set bit is
  // cleared and counted, so repeating a null does not count it twice.
  if (b[i >> 3] & mask) {
    b[i >> 3] &= static_cast<uint8_t>(~mask);
    ++null_count_;
  }
}

std::optional<Buffer> ValidityBuilder::finish() {
  if (null_count_ == 0) return std::nullopt;
  return std::move(bits_);
}

ChunkPtr make_chunk(int64_t length, int64_t null_count, std::vector<Buffer> buffers,
                    std::vector<ChunkPtr> children) {
  ArrowArray a;
  build_array(length, null_count, std::move(buffers), children, nullptr, &a);
  return std::make_shared<const Chunk>(&a);
}

ColumnPtr make_primitive(std::string name, DataType dtype, Buffer values, int64_t length,
                         std::optional<Buffer> validity, int64_t null_count) {
  std::vector<Buffer> bufs;
  bufs.push_back(validity ? std::move(*validity) : Buffer());
  bufs.push_back(std::move(values));
  // Without a bitmap, the null count is forced to 0 whatever the caller passed.
  auto chunk = make_chunk(length, validity ? null_count : 0, std::move(bufs));
  return std::make_shared<Column>(std::move(name), std::move(dtype), std::vector<ChunkPtr>{chunk});
}

ColumnPtr make_string(std::string name, const std::vector<std::optional<std::string>>& values) {
  const int64_t n = static_cast<int64_t>(values.size());
  size_t total = 0;
  // The total byte count sizes the data buffer once. For {"ab", null, "c"}, offsets are 0,2,2,3
  // and data holds "abc".
  for (const auto& v : values) total += v ? v->size() : 0;
  Buffer offsets = Buffer::of<int64_t>(values.size() + 1);
  Buffer data(total);
  ValidityBuilder vb(n);
  auto* o = offsets.as<int64_t>();
  int64_t pos = 0;
  o[0] = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (values[i]) {
      std::memcpy(data.as<char>() + pos, values[i]->data(), values[i]->size());
      pos += static_cast<int64_t>(values[i]->size());
    } else {
      vb.set_null(i);
    }
    o[i + 1] = pos;
  }
  const int64_t nulls = vb.null_count();
  auto validity = vb.finish();
  std::vector<Buffer> bufs;
  bufs.push_back(validity ? std::move(*validity) : Buffer());
  bufs.push_back(std::move(offsets));
  bufs.push_back(std::move(data));
  DataType t(TypeId::String);
  // The large layout uses the 64-bit offsets written above.
  t.phys = kPhysLarge;
  auto chunk = make_chunk(n, nulls, std::move(bufs));
  return std::make_shared<Column>(std::move(name), t, std::vector<ChunkPtr>{chunk});
}

ColumnPtr make_list(std::string name, Buffer offsets, int64_t length, ColumnPtr values,
                    std::optional<Buffer> validity, int64_t null_count) {
  // The list's child must be a single chunk.
  values = rechunk(values);
  std::vector<Buffer> bufs;
  bufs.push_back(validity ? std::move(*validity) : Buffer());
  bufs.push_back(std::move(offsets));
  DataType t = DataType::list(values->dtype());
  t.phys = kPhysLarge;
  auto chunk = make_chunk(length, validity ? null_count : 0, std::move(bufs), {values->chunk_ptr(0)});
  return std::make_shared<Column>(std::move(name), t, std::vector<ChunkPtr>{chunk});
}

ColumnPtr make_struct(std::string name, const std::vector<ColumnPtr>& fields, int64_t length) {
  std::vector<Field> defs;
  std::vector<ChunkPtr> children;
  for (const auto& f : fields) {
    QV_ASSERT(f->length() == length);
    auto one = rechunk(f);
    defs.push_back(Field{one->name(), one->dtype()});
    children.push_back(one->chunk_ptr(0));
  }
  std::vector<Buffer> bufs;
  // A struct's only own buffer is validity, left empty here so no field-level row is null.
  bufs.emplace_back();
  auto chunk = make_chunk(length, 0, std::move(bufs), std::move(children));
  return std::make_shared<Column>(std::move(name), DataType::structure(std::move(defs)),
                                  std::vector<ChunkPtr>{chunk});
}

namespace {

Buffer all_null_bits(int64_t n) {
  Buffer b((static_cast<size_t>(n) + 7) / 8);
  // Zero bits mark every row null.
  b.zero();
  return b;
}

}  // namespace

ColumnPtr full_null(std::string name, const DataType& dtype, int64_t n) {
  switch (dtype.id) {
    case TypeId::Null: {
      // The Null type has no buffers, and every row counts as null.
      auto chunk = make_chunk(n, n, {});
      return std::make_shared<Column>(std::move(name), dtype, std::vector<ChunkPtr>{chunk});
    }
    case TypeId::String: {
      std::vector<std::optional<std::string>> v(static_cast<size_t>(n));
      return make_string(std::move(name), v);
    }
    case TypeId::Boolean: {
      Buffer bits = all_null_bits(n);
      return make_primitive(std::move(name), dtype, std::move(bits), n, all_null_bits(n), n);
    }
    case TypeId::List: {
      Buffer offs = Buffer::of<int64_t>(static_cast<size_t>(n) + 1);
      // All-zero offsets make every row an empty list over a zero-length child.
      std::memset(offs.data(), 0, offs.size());
      auto values = full_null("item", dtype.inner_type(), 0);
      return make_list(std::move(name), std::move(offs), n, values, all_null_bits(n), n);
    }
    case TypeId::Struct: {
      std::vector<ColumnPtr> fields;
      for (const auto& f : *dtype.fields) fields.push_back(full_null(f.name, f.dtype, n));
      std::vector<Field> defs;
      std::vector<ChunkPtr> children;
      for (const auto& f : fields) {
        defs.push_back(Field{f->name(), f->dtype()});
        children.push_back(f->chunk_ptr(0));
      }
      std::vector<Buffer> bufs;
      // Both the struct's rows and every field are null.
      bufs.push_back(all_null_bits(n));
      auto chunk = make_chunk(n, n, std::move(bufs), std::move(children));
      return std::make_shared<Column>(std::move(name), DataType::structure(std::move(defs)),
                                      std::vector<ChunkPtr>{chunk});
    }
    default: {
      Buffer values(fixed_width(dtype.id) * static_cast<size_t>(n));
      // Values are zeroed so that slots behind the null bits hold defined bytes.
      values.zero();
      return make_primitive(std::move(name), dtype, std::move(values), n, all_null_bits(n), n);
    }
  }
}

ColumnPtr make_float64(std::string name, const std::vector<double>& values) {
  Buffer b = Buffer::of<double>(values.size());
  // Skipped when empty, since `memcpy` must not be given the empty vector's data pointer.
  if (!values.empty()) std::memcpy(b.data(), values.data(), values.size() * sizeof(double));
  return make_primitive(std::move(name), kFloat64, std::move(b), static_cast<int64_t>(values.size()));
}

}  // namespace qv
