// Shares what an agent in a phone task wants the user to see as an Artifact on that task: a
// file or an image uploaded to the relay under a fresh id, or a link that is only recorded.
// Every new artifact goes to the task store (which saves it and tells the phone) and back to
// the caller.
//
// No changing state: every field is fixed at construction, so calls may run concurrently;
// each operation resumes on the caller's executor. Every failure is an ArtifactServiceError
// (400 bad input, 502 the relay failed, 503 not paired or no video preparer).
#pragma once

#include "MobrelAgentCore/artifacts/video_preparer.hpp"
#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelProtocol/Sealing/bytes.hpp"
#include "MobrelProtocol/artifact.hpp"
#include "MobrelProtocol/relay_bodies.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mobrel::kit {
class BlockingPool;
class TaskStore;
}  // namespace mobrel::kit

namespace mobrel::core {

class RelayAPI;

class ArtifactServiceError : public std::runtime_error {
 public:
  ArtifactServiceError(int status, std::string message)
      : std::runtime_error(message), status_(status), message_(std::move(message)) {}
  static ArtifactServiceError notPaired() {
    return ArtifactServiceError(503, "尚未配对手机：Mobrel 还没有和手机配对，无法把产物发到手机上");
  }
  int status() const noexcept { return status_; }
  const std::string& message() const noexcept { return message_; }
  bool operator==(const ArtifactServiceError& other) const {
    return status_ == other.status_ && message_ == other.message_;
  }

 private:
  int status_;
  std::string message_;
};

class ArtifactService {
 public:
  static constexpr std::size_t maxArtifactBytes = 10'485'760;
  static constexpr std::size_t maxLinkLength = 2048;

  using Uploader = std::function<kit::Awaitable<protocol::ArtifactUploadResponse>(std::string artifactId,
                                                                                 protocol::Bytes bytes,
                                                                                 std::string contentType)>;
  struct Options {
    std::shared_ptr<kit::TaskStore> store;
    Uploader uploader;
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<std::string()> makeId;
    // Makes a video fit before it is uploaded; absent: videos are refused (503).
    VideoPreparer::Prepare prepareVideo;
    // Where file reads run; absent: on the caller's thread (tests).
    std::shared_ptr<kit::BlockingPool> blocking;
  };

  explicit ArtifactService(Options options);

  // Uploads a regular file of at most 10 MiB. The file is opened without following a final
  // symbolic link and must be a regular file (never a FIFO, a socket or a device); at most
  // maxArtifactBytes + 1 bytes are read.
  kit::Awaitable<protocol::Artifact> shareFile(std::string taskId, std::string path, std::optional<std::string> title);
  // Records an http or https link that does not point at this computer.
  kit::Awaitable<protocol::Artifact> shareLink(std::string taskId, std::string url, std::optional<std::string> title);
  // Prepares (VideoPreparer), uploads the poster and then the video, and records the video.
  kit::Awaitable<protocol::Artifact> shareVideo(std::string taskId, std::shared_ptr<const RegularFile> file,
                                                std::string contentType, std::string title);
  kit::Awaitable<protocol::Artifact> shareImage(std::string taskId, protocol::Bytes png, std::optional<std::string> title);
  kit::Awaitable<protocol::Artifact> upload(std::string taskId, protocol::Bytes bytes, std::string contentType,
                                            std::string title);

  // One uploader call, its failures mapped to ArtifactServiceError.
  static kit::Awaitable<protocol::ArtifactUploadResponse> performUpload(const Uploader& uploader, std::string id,
                                                                        protocol::Bytes bytes, std::string contentType);
  static std::string relayFailureMessage(int status, const std::string& body);
  // Reads the current credentials (nothing: not paired) and uploads through the relay.
  static Uploader relayUploader(std::function<kit::Awaitable<std::optional<RelayCredentials>>()> credentials,
                                std::function<RelayAPI(const std::string& relayURL)> makeAPI);
  static bool isLocalAddress(std::string host);
  static std::string fileTitle(const std::string& fileName, const std::optional<std::string>& title);

 private:
  Options options_;
};

}  // namespace mobrel::core
