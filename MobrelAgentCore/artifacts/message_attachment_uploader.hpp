// Turns the local images of transcripts into phone attachments: each distinct image gets a
// stable id (HMAC-SHA256 under a key kept in "attachment-id-key", over the agent id, a zero
// byte and the bytes; 22 characters of base64url), is uploaded once, phone-sized, under that
// id (at most 2 uploads at a time), and is remembered in "attachment-index.json"; images the
// phone sent are registered by the inbox and never uploaded back.
//
// An actor on its own strand. Resolving queues what needs uploading and never uploads
// inline; drain() performs the queued uploads and returns when every upload in flight has
// ended. Files are hashed off the strand, streaming, with a size cap. Nothing here fails.
#pragma once

#include "MobrelAgentCore/artifacts/artifact_service.hpp"
#include "MobrelAgentCore/artifacts/regular_file.hpp"
#include "MobrelConnectorKit/dispatch/host_services.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelProtocol/message.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace mobrel::kit {
class BlockingPool;
}

namespace mobrel::core {

class MessageAttachmentUploader final : public kit::MessageAttachmentResolving,
                                        public std::enable_shared_from_this<MessageAttachmentUploader> {
 public:
  using Key = std::array<std::uint8_t, 32>;
  static constexpr std::size_t maxImagesPerMessage = 4;
  static constexpr std::size_t maxStamps = 2048;
  // Larger image files are not looked at (a transcript image is never this large).
  static constexpr std::size_t maxImageFileBytes = std::size_t{64} << 20;
  static constexpr std::chrono::seconds reuseMargin{600};
  static constexpr std::chrono::seconds fallbackExpiry{604'800};

  struct IndexEntry {
    protocol::MessageAttachment attachment;
    kit::Clock::WallTime expiresAt;
    bool operator==(const IndexEntry&) const = default;
  };

  struct Options {
    std::filesystem::path indexURL;  // the key file lives beside it
    ArtifactService::Uploader uploader;
    std::function<kit::Clock::WallTime()> now;
    kit::Executor executor;
    std::shared_ptr<kit::BlockingPool> blocking;  // absent: file work runs inline (tests)
  };

  // Loads or makes the id key and loads the index.
  static std::shared_ptr<MessageAttachmentUploader> create(Options options);

  kit::Awaitable<kit::ResolvedAttachments> resolveAttachments(std::vector<kit::TranscriptEntry> entries,
                                                              std::string agentId) override;
  kit::Awaitable<void> drain() override;
  // These bytes are already on the relay as `attachment` until `expiry`.
  kit::Awaitable<void> registerUploaded(protocol::Bytes bytes, protocol::MessageAttachment attachment,
                                        std::string agentId, kit::Clock::WallTime expiry);

  std::string attachmentId(const std::string& agentId, protocol::ByteView bytes) const;
  static std::string attachmentId(const Key& key, const std::string& agentId, protocol::ByteView bytes);
  // The key file's 32 bytes, or a new key written there (0600) when the file is missing or
  // of another length.
  static Key loadOrCreateIdKey(const std::filesystem::path& keyFile);
  // Version 2 only; an entry that does not read is dropped alone; a file that does not parse
  // is moved aside and reads as empty.
  static std::map<std::string, IndexEntry> loadIndex(const std::filesystem::path& url);

 private:
  struct Pending {
    std::variant<std::string, protocol::Bytes> bytes;  // a file path, read again at upload time
    std::optional<std::string> contentType;
    std::string agentId;
  };
  struct Stamp {
    std::int64_t size = 0;
    std::int64_t modifiedMs = 0;
    std::string id;
  };
  struct Outcome {
    enum class Kind { uploaded, failed, unusable, vanished } kind = Kind::failed;
    std::optional<IndexEntry> entry;
    std::string error;
  };

  explicit MessageAttachmentUploader(Options options);
  kit::Awaitable<kit::ResolvedAttachments> resolveOnStrand(std::vector<kit::TranscriptEntry> entries,
                                                           std::string agentId);
  kit::Awaitable<std::optional<std::pair<std::string, Pending>>> inspect(const kit::ImageSource& source,
                                                                         const std::string& agentId);
  void enqueue(const std::string& id, Pending pending);
  kit::Awaitable<void> drainOnStrand();
  kit::Awaitable<void> uploadOne(std::string id, Pending pending);
  void record(const std::string& id, const Outcome& outcome);
  void saveIndex();

  Options options_;
  kit::Strand strand_;
  Key idKey_{};
  std::map<std::string, IndexEntry> index_;
  std::map<std::string, Pending> queue_;
  std::vector<std::string> queueOrder_;
  std::map<std::string, kit::SpawnedTask<void>> inFlight_;
  std::set<std::string> unusable_;
  std::map<std::string, Stamp> fileStamps_;
  std::shared_ptr<CountingGate> slots_ = std::make_shared<CountingGate>(2);
};

}  // namespace mobrel::core
