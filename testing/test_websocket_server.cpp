#include "testing/test_websocket_server.hpp"

#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <mutex>

namespace mobrel::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using kit::Awaitable;
using kit::OneShotContinuation;

namespace {

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <class Stream>
class StreamPeer final : public TestWebSocketServer::Peer, public std::enable_shared_from_this<StreamPeer<Stream>> {
 public:
  explicit StreamPeer(websocket::stream<Stream> ws) : ws_(std::move(ws)) {}

  Awaitable<void> sendText(std::string text) override { co_await write(std::move(text), true); }
  Awaitable<void> sendBinary(std::string bytes) override { co_await write(std::move(bytes), false); }

  Awaitable<void> close(int code, std::string reason) override {
    auto self = this->shared_from_this();
    auto body = [self, code, reason]() -> Awaitable<void> {
      websocket::close_reason why;
      why.code = static_cast<std::uint16_t>(code);
      why.reason = reason;
      co_await self->ws_.async_close(why, asio::as_tuple(asio::use_awaitable));
    };
    co_await asio::co_spawn(ws_.get_executor(), std::move(body),
        asio::use_awaitable);
  }

  Awaitable<std::string> receive() override {
    auto self = this->shared_from_this();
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
    co_return co_await asio::co_spawn(ws_.get_executor(), std::move(body),
        asio::use_awaitable);
  }

  void startReading() { asio::co_spawn(ws_.get_executor(), readLoop(this->shared_from_this()), asio::detached); }

  static Awaitable<void> readLoop(std::shared_ptr<StreamPeer> self) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        self->ended_ = true;
        for (auto& waiter : self->waiters_) waiter->resumeThrowing(std::runtime_error("the client's side has ended"));
        self->waiters_.clear();
        co_return;
      }
      auto message = beast::buffers_to_string(buffer.data());
      if (!self->waiters_.empty()) {
        self->waiters_.front()->resumeReturning(std::move(message));
        self->waiters_.pop_front();
      } else {
        self->inbox_.push_back(std::move(message));
      }
    }
  }

 private:
  Awaitable<void> write(std::string bytes, bool text) {
    auto self = this->shared_from_this();
    auto body = [self, bytes = std::move(bytes), text]() -> Awaitable<void> {
      self->ws_.text(text);
      co_await self->ws_.async_write(asio::buffer(bytes), asio::use_awaitable);
    };
    co_await asio::co_spawn(ws_.get_executor(), std::move(body),
        asio::use_awaitable);
  }

  websocket::stream<Stream> ws_;
  std::deque<std::string> inbox_;
  std::deque<std::shared_ptr<OneShotContinuation<std::string>>> waiters_;
  bool ended_ = false;
};

}  // namespace

struct TestWebSocketServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(kit::Executor executor, Options options)
      : executor(executor), strand(kit::makeStrand(executor)), options(std::move(options)), acceptor(strand),
        tls(ssl::context::tls_server) {
    if (this->options.tls) {
      tls.use_certificate_chain(asio::buffer(this->options.tls->serverCertificatePEM));
      tls.use_private_key(asio::buffer(this->options.tls->serverKeyPEM), ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }

  kit::Executor executor;
  kit::Strand strand;
  Options options;
  tcp::acceptor acceptor;
  ssl::context tls;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::vector<Request> requests;
  std::deque<std::shared_ptr<Peer>> peers;
  std::deque<std::shared_ptr<OneShotContinuation<std::shared_ptr<Peer>>>> peerWaiters;
  std::vector<std::function<void()>> closers;

  void record(const http::request<http::string_body>& request) {
    Request entry;
    entry.method = std::string(request.method_string());
    entry.target = std::string(request.target());
    entry.upgrade = websocket::is_upgrade(request);
    for (const auto& field : request) entry.headers[lowercased(field.name_string())] = std::string(field.value());
    std::lock_guard lock(mutex);
    requests.push_back(std::move(entry));
  }

  void publish(std::shared_ptr<Peer> peer) {
    std::shared_ptr<OneShotContinuation<std::shared_ptr<Peer>>> waiter;
    {
      std::lock_guard lock(mutex);
      if (peerWaiters.empty()) {
        peers.push_back(std::move(peer));
        return;
      }
      waiter = std::move(peerWaiters.front());
      peerWaiters.pop_front();
    }
    waiter->resumeReturning(std::move(peer));
  }

  static Awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(kit::makeStrand(self->executor),
                                                               asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (self->options.tls) {
        auto stream = beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), self->tls);
        auto executor = stream.get_executor();  // before the stream moves into the coroutine
        asio::co_spawn(executor, serveTLS(self, std::move(stream)), asio::detached);
      } else {
        auto stream = beast::tcp_stream(std::move(socket));
        auto executor = stream.get_executor();  // before the stream moves into the coroutine
        asio::co_spawn(executor, serve(self, std::move(stream)), asio::detached);
      }
    }
  }

  static Awaitable<void> serveTLS(std::shared_ptr<Impl> self, beast::ssl_stream<beast::tcp_stream> stream) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(self, std::move(stream));
  }

  template <class Stream>
  static Awaitable<void> serve(std::shared_ptr<Impl> self, Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    self->record(request);
    const auto& options = self->options;

    if (!websocket::is_upgrade(request)) {
      http::response<http::string_body> response{static_cast<http::status>(options.plainStatus), request.version()};
      for (const auto& [name, value] : options.plainHeaders) response.set(name, value);
      response.body() = "plain";
      response.prepare_payload();
      response.keep_alive(false);
      co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (options.dropUpgrades) co_return;  // the stream closes unanswered
    if (options.upgradeStatus != 101) {
      http::response<http::string_body> response{static_cast<http::status>(options.upgradeStatus), request.version()};
      response.body() = "refused";
      response.prepare_payload();
      response.keep_alive(false);
      co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      co_return;
    }

    websocket::stream<Stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::decorator([version = options.protocolVersion](websocket::response_type& response) {
      if (version) response.set("X-Protocol-Version", *version);
    }));
    auto [acceptError] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (acceptError) co_return;
    auto peer = std::make_shared<StreamPeer<Stream>>(std::move(ws));
    if (options.answerPings) peer->startReading();
    self->publish(peer);
  }
};

TestWebSocketServer::TestWebSocketServer(kit::Executor executor, Options options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {
  asio::co_spawn(impl_->strand, Impl::acceptLoop(impl_), asio::detached);
}

TestWebSocketServer::~TestWebSocketServer() { stop(); }

std::uint16_t TestWebSocketServer::port() const { return impl_->port; }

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
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

}  // namespace mobrel::testing
