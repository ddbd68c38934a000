// Building result columns in owned buffers, sized once, exported without copying.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/column.h"

namespace qv {

// Where buffers come from: the C heap unless the host's own allocator has
// been installed (the host frees our result buffers; with its allocator their
// pages are reused by the next result instead of being faulted in afresh).
struct BufferAllocator {
  void* (*alloc)(size_t size, size_t align);
  void (*dealloc)(void* ptr, size_t size, size_t align);
};
// Installs `allocator` (static storage) for buffers allocated from now on;
// buffers keep the allocator that made them. Thread-safe.
void set_buffer_allocator(const BufferAllocator* allocator);

// An owned, 64-byte aligned, uninitialised allocation. Every result buffer
// comes from here, so a request this process cannot be given fails here, as
// a ComputeError naming its size (host/memory.h), before anything is touched.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t bytes) : Buffer(bytes, 1) {}
  Buffer(Buffer&& o) noexcept : data_(o.data_), size_(o.size_), from_(o.from_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }

  // `count` values of T; a count whose size overflows is refused, not wrapped.
  template <class T>
  static Buffer of(size_t count) {
    return Buffer(count, sizeof(T));
  }
  template <class T>
  T* as() {
    return static_cast<T*>(data_);
  }
  void* data() { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  void zero();

 private:
  Buffer(uint64_t count, size_t width);
  void release() noexcept;

  void* data_ = nullptr;
  size_t size_ = 0;
  const BufferAllocator* from_ = nullptr;  // null: the C heap
};

// Validity bits, all valid until a null is set; yields no buffer when nothing is null.
class ValidityBuilder {
 public:
  explicit ValidityBuilder(int64_t length = 0) : length_(length) {}
  void set_null(int64_t i);
  void set(int64_t i, bool valid) {
    if (!valid) set_null(i);
  }
  int64_t null_count() const { return null_count_; }
  std::optional<Buffer> finish();  // nullopt when no nulls

 private:
  void materialise();
  int64_t length_;
  int64_t null_count_ = 0;
  Buffer bits_;
};

// A chunk built from owned buffers (buffers[0] is validity, may be empty).
ChunkPtr make_chunk(int64_t length, int64_t null_count, std::vector<Buffer> buffers,
                    std::vector<ChunkPtr> children = {});

// Primitive column (Float64, Int64, Int32 as Date, UInt32, ...) from `values`
// (length elements of the type's width) and optional validity.
ColumnPtr make_primitive(std::string name, DataType dtype, Buffer values, int64_t length,
                         std::optional<Buffer> validity = std::nullopt, int64_t null_count = 0);

template <class T>
class PrimitiveBuilder {
 public:
  PrimitiveBuilder(DataType dtype, int64_t length)
      : dtype_(std::move(dtype)),
        length_(length),
        values_(Buffer::of<T>(length > 0 ? length : 1)),
        validity_(length) {}
  T* data() { return values_.as<T>(); }
  void set(int64_t i, T v) { values_.as<T>()[i] = v; }
  void set_null(int64_t i) {
    values_.as<T>()[i] = T{};
    validity_.set_null(i);
  }
  void set_opt(int64_t i, bool valid, T v) {
    if (valid) set(i, v);
    else set_null(i);
  }
  ColumnPtr finish(std::string name) {
    const int64_t nulls = validity_.null_count();
    return make_primitive(std::move(name), dtype_, std::move(values_), length_, validity_.finish(), nulls);
  }

 private:
  DataType dtype_;
  int64_t length_;
  Buffer values_;
  ValidityBuilder validity_;
};

using Float64Builder = PrimitiveBuilder<double>;
inline Float64Builder float64_builder(int64_t n) { return Float64Builder(kFloat64, n); }

// Large-offset UTF-8 String column; nullopt entries are null.
ColumnPtr make_string(std::string name, const std::vector<std::optional<std::string>>& values);

// List column over a one-chunk values column. `offsets` holds length+1 int64.
ColumnPtr make_list(std::string name, Buffer offsets, int64_t length, ColumnPtr values,
                    std::optional<Buffer> validity = std::nullopt, int64_t null_count = 0);

// Struct column from equally long fields (each rechunked to one chunk).
// Field names come from the field columns.
ColumnPtr make_struct(std::string name, const std::vector<ColumnPtr>& fields, int64_t length);

// A column of `length` nulls of `dtype` (primitive, String, List, Struct).
ColumnPtr full_null(std::string name, const DataType& dtype, int64_t length);

// Float64 column from plain doubles (no nulls); handy for small results.
ColumnPtr make_float64(std::string name, const std::vector<double>& values);

}  // namespace qv
