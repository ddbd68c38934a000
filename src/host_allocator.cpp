/*
 * Routes result buffers through the host's allocator capsule when one can be found.
 * install_host_allocator takes the first usable capsule from two candidate modules and checks it
 * with a 4096-byte, 64-aligned probe. It then stores the capsule in g_host and registers
 * kHostAllocator, whose two functions forward every call to it. g_host is set before
 * set_buffer_allocator because those forwarders dereference it.
 */
#include "host_allocator.h"

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "host/builders.h"

namespace {

// The capsule's layout, as the host publishes it for plugins.
struct HostAllocatorCapsule {
  // Field order must match the host's layout exactly: the capsule pointer is cast, not checked.
  uint8_t* (*alloc)(size_t size, size_t align);
  void (*dealloc)(uint8_t* ptr, size_t size, size_t align);
  uint8_t* (*alloc_zeroed)(size_t size, size_t align);
  uint8_t* (*realloc)(uint8_t* ptr, size_t size, size_t align, size_t new_size);
};

const HostAllocatorCapsule* g_host = nullptr;

void* host_alloc(size_t size, size_t align) { return g_host->alloc(size, align); }
void host_dealloc(void* ptr, size_t size, size_t align) {
  g_host->dealloc(static_cast<uint8_t*>(ptr), size, align);
}

const qv::BufferAllocator kHostAllocator{host_alloc, host_dealloc};

const HostAllocatorCapsule* find_capsule() {
  for (const char* module_name : {"polars._plr", "polars.polars"}) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (module == nullptr) {
      PyErr_Clear();
      continue;
    }
    PyObject* capsule = PyObject_GetAttrString(module, "_allocator");
    Py_DECREF(module);
    if (capsule == nullptr) {
      PyErr_Clear();
      continue;
    }
    const char* name = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : nullptr;
    // Only a capsule whose name ends in "._allocator" is accepted; passing that same name to
    // GetPointer makes its name check pass.
    const auto* found = name != nullptr && std::string_view(name).ends_with("._allocator")
                            ? static_cast<const HostAllocatorCapsule*>(PyCapsule_GetPointer(capsule, name))
                            : nullptr;
    if (found == nullptr) {
      PyErr_Clear();
      Py_DECREF(capsule);
      continue;
    }
    // The capsule is kept for the life of the process: buffers outlive any caller.
    return found;
  }
  return nullptr;
}

}  // namespace

void install_host_allocator() {
#ifdef __SANITIZE_ADDRESS__
  return;  // sanitizer builds keep buffers on the C heap, where they are checked
#endif
  const HostAllocatorCapsule* capsule = find_capsule();
  if (capsule == nullptr || capsule->alloc == nullptr || capsule->dealloc == nullptr) return;
  uint8_t* probe = capsule->alloc(4096, 64);
  // A null or misaligned probe leaves buffers on the C heap.
  if (probe == nullptr || reinterpret_cast<uintptr_t>(probe) % 64 != 0) return;
  std::memset(probe, 0, 4096);
  capsule->dealloc(probe, 4096, 64);
  g_host = capsule;
  qv::set_buffer_allocator(&kHostAllocator);
}
