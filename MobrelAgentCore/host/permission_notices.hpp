// The system-permission notices the host has made lately, one per dialog (capture id): a dialog
// seen again within 600 s gets the same notice (and no second screenshot upload), unless the
// kept notice has no screenshot and the new sighting has one. At most 32 are kept; the oldest
// goes first. Times come from the caller (the host's clock). Not thread-safe: the host keeps
// it on the main actor.
#pragma once

#include "MobrelAgentCore/remote-control/system_permission_capture.hpp"
#include "MobrelProtocol/system_permission_notice.hpp"
#include "MobrelProtocol/relay_bodies.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace mobrel::core {

class PermissionNotices {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds keptFor{600};
  static constexpr std::size_t maxKept = 32;
  static constexpr std::size_t maxDialogText = 1600;       // characters
  static constexpr std::size_t maxScreenshotBytes = 4194304;  // 4 MiB

  // Forgets what is 600 s old or older, then gives the kept notice for this dialog when it can
  // stand for the capture.
  std::optional<protocol::SystemPermissionNotice> reuse(const SystemPermissionCapture& capture, TimePoint now);
  // Keeps the notice under its id, dropping the oldest one when 32 are kept.
  void store(const protocol::SystemPermissionNotice& notice, TimePoint now);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

  // The notice of a capture, without a screenshot: its text cut to the first 1600 characters.
  static protocol::SystemPermissionNotice noticeOf(const SystemPermissionCapture& capture);
  // Whether the capture's PNG is worth uploading: present, not empty, at most 4 MiB.
  static bool uploadable(const SystemPermissionCapture& capture);
  // The screenshot artifact of an upload.
  static protocol::Artifact screenshotArtifact(std::string id, const SystemPermissionCapture& capture,
                                               const protocol::ArtifactUploadResponse& upload);

 private:
  struct Entry {
    protocol::SystemPermissionNotice notice;
    TimePoint at;
  };
  std::map<std::string, Entry> entries_;
};

}  // namespace mobrel::core
