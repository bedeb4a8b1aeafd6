// The system's cryptographically secure random source (OpenSSL's RAND_bytes, seeded from
// the kernel). Safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace mobrel::protocol {

// Fills `out`. Throws CryptoError when the source cannot supply bytes.
void secureRandomBytes(std::span<std::uint8_t> out);

// 12 fresh random bytes for one nonce. Drawn from a per-thread buffer that is filled from
// the secure source in bulk: one call to the source costs far more than the 12 bytes, and a
// seal needs a nonce every time. The buffer is dropped in a child after fork(), so parent and
// child never hand out the same bytes. Throws CryptoError when the source fails.
void secureRandomNonce(std::span<std::uint8_t, 12> out);

}  // namespace mobrel::protocol
