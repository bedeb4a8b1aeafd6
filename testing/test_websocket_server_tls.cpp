/*
 * Runs the request handling shared with the plain server over TLS, taking the TLS settings from
 * the listener kept in the server's state.
 */
#include "testing/test_websocket_server_serving.hpp"

#include <boost/beast/websocket/ssl.hpp>

namespace mobrel::testing::web_socket_server_detail {

// The WebSocket side of this stream type is built in test_websocket_server_tls_links.cpp.
extern template Awaitable<void> acceptPeer<SecureServerStream>(std::shared_ptr<Impl> self, SecureServerStream stream,
                                               http::request<http::string_body> request);

void serveSecure(std::shared_ptr<Impl> self, boost::asio::ip::tcp::socket socket) {
  // `self` is passed on by copy, so each serving coroutine owns a share of the state.
  auto serve_ = [self](auto stream) { return serve(self, std::move(stream)); };
  spawnSecureStream(std::move(socket), self->listener.tls(), serve_);
}

}  // namespace mobrel::testing::web_socket_server_detail
