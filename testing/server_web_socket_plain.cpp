// The server-side WebSocket over plain TCP: the one unit that builds Beast's WebSocket for it.
#include "testing/server_web_socket_stream_io.hpp"

namespace mobrel::testing {

kit::Awaitable<std::unique_ptr<ServerWebSocket>> acceptServerWebSocket(PlainServerStream stream, const UpgradeRequest& request,
                                                                       ServerWebSocketOptions options) {
  return server_web_socket_detail::acceptStreamWebSocket(std::move(stream), request, std::move(options));
}

}  // namespace mobrel::testing
