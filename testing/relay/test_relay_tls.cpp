#include "testing/relay/test_relay_serving.hpp"

namespace mobrel::testing::relay_detail {

void serveSecureConnection(std::shared_ptr<Impl> self, tcp::socket socket) {
  auto serve = [self](auto stream) { return serveConnection(self, std::move(stream)); };
  spawnSecureStream(std::move(socket), self->listener->tls(), serve);
}

}  // namespace mobrel::testing::relay_detail

namespace mobrel::testing {

// Here, with the TLS serving, so that a relay made PlainOnly links none of it.
TestRelay::TestRelay(kit::Executor executor, Options options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {
  impl_->acceptEach(impl_->options.tls ? &relay_detail::serveSecureConnection : &relay_detail::servePlainConnection);
}

}  // namespace mobrel::testing
