// The request router of the workspace. Every request but GET "/status" is a sealed POST: it
// is opened and admitted by the remote-control sealing (403 "rejected", or 503 "busy"), the
// file and terminal routes need a channel, the actions that change the computer need the
// armed window (else the sealed failure `locked`), the blocking work runs on the blocking
// executor, listings get git marks, and every reply is sealed for its request. A file read is
// a stream of sealed packets (header, data blocks of 256 KiB, end), each under its own part
// label.
//
// A plain value over shared, internally locked members; copy it freely.
#pragma once

#include "MobrelAgentCore/remote-control/remote_control_sealing.hpp"
#include "MobrelAgentCore/workspace/workspace_arm.hpp"
#include "MobrelAgentCore/workspace/workspace_files.hpp"
#include "MobrelAgentCore/workspace/workspace_git_marks.hpp"
#include "MobrelAgentCore/workspace/workspace_routing.hpp"
#include "MobrelAgentCore/workspace/workspace_uploads.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace mobrel::core {

class WorkspaceBlockingExecutor;

class WorkspaceEndpoints : public WorkspaceRouting {
 public:
  struct Parts {
    std::shared_ptr<RemoteControlSealing> sealing;
    std::shared_ptr<WorkspaceArm> arm;
    WorkspaceFiles files;
    std::shared_ptr<WorkspaceUploads> uploads;
    std::optional<WorkspaceGitMarks> git;  // none: listings without marks
    std::shared_ptr<WorkspaceBlockingExecutor> executor;
    std::shared_ptr<WorkspaceTerminals> terminals;  // null when the computer offers none
    // The workspace status; it reads the screen off the caller's strand.
    std::function<kit::Awaitable<protocol::WorkspaceStatus>()> status;
  };

  explicit WorkspaceEndpoints(Parts parts) : parts_(std::make_shared<const Parts>(std::move(parts))) {}

  bool handles(std::string_view method, std::string_view path) const override;
  kit::Awaitable<WorkspaceHTTPResponse> route(WorkspaceHTTPRequest request) const override;
  bool acceptsSocket(std::string_view path) const override;
  std::shared_ptr<WorkspaceSocketHandler> makeSocketHandler(std::string_view path,
                                                            const std::map<std::string, std::string>& query,
                                                            std::shared_ptr<WorkspaceSocket> socket) const override;

  static constexpr std::string_view pairingNeeded = "remote control needs an end-to-end encrypted pairing";

 private:
  kit::Awaitable<WorkspaceHTTPResponse> dispatch(const RemoteControlSealing::OpenedRequest& opened) const;
  WorkspaceHTTPResponse readStream(const RemoteControlSealing::OpenedRequest& opened, WorkspaceOpenedRead read) const;

  std::shared_ptr<const Parts> parts_;
};

}  // namespace mobrel::core
