#include "testing/relay/test_relay_serving.hpp"

namespace mobrel::testing::relay_detail {

void serveSecureConnection(std::shared_ptr<Impl> self, tcp::socket socket) {
  auto serve = [self](auto stream) { return serveConnection(self, std::move(stream)); };
  spawnSecureStream(std::move(socket), self->listener->tls(), serve);
}

}  // namespace mobrel::testing::relay_detail
