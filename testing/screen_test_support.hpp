// What the screen tests share: H.264 in Annex B form for ffmpeg's tools (annex_b.hpp), and
// finding a GTK button in the accessibility tree.
#pragma once

#include "MobrelConnectorKit/transports/child_process.hpp"
#include "platform/accessibility.hpp"
#include "testing/annex_b.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::testing {

// The first push button with this name, depth first.
std::shared_ptr<platform::AccessibleElement> findButton(const std::shared_ptr<platform::AccessibleElement>& root,
                                                        const std::string& title);

// The test window `child` (zenity) ends with exit code `code` within `timeout`.
bool exitsWith(kit::ChildProcess& child, int code, std::chrono::milliseconds timeout);

// The frame of the push button `title` in the front application, once AT-SPI shows it with
// one; nothing after `timeout`.
std::optional<platform::AccessibleFrame> waitForButtonFrame(const std::string& title, std::chrono::milliseconds timeout);

}  // namespace mobrel::testing
