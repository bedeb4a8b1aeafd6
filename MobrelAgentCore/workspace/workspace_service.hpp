// The service behind the phone's workspace: its file browser, its terminals and its view of
// the screen, shared with the phone as one in-process preview whose tunnel handler answers
// the workspace requests and forwards everything else to the screen service. It owns the
// remote-control sealing (configured by the host from the pairing), the armed window, the
// uploads and the endpoints; it serialises start, stop and tear-down through a gate taken
// in arrival order. It is the computer's RemoteControlling: the phone's remoteControl command
// starts and stops it.
//
// All operations may be called from any executor and resume on the caller's; status() and
// the accessors are safe from any thread.
#pragma once

#include "MobrelAgentCore/previews/preview_tunnel_handler.hpp"
#include "MobrelAgentCore/remote-control/remote_control_sealing.hpp"
#include "MobrelAgentCore/remote-control/workspace_screen.hpp"
#include "MobrelAgentCore/tools-service/preview_sharing.hpp"
#include "MobrelAgentCore/workspace/workspace_arm.hpp"
#include "MobrelAgentCore/workspace/workspace_endpoints.hpp"
#include "MobrelConnectorKit/dispatch/host_services.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelProtocol/artifact.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mobrel::core {

// Where the workspace's preview is shared: creates a relay preview whose tunnel makes its
// handlers with `makeHandler`, lists the live ones, ends one.
class WorkspaceShares {
 public:
  struct Active {
    std::string previewId;
    std::string taskId;
    kit::Clock::WallTime expiresAt;
  };
  virtual ~WorkspaceShares() = default;
  // Throws PreviewError with a text for the user.
  virtual kit::Awaitable<protocol::Artifact> share(std::string taskId, std::string title,
                                                   PreviewHandlerFactory makeHandler) = 0;
  virtual kit::Awaitable<void> stop(std::string previewId) = 0;
  virtual kit::Awaitable<std::vector<Active>> active() = 0;
};

// Shares through the preview manager, as its in-process origin keyed "workspace": the manager
// owns the relay preview and its tunnel, ends it on expiry, on the tunnel's end or when a share of
// the same task replaces it, and tells its owner; `active` lists only the workspace's previews.
class ManagedWorkspaceShares final : public WorkspaceShares {
 public:
  // The manager, looked up at each call; none once the computer shuts its previews down.
  using SharingSource = std::function<std::shared_ptr<PreviewSharing>()>;
  explicit ManagedWorkspaceShares(SharingSource sharing) : sharing_(std::move(sharing)) {}

  kit::Awaitable<protocol::Artifact> share(std::string taskId, std::string title,
                                           PreviewHandlerFactory makeHandler) override;
  kit::Awaitable<void> stop(std::string previewId) override;
  kit::Awaitable<std::vector<Active>> active() override;

  // True for the origin the workspace shares under.
  static bool isWorkspaceOrigin(const PreviewOrigin& origin);

 private:
  SharingSource sharing_;
};

class WorkspaceService final : public kit::RemoteControlling, public std::enable_shared_from_this<WorkspaceService> {
 public:
  static constexpr std::string_view originKey = "workspace";
  static constexpr std::string_view defaultTitle = "操作电脑";
  static constexpr std::string_view needsPairingText = "远程操作需要端到端加密的配对，请在电脑上重新配对手机";

  class Failure : public std::runtime_error {
   public:
    explicit Failure(std::string message) : std::runtime_error(std::move(message)) {}
  };

  struct Options {
    kit::Executor executor;
    std::shared_ptr<WorkspaceShares> shares;
    WorkspaceFiles::Trasher trasher;
    std::optional<WorkspaceGitMarks> git;
    std::string home;
    std::string platform = "linux";
    std::shared_ptr<WorkspaceTerminals> terminals;  // none: no terminals
    std::shared_ptr<kit::Clock> clock;
    // Makes the screen service from the shared sealing and arm; none: no screen.
    std::function<std::shared_ptr<WorkspaceScreen>(std::shared_ptr<RemoteControlSealing>, std::shared_ptr<WorkspaceArm>)>
        screen;
  };
  static std::shared_ptr<WorkspaceService> create(Options options);

  // Reads the screen's status on the calling thread, which it may block.
  protocol::WorkspaceStatus status() const;
  // The same with the screen's part read on remote control's blocking thread.
  kit::Awaitable<protocol::WorkspaceStatus> currentStatus() const;
  kit::Awaitable<protocol::Artifact> start(std::string taskId, std::optional<std::string> title);
  kit::Awaitable<void> stop();
  kit::Awaitable<void> tearDownIfUnshared();

  kit::Awaitable<protocol::Artifact> startRemoteControl() override { return start("", std::nullopt); }
  kit::Awaitable<void> stopRemoteControl() override { return stop(); }

  const std::shared_ptr<RemoteControlSealing>& sealing() const noexcept { return sealing_; }
  const std::shared_ptr<WorkspaceArm>& arm() const noexcept { return arm_; }
  const std::shared_ptr<WorkspaceUploads>& uploads() const noexcept { return uploads_; }
  const std::shared_ptr<WorkspaceEndpoints>& endpoints() const noexcept { return endpoints_; }
  const std::shared_ptr<WorkspaceScreen>& screen() const noexcept { return screen_; }
  // A tunnel handler for one connection of the workspace's preview.
  std::shared_ptr<PreviewTunnelHandler> makeHandler(std::shared_ptr<PreviewFrameSink> sink) const;

 private:
  explicit WorkspaceService(Options options);
  kit::Awaitable<void> acquire();
  void release();
  kit::Awaitable<std::optional<protocol::Artifact>> existingShare(const std::string& taskId);
  kit::Awaitable<void> tearDown(bool closeTerminals);
  protocol::WorkspaceStatus statusWith(const WorkspaceScreenStatus* screen) const;

  Options options_;
  kit::Strand strand_;
  std::shared_ptr<RemoteControlSealing> sealing_;
  std::shared_ptr<WorkspaceArm> arm_;
  std::shared_ptr<WorkspaceUploads> uploads_;
  std::shared_ptr<WorkspaceEndpoints> endpoints_;
  std::shared_ptr<WorkspaceScreen> screen_;
  // On strand_.
  std::optional<std::string> sharedPreviewId_;
  std::map<std::string, protocol::Artifact> sharedArtifacts_;
  bool busy_ = false;
  struct Waiter;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace mobrel::core
