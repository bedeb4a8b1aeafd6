// The host's workspace: the service behind the phone's remote control (files now; terminals and
// the screen as they come), shared as one of the host's previews under the current pairing, its
// sealing keyed from the stored credentials; it is torn down when its last preview ends.
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/previews/preview_manager.hpp"
#include "MobrelAgentCore/remote-control/remote_control_server.hpp"
#include "MobrelAgentCore/terminals/terminal_attachment.hpp"
#include "MobrelAgentCore/workspace/workspace_service.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>

namespace mobrel::core {

std::shared_ptr<WorkspaceService> AgentHost::makeWorkspace() {
  std::weak_ptr<AgentHost> weak = weak_from_this();
  const auto executor = runtime_.executor;
  // The workspace is one of the host's previews: the preview manager tunnels it, lists it and
  // tells the host when it ends, which tears the workspace down once no share of it is left.
  auto shares = std::make_shared<ManagedWorkspaceShares>([weak]() -> std::shared_ptr<PreviewSharing> {
    auto host = weak.lock();
    return host ? host->previewManager() : nullptr;
  });
  const auto home = platform::homeDirectory().string();
  // The phone terminals, when the host has them, under the workspace's own sealing and arm.
  auto terminals = terminals_ ? std::make_shared<TerminalWorkspace>(executor, terminals_, nullptr, nullptr) : nullptr;
  auto workspace = WorkspaceService::create({.executor = executor,
                                   .shares = std::move(shares),
                                   .trasher = WorkspaceFiles::xdgTrasher(platform::dataHomePath().string()),
                                   .git = WorkspaceGitMarks(WorkspaceGitMarks::makeRunner(), home),
                                   .home = home,
                                   .platform = "linux",
                                   .terminals = terminals,
                                   .clock = runtime_.clock,
                                   .screen = [executor](std::shared_ptr<RemoteControlSealing> sealing,
                                                        std::shared_ptr<WorkspaceArm> arm) -> std::shared_ptr<WorkspaceScreen> {
                                     return makeDesktopRemoteControlServer(executor, std::move(sealing), std::move(arm));
                                   }});
  if (terminals) terminals->bind(workspace->sealing(), workspace->arm());
  return workspace;
}

void AgentHost::configureWorkspaceSealing() {
  if (!workspace_) return;
  if (credentials_) {
    workspace_->sealing()->configure(credentials_->agentId, credentials_->groupKey());
  } else {
    workspace_->sealing()->configure(std::nullopt, std::nullopt);
  }
}

kit::Awaitable<void> AgentHost::attachWorkspace() {
  if (!workspace_) workspace_ = makeWorkspace();
  configureWorkspaceSealing();
  co_await dispatcher_->setRemoteControl(workspace_);
}

void AgentHost::armRemoteControlAutoStart(std::int64_t generation) {
  const bool paired = credentials_ && credentials_->groupKey().has_value();
  // A host identity that says nothing about remote control allows it.
  const auto& capabilities = dependencies_.host.capabilities;
  const bool allowed = !capabilities || capabilities->supportsRemoteControl();
  if (!isShuttingDown_ && workspace_ && workspace_->screen() && allowed && paired) {
    // The handler before the probe, so that a probe that says yes always finds it.
    std::weak_ptr<AgentHost> weak = weak_from_this();
    store_->setOnRemoteControlNeeded([weak](const std::string& taskId) {
      kit::MainActor::post([weak, taskId] {
        auto host = weak.lock();
        if (!host) return;
        boost::asio::co_spawn(kit::MainActor::strand(), host->startRemoteControlForTask(taskId), boost::asio::detached);
      });
    });
    std::weak_ptr<WorkspaceScreen> screen = workspace_->screen();
    if (remoteControlAutoStartGeneration_ != generation) return;
    store_->setRemoteControlProbe([screen] {
      auto s = screen.lock();
      if (!s) return false;
      const auto status = s->status();
      return status.accessibility && status.secureInput && status.screenCapture;
    });
  } else {
    // The probe before the handler, so that a probe that says yes always finds it.
    store_->setRemoteControlProbe(nullptr);
    if (remoteControlAutoStartGeneration_ != generation) return;
    store_->setOnRemoteControlNeeded(nullptr);
  }
}

kit::Awaitable<void> AgentHost::startRemoteControlForTask(std::string taskId) {
  auto self = shared_from_this();
  auto workspace = workspace_;
  if (!workspace || isShuttingDown_ || !(credentials_ && credentials_->groupKey())) co_return;
  try {
    auto artifact = co_await workspace->start(taskId, std::string("电脑屏幕"));
    store_->attachArtifact(taskId, std::move(artifact));
    co_await refreshActivePreviews();
  } catch (const std::exception& e) {
    platform::log("model")->error("自动开启远程操作失败：{}", e.what());
    co_return;
  }
  co_await refreshActivePreviews();
}

kit::Awaitable<void> AgentHost::stopWorkspace() {
  if (auto workspace = workspace_) co_await workspace->stop();
}

}  // namespace mobrel::core
