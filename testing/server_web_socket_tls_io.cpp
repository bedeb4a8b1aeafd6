// The server-side WebSocket's messages over TLS, built apart from its accept
// (server_web_socket_tls.cpp).
#include "testing/server_web_socket_stream_io.hpp"

#include <boost/beast/websocket/ssl.hpp>

namespace mobrel::testing::server_web_socket_detail {

template class StreamWebSocket<SecureServerStream>;

}  // namespace mobrel::testing::server_web_socket_detail
