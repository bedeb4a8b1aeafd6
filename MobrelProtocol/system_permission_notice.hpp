// A macOS permission dialog seen on the computer while an agent worked, so that the user
// knows why a task stalls or a command failed and can look at the dialog.
#pragma once

#include "MobrelProtocol/artifact.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::protocol {

class JSONReader;
class Hasher;

struct SystemPermissionNotice {
  // Title and content type of the screenshot artifact the host shares with a notice.
  static constexpr std::string_view screenshotTitle = "系统授权弹窗";
  static constexpr std::string_view screenshotContentType = "image/png";

  std::string id;  // this sighting of the dialog
  std::string detectedAt;
  std::string dialogText;
  std::optional<Artifact> screenshot;

  boost::json::value toJSON() const;
  static SystemPermissionNotice fromJSON(const JSONReader& reader);
  bool operator==(const SystemPermissionNotice&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

}  // namespace mobrel::protocol
