// The listening half that the loopback test servers share (the test relay, the test WebSocket
// server, the fake model server, the HTTP servers of single tests): a socket bound to
// 127.0.0.1 on a free port (or a given one), listening at once, and with certificates a TLS
// server context. acceptEach() hands every accepted connection, on a strand of its own, to a
// callback; serveLoopbackStreams() (loopback_streams.hpp) adds the TLS handshake on top.
//
// close() is safe from any thread and idempotent; the destructor closes.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "testing/test_certificates.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace boost::asio::ssl {
class context;
}

namespace mobrel::testing {

class LoopbackListener {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: a free port
    std::optional<TestCertificates> tls;
  };

  // Throws boost::system::system_error when the port cannot be bound.
  LoopbackListener(kit::Executor executor, Options options);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const noexcept;
  bool secure() const noexcept;
  // The server context (only when secure()).
  boost::asio::ssl::context& tls();
  const kit::Executor& executor() const noexcept;

  // Starts accepting; `onSocket` runs on the listener's strand for each connection, whose
  // socket is bound to a new strand of its own. Ends when the listener closes.
  void acceptEach(std::function<void(boost::asio::ip::tcp::socket)> onSocket);
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mobrel::testing
