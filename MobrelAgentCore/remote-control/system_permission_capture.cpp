#include "MobrelAgentCore/remote-control/system_permission_capture.hpp"

#include "platform/log.hpp"

#include <mutex>

namespace mobrel::core {

std::optional<SystemPermissionCapture> captureSystemPermission() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::log("remote")->info("system permission dialogs do not exist on this platform; none is looked for");
  });
  return std::nullopt;
}

}  // namespace mobrel::core
