#include "testing/relay/test_relay_serving.hpp"

namespace mobrel::testing::relay_detail {

// The WebSocket side of this stream type is built in test_relay_tls_links.cpp.
extern template Awaitable<void> serveUpgrade<SecureServerStream>(std::shared_ptr<Impl> self, SecureServerStream stream,
                                   http::request<http::string_body> request,
                                   std::map<std::string, std::string> headers);
extern template Awaitable<void> serveClientUpgrade<SecureServerStream>(std::shared_ptr<Impl> self, SecureServerStream stream,
                                         http::request<http::string_body> request,
                                         std::map<std::string, std::string> headers, std::string target);

extern template Awaitable<void> servePreviewUpgrade<SecureServerStream>(std::shared_ptr<Impl> self, SecureServerStream stream,
                                          http::request<http::string_body> request,
                                          std::map<std::string, std::string> headers, std::vector<std::string> segments);

void serveSecureConnection(std::shared_ptr<Impl> self, tcp::socket socket) {
  auto serve = [self](auto stream) { return serveConnection(self, std::move(stream)); };
  spawnSecureStream(std::move(socket), self->listener->tls(), serve);
}

}  // namespace mobrel::testing::relay_detail
