// The origin side of a preview tunnel, for anyone who serves a preview: a web server on a
// local port (LocalHTTPForwarder), a static folder (StaticDirectoryOrigin), or an in-process
// origin of the agent (the workspace, remote control).
//
// For every tunnel connection the tunnel asks the origin for a fresh handler, giving it the
// connection's sink, then:
// - calls `handle` once per inbound frame, strictly one after the other in arrival order: the
//   next frame is received only after `handle` returned, so a handler that serves a long
//   exchange starts work of its own (a task) and returns;
// - calls `shutDown` once when the connection ends (the handler ends every exchange and
//   socket it runs; frames it sends afterwards are refused), and never uses it again.
//
// What arrives (see preview_tunnel_frame.hpp): an HTTP exchange is a `Request` (method, target,
// headers), any `Data` body chunks and an `End`, or an `Abort`; the answer is one `Response`
// (status, headers), `Data` chunks of at most PreviewTunnelFrame::maxOutboundPayload bytes and an
// `End`, or an `Error` with a message. A WebSocket session is a `WebSocketOpen` (path,
// headers, offered protocols), answered by `WebSocketAccept` (the chosen protocol) or
// `WebSocketClose`; then `WebSocketMessage` frames both ways and a `WebSocketClose` from
// either side. Every answer carries the id of the exchange or socket it belongs to.
#pragma once

#include "MobrelAgentCore/previews/preview_tunnel_frame.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"

#include <functional>
#include <memory>

namespace mobrel::core {

// The way back to the phone for one tunnel connection. Safe from any task, concurrently
// (frames go out in the order the sends reach the socket). True when the frame was encoded and
// written; false when it could not be encoded or the connection is gone (then it never will be).
// Await each send of an exchange before the next: that is the tunnel's back-pressure.
class PreviewFrameSink {
 public:
  virtual ~PreviewFrameSink() = default;
  virtual kit::Awaitable<bool> send(PreviewTunnelFrame frame) = 0;
};

// Never throws from either operation.
class PreviewTunnelHandler {
 public:
  virtual ~PreviewTunnelHandler() = default;
  virtual kit::Awaitable<void> handle(PreviewTunnelFrame frame) = 0;
  virtual kit::Awaitable<void> shutDown() = 0;
};

// Makes the handler for one connection; callable from any thread, any number of times.
using PreviewHandlerFactory = std::function<std::shared_ptr<PreviewTunnelHandler>(std::shared_ptr<PreviewFrameSink>)>;

}  // namespace mobrel::core
