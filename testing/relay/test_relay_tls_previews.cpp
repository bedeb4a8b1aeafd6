// The test relay's preview WebSockets over TLS, in a unit of their own.
#include "testing/relay/test_relay_previews_serving.hpp"

namespace mobrel::testing::relay_detail {

template Awaitable<void> servePreviewUpgrade<SecureServerStream>(std::shared_ptr<Impl> self, SecureServerStream stream,
                                                                 http::request<http::string_body> request,
                                                                 std::map<std::string, std::string> headers,
                                                                 std::vector<std::string> segments);

}  // namespace mobrel::testing::relay_detail
