/*
 * Serves an accepted plain TCP socket by passing spawnPlainStream a callback that runs
 * serveConnection on the resulting stream.
 */
#include "testing/relay/test_relay_serving.hpp"

namespace mobrel::testing::relay_detail {

void servePlainConnection(std::shared_ptr<Impl> self, tcp::socket socket) {
  auto serve = [self](auto stream) { return serveConnection(self, std::move(stream)); };
  spawnPlainStream(std::move(socket), serve);
}

}  // namespace mobrel::testing::relay_detail
