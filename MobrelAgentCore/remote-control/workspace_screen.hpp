// The screen service as the workspace sees it: started when the phone switches remote control
// on (with screen capture allowed), stopped with the workspace, its loopback port handed to the
// workspace tunnel's forwarder, its status merged into the workspace status.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "platform/screen_capture.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::core {

struct WorkspaceScreenStatus {
  bool accessibility = false;
  bool screenCapture = false;
  bool secureInput = false;
  bool armed = false;
  bool streaming = false;
  std::string frontmost;
  std::vector<platform::DisplayBounds> displays;
};

class WorkspaceScreen {
 public:
  virtual ~WorkspaceScreen() = default;
  // The listening port; at once when already listening. Throws on a listener failure.
  virtual kit::Awaitable<std::uint16_t> start() = 0;
  virtual kit::Awaitable<void> stop() = 0;
  // Absent while stopped; safe from any thread.
  virtual std::optional<std::uint16_t> port() const = 0;
  // Blocks for the display and accessibility reads; call off any strand that must stay quick.
  virtual WorkspaceScreenStatus status() = 0;
  // The same, read on a thread where blocking is allowed; resumes on the caller's executor.
  virtual kit::Awaitable<WorkspaceScreenStatus> currentStatus() = 0;
  virtual bool screenCaptureAuthorized() = 0;
};

}  // namespace mobrel::core
