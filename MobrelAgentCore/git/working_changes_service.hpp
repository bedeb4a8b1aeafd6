// Answers the phone's request for a task's working changes: reads them, uploads the encoded
// record to the relay as a JSON artifact and hands back the artifact's id. An identical
// reading of the same folder and target by the same relay identity reuses the earlier upload
// while it has more than ten minutes left on the relay.
//
// An actor: its state (the cache) is touched only on its strand; while one call awaits the
// reader, the credentials or the uploader, others may run. The reading itself runs on the
// calling coroutine. Throws the reader's and the uploader's failures, and kit::ConnectorError
// "改动太多了（…），在电脑上看吧" for an encoded reading over 10 MiB.
#pragma once

#include "MobrelAgentCore/git/working_changes_reader.hpp"
#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelConnectorKit/dispatch/host_services.hpp"
#include "MobrelProtocol/relay_bodies.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace mobrel::core {

class WorkingChangesService : public kit::WorkingChangesUploading,
                              public std::enable_shared_from_this<WorkingChangesService> {
 public:
  using Uploader = std::function<kit::Awaitable<protocol::ArtifactUploadResponse>(
      std::string id, std::string bytes, std::string contentType)>;
  using Credentials = std::function<kit::Awaitable<std::optional<RelayCredentials>>()>;
  using Now = std::function<std::chrono::system_clock::time_point()>;
  using MakeId = std::function<std::string()>;

  static constexpr std::size_t maxBodyBytes = 10u * 1024 * 1024;
  static constexpr auto reuseMargin = std::chrono::seconds(600);
  static constexpr auto defaultLifetime = std::chrono::seconds(604'800);

  struct Options {
    WorkingChangesReader reader;
    Uploader uploader;
    Credentials credentials;
    Now now;
    MakeId makeId;
    kit::Executor executor;
  };

  static std::shared_ptr<WorkingChangesService> create(Options options);

  // The artifact id; the empty text when there are no changes (nothing is uploaded then).
  kit::Awaitable<std::string> uploadChanges(std::string directory,
                                            std::optional<kit::ManagedWorktree> worktree) override;

  // 16 random bytes as unpadded base64url.
  static std::string randomId();
  // "1.5 MiB" and the like.
  static std::string binaryByteCount(std::size_t bytes);

 private:
  explicit WorkingChangesService(Options options);
  static kit::Awaitable<std::string> upload(std::shared_ptr<WorkingChangesService> service, std::string directory,
                                            std::optional<kit::ManagedWorktree> worktree);

  struct Cached {
    std::string fingerprint;
    std::string artifactId;
    std::chrono::system_clock::time_point expiresAt;
    std::optional<RelayCredentials> owner;
  };

  Options options_;
  kit::Strand strand_;
  std::map<std::string, Cached> cache_;
};

}  // namespace mobrel::core
