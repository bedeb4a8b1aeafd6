// The picture of a shared page: a headless Chromium loads the preview's local address (the
// port on loopback, or a folder's index.html) and saves a PNG of the first screen. In-process
// origins have no local address and get no picture.
#pragma once

#include "MobrelAgentCore/tools-service/preview_sharing.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelProtocol/Sealing/bytes.hpp"

#include <optional>
#include <string>

namespace mobrel::core {

struct ChromiumPreviewThumbnail {
  std::string chromiumPath;
  int width = 1280;
  int height = 800;
  double timeout = 30;

  // The first of chromium, chromium-browser, google-chrome found on PATH (or in /usr/bin).
  static std::optional<std::string> findChromium();
  // The address the browser loads for `origin`, or nothing for an in-process origin.
  static std::optional<std::string> pageURL(const PreviewOrigin& origin);

  // PNG bytes of the page; throws PreviewError when the origin has no address, the browser
  // cannot start, fails, takes longer than `timeout` or writes no picture. The settings are
  // taken by value: the capture may outlive whoever started it.
  static kit::Awaitable<protocol::Bytes> capture(ChromiumPreviewThumbnail settings, PreviewOrigin origin);
};

}  // namespace mobrel::core
