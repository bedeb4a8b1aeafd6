// A system permission dialog seen on the screen, as the host's permission notices take it:
// its id (the same for the same dialog), when it was seen, its text and optionally a PNG of it.
//
// `captureSystemPermission` is this platform's capture: the desktops here raise no system
// permission dialogs that hold an agent up (no such consent prompts exist), so it never finds
// one; it says so in the log once, the first time it is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::core {

struct SystemPermissionCapture {
  std::string id;
  std::string detectedAt;
  std::string dialogText;
  std::optional<std::vector<std::uint8_t>> png;

  SystemPermissionCapture(std::string id, std::string detectedAt, std::string dialogText,
                          std::optional<std::vector<std::uint8_t>> png = std::nullopt)
      : id(std::move(id)), detectedAt(std::move(detectedAt)), dialogText(std::move(dialogText)), png(std::move(png)) {}
  friend bool operator==(const SystemPermissionCapture&, const SystemPermissionCapture&) = default;
};

std::optional<SystemPermissionCapture> captureSystemPermission();

}  // namespace mobrel::core
