// The host's loopback tool service: the `mobrel` command line and MCP server of an agent in a
// phone task post here (with the task's bearer token) to share a file, a link or a web preview
// with the phone, stop a share, or list the task's shares.
//
// A value the server's handler holds a copy of; no socket, file or changing state of its own.
// Every request runs as a task of its own on the given executor, in parallel with others; the
// server answers with whichever comes first, the work's reply or the 504 of the hold after
// holdTimeout (the work still runs to its end).
//
// A preview that starts a command asks the phone first (a pending request on the task, answered
// through the phone's approve command), unless the task's project is auto-approved.
//
// The task token is never compared here: it is only handed to the task-context registry,
// which looks it up; a token longer than any the registry issues is refused before that.
#pragma once

#include "MobrelAgentCore/tools-service/preview_sharing.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {
class TaskContextRegistry;
class TaskStore;
}  // namespace mobrel::kit

namespace mobrel::core {

class ArtifactService;

struct PreviewShareEvent {
  std::string taskId;
  protocol::Artifact artifact;
  PreviewOrigin origin;
};

class LocalToolAPI {
 public:
  enum class Route { file, link, preview, stop, list };
  static std::optional<Route> routeNamed(std::string_view path);
  static std::string_view routePath(Route route);

  class ToolError : public std::runtime_error {
   public:
    ToolError(int status, std::string message) : std::runtime_error(message), status_(status), message_(std::move(message)) {}
    int status() const noexcept { return status_; }
    const std::string& message() const noexcept { return message_; }

   private:
    int status_;
    std::string message_;
  };

  static constexpr std::chrono::seconds holdTimeout{150};
  static constexpr std::chrono::seconds approvalTimeout{120};
  static constexpr std::size_t bodyLimit = 65'536;
  static constexpr std::size_t maxTokenBytes = 512;

  struct Fields {
    std::shared_ptr<kit::TaskContextRegistry> registry;
    std::shared_ptr<kit::TaskStore> store;
    std::shared_ptr<ArtifactService> artifacts;  // none: file and link shares answer 503
    std::function<kit::Awaitable<std::shared_ptr<PreviewSharing>>()> previews;
    std::function<kit::Awaitable<bool>()> isPaired;
    std::function<void(const PreviewShareEvent&)> previewShared;
    std::chrono::duration<double> resolveWait{5.0};
    // Where each request's work runs.
    kit::Executor executor;
    // The longest a request may take before it is answered 504 (tests shorten it).
    std::chrono::steady_clock::duration hold = holdTimeout;
    // The longest a preview's command waits for the phone's approval; shorter than `hold`, so
    // that the agent hears why nothing ran.
    std::chrono::steady_clock::duration approvalWait = approvalTimeout;
  };

  explicit LocalToolAPI(Fields fields) : fields_(std::move(fields)) {}

  // The loopback server for this service (not started): no port file, no shared secret, the
  // body limit above, errorResponse for the server's own refusals.
  std::shared_ptr<kit::LocalHookServer> makeServer(std::optional<std::uint16_t> requestedPort,
                                                   std::shared_ptr<kit::Clock> clock = nullptr) const;

  kit::Awaitable<kit::LocalHookServer::Reply> handle(kit::LocalHookServer::Request request) const;
  // Never throws: every failure is an error reply.
  kit::Awaitable<kit::LocalHookServer::Response> respond(kit::LocalHookServer::Request request) const;
  static kit::LocalHookServer::Response errorResponse(int status, const std::string& message);
  static std::optional<std::string> authorizationToken(const std::optional<std::string>& header);

  // The folder checks of a preview request. `baseFolder`: the task's worktree or project;
  // `roots`: the folders a static directory must lie in (canonical containment).
  struct PreviewRequest {
    std::optional<std::int64_t> port;
    std::optional<std::string> directory;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::optional<std::string> path;  // env.PATH
    std::optional<std::string> title;
  };
  static PreviewRequest decodePreview(const std::string& body);
  static PreviewOrigin validatePreview(const PreviewRequest& request, const std::optional<std::string>& baseFolder,
                                       const std::vector<std::string>& roots);
  static std::filesystem::path resolveDirectory(const std::string& text, std::string_view label);

 private:
  kit::Awaitable<kit::LocalHookServer::Response> work(Route route, const std::string& taskId, const std::string& body) const;
  kit::Awaitable<kit::LocalHookServer::Response> sharePreview(const std::string& taskId, const std::string& body) const;
  // A preview's command runs outside the agent's sandbox and its approvals:
  // outside an auto-approve project the phone allows it first. Throws the refusal.
  kit::Awaitable<void> approveCommand(const std::string& taskId, const PreviewOrigin::Command& command,
                                      const std::optional<std::string>& baseFolder) const;
  kit::Awaitable<kit::LocalHookServer::Response> stopShare(const std::string& taskId, const std::string& body) const;

  Fields fields_;
};

}  // namespace mobrel::core
