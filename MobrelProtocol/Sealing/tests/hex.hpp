// Hex text for test vectors.
#pragma once

#include "MobrelProtocol/Sealing/bytes.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

namespace mobrel::protocol::test {

// Digits of either case pass, so "0A" and "0a" both give the single byte 0x0a, and empty text
// gives no bytes. An odd length or a foreign character throws std::invalid_argument.
inline Bytes fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex");
  };
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

template <class Range>
std::string toHex(const Range& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    // The cast comes before the shift so that a signed element indexes correctly: a char holding
    // 0xFF gives 15, not a negative index.
    out += digits[static_cast<std::uint8_t>(b) >> 4];
    out += digits[static_cast<std::uint8_t>(b) & 0xF];
  }
  return out;
}

}  // namespace mobrel::protocol::test
