/*
 * Binds and listens in the constructor, so the port is known and clients can connect before
 * acceptEach() is called. The accept loop and close() both work on the acceptor through one
 * strand, and both hold State by shared_ptr, so the listener object may go away while they are
 * still pending.
 */
#include "testing/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

namespace mobrel::testing {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct LoopbackListener::State {
  // The parameter is moved from first, so the strand is made from this->executor, the member.
  State(kit::Executor executor, const Options& options)
      : executor(std::move(executor)), strand(kit::makeStrand(this->executor)), acceptor(strand) {
    if (options.tls) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(options.tls->serverCertificatePEM));
      tls->use_private_key(asio::buffer(options.tls->serverKeyPEM), ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
    acceptor.open(endpoint.protocol());
    // Set before bind(), where it takes effect: a fixed port can then be bound again while old
    // connections on it linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Asked of the socket, since options.port may be 0 and the system then chose the number.
    port = acceptor.local_endpoint().port();
  }

  kit::Executor executor;
  kit::Strand strand;
  tcp::acceptor acceptor;
  std::unique_ptr<ssl::context> tls;
  std::uint16_t port = 0;
};

LoopbackListener::LoopbackListener(kit::Executor executor, Options options)
    : state_(std::make_shared<State>(std::move(executor), options)) {}

LoopbackListener::~LoopbackListener() { close(); }

std::uint16_t LoopbackListener::port() const noexcept { return state_->port; }
bool LoopbackListener::secure() const noexcept { return state_->tls != nullptr; }
ssl::context& LoopbackListener::tls() { return *state_->tls; }
const kit::Executor& LoopbackListener::executor() const noexcept { return state_->executor; }

void LoopbackListener::acceptEach(std::function<void(tcp::socket)> onSocket) {
  auto loop = [state = state_, onSocket = std::move(onSocket)]() -> kit::Awaitable<void> {
    for (;;) {
      auto [ec, socket] =
          co_await state->acceptor.async_accept(kit::makeStrand(state->executor), asio::as_tuple(asio::use_awaitable));
      // Any accept error ends the loop for good, including the abort that close() causes.
      if (ec) co_return;
      // Answers go out as they are written, as a real server's do (no wait for the peer's
      // delayed acknowledgement behind a small write).
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      onSocket(std::move(socket));
    }
  };
  asio::co_spawn(state_->strand, std::move(loop), asio::detached);
}

void LoopbackListener::close() {
  // Posted because an acceptor must not be used from two threads at once. The call returns before
  // the socket is closed.
  asio::post(state_->strand, [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

}  // namespace mobrel::testing
