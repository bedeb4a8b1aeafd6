// The test relay's preview WebSockets over plain TCP, in a unit of their own.
#include "testing/relay/test_relay_previews_serving.hpp"

namespace mobrel::testing::relay_detail {

template Awaitable<void> servePreviewUpgrade<PlainServerStream>(std::shared_ptr<Impl> self, PlainServerStream stream,
                                                                http::request<http::string_body> request,
                                                                std::map<std::string, std::string> headers,
                                                                std::vector<std::string> segments);

}  // namespace mobrel::testing::relay_detail
