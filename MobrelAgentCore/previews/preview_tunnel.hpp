// One preview's tunnel: keeps one WebSocket to the relay open for the preview while it lives,
// reconnects after 1 s doubling to the configured maximum when the socket fails, ends for
// good when the relay says the preview is over, and feeds every inbound frame to the handler
// made for the current connection (preview_tunnel_handler.hpp), through the bounds on pending
// bodies that every handler gets (bounded_tunnel_handler.hpp).
//
// End reasons: `stopped` (stop() was called), `expired` (a connection attempt was due at or
// after the expiry), `replaced` (close code 4000), `revoked` (handshake 401, close code 4001,
// or no endpoint), `gone` (handshake 403, 404 or 410).
//
// All state lives on the tunnel's strand; operations may be called from any executor and
// resume on the caller's. The observer runs on the tunnel's strand and must not block.
#pragma once

#include "MobrelAgentCore/previews/preview_tunnel_handler.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace mobrel::core {

// A tunnel's WebSocket URL ("ws" or "wss") and the agent headers it needs.
struct PreviewTunnelEndpoint {
  std::string url;
  std::map<std::string, std::string> headers;
  bool operator==(const PreviewTunnelEndpoint&) const = default;
};

// One open tunnel socket. Operations may overlap (a receive outstanding while others send).
class PreviewTunnelConnection {
 public:
  virtual ~PreviewTunnelConnection() = default;
  // One binary message.
  virtual kit::Awaitable<void> send(std::string bytes) = 0;
  // The next message as bytes; throws kit::WebSocketClosed with the code when the peer closes.
  virtual kit::Awaitable<std::string> receive() = 0;
  // A ping and its pong; without a pong in time the socket is aborted (receive fails too).
  virtual kit::Awaitable<void> ping() = 0;
  // Closes with 1000; never fails, from any thread.
  virtual void close() = 0;
};

// Opens tunnel sockets. A refused upgrade throws kit::WebSocketHandshakeFailed with the HTTP
// status when there was a reply.
class PreviewTunnelTransport {
 public:
  virtual ~PreviewTunnelTransport() = default;
  virtual kit::Awaitable<std::shared_ptr<PreviewTunnelConnection>> connect(std::string url,
                                                                           std::map<std::string, std::string> headers) = 0;
};

class PreviewTunnel : public std::enable_shared_from_this<PreviewTunnel> {
 public:
  enum class EndReason { stopped, expired, replaced, revoked, gone };
  struct State {
    enum class Kind { idle, connecting, connected, disconnected, ended };
    Kind kind = Kind::idle;
    EndReason reason = EndReason::stopped;  // meaningful for `ended` only

    static State idle() { return {Kind::idle, EndReason::stopped}; }
    static State connecting() { return {Kind::connecting, EndReason::stopped}; }
    static State connected() { return {Kind::connected, EndReason::stopped}; }
    static State disconnected() { return {Kind::disconnected, EndReason::stopped}; }
    static State ended(EndReason reason) { return {Kind::ended, reason}; }
    bool isEnded() const { return kind == Kind::ended; }
    bool operator==(const State& other) const {
      return kind == other.kind && (kind != Kind::ended || reason == other.reason);
    }
  };
  struct Configuration {
    double pingInterval = 30;
    double initialBackoff = 1;
    double maxBackoff = 60;
  };
  static constexpr int replacedCloseCode = 4000;
  static constexpr int revokedCloseCode = 4001;

  using EndpointSource = std::function<kit::Awaitable<std::optional<PreviewTunnelEndpoint>>()>;
  using Observer = std::function<void(State)>;

  struct Options {
    std::string previewId;
    kit::Clock::WallTime expiresAt;
    EndpointSource endpoint;
    std::shared_ptr<PreviewTunnelTransport> transport;
    std::shared_ptr<kit::Clock> clock;
    Configuration configuration;
    PreviewHandlerFactory makeHandler;
    Observer observer;
  };

  static std::shared_ptr<PreviewTunnel> create(kit::Executor executor, Options options);
  ~PreviewTunnel();

  const std::string& previewId() const;
  // The state now (read under a lock; callable from anywhere).
  State state() const;
  bool isConnected() const { return state().kind == State::Kind::connected; }
  // Starts the connection loop once; nothing after stop() or an end.
  void start();
  // Once connected or ended, or when `timeoutSeconds` have passed on the clock: the state then.
  kit::Awaitable<State> waitUntilSettled(double timeoutSeconds);
  // Ends the tunnel as `stopped`; returns once the loop and the handler have wound down.
  kit::Awaitable<void> stop();

  static std::string_view reasonName(EndReason reason);

  struct Impl;

 private:
  explicit PreviewTunnel(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace mobrel::core
