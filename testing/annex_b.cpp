/*
 * Rewrites length-prefixed H.264 units as start-code-prefixed ones. The packet entry point strips
 * the stream's own framing and hands the bare record and frames to the other, which puts the
 * parameter sets first, since a decoder needs them before any frame.
 */
#include "testing/annex_b.hpp"

#include <stdexcept>

namespace mobrel::testing {

namespace {
constexpr std::uint8_t kStart[] = {0, 0, 0, 1};

void appendUnit(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& from, std::size_t at, std::size_t length) {
  // Throws before anything is written, so a bad length adds no partial unit.
  if (at + length > from.size()) throw std::runtime_error("a NAL unit runs past its buffer");
  out.insert(out.end(), kStart, kStart + 4);
  out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(at), from.begin() + static_cast<std::ptrdiff_t>(at + length));
}
}  // namespace

std::vector<std::uint8_t> annexB(const std::vector<std::uint8_t>& avcC, const std::vector<std::vector<std::uint8_t>>& frames) {
  std::vector<std::uint8_t> out;
  std::size_t at = 5;
  for (int set = 0; set < 2; ++set) {
    // Byte 5 holds the SPS count in its low five bits (0xE1 gives 1); the PPS count that follows
    // the SPS entries uses its whole byte.
    const int count = avcC.at(at++) & (set == 0 ? 0x1F : 0xFF);
    for (int i = 0; i < count; ++i) {
      const std::size_t length = (std::size_t{avcC.at(at)} << 8) | avcC.at(at + 1);
      appendUnit(out, avcC, at + 2, length);
      at += 2 + length;
    }
  }
  for (const auto& frame : frames) {
    for (std::size_t i = 0; i + 4 <= frame.size();) {
      const std::size_t length =
          (std::size_t{frame[i]} << 24) | (std::size_t{frame[i + 1]} << 16) | (std::size_t{frame[i + 2]} << 8) | frame[i + 3];
      appendUnit(out, frame, i + 4, length);
      // A length of 5 at offset 0 moves on to offset 9, the next prefix.
      i += 4 + length;
    }
  }
  return out;
}

std::vector<std::uint8_t> annexBFromPackets(const std::vector<std::vector<std::uint8_t>>& packets) {
  const auto& sets = packets.at(0);
  if (sets.at(0) != 0) throw std::runtime_error("the first packet holds no parameter sets");
  const std::size_t headerLength = (std::size_t{sets.at(1)} << 8) | sets.at(2);
  // With a 10-byte header the record starts at byte 13.
  std::vector<std::uint8_t> avcC(sets.begin() + 3 + static_cast<std::ptrdiff_t>(headerLength), sets.end());
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t i = 1; i < packets.size(); ++i) frames.emplace_back(packets[i].begin() + 1, packets[i].end());
  return annexB(avcC, frames);
}

}  // namespace mobrel::testing
