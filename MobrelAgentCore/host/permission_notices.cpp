#include "MobrelAgentCore/host/permission_notices.hpp"

#include <algorithm>

namespace mobrel::core {

namespace {

// The first `count` characters (code points) of UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size(); ++seen) {
    if (seen == count) return text.substr(0, at);
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text;
}

}  // namespace

std::optional<protocol::SystemPermissionNotice> PermissionNotices::reuse(const SystemPermissionCapture& capture,
                                                                          TimePoint now) {
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.at >= keptFor; });
  auto it = entries_.find(capture.id);
  if (it == entries_.end()) return std::nullopt;
  if (!it->second.notice.screenshot && uploadable(capture)) return std::nullopt;
  return it->second.notice;
}

void PermissionNotices::store(const protocol::SystemPermissionNotice& notice, TimePoint now) {
  if (!entries_.contains(notice.id) && entries_.size() >= maxKept) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    entries_.erase(oldest);
  }
  entries_.insert_or_assign(notice.id, Entry{notice, now});
}

protocol::SystemPermissionNotice PermissionNotices::noticeOf(const SystemPermissionCapture& capture) {
  return protocol::SystemPermissionNotice{.id = capture.id,
                                          .detectedAt = capture.detectedAt,
                                          .dialogText = firstCharacters(capture.dialogText, maxDialogText)};
}

bool PermissionNotices::uploadable(const SystemPermissionCapture& capture) {
  return capture.png && !capture.png->empty() && capture.png->size() <= maxScreenshotBytes;
}

protocol::Artifact PermissionNotices::screenshotArtifact(std::string id, const SystemPermissionCapture& capture,
                                                         const protocol::ArtifactUploadResponse& upload) {
  protocol::Artifact artifact{.id = std::move(id),
                              .kind = protocol::ArtifactKind::image,
                              .title = std::string(protocol::SystemPermissionNotice::screenshotTitle),
                              .createdAt = capture.detectedAt};
  artifact.contentType = std::string(protocol::SystemPermissionNotice::screenshotContentType);
  artifact.size = upload.size;
  artifact.expiresAt = upload.expiresAt;
  return artifact;
}

}  // namespace mobrel::core
