// H.264 in Annex B form (each NAL unit after a start code), as ffmpeg's tools read it, from
// the screen stream's AVCC form: for the screen tests and the phone stand-in's screen command.
#pragma once

#include <cstdint>
#include <vector>

namespace mobrel::testing {

// SPS and PPS out of an avcC record, then every NAL unit of the AVCC frames (4-byte lengths),
// each after a start code.
std::vector<std::uint8_t> annexB(const std::vector<std::uint8_t>& avcC,
                                 const std::vector<std::vector<std::uint8_t>>& frames);
// The same from screen stream packets: a parameter-set packet (type 0, header length, header,
// avcC) first, then frame packets (type 1 or 2, then the access unit).
std::vector<std::uint8_t> annexBFromPackets(const std::vector<std::vector<std::uint8_t>>& packets);

}  // namespace mobrel::testing
