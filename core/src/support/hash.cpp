/*
 * Draws the process-wide hash keys once from the operating system's random source and hashes byte
 * strings word by word through KeyedHasher.
 */
#include "support/hash.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace qv::hash {
namespace {

Keys draw_keys() {
  Keys keys{};
  size_t got = 0;
  auto* out = reinterpret_cast<unsigned char*>(&keys);
#if defined(__APPLE__)
  // macOS has no getrandom; getentropy fills up to 256 bytes in one call.
  static_assert(sizeof keys <= 256);
  if (getentropy(out, sizeof keys) == 0) got = sizeof keys;
#else
  while (got < sizeof keys) {
    // getrandom may return fewer bytes than asked or fail with EINTR; both cases retry, and any
    // other failure leaves got short.
    const ssize_t n = getrandom(out + got, sizeof keys - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
#endif
  // The fallback mixes a clock reading and the thread id into the zero-initialized keys.
  if (got < sizeof keys) {
    // No random source: still distinct per process and per run.
    const auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto id = std::hash<std::thread::id>{}(std::this_thread::get_id());
    keys.k0 ^= folded_multiply(t ^ 0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL);
    keys.k1 ^= folded_multiply(static_cast<uint64_t>(id) ^ 0xA4093822299F31D0ULL, t | 1);
  }
  return keys;
}

uint64_t read_u64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

const Keys& process_keys() {
  static const Keys keys = draw_keys();
  return keys;
}

uint64_t hash_bytes(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  KeyedHasher h;
  // The length goes in first, then each full 8 bytes as one word. For example, 11 bytes give the
  // length, bytes 0 to 7, then bytes 8 to 10 zero-padded.
  h.write_u64(len);
  size_t i = 0;
  for (; i + 8 <= len; i += 8) h.write_u64(read_u64(p + i));
  if (i < len) {
    uint64_t tail = 0;
    std::memcpy(&tail, p + i, len - i);
    h.write_u64(tail);
  }
  return h.finish();
}

}  // namespace qv::hash
