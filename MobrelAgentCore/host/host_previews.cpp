// The host's glue around preview sharing: the preview manager it owns, the list of active
// previews the shell shows (refreshed every 15 s and after every share, end or stop), and
// stopping one preview or all of them.
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/previews/dev_server_supervisor.hpp"
#include "MobrelAgentCore/previews/preview_manager.hpp"
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelAgentCore/tools-service/local_tool_api.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace mobrel::core {

std::shared_ptr<PreviewManager> AgentHost::previewManager() {
  if (previewManager_ || isShuttingDown_) return previewManager_;
  std::weak_ptr<AgentHost> weak = weak_from_this();
  auto makeAPI = [weak](const std::string& relayURL) -> RelayAPI {
    auto host = weak.lock();
    if (!host || !host->dependencies_.api) throw RelayAPIError(0, "no relay client");
    return host->dependencies_.api(relayURL);
  };
  std::shared_ptr<kit::WebSocketTransport> base =
      dependencies_.transport ? dependencies_.transport() : std::make_shared<kit::BeastWebSocketTransport>(runtime_.executor);
  previewManager_ = PreviewManager::create(PreviewManager::Options{
      .api = std::make_shared<RelayPreviewAPI>(std::move(makeAPI)),
      .credentials = [weak]() -> kit::Awaitable<std::optional<RelayCredentials>> {
        co_return co_await kit::MainActor::run([weak]() -> kit::Awaitable<std::optional<RelayCredentials>> {
          auto host = weak.lock();
          co_return host ? host->credentials() : std::nullopt;
        });
      },
      .transport = std::make_shared<WebSocketPreviewTunnelTransport>(std::move(base)),
      .devServers = std::make_shared<DevServerLauncher>(DevServerLauncher{}),
      .clock = runtime_.clock,
      .maxActive = 5,
      .tunnelConfiguration = PreviewTunnel::Configuration{30, 1, 60},
      .connectWaitTimeout = 5,
      .onEnded =
          [weak](std::string taskId, std::string previewId, PreviewOrigin origin) {
            kit::MainActor::post([weak, taskId = std::move(taskId), previewId = std::move(previewId), origin = std::move(origin)] {
              if (auto host = weak.lock()) host->handlePreviewEnded(taskId, previewId, origin);
            });
          },
      .executor = runtime_.executor,
  });
  return previewManager_;
}

kit::Awaitable<void> AgentHost::refreshActivePreviews() {
  if (isShuttingDown_) co_return;
  store_->expireArtifactsAndPublish();
  if (auto manager = previewManager_) {
    auto list = co_await manager->activePreviews();
    if (isShuttingDown_) co_return;
    std::stable_sort(list.begin(), list.end(), [](const ActivePreview& a, const ActivePreview& b) { return a.expiresAt > b.expiresAt; });
    activePreviews_ = std::move(list);
  } else if (!activePreviews_.empty()) {
    activePreviews_.clear();
  }
}

void AgentHost::startSharingRefresh() {
  sharingTask_.cancel();
  std::weak_ptr<AgentHost> weak = weak_from_this();
  auto clock = runtime_.clock;
  sharingTask_ = kit::spawnTask(kit::MainActor::strand(), [weak, clock]() -> kit::Awaitable<void> {
    for (;;) {
      if (auto host = weak.lock()) {
        try {
          co_await host->refreshActivePreviews();
        } catch (const std::exception&) {
        }
      }
      try {
        co_await clock->sleep(previewRefreshInterval);
      } catch (const boost::system::system_error&) {
        co_return;  // cancelled by shutdown
      }
    }
  });
}

void AgentHost::handlePreviewShared(PreviewShareEvent event) {
  (void)event;
  if (isShuttingDown_) return;
  std::weak_ptr<AgentHost> weak = weak_from_this();
  spawnOnMain([weak]() -> kit::Awaitable<void> {
    if (auto host = weak.lock()) co_await host->refreshActivePreviews();
  });
}

void AgentHost::handlePreviewEnded(std::string taskId, std::string previewId, PreviewOrigin origin) {
  (void)origin;
  std::weak_ptr<AgentHost> weak = weak_from_this();
  if (store_) store_->updateArtifacts(taskId, previewId);
  spawnOnMain([weak]() -> kit::Awaitable<void> {
    if (auto host = weak.lock()) co_await host->refreshActivePreviews();
  });
}

void AgentHost::stopPreview(std::string previewId) {
  auto found = std::find_if(activePreviews_.begin(), activePreviews_.end(),
                            [&](const ActivePreview& preview) { return preview.previewId == previewId; });
  if (found == activePreviews_.end()) return;
  const std::string taskId = found->taskId;
  std::erase_if(activePreviews_, [&](const ActivePreview& preview) { return preview.previewId == previewId; });
  std::weak_ptr<AgentHost> weak = weak_from_this();
  auto manager = previewManager_;
  spawnOnMain([weak, manager, previewId, taskId]() -> kit::Awaitable<void> {
    if (manager) co_await manager->stop(previewId);
    auto host = weak.lock();
    if (!host) co_return;
    if (host->store_) host->store_->updateArtifacts(taskId, previewId);
    co_await host->refreshActivePreviews();
  });
}

void AgentHost::stopAllPreviews() {
  activePreviews_.clear();
  auto manager = previewManager_;
  auto store = store_;
  if (!manager) return;
  spawnOnMain([manager, store]() -> kit::Awaitable<void> {
    for (const auto& preview : co_await manager->activePreviews()) {
      co_await manager->stop(preview.previewId);
      if (store) store->updateArtifacts(preview.taskId, preview.previewId);
    }
  });
}

kit::Awaitable<void> AgentHost::stopPreviewSharing() {
  sharingTask_.cancel();
  if (sharingTask_) co_await sharingTask_.stop();
  if (auto manager = previewManager_) co_await manager->stopAll();
}

}  // namespace mobrel::core
