// The tunnel handler of the workspace's in-process preview, one per tunnel connection.
// Requests for the workspace's own paths ("/status", "/arm", "/fs/...", "/term/..." but
// "/term/attach") are collected from their frames (a body of at most 16 MiB, else 413),
// answered by the router in a task of their own and framed back: a "res" with
// "content-type", "cache-control: no-store" and "x-content-type-options: nosniff", "data"
// frames of at most 256 KiB and an "end" (or, for a failed stream, an "error"). WebSocket
// opens the router accepts become WorkspaceSockets with a socket handler (the terminal
// attachment); every other request goes to a forwarder for the screen service's current
// port, or is answered 404 "not found" without one.
//
// The bodies still arriving of all requests together, and their stalls, are bounded in front
// of this handler by the tunnel (bounded_tunnel_handler.hpp), for the paths it passes to the
// screen's forwarder as for its own.
//
// `handle` is called one frame at a time (the tunnel awaits each); runs and socket tasks hold
// the handler weakly and run beside it. Never throws.
#pragma once

#include "MobrelAgentCore/previews/preview_tunnel_handler.hpp"
#include "MobrelAgentCore/workspace/workspace_routing.hpp"


#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mobrel::core {

class WorkspaceTunnelHandler : public PreviewTunnelHandler,
                               public std::enable_shared_from_this<WorkspaceTunnelHandler> {
 public:
  using ScreenPort = std::function<std::optional<std::uint16_t>()>;
  // The forwarder of the screen service's port (a LocalHTTPForwarder), on this handler's sink.
  using MakeForwarder =
      std::function<std::shared_ptr<PreviewTunnelHandler>(std::uint16_t port, std::shared_ptr<PreviewFrameSink> sink)>;

  static constexpr std::size_t maxBodyBytes = 16'777'216;
  static constexpr std::size_t maxRetiredForwarders = 4;

  struct Options {
    kit::Executor executor;
    std::shared_ptr<PreviewFrameSink> sink;
    std::shared_ptr<const WorkspaceRouting> routes;
    ScreenPort screenPort;        // none: no screen service
    MakeForwarder makeForwarder;  // none: other paths get 404
  };
  static std::shared_ptr<WorkspaceTunnelHandler> make(Options options);

  kit::Awaitable<void> handle(PreviewTunnelFrame frame) override;
  kit::Awaitable<void> shutDown() override;

  // The path (up to the first "?", "/" when empty) and the percent-decoded query items.
  static std::pair<std::string, std::map<std::string, std::string>> splitTarget(std::string_view target);
  // Sends one answer for `id`; stops silently once the sink refuses a frame or the calling
  // task is cancelled.
  static kit::Awaitable<void> respond(WorkspaceHTTPResponse response, std::int64_t id, std::shared_ptr<PreviewFrameSink> sink);

 private:
  explicit WorkspaceTunnelHandler(Options options);
  struct Pending {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::string body;
  };
  struct Run;

  void startRequest(std::int64_t id);
  void finishRequest(std::int64_t id, std::uint64_t token);
  void openSocket(std::int64_t id, const std::string& target);
  std::shared_ptr<PreviewTunnelHandler> screenForwarder();
  kit::Awaitable<void> forwardToScreen(PreviewTunnelFrame frame);
  void answerApart(std::int64_t id, int status, std::string message);

  Options options_;
  std::mutex mutex_;
  std::map<std::int64_t, Pending> pending_;
  std::map<std::int64_t, std::shared_ptr<Run>> running_;
  std::uint64_t nextToken_ = 0;
  std::shared_ptr<PreviewTunnelHandler> forwarder_;
  std::optional<std::uint16_t> forwarderPort_;
  std::deque<std::shared_ptr<PreviewTunnelHandler>> retired_;
  std::map<std::int64_t, std::shared_ptr<WorkspaceSocketHandler>> sockets_;
  bool isShutDown_ = false;
};

}  // namespace mobrel::core
