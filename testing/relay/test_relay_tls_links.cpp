// The WebSocket links of the test relay over one stream type, built apart from its REST
// serving so that neither file grows too large to compile cheaply.
#include "testing/relay/test_relay_serving.hpp"

namespace mobrel::testing::relay_detail {

template Awaitable<void> serveUpgrade<SecureServerStream>(std::shared_ptr<Impl> self, SecureServerStream stream,
                                   http::request<http::string_body> request,
                                   std::map<std::string, std::string> headers);
template Awaitable<void> serveClientUpgrade<SecureServerStream>(std::shared_ptr<Impl> self, SecureServerStream stream,
                                         http::request<http::string_body> request,
                                         std::map<std::string, std::string> headers, std::string target);

}  // namespace mobrel::testing::relay_detail
