// The host's glue around preview sharing: the preview manager it owns, the list of active
// previews the shell shows (refreshed every 15 s and after every share, end or stop), and
// stopping one preview or all of them.
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/workspace/workspace_service.hpp"
#include "MobrelAgentCore/previews/dev_server_supervisor.hpp"
#include "MobrelAgentCore/previews/preview_manager.hpp"
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelAgentCore/tools-service/local_tool_api.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelAgentCore/artifacts/artifact_service.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/log.hpp"
#include "MobrelConnectorKit/runtime/stable_sort.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <unistd.h>

namespace mobrel::core {

namespace {
// A preview of the workspace ended: the workspace is torn down, its terminals kept for the next
// share, once no share of it is left.
kit::Awaitable<void> workspacePreviewStopped(std::shared_ptr<WorkspaceService> workspace, PreviewOrigin origin) {
  if (!workspace || !ManagedWorkspaceShares::isWorkspaceOrigin(origin)) co_return;
  co_await workspace->tearDownIfUnshared();
}
}  // namespace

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
      .devServers = [this] {
        // Each server below a reaper of its own: the `mobrel` tool beside this executable.
        auto launcher = std::make_shared<DevServerLauncher>();
        const auto reaper = toolsCLIPath();
        if (!reaper.empty() && reaper.front() == '/' && ::access(reaper.c_str(), X_OK) == 0) {
          launcher->reaperPath = reaper;
        } else {
          platform::log("devserver")->warn("no {} to run dev servers below: their stop finds what they start by its mark alone",
                                           reaper);
        }
        return launcher;
      }(),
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
    kit::stableSort(list, [](const ActivePreview& a, const ActivePreview& b) { return a.expiresAt > b.expiresAt; });
    activePreviews_ = std::move(list);
  } else if (!activePreviews_.empty()) {
    activePreviews_.clear();
  }
}

void AgentHost::startSharingRefresh() {
  sharingTask_.cancel();
  std::weak_ptr<AgentHost> weak = weak_from_this();
  // Paced by the real clock, not the host's: the refresh only keeps the shell's list current
  // and must not add a sleeper to the schedule that the host's own timers are tested on.
  sharingTask_ = kit::spawnTask(kit::MainActor::strand(), [weak]() -> kit::Awaitable<void> {
    for (;;) {
      if (auto host = weak.lock()) {
        try {
          co_await host->refreshActivePreviews();
        } catch (const std::exception&) {
        }
      }
      try {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(previewRefreshInterval));
        co_await timer.async_wait(boost::asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        co_return;  // cancelled by shutdown
      }
    }
  });
}

std::string AgentHost::previewThumbnailTitle(const std::string& previewTitle) {
  static constexpr std::size_t kMaxCharacters = 80;
  const std::string suffix = " 截图";
  const std::size_t room = kMaxCharacters - protocol::unicode::characterCount(suffix);
  return protocol::unicode::prefixCharacters(previewTitle, room) + suffix;
}

void AgentHost::handlePreviewShared(PreviewShareEvent event) {
  if (isShuttingDown_) return;
  std::weak_ptr<AgentHost> weak = weak_from_this();
  spawnOnMain([weak]() -> kit::Awaitable<void> {
    if (auto host = weak.lock()) co_await host->refreshActivePreviews();
  });
  if (!artifactService_ || !dependencies_.previewThumbnail) return;
  // The picture of the page lands on the task beside the preview; a failure only costs the picture.
  spawnOnMain([thumbnail = dependencies_.previewThumbnail, artifacts = artifactService_, event = std::move(event)]() -> kit::Awaitable<void> {
    try {
      auto png = co_await thumbnail(event.origin);
      co_await artifacts->shareImage(event.taskId, std::move(png), previewThumbnailTitle(event.artifact.title));
    } catch (const boost::system::system_error& error) {
      if (error.code() == boost::asio::error::operation_aborted) throw;
      platform::log("preview")->info("预览缩略图失败：{}", error.what());
    } catch (const std::exception& error) {
      platform::log("preview")->info("预览缩略图失败：{}", error.what());
    }
  });
}

void AgentHost::handlePreviewEnded(std::string taskId, std::string previewId, PreviewOrigin origin) {
  std::weak_ptr<AgentHost> weak = weak_from_this();
  if (store_) store_->updateArtifacts(taskId, previewId);
  spawnOnMain([weak]() -> kit::Awaitable<void> {
    if (auto host = weak.lock()) co_await host->refreshActivePreviews();
  });
  spawnOnMain([weak, origin = std::move(origin)]() -> kit::Awaitable<void> {
    if (auto host = weak.lock()) co_await workspacePreviewStopped(host->workspace(), origin);
  });
}

void AgentHost::stopPreview(std::string previewId) {
  auto found = std::find_if(activePreviews_.begin(), activePreviews_.end(),
                            [&](const ActivePreview& preview) { return preview.previewId == previewId; });
  if (found == activePreviews_.end()) return;
  const std::string taskId = found->taskId;
  const PreviewOrigin origin = found->origin;
  std::erase_if(activePreviews_, [&](const ActivePreview& preview) { return preview.previewId == previewId; });
  std::weak_ptr<AgentHost> weak = weak_from_this();
  auto manager = previewManager_;
  spawnOnMain([weak, manager, previewId, taskId, origin]() -> kit::Awaitable<void> {
    if (manager) co_await manager->stop(previewId);
    auto host = weak.lock();
    if (!host) co_return;
    if (host->store_) host->store_->updateArtifacts(taskId, previewId);
    co_await workspacePreviewStopped(host->workspace(), origin);
    co_await host->refreshActivePreviews();
  });
}

void AgentHost::stopAllPreviews() {
  activePreviews_.clear();
  auto manager = previewManager_;
  auto store = store_;
  auto workspace = workspace_;
  // Remote input and the armed workspace routes are refused from now on, before any preview
  // has ended on the relay.
  if (workspace) workspace->arm()->set(false);
  if (!manager && !workspace) return;
  spawnOnMain([manager, store, workspace]() -> kit::Awaitable<void> {
    if (manager) {
      for (const auto& preview : co_await manager->activePreviews()) {
        co_await manager->stop(preview.previewId);
        if (store) store->updateArtifacts(preview.taskId, preview.previewId);
      }
    }
    if (workspace) co_await workspace->stop();
  });
}

kit::Awaitable<void> AgentHost::stopPreviewSharing() {
  sharingTask_.cancel();
  if (sharingTask_) co_await sharingTask_.stop();
  sharingTask_ = {};
}

kit::Awaitable<void> AgentHost::endPreviews() {
  auto manager = previewManager_;
  if (!manager) co_return;
  // Listed before they stop: the tasks must lose their preview artifacts, which the phone
  // would otherwise go on showing as live.
  const auto ended = co_await manager->activePreviews();
  co_await manager->stopAll();
  for (const auto& preview : ended) store_->updateArtifacts(preview.taskId, preview.previewId);
  activePreviews_.clear();
}

}  // namespace mobrel::core
