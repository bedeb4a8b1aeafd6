/*
 * Serves one plain TCP connection; the coroutine holds its own shared_ptr, keeping the state alive
 * until it ends.
 */
#include "testing/test_websocket_server_serving.hpp"

namespace mobrel::testing::web_socket_server_detail {

void servePlain(std::shared_ptr<Impl> self, boost::asio::ip::tcp::socket socket) {
  auto serve_ = [self](auto stream) { return serve(self, std::move(stream)); };
  spawnPlainStream(std::move(socket), serve_);
}

}  // namespace mobrel::testing::web_socket_server_detail
