/*
 * Supplies random bytes straight from OpenSSL, and nonces from a per-thread buffer filled through
 * the same function. A process-wide counter, raised in a forked child, marks buffers copied from
 * the parent as stale.
 */
#include "MobrelProtocol/Sealing/secure_random.hpp"

#include "MobrelProtocol/Sealing/crypto_error.hpp"

#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>

namespace mobrel::protocol {

void secureRandomBytes(std::span<std::uint8_t> out) {
  constexpr std::size_t kChunk = INT_MAX;
  // RAND_bytes takes an int length, so larger requests go in chunks. An empty span makes no call.
  for (std::size_t at = 0; at < out.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, out.size() - at));
    if (RAND_bytes(out.data() + at, n) != 1) throw CryptoError("the secure random source failed");
  }
}

namespace {

// Bumped in the child of every fork, so that buffers filled before it are refilled.
std::atomic<std::uint64_t> forkGeneration{0};

void afterForkInChild() noexcept { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct NonceBuffer {
  static constexpr std::size_t nonces = 256;
  std::array<std::uint8_t, nonces * 12> bytes{};
  std::size_t used = nonces * 12;  // empty
  std::uint64_t generation = 0;
};

}  // namespace

void secureRandomNonce(std::span<std::uint8_t, 12> out) {
  // Registered once per process, before any buffer is first filled.
  static const int registered = pthread_atfork(nullptr, nullptr, afterForkInChild);
  (void)registered;
  thread_local NonceBuffer buffer;
  const std::uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
  // A new thread's buffer starts as used up, so its first call fills it. Both fields are updated
  // after the fill, so a throw leaves the next call to try again.
  if (buffer.used == buffer.bytes.size() || buffer.generation != generation) {
    secureRandomBytes(buffer.bytes);
    buffer.used = 0;
    buffer.generation = generation;
  }
  std::memcpy(out.data(), buffer.bytes.data() + buffer.used, out.size());
  // Handed-out bytes are not kept: each nonce leaves the buffer once.
  std::memset(buffer.bytes.data() + buffer.used, 0, out.size());
  buffer.used += out.size();
}

}  // namespace mobrel::protocol
