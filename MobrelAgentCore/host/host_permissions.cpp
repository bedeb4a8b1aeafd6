// The host's system-permission inspection: offering the inspector to the task store and the
// dispatcher while the computer is paired, one capture at a time shared by concurrent callers,
// notices kept per dialog, and the dialog's screenshot uploaded as an image artifact.
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/host/permission_notices.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "platform/log.hpp"

namespace mobrel::core {

struct AgentHost::PermissionInspection {
  kit::AsyncEvent done;
  std::optional<protocol::SystemPermissionNotice> result;
};

kit::Awaitable<void> AgentHost::startPermissionInspection() {
  // Its notices are for the agent's run; a pairing or a command has no use for them.
  if (runtime_.starts != Runtime::Starts::everything) co_return;
  // A new generation drops an inspection still under way and every notice made so far.
  assign(permissionInspectionGeneration_, permissionInspectionGeneration_ + 1, Property::permissionInspectionGeneration);
  const auto generation = permissionInspectionGeneration_;
  if (auto running = permissionInspection_) {
    running->done.set();
    permissionInspection_.reset();
  }
  if (!permissionNotices_) permissionNotices_ = std::make_shared<PermissionNotices>();
  permissionNotices_->clear();
  kit::SystemPermissionInspector inspector;
  if (!isShuttingDown_ && credentials_ && dependencies_.systemPermissionCapture) {
    std::weak_ptr<AgentHost> weak = weak_from_this();
    inspector = [weak]() -> kit::Awaitable<std::optional<protocol::SystemPermissionNotice>> {
      auto host = weak.lock();
      if (!host) co_return std::nullopt;
      co_return co_await kit::MainActor::run([host] { return host->inspectSystemPermission(); });
    };
  }
  store_->setSystemPermissionInspector(inspector);
  if (permissionInspectionGeneration_ != generation) co_return;  // a newer run sets the dispatcher
  co_await dispatcher_->setSystemPermissionInspector(std::move(inspector));
}

kit::Awaitable<std::optional<protocol::SystemPermissionNotice>> AgentHost::inspectSystemPermission() {
  if (isShuttingDown_ || !credentials_ || !dependencies_.systemPermissionCapture) co_return std::nullopt;
  if (auto running = permissionInspection_) {
    co_await running->done.wait();
    co_return running->result;
  }
  auto running = std::make_shared<PermissionInspection>();
  permissionInspection_ = running;
  const auto generation = permissionInspectionGeneration_;
  try {
    running->result = co_await captureSystemPermissionNotice(*credentials_, generation);
  } catch (const std::exception& e) {
    platform::log("model")->warn("the system permission inspection failed: {}", e.what());
  }
  if (!running->done.isSet()) {
    running->done.set();
  } else {
    running->result.reset();  // superseded while it ran
  }
  if (permissionInspectionGeneration_ == generation && permissionInspection_ == running) permissionInspection_.reset();
  co_return running->result;
}

bool AgentHost::permissionInspectionStillCurrent(const RelayCredentials& credentials, std::int64_t generation) const {
  return !isShuttingDown_ && permissionInspectionGeneration_ == generation && credentials_ &&
         credentials_->relayURL == credentials.relayURL && credentials_->agentId == credentials.agentId &&
         credentials_->agentToken == credentials.agentToken;
}

kit::Awaitable<std::optional<protocol::SystemPermissionNotice>> AgentHost::captureSystemPermissionNotice(
    RelayCredentials credentials, std::int64_t generation) {
  auto self = shared_from_this();
  auto capture = co_await dependencies_.systemPermissionCapture();
  if (!capture) co_return std::nullopt;
  if (!permissionInspectionStillCurrent(credentials, generation)) co_return std::nullopt;
  auto notices = permissionNotices_;
  if (auto kept = notices->reuse(*capture, runtime_.clock->now())) co_return kept;

  auto notice = PermissionNotices::noticeOf(*capture);
  if (PermissionNotices::uploadable(*capture) && dependencies_.permissionScreenshotUpload) {
    auto artifactId = kit::RandomID::generate(16);
    try {
      auto upload = co_await dependencies_.permissionScreenshotUpload(credentials, artifactId, *capture->png);
      notice.screenshot = PermissionNotices::screenshotArtifact(artifactId, *capture, upload);
    } catch (const std::exception&) {
      // The notice goes without its screenshot.
    }
  }
  if (!permissionInspectionStillCurrent(credentials, generation)) co_return std::nullopt;
  notices->store(notice, runtime_.clock->now());
  co_return notice;
}

}  // namespace mobrel::core
