// The agent side's WebSocket links of the test relay over TLS, built apart from its REST
// serving and from the phone side's links (test_relay_tls_client_links.cpp) so that no file
// grows too large to compile cheaply.
#include "testing/relay/test_relay_serving.hpp"

namespace mobrel::testing::relay_detail {

template Awaitable<void> serveUpgrade<SecureServerStream>(std::shared_ptr<Impl> self, SecureServerStream stream,
                                   http::request<http::string_body> request,
                                   std::map<std::string, std::string> headers);

}  // namespace mobrel::testing::relay_detail
