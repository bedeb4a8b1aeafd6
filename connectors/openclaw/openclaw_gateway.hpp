// The client side of the OpenClaw Gateway's WebSocket protocol (version 4): one object serves
// exactly one connection. connect() opens the socket, waits for the gateway's challenge (at
// most `challengeTimeout`), sends "connect" and checks the hello-ok reply; then request()
// carries requests with per-request time-outs, nextEvent() hands the gateway's events to one
// consumer, and a ping goes out every `pingInterval`. Any end of the connection shuts the
// gateway down in one step that fails everything outstanding and ends the event stream with
// one `disconnected` element. It never reconnects.
//
// An actor: every operation runs on the gateway's strand and resumes the caller on its own
// executor. nextEvent(), isConnected() and address() may be called from anywhere. Errors are
// OpenClawGatewayError, whose message is what the user reads.
//
// The credential goes in the "connect" frame, after the upgrade, so the transport must check
// that the loopback listener belongs to this user before anything is sent
// (makeOpenClawWebSocketTransport does).
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace mobrel::kit {
template <class T>
class OneShotContinuation;
template <class T>
class SpawnedTask;
}  // namespace mobrel::kit

namespace mobrel::connectors::openclaw {

struct OpenClawConfig;

class OpenClawGatewayError : public std::runtime_error {
 public:
  enum class Kind { unreachable, rejected, protocolMismatch, timedOut, closed, notConnected, requestFailed };
  OpenClawGatewayError(Kind kind, std::optional<std::string> code, std::string message);
  Kind kind() const noexcept { return kind_; }
  const std::optional<std::string>& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  bool operator==(const OpenClawGatewayError& other) const {
    return kind_ == other.kind_ && code_ == other.code_ && message_ == other.message_;
  }

 private:
  Kind kind_;
  std::optional<std::string> code_;
  std::string message_;
};

// The WebSocket transport for the gateway: plain ws to loopback only, no relay version check,
// 32 MiB messages, and every link's listener checked to be this user's before the upgrade.
std::shared_ptr<kit::WebSocketTransport> makeOpenClawWebSocketTransport(kit::Executor executor,
                                                                        std::shared_ptr<kit::Clock> clock = nullptr);

class OpenClawGateway : public std::enable_shared_from_this<OpenClawGateway> {
 public:
  static constexpr int protocolVersion = 4;
  static constexpr std::size_t maximumMessageSize = 33554432;

  struct Configuration {
    std::string url;
    std::optional<std::string> token;
    std::optional<std::string> password;
    std::string clientVersion;
    double requestTimeout = 15;
    double connectTimeout = 10;
    double challengeTimeout = 2;
    double pingInterval = 30;  // <= 0: no pings

    static Configuration from(const OpenClawConfig& config, std::string clientVersion);
  };

  enum class State { idle, handshaking, connected, closed };

  struct Event {
    enum class Kind { event, disconnected };
    Kind kind = Kind::event;
    std::string name;                  // event
    // event; absent when the frame had none, or when our parser refuses the frame (a lone
    // surrogate, NaN, nesting past our bound): then only `text` holds it.
    std::optional<kit::JSONValue> payload;
    std::string reason;                // disconnected
    // The event's frame as the gateway wrote it: what a request is read from, keys as the
    // gateway keeps them (the payload above has been through our value).
    std::string text;
    bool operator==(const Event&) const = default;
  };

  // An answer: its payload, and its frame as the gateway wrote it.
  struct Reply {
    kit::JSONValue payload;
    std::string text;
  };

  // The scopes asked for. "operator.admin" is among them: this gateway creates a session in
  // a chosen folder and shows exec approvals only to admin operators.
  static const std::vector<std::string>& scopes();
  static std::string defaultClientVersion();

  static std::shared_ptr<OpenClawGateway> create(kit::Executor executor,
                                                 std::shared_ptr<kit::WebSocketTransport> transport,
                                                 Configuration configuration,
                                                 std::shared_ptr<kit::Clock> clock = nullptr);
  ~OpenClawGateway();

  // The handshake; returns the hello-ok payload. Callable once.
  kit::Awaitable<kit::JSONValue> connect();
  // Requires the connected state. A missing timeout is the configuration's requestTimeout.
  kit::Awaitable<kit::JSONValue> request(std::string method, std::optional<kit::JSONValue> params,
                                         std::optional<double> timeout = std::nullopt);
  // The same, with the answer's frame.
  kit::Awaitable<Reply> requestReply(std::string method, std::optional<kit::JSONValue> params,
                                     std::optional<double> timeout = std::nullopt);
  // The next element of the event stream; nullopt after the `disconnected` element. One
  // consumer.
  kit::Awaitable<std::optional<Event>> nextEvent();
  // Shutdown with the reason "连接已关闭"; idempotent.
  kit::Awaitable<void> close();

  bool isConnected() const noexcept { return state_.load() == State::connected; }
  State state() const noexcept { return state_.load(); }
  std::optional<kit::JSONValue> hello() const;
  // "127.0.0.1:18789" for the default URL.
  std::string address() const;
  kit::JSONValue connectParams() const;
  const Configuration& configuration() const noexcept { return configuration_; }

 private:
  struct Pending;
  OpenClawGateway(kit::Executor executor, std::shared_ptr<kit::WebSocketTransport> transport,
                  Configuration configuration, std::shared_ptr<kit::Clock> clock);

  kit::Awaitable<kit::JSONValue> runHandshake();
  kit::Awaitable<kit::JSONValue> send(std::string method, std::optional<kit::JSONValue> params, double timeout);
  kit::Awaitable<Reply> sendReply(std::string method, std::optional<kit::JSONValue> params, double timeout);
  void handleFrame(const std::string& text);
  void handleUnreadableFrame(const std::string& text);
  void shutdown(const std::string& reason);
  void removePending(const std::string& id);
  void startPing();
  static kit::Awaitable<void> receiveLoop(std::weak_ptr<OpenClawGateway> weak,
                                          std::shared_ptr<kit::WebSocketConnection> connection);

  kit::Strand strand_;
  std::shared_ptr<kit::WebSocketTransport> transport_;
  Configuration configuration_;
  std::shared_ptr<kit::Clock> clock_;
  kit::AsyncQueue<Event> events_;
  std::atomic<State> state_{State::idle};
  std::shared_ptr<kit::WebSocketConnection> connection_;
  std::map<std::string, std::shared_ptr<Pending>> inFlight_;
  std::uint64_t nextRequestNumber_ = 1;
  std::shared_ptr<kit::OneShotContinuation<std::optional<kit::JSONValue>>> challenge_;
  std::shared_ptr<kit::SpawnedTask<void>> challengeTimer_;
  std::shared_ptr<kit::SpawnedTask<void>> pingTask_;
  mutable std::mutex helloMutex_;
  std::optional<kit::JSONValue> hello_;
};

}  // namespace mobrel::connectors::openclaw
