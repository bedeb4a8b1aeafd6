// Byte strings as the sealing code passes them around.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace mobrel::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text (UTF-8 is taken as it is).
inline ByteView asBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view asText(ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace mobrel::protocol
