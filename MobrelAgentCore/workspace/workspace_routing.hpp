// The contract between the workspace tunnel handler and the workspace endpoints: one request
// of the tunnel, the router's answer, one tunnelled WebSocket and the handler bound to it,
// and the terminals the endpoints reach through a narrow interface (the terminal sessions and
// their attachments implement it).
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelProtocol/Sealing/bytes.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mobrel::core {

struct WorkspaceHTTPRequest {
  std::string method;  // upper-cased
  std::string path;    // up to the first "?", "/" when empty; not percent-decoded
  std::map<std::string, std::string> query;
  std::string body;
};

struct WorkspaceHTTPResponse {
  // A complete JSON body (the sealed envelope), status 200.
  struct JSON {
    std::string body;
  };
  // An unsealed plain-text reply.
  struct Text {
    int status = 500;
    std::string message;
  };
  // Sends one block; false once the consumer takes no more.
  using Write = std::function<kit::Awaitable<bool>(protocol::Bytes block)>;
  // A body produced block by block; it may throw (the exchange then ends with an error frame).
  struct Stream {
    std::function<kit::Awaitable<void>(Write write)> writer;
  };
  std::variant<JSON, Text, Stream> value;
};

// One tunnelled WebSocket. The tunnel handler gives it the ways to send a binary message and a
// close frame; `onClose` tells the tunnel handler to forget it. Safe from any thread.
class WorkspaceSocket {
 public:
  using SendMessage = std::function<kit::Awaitable<bool>(protocol::Bytes message)>;
  using SendClose = std::function<kit::Awaitable<void>(int code, std::string reason)>;

  WorkspaceSocket(std::int64_t id, SendMessage sendMessage, SendClose sendClose, std::function<void()> onClose)
      : id_(id), sendMessage_(std::move(sendMessage)), sendClose_(std::move(sendClose)), onClose_(std::move(onClose)) {}

  std::int64_t id() const noexcept { return id_; }
  // False, sending nothing, once closed.
  kit::Awaitable<bool> send(protocol::Bytes message);
  // Runs onClose and sends one close frame (an empty reason is left out); later calls do nothing.
  kit::Awaitable<void> close(int code, std::string reason);
  bool isClosed() const;
  // Closed without onClose and without a close frame of its own.
  void markClosed();

 private:
  std::int64_t id_;
  SendMessage sendMessage_;
  SendClose sendClose_;
  std::function<void()> onClose_;
  mutable std::mutex mutex_;
  bool closed_ = false;
};

// What serves one tunnelled WebSocket (a terminal attachment).
class WorkspaceSocketHandler {
 public:
  virtual ~WorkspaceSocketHandler() = default;
  // After the accept frame went out.
  virtual void start() = 0;
  virtual void receive(protocol::Bytes message, bool text) = 0;
  // The socket is gone (closed by the phone, the tunnel ended, or the accept could not be sent).
  virtual void closed() = 0;
};

// The phone terminals as the workspace endpoints use them. Failures are
// protocol::WorkspaceError.
class WorkspaceTerminals {
 public:
  virtual ~WorkspaceTerminals() = default;
  // The JSON text of the sessions' list reply.
  virtual kit::Awaitable<std::string> list() = 0;
  // The new session's id.
  virtual kit::Awaitable<std::string> create(std::string cwd, std::int64_t cols, std::int64_t rows) = 0;
  // Nothing for an unknown id, else whether its process has exited.
  virtual std::optional<bool> hasExited(const std::string& id) = 0;
  virtual kit::Awaitable<void> close(std::string id) = 0;
  // Ends every session (remote control stopped).
  virtual kit::Awaitable<void> closeAll() = 0;
  // The attachment of a "/term/attach" socket for the session `id` and the phone's nonce `cn`;
  // nothing when it cannot be made (no pairing key, malformed tokens).
  virtual std::shared_ptr<WorkspaceSocketHandler> attach(const std::string& sessionId, const std::string& clientNonce,
                                                         std::shared_ptr<WorkspaceSocket> socket) = 0;
};

class WorkspaceRouting {
 public:
  virtual ~WorkspaceRouting() = default;
  virtual bool handles(std::string_view method, std::string_view path) const = 0;
  // Never throws: every failure becomes a reply.
  virtual kit::Awaitable<WorkspaceHTTPResponse> route(WorkspaceHTTPRequest request) const = 0;
  virtual bool acceptsSocket(std::string_view path) const = 0;
  virtual std::shared_ptr<WorkspaceSocketHandler> makeSocketHandler(std::string_view path,
                                                                    const std::map<std::string, std::string>& query,
                                                                    std::shared_ptr<WorkspaceSocket> socket) const = 0;
};

}  // namespace mobrel::core
