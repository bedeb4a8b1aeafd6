// The phone side's WebSocket links of the test relay over TLS, built apart from the agent
// side's (test_relay_tls_links.cpp) so that neither file takes too long to compile.
#include "testing/relay/test_relay_serving.hpp"

namespace mobrel::testing::relay_detail {

template Awaitable<void> serveClientUpgrade<SecureServerStream>(std::shared_ptr<Impl> self, SecureServerStream stream,
                                         http::request<http::string_body> request,
                                         std::map<std::string, std::string> headers, std::string target);

}  // namespace mobrel::testing::relay_detail
