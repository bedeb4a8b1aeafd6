// The test WebSocket server's accepted links over one stream type, built apart from the
// request reading so that neither file grows too large to compile cheaply.
#include "testing/test_websocket_server_serving.hpp"

namespace mobrel::testing::web_socket_server_detail {

template Awaitable<void> acceptPeer<PlainServerStream>(std::shared_ptr<Impl> self, PlainServerStream stream,
                                               http::request<http::string_body> request);

}  // namespace mobrel::testing::web_socket_server_detail
