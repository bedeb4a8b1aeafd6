#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"

#include <cstdint>
#include <cstring>

namespace mobrel::kit {

std::string decodeUTF8Lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t size = bytes.size();
  // Well-formed runs are copied whole: only an ill-formed sequence ends one. Most text is
  // well-formed throughout, and then this is one check of each byte and one copy.
  std::size_t runStart = 0;
  std::size_t i = 0;
  while (i < size) {
    // Eight ASCII bytes at a time.
    while (size - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == size) break;
    const std::uint8_t lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (Unicode table 3-7).
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t consumed = 1;
    bool complete = length != 0;
    for (; complete && consumed < length; ++consumed) {
      if (i + consumed >= size) {
        complete = false;
        break;
      }
      const std::uint8_t byte = data[i + consumed];
      const std::uint8_t lo = consumed == 1 ? low : 0x80;
      const std::uint8_t hi = consumed == 1 ? high : 0xBF;
      if (byte < lo || byte > hi) {
        complete = false;
        break;
      }
    }
    if (complete) {
      i += length;
      continue;
    }
    // The maximal subpart is replaced by one U+FFFD.
    if (out.empty()) out.reserve(size + 2);
    out.append(bytes.substr(runStart, i - runStart));
    out += kReplacement;
    i += consumed;
    runStart = i;
  }
  if (runStart == 0) return std::string(bytes);
  out.append(bytes.substr(runStart));
  return out;
}

}  // namespace mobrel::kit
