// The host's git services: the working-changes service, which uploads through the relay with
// the current pairing, and the worktree manager with its archive in the state directory.
#include "MobrelAgentCore/git/working_changes_service.hpp"
#include "MobrelAgentCore/git/worktree_manager.hpp"
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "platform/paths.hpp"

#include <utility>

namespace mobrel::core {

AgentHost::GitServices AgentHost::makeGitServices() {
  std::weak_ptr<AgentHost> weak = weak_from_this();
  auto credentials = [weak]() -> kit::Awaitable<std::optional<RelayCredentials>> {
    auto read = [weak]() -> kit::Awaitable<std::optional<RelayCredentials>> {
      auto host = weak.lock();
      if (!host) co_return std::nullopt;
      co_return host->credentials_;
    };
    co_return co_await kit::MainActor::run(std::move(read));
  };
  auto uploader = [weak](std::string id, std::string bytes,
                         std::string) -> kit::Awaitable<protocol::ArtifactUploadResponse> {
    auto upload = [weak, id = std::move(id), bytes = std::move(bytes)]() mutable
        -> kit::Awaitable<protocol::ArtifactUploadResponse> {
      auto host = weak.lock();
      if (!host || !host->credentials_) {
        throw kit::ConnectorError("尚未配对手机：Mobrel 还没有和手机配对，无法把产物发到手机上");
      }
      const RelayCredentials credentials = *host->credentials_;
      const auto api = host->dependencies_.api(credentials.relayURL);
      host.reset();
      co_return co_await api.uploadArtifact(std::move(id), protocol::Bytes(bytes.begin(), bytes.end()), credentials);
    };
    co_return co_await kit::MainActor::run(std::move(upload));
  };
  auto changes = WorkingChangesService::create(WorkingChangesService::Options{
      .reader = {.run = WorkingChangesReader::defaultRunner(),
                 .now = [clock = runtime_.clock] { return clock->now(); }},
      .uploader = std::move(uploader),
      .credentials = std::move(credentials),
      .now = [clock = runtime_.clock] { return clock->now(); },
      .makeId = [] { return WorkingChangesService::randomId(); },
      .executor = runtime_.executor,
  });
  auto archive = dependencies_.mobrelWorktreesURL;
  if (!archive) archive = platform::stateDirectoryPath() / "mobrel-worktrees.json";
  auto worktrees = WorktreeManager::create(WorktreeManager::Options{.archiveURL = std::move(archive),
                                                                    .executor = runtime_.executor});
  return {.changes = std::move(changes), .worktrees = std::move(worktrees)};
}

}  // namespace mobrel::core
