// Uploads, on the phone's demand, a file that a transcript mentions: an image made small
// enough (ImageTranscoder), a PDF as it is, a video made to fit (VideoPreparer, one
// preparation at a time); anything else is refused. Each upload is remembered in
// "fetch-index.json" under the file's path, size and modification time, so an unchanged file
// is uploaded once while the relay keeps it; a failing video is not retried for 600 s.
//
// An actor: index, fetches in flight and video failures live on its strand; the reading,
// transcoding, video work and upload of one fetch run in a task of their own, and a second
// request for the same file state waits for that task. The file is read only through the
// descriptor the dispatcher opened and checked. Every operation resumes on the caller's
// executor; failures are ArtifactServiceError (400 for what this service finds, the upload's
// mapping otherwise).
#pragma once

#include "MobrelAgentCore/artifacts/artifact_service.hpp"
#include "MobrelAgentCore/artifacts/regular_file.hpp"
#include "MobrelAgentCore/artifacts/video_preparer.hpp"
#include "MobrelConnectorKit/dispatch/host_services.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace mobrel::kit {
class BlockingPool;
}

namespace mobrel::core {

class FileFetchService final : public kit::FileFetching, public std::enable_shared_from_this<FileFetchService> {
 public:
  static constexpr std::size_t maxImageFileBytes = std::size_t{64} << 20;
  static constexpr std::size_t maxBytes = 10'485'760;
  static constexpr std::chrono::seconds reuseMargin{600};
  static constexpr std::chrono::seconds videoFailureMemory{600};
  static constexpr std::chrono::seconds fallbackExpiry{604'800};

  struct IndexEntry {
    std::string artifactId;
    std::optional<std::string> posterId;
    std::string contentType;
    kit::Clock::WallTime expiresAt;
    bool operator==(const IndexEntry&) const = default;
  };

  struct Options {
    std::filesystem::path indexURL;
    ArtifactService::Uploader uploader;
    VideoPreparer::Prepare prepareVideo;  // wrapped here so that one runs at a time
    std::function<kit::Clock::WallTime()> now;
    std::function<std::string()> makeId;
    kit::Executor executor;
    std::shared_ptr<kit::BlockingPool> blocking;  // absent: reads run inline (tests)
  };

  // Reads the index file at once.
  static std::shared_ptr<FileFetchService> create(Options options);

  // The dispatcher's contract: the file it opened and checked.
  kit::Awaitable<void> fetchFile(kit::OpenedFile file) override;
  kit::Awaitable<std::optional<std::string>> cachedUpload(std::filesystem::path file) override;

  // The artifact id under which the file can be downloaded.
  kit::Awaitable<std::string> fetch(std::shared_ptr<const RegularFile> file);

  // "path|size|milliseconds" of the item at `path`, not following a final link; nothing for
  // anything but a regular file.
  static std::optional<std::string> indexKey(const std::string& path);
  static std::string indexKey(const RegularFile& file);
  // The entries of an index file; a file that does not parse is moved aside (kept for a
  // person to look at) and reads as empty.
  static std::map<std::string, IndexEntry> loadIndex(const std::filesystem::path& url);

 private:
  explicit FileFetchService(Options options);
  kit::Awaitable<std::string> fetchOnStrand(std::shared_ptr<const RegularFile> file);
  void saveIndex();
  std::optional<IndexEntry> validEntry(const std::string& key) const;

  Options options_;
  kit::Strand strand_;
  std::shared_ptr<CountingGate> videoGate_ = std::make_shared<CountingGate>(1);
  std::map<std::string, IndexEntry> index_;
  std::map<std::string, kit::SpawnedTask<IndexEntry>> inFlight_;
  struct VideoFailure {
    ArtifactServiceError error;
    kit::Clock::WallTime until;
  };
  std::map<std::string, VideoFailure> videoFailures_;
};

}  // namespace mobrel::core
