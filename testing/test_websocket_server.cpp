#include "testing/test_websocket_server.hpp"

#include "testing/test_websocket_server_state.hpp"

#include <deque>
#include <stdexcept>

namespace mobrel::testing {
using kit::Awaitable;
using kit::OneShotContinuation;

TestWebSocketServer::TestWebSocketServer(kit::Executor executor, Options options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {
  impl_->listener.acceptEach([impl = std::weak_ptr<Impl>(impl_)](boost::asio::ip::tcp::socket socket) {
    auto self = impl.lock();
    if (!self) return;
    if (self->listener.secure()) {
      web_socket_server_detail::serveSecure(std::move(self), std::move(socket));
    } else {
      web_socket_server_detail::servePlain(std::move(self), std::move(socket));
    }
  });
}

TestWebSocketServer::~TestWebSocketServer() { stop(); }

std::uint16_t TestWebSocketServer::port() const { return impl_->listener.port(); }

std::size_t TestWebSocketServer::unansweredBytes() const { return impl_->unansweredBytes.load(); }

std::vector<TestWebSocketServer::Request> TestWebSocketServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

Awaitable<std::shared_ptr<TestWebSocketServer::Peer>> TestWebSocketServer::nextPeer() {
  auto impl = impl_;
  std::shared_ptr<OneShotContinuation<std::shared_ptr<Peer>>> box;
  {
    std::lock_guard lock(impl->mutex);
    if (!impl->peers.empty()) {
      auto peer = std::move(impl->peers.front());
      impl->peers.pop_front();
      co_return peer;
    }
    box = OneShotContinuation<std::shared_ptr<Peer>>::make();
    impl->peerWaiters.push_back(box);
  }
  co_return co_await box->value();
}

void TestWebSocketServer::stop() {
  impl_->listener.close();
  // A nextPeer() still waiting ends too (it would otherwise keep the server alive).
  std::deque<std::shared_ptr<OneShotContinuation<std::shared_ptr<Peer>>>> waiters;
  {
    std::lock_guard lock(impl_->mutex);
    waiters.swap(impl_->peerWaiters);
  }
  for (auto& waiter : waiters) waiter->resumeThrowing(std::runtime_error("the test server stopped"));
}

}  // namespace mobrel::testing
