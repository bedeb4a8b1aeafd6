#include "testing/test_websocket_server_serving.hpp"

namespace mobrel::testing::web_socket_server_detail {

// The WebSocket side of this stream type is built in test_websocket_server_plain_links.cpp.
extern template Awaitable<void> acceptPeer<PlainServerStream>(std::shared_ptr<Impl> self, PlainServerStream stream,
                                               http::request<http::string_body> request);

void servePlain(std::shared_ptr<Impl> self, boost::asio::ip::tcp::socket socket) {
  auto serve_ = [self](auto stream) { return serve(self, std::move(stream)); };
  spawnPlainStream(std::move(socket), serve_);
}

}  // namespace mobrel::testing::web_socket_server_detail
