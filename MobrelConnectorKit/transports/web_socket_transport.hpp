// Outbound WebSocket links: the relay link, preview tunnels, the DeepSeek Harness web host
// and the OpenClaw gateway are written against the two contracts here, so each can be handed
// another implementation.
//
// BeastWebSocketTransport is the real one (Boost.Beast over TLS through OpenSSL). connect()
// returns only once the link has carried a ping and its pong, so a connection in hand is
// known to work. When the upgrade fails without an HTTP response, the server is asked for an
// HTTP status with a plain GET (no redirects followed: it carries the same headers, bearer
// token included), so callers can tell a refusal (401, 409, 412) from an unreachable server.
// Every upgrade response passes the relay protocol-version check.
//
// TLS verifies the peer certificate against the system's trust store (or a CA bundle given
// in the configuration, for tests) and the host name, through the process's shared
// TLSClientContext; plain "ws" is only for loopback hosts, and an upgrade that carries
// credentials over it is sent only to a listener of this user (loopback_peer.hpp). A connect
// that is cancelled or runs out of time stops where it is: nothing of it goes on later.
//
// Errors: WebSocketHandshakeFailed and protocol::ProtocolIncompatibilityError from connect;
// WebSocketClosed from a receive after the peer closed; a timed-out wait throws
// boost::system::system_error(asio::error::timed_out), a cancelled one
// system_error(asio::error::operation_aborted); other failures are the socket's own
// system_error.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace mobrel::kit {

// One open link. Operations may overlap (one receive outstanding while others send and
// ping); sends go out in call order. Awaitables resume on the caller's executor.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Sends one text message; completes when it is written.
  virtual Awaitable<void> send(std::string text) = 0;
  // The next message as text (binary messages decoded as UTF-8, ill-formed bytes replaced).
  virtual Awaitable<std::string> receive() = 0;
  // One ping round trip under the connection's own pong time-out. On failure the link is
  // dropped (it is unusable afterwards).
  virtual Awaitable<void> ping() = 0;
  // Closes with 1000 (normal closure). From any thread, without waiting; idempotent.
  virtual void close() = 0;
  // The "X-Protocol-Version" the server announced in its upgrade response.
  virtual std::optional<std::string> relayProtocolVersion() const = 0;
};

class WebSocketTransport {
 public:
  virtual ~WebSocketTransport() = default;
  // Opens a link to a "ws" or "wss" URL with extra request headers (each set, replacing any
  // default of the same name).
  virtual Awaitable<std::shared_ptr<WebSocketConnection>> connect(std::string url,
                                                                  std::map<std::string, std::string> headers) = 0;
};

// The upgrade did not produce a working link. `status` is the HTTP status the server gave
// (to the upgrade or to the status probe) when one is known; `underlying` is what ended the
// wait (a socket or TLS error, a time-out, a cancellation).
class WebSocketHandshakeFailed : public std::runtime_error {
 public:
  WebSocketHandshakeFailed(std::optional<int> status, std::exception_ptr underlying);
  const std::optional<int>& status() const noexcept { return status_; }
  const std::exception_ptr& underlying() const noexcept { return underlying_; }
  // Whether `underlying` is the time-out (or the cancellation) error.
  bool timedOut() const;
  bool cancelled() const;

 private:
  std::optional<int> status_;
  std::exception_ptr underlying_;
};

// The peer closed the link with this code and reason (empty when it gave none).
class WebSocketClosed : public std::runtime_error {
 public:
  WebSocketClosed(int code, std::string reason);
  int code() const noexcept { return code_; }
  const std::string& reason() const noexcept { return reason_; }
  bool operator==(const WebSocketClosed& other) const { return code_ == other.code_ && reason_ == other.reason_; }

 private:
  int code_;
  std::string reason_;
};

// The errors of a wait that ran out of time / whose caller was cancelled.
std::exception_ptr makeTimedOutError();
std::exception_ptr makeCancelledError();

// Waits for a pong (or any completion reported through a callback) with a deadline and
// with cancellation: `sendPing` is called once with a completion that takes an error
// (nullptr for success). Returns when the completion reports success; throws its error, the
// time-out error after `timeout` on `clock`, or the cancellation error when the awaiting
// coroutine is cancelled (also when it already was), whichever comes first. When the time-out
// or the cancellation wins, `cancel` is called (once). A late completion changes nothing.
Awaitable<void> pingWithTimeout(std::shared_ptr<Clock> clock, Clock::Duration timeout, std::function<void()> cancel,
                                std::function<void(std::function<void(std::exception_ptr)>)> sendPing);

struct WebSocketTransportConfiguration {
  // Time-outs run on this clock (default: the real one).
  std::shared_ptr<Clock> clock;
  // PEM file of the certificate authorities to trust instead of the system store (tests).
  std::optional<std::filesystem::path> trustedCertificates;
  // An upper bound on the upgrade wait (it only matters when set below the pong time-out).
  Clock::Duration requestTimeout = std::chrono::seconds(60);
  // The upgrade wait (connecting, TLS, the upgrade exchange and the first pong, together) and
  // the pong of every ping.
  Clock::Duration pongTimeout = std::chrono::seconds(8);
  // The status probe after an upgrade that failed without a response.
  Clock::Duration probeTimeout = std::chrono::seconds(10);
  // Largest incoming message (raise it per connection with setMaximumMessageSize).
  std::size_t maximumMessageSize = 1 << 20;
  // Off for links that are not to the relay (the OpenClaw gateway): no version check, and
  // relayProtocolVersion() stays absent.
  bool checkRelayProtocol = true;
  // Check the owner of every plain loopback link (not only upgrades that carry credential
  // headers): for peers that take a secret in the first frames after the upgrade (the
  // OpenClaw gateway's token), so it reaches only a listener of this user.
  bool alwaysCheckLoopbackPeer = false;
};

class BeastWebSocketConnection;

class BeastWebSocketTransport final : public WebSocketTransport {
 public:
  using Configuration = WebSocketTransportConfiguration;
  // Throws std::runtime_error when the trusted certificates cannot be loaded.
  BeastWebSocketTransport(Executor executor, Configuration configuration = {});
  ~BeastWebSocketTransport() override;

  // Returns a BeastWebSocketConnection.
  Awaitable<std::shared_ptr<WebSocketConnection>> connect(std::string url,
                                                          std::map<std::string, std::string> headers) override;

  // The status probe on its own: a GET of the same URL with "ws" as "http" and any other
  // scheme as "https", the same headers, redirects not followed. nullopt when no HTTP
  // response came back.
  Awaitable<std::optional<int>> probeStatus(std::string url, std::map<std::string, std::string> headers);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The connection behind BeastWebSocketTransport, with the operations some users need beyond
// the contract (binary messages, a larger message limit). Dropping the last reference closes
// the link.
class BeastWebSocketConnection final : public WebSocketConnection {
 public:
  class Link;
  explicit BeastWebSocketConnection(std::shared_ptr<Link> link, std::optional<std::string> relayProtocolVersion);
  ~BeastWebSocketConnection() override;

  Awaitable<void> send(std::string text) override;
  Awaitable<void> sendData(std::string bytes);
  Awaitable<std::string> receive() override;
  // The next message as bytes (a text message as its UTF-8 bytes).
  Awaitable<std::string> receiveData();
  Awaitable<void> ping() override;
  void close() override;
  std::optional<std::string> relayProtocolVersion() const override { return relayProtocolVersion_; }
  // From any thread, without waiting.
  void setMaximumMessageSize(std::size_t bytes);

 private:
  std::shared_ptr<Link> link_;
  std::optional<std::string> relayProtocolVersion_;
};

}  // namespace mobrel::kit
