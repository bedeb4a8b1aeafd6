// Reads `count` decimal digits of `text` starting at `at` into `out`, for the fixed-width
// fields of timestamps. False (out unspecified) when the text is too short or a character is
// not a digit.
#pragma once

#include <cstddef>
#include <string_view>

namespace mobrel::protocol {

inline bool readFixedDigits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at > text.size() || count > text.size() - at) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace mobrel::protocol
