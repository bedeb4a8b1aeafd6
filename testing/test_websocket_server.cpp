#include "testing/test_websocket_server.hpp"

#include "testing/test_websocket_server_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include <deque>
#include <stdexcept>

namespace mobrel::testing {
using kit::Awaitable;
using kit::OneShotContinuation;

namespace web_socket_server_detail {
namespace {

namespace asio = boost::asio;
using Impl = TestWebSocketServer::Impl;
using Peer = TestWebSocketServer::Peer;

// One accepted link as the test sees it; everything runs on the link's strand.
class SocketPeer final : public Peer, public std::enable_shared_from_this<SocketPeer> {
 public:
  explicit SocketPeer(std::unique_ptr<ServerWebSocket> socket) : socket_(std::move(socket)) {}

  Awaitable<void> sendText(std::string text) override { co_await write(std::move(text), false); }
  Awaitable<void> sendBinary(std::string bytes) override { co_await write(std::move(bytes), true); }

  Awaitable<void> close(int code, std::string reason) override {
    auto self = shared_from_this();
    auto body = [self, code, reason]() -> Awaitable<void> { co_await self->socket_->close(code, reason); };
    co_await asio::co_spawn(socket_->executor(), std::move(body), asio::use_awaitable);
  }

  Awaitable<std::string> receive() override {
    auto self = shared_from_this();
    auto body = [self]() -> Awaitable<std::string> {
      if (!self->inbox_.empty()) {
        auto message = std::move(self->inbox_.front());
        self->inbox_.pop_front();
        co_return message;
      }
      if (self->ended_) throw std::runtime_error("the client's side has ended");
      auto box = OneShotContinuation<std::string>::make();
      self->waiters_.push_back(box);
      co_return co_await box->value();
    };
    co_return co_await asio::co_spawn(socket_->executor(), std::move(body), asio::use_awaitable);
  }

  // Counts what the client sends without reading it as frames (so pings stay unanswered).
  void countUnanswered(std::shared_ptr<Impl> owner) {
    auto loop = [self = shared_from_this(), owner]() -> Awaitable<void> {
      char bytes[256];
      while (const auto n = co_await self->socket_->readRaw(bytes)) owner->unansweredBytes += n;
    };
    asio::co_spawn(socket_->executor(), std::move(loop), asio::detached);
  }

  void startReading() { asio::co_spawn(socket_->executor(), readLoop(shared_from_this()), asio::detached); }

 private:
  static Awaitable<void> readLoop(std::shared_ptr<SocketPeer> self) {
    for (;;) {
      auto message = co_await self->socket_->read();
      if (!message) {
        self->ended_ = true;
        for (auto& waiter : self->waiters_) waiter->resumeThrowing(std::runtime_error("the client's side has ended"));
        self->waiters_.clear();
        co_return;
      }
      if (!self->waiters_.empty()) {
        self->waiters_.front()->resumeReturning(std::move(*message));
        self->waiters_.pop_front();
      } else {
        self->inbox_.push_back(std::move(*message));
      }
    }
  }

  // A failed write is thrown, as the client's going away would be.
  Awaitable<void> write(std::string bytes, bool binary) {
    auto self = shared_from_this();
    auto body = [self, bytes = std::move(bytes), binary]() -> Awaitable<void> {
      if (const auto ec = co_await self->socket_->write(bytes, binary)) throw boost::system::system_error(ec);
    };
    co_await asio::co_spawn(socket_->executor(), std::move(body), asio::use_awaitable);
  }

  std::unique_ptr<ServerWebSocket> socket_;
  std::deque<std::string> inbox_;
  std::deque<std::shared_ptr<OneShotContinuation<std::string>>> waiters_;
  bool ended_ = false;
};

}  // namespace

void publishPeer(std::shared_ptr<TestWebSocketServer::Impl> self, std::unique_ptr<ServerWebSocket> socket) {
  auto peer = std::make_shared<SocketPeer>(std::move(socket));
  if (self->options.answerPings) {
    peer->startReading();
  } else {
    peer->countUnanswered(self);
  }
  self->publish(std::move(peer));
}

}  // namespace web_socket_server_detail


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
