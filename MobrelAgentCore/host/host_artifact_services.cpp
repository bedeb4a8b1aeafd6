// The host's artifact pieces that live as long as the host: the relay uploader every
// uploading service shares, the transcript image uploader, the inbox of the phone's images
// with its daily cleanup, and the file fetch service; the dispatcher reaches the last three.
#include "MobrelAgentCore/artifacts/artifact_service.hpp"
#include "MobrelAgentCore/artifacts/attachment_inbox.hpp"
#include "MobrelAgentCore/artifacts/file_fetch_service.hpp"
#include "MobrelAgentCore/artifacts/message_attachment_uploader.hpp"
#include "MobrelAgentCore/artifacts/video_preparer.hpp"
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"

namespace mobrel::core {

namespace {

std::function<kit::Awaitable<std::optional<RelayCredentials>>()> currentCredentials(std::weak_ptr<AgentHost> weak) {
  return [weak]() -> kit::Awaitable<std::optional<RelayCredentials>> {
    co_return co_await kit::MainActor::run([weak]() -> kit::Awaitable<std::optional<RelayCredentials>> {
      auto host = weak.lock();
      co_return host ? host->credentials() : std::nullopt;
    });
  };
}

std::function<RelayAPI(const std::string&)> relayAPIMaker(std::weak_ptr<AgentHost> weak) {
  return [weak](const std::string& relayURL) -> RelayAPI {
    auto host = weak.lock();
    if (!host || !host->dependencies().api) throw ArtifactServiceError::notPaired();
    return host->dependencies().api(relayURL);
  };
}

}  // namespace

ArtifactService::Uploader AgentHost::relayArtifactUploader() {
  return ArtifactService::relayUploader(currentCredentials(weak_from_this()), relayAPIMaker(weak_from_this()));
}

AgentHost::ArtifactServices AgentHost::makeArtifactServices() {
  ArtifactServices services;
  const auto now = [clock = runtime_.clock] { return clock->now(); };
  std::shared_ptr<MessageAttachmentUploader> attachments;
  if (dependencies_.attachmentIndexURL) {
    attachments = MessageAttachmentUploader::create(MessageAttachmentUploader::Options{
        .indexURL = *dependencies_.attachmentIndexURL,
        .uploader = relayArtifactUploader(),
        .now = now,
        .executor = runtime_.executor,
        .blocking = runtime_.blocking,
    });
    services.attachments = attachments;
  }
  if (dependencies_.attachmentInboxRoot) {
    AttachmentInbox::RegisterFunction registerFunction;
    if (auto uploader = attachments) {
      registerFunction = [uploader](protocol::Bytes bytes, protocol::MessageAttachment attachment, std::string agentId,
                                    kit::Clock::WallTime expiry) {
        return uploader->registerUploaded(std::move(bytes), std::move(attachment), std::move(agentId), expiry);
      };
    }
    inbox_ = std::make_shared<AttachmentInbox>(
        *dependencies_.attachmentInboxRoot,
        AttachmentInbox::relayDownload(currentCredentials(weak_from_this()), relayAPIMaker(weak_from_this())),
        std::move(registerFunction), now);
    services.inbox = inbox_;
  }
  if (dependencies_.fileFetchIndexURL) {
    services.files = FileFetchService::create(FileFetchService::Options{
        .indexURL = *dependencies_.fileFetchIndexURL,
        .uploader = relayArtifactUploader(),
        .prepareVideo = VideoPreparer::prepareForSharing(),
        .now = now,
        .makeId = [] { return kit::RandomID::generate(16); },
        .executor = runtime_.executor,
        .blocking = runtime_.blocking,
    });
  }
  return services;
}

void AgentHost::startInboxCleanup() {
  if (!inbox_) return;
  inboxCleanupTask_.cancel();
  auto loop = [inbox = inbox_, blocking = runtime_.blocking, clock = runtime_.clock]() -> kit::Awaitable<void> {
    while (true) {
      const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
      if (cancelled != boost::asio::cancellation_type::none) co_return;
      co_await blocking->run([inbox] { inbox->removeExpired(); });
      co_await clock->sleep(std::chrono::duration_cast<kit::Clock::Duration>(inboxCleanupInterval));
    }
  };
  inboxCleanupTask_ = kit::spawnTask(runtime_.executor, std::move(loop));
}

kit::Awaitable<void> AgentHost::stopInboxCleanup() {
  if (auto task = std::exchange(inboxCleanupTask_, {})) co_await task.stop();
}

}  // namespace mobrel::core
