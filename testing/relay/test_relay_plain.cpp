#include "testing/relay/test_relay_serving.hpp"

namespace mobrel::testing::relay_detail {

// The WebSocket side of this stream type is built in test_relay_plain_links.cpp.
extern template Awaitable<void> serveUpgrade<PlainServerStream>(std::shared_ptr<Impl> self, PlainServerStream stream,
                                   http::request<http::string_body> request,
                                   std::map<std::string, std::string> headers);
extern template Awaitable<void> serveClientUpgrade<PlainServerStream>(std::shared_ptr<Impl> self, PlainServerStream stream,
                                         http::request<http::string_body> request,
                                         std::map<std::string, std::string> headers, std::string target);

extern template Awaitable<void> servePreviewUpgrade<PlainServerStream>(std::shared_ptr<Impl> self, PlainServerStream stream,
                                          http::request<http::string_body> request,
                                          std::map<std::string, std::string> headers, std::vector<std::string> segments);

void servePlainConnection(std::shared_ptr<Impl> self, tcp::socket socket) {
  auto serve = [self](auto stream) { return serveConnection(self, std::move(stream)); };
  spawnPlainStream(std::move(socket), serve);
}

}  // namespace mobrel::testing::relay_detail
