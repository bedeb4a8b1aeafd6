// One accepted WebSocket on the server side of a loopback test server (the test relay, the
// test WebSocket server), over either stream type, behind an interface that brings no Beast
// in: the Beast WebSocket machinery is built once per stream type
// (server_web_socket_plain.cpp, server_web_socket_tls.cpp) and each server's own link logic
// once, whatever the stream. A server's .cpp that holds the upgrade request accepts it with
// acceptServerWebSocket() (server_web_socket_accept.hpp).
//
// Every operation runs on executor() (the connection's strand): a caller elsewhere posts or
// spawns onto it first. At most one read and one write (or the close) are under way at a time.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace mobrel::testing {

class ServerWebSocket {
 public:
  virtual ~ServerWebSocket() = default;

  virtual kit::Executor executor() = 0;
  // One message, text or binary; the error, if it failed.
  virtual kit::Awaitable<boost::system::error_code> write(std::string payload, bool binary) = 0;
  // The closing handshake with this code and reason (a failure just ends it).
  virtual kit::Awaitable<void> close(int code, std::string reason) = 0;
  // The next message, text or binary, as it came; nothing once the link ended (closed, broken,
  // or a message over the read limit).
  virtual kit::Awaitable<std::optional<std::string>> read() = 0;
  // The largest message read() takes.
  virtual void setReadLimit(std::size_t bytes) = 0;
  // What the client sends, read beneath the WebSocket framing (so that nothing is answered, not
  // even a ping): the bytes read into `into`, 0 once the connection ended.
  virtual kit::Awaitable<std::size_t> readRaw(std::span<char> into) = 0;
  // Shuts the connection down at once, without a closing handshake.
  virtual void abort() = 0;
};

struct ServerWebSocketOptions {
  // The upgrade answer's "X-Protocol-Version" header, when there is one.
  std::optional<std::string> protocolVersion;
  std::size_t readLimit = std::size_t{16} << 20;
};

}  // namespace mobrel::testing
