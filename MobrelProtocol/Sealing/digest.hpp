// SHA-256, HMAC-SHA256 and HKDF-SHA256 through OpenSSL's EVP interfaces.
#pragma once

#include "MobrelProtocol/Sealing/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace mobrel::protocol {

using Digest256 = std::array<std::uint8_t, 32>;

// Throws CryptoError only when the library itself fails.
Digest256 sha256(ByteView data);

Digest256 hmacSHA256(ByteView key, ByteView data);

// RFC 5869 extract-and-expand. An empty `salt` is the RFC's default (HashLen zero bytes).
// Throws CryptoError when `length` is 0 or above 255 * 32, or when the library fails.
Bytes hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

}  // namespace mobrel::protocol
