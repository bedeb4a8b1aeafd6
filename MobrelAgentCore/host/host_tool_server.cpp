// The host's side of the local tool service: at start it builds the artifact service and the
// tool service, puts the tool service behind a loopback server, and once that listens
// publishes the tools configuration every connector reads when it prepares a phone task.
#include "MobrelAgentCore/artifacts/artifact_service.hpp"
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/previews/preview_manager.hpp"
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelAgentCore/tools-service/local_tool_api.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"

#include <spdlog/spdlog.h>

namespace mobrel::core {

void AgentHost::startToolServer() {
  if (toolServer_ || isShuttingDown_) return;
  std::weak_ptr<AgentHost> weak = weak_from_this();

  artifactService_ = std::make_shared<ArtifactService>(ArtifactService::Options{
      .store = store_,
      .uploader = relayArtifactUploader(),
      .now = [clock = runtime_.clock] { return clock->now(); },
      .makeId = [] { return kit::RandomID::generate(16); },
      .prepareVideo = VideoPreparer::prepareForSharing(),
      .blocking = runtime_.blocking,
  });

  const LocalToolAPI api(LocalToolAPI::Fields{
      .registry = taskContexts_,
      .store = store_,
      .artifacts = artifactService_,
      .previews = [weak]() -> kit::Awaitable<std::shared_ptr<PreviewSharing>> {
        co_return co_await kit::MainActor::run([weak]() -> kit::Awaitable<std::shared_ptr<PreviewSharing>> {
          auto host = weak.lock();
          co_return host ? std::shared_ptr<PreviewSharing>(host->previewManager()) : nullptr;
        });
      },
      .isPaired = [weak]() -> kit::Awaitable<bool> {
        co_return co_await kit::MainActor::run([weak]() -> kit::Awaitable<bool> {
          auto host = weak.lock();
          co_return host && host->isPaired();
        });
      },
      .previewShared =
          [weak](const PreviewShareEvent& event) {
            kit::MainActor::post([weak, event] {
              if (auto host = weak.lock()) host->handlePreviewShared(event);
            });
          },
      .resolveWait = std::chrono::duration<double>(5.0),
      .executor = runtime_.executor,
  });
  auto server = api.makeServer(std::nullopt);
  toolServer_ = server;

  spawnOnMain([weak, server, log = log_]() -> kit::Awaitable<void> {
    std::uint16_t port = 0;
    try {
      port = co_await server->start();
    } catch (const std::exception& error) {
      log->error("本机工具服务器起不来：{}", error.what());
      co_return;
    }
    auto host = weak.lock();
    if (!host || host->toolServer_ != server || host->isShuttingDown_) {
      server->stop();  // shutdown came first
      co_return;
    }
    kit::AgentToolsConfiguration configuration{.cliPath = host->toolsCLIPath(),
                                               .toolsURL = "http://127.0.0.1:" + std::to_string(port)};
    {
      std::lock_guard lock(host->toolsLock_);
      host->toolsConfiguration_ = configuration;
    }
    log->info("本机工具服务器已监听 127.0.0.1:{}", port);
    if (!configuration.isAvailable()) log->info("app 里没有嵌入 mobrel CLI，手机任务不会注入 agent 工具");
  });
}

kit::Awaitable<void> AgentHost::stopToolServer() {
  if (auto server = std::exchange(toolServer_, nullptr)) server->stop();
  std::lock_guard lock(toolsLock_);
  toolsConfiguration_.reset();
  co_return;
}

}  // namespace mobrel::core
