// The TLS step the loopback test servers share, for their .cpp files only (it brings Beast
// in): an accepted connection becomes a beast::tcp_stream, or, on a TLS listener, a
// beast::ssl_stream<beast::tcp_stream> once the server handshake succeeded (a failed
// handshake just ends the connection), and is handed to `serve`, a callable that takes the
// stream by value and returns kit::Awaitable<void>. A server that instantiates its serving
// code once per stream type (in a file of its own) calls the two spawn functions itself.
#pragma once

#include "testing/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <utility>

namespace mobrel::testing {

using PlainServerStream = boost::beast::tcp_stream;
using SecureServerStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

template <class Serve>
void spawnPlainStream(boost::asio::ip::tcp::socket socket, Serve serve) {
  // The executor is read before the socket moves (argument order is unspecified).
  const auto executor = socket.get_executor();
  boost::asio::co_spawn(executor, serve(PlainServerStream(std::move(socket))), boost::asio::detached);
}

template <class Serve>
void spawnSecureStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, Serve serve) {
  const auto executor = socket.get_executor();
  auto handshake = [serve = std::move(serve), stream = SecureServerStream(PlainServerStream(std::move(socket)), tls)]() mutable
      -> kit::Awaitable<void> {
    auto [ec] = co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    co_await serve(std::move(stream));
  };
  boost::asio::co_spawn(executor, std::move(handshake), boost::asio::detached);
}

// Both kinds from one listener: `serve` must take either stream.
template <class Serve>
void serveLoopbackStreams(LoopbackListener& listener, Serve serve) {
  boost::asio::ssl::context* tls = listener.secure() ? &listener.tls() : nullptr;
  listener.acceptEach([tls, serve = std::move(serve)](boost::asio::ip::tcp::socket socket) {
    if (tls) {
      spawnSecureStream(std::move(socket), *tls, serve);
    } else {
      spawnPlainStream(std::move(socket), serve);
    }
  });
}

}  // namespace mobrel::testing
