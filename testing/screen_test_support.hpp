// What the screen tests share: H.264 in Annex B form for ffmpeg's tools, and finding a GTK
// button in the accessibility tree.
#pragma once

#include "MobrelConnectorKit/transports/child_process.hpp"
#include "platform/accessibility.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::testing {

// SPS and PPS out of an avcC record, then every NAL unit of the AVCC frames (4-byte lengths),
// each after a start code.
std::vector<std::uint8_t> annexB(const std::vector<std::uint8_t>& avcC,
                                 const std::vector<std::vector<std::uint8_t>>& frames);
// The same from screen stream packets: a parameter-set packet (type 0, header length, header,
// avcC) first, then frame packets (type 1 or 2, then the access unit).
std::vector<std::uint8_t> annexBFromPackets(const std::vector<std::vector<std::uint8_t>>& packets);

// The first push button with this name, depth first.
std::shared_ptr<platform::AccessibleElement> findButton(const std::shared_ptr<platform::AccessibleElement>& root,
                                                        const std::string& title);

// The test window `child` (zenity) ends with exit code `code` within `timeout`.
bool exitsWith(kit::ChildProcess& child, int code, std::chrono::milliseconds timeout);

// The frame of the push button `title` in the front application, once AT-SPI shows it with
// one; nothing after `timeout`.
std::optional<platform::AccessibleFrame> waitForButtonFrame(const std::string& title, std::chrono::milliseconds timeout);

}  // namespace mobrel::testing
