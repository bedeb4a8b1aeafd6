// The server-side WebSocket over TLS: its accept, one of the two units that build Beast's
// WebSocket for it (its messages: server_web_socket_tls_io.cpp).
#include "testing/server_web_socket_stream.hpp"

#include <boost/beast/websocket/ssl.hpp>

namespace mobrel::testing {

namespace server_web_socket_detail {
extern template class StreamWebSocket<SecureServerStream>;
}  // namespace server_web_socket_detail

kit::Awaitable<std::unique_ptr<ServerWebSocket>> acceptServerWebSocket(SecureServerStream stream, const UpgradeRequest& request,
                                                                       ServerWebSocketOptions options) {
  return server_web_socket_detail::acceptStreamWebSocket(std::move(stream), request, std::move(options));
}

}  // namespace mobrel::testing
