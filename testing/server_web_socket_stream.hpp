// The ServerWebSocket over one Beast stream type; included only by server_web_socket_plain.cpp
// and server_web_socket_tls.cpp, which build it for one each (the TLS one's messages in
// server_web_socket_tls_io.cpp).
#pragma once

#include "MobrelProtocol/protocol_version.hpp"
#include "testing/server_web_socket_accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace mobrel::testing::server_web_socket_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

template <class Stream>
class StreamWebSocket final : public ServerWebSocket {
 public:
  explicit StreamWebSocket(websocket::stream<Stream> ws) : ws_(std::move(ws)) {}

  kit::Executor executor() override { return ws_.get_executor(); }

  // The message side (server_web_socket_stream_io.hpp), built in a unit of its own for the TLS
  // stream.
  kit::Awaitable<boost::system::error_code> write(std::string payload, bool binary) override;
  kit::Awaitable<void> close(int code, std::string reason) override;
  kit::Awaitable<std::optional<std::string>> read() override;
  void setReadLimit(std::size_t bytes) override { ws_.read_message_max(bytes); }
  kit::Awaitable<std::size_t> readRaw(std::span<char> into) override;

  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  websocket::stream<Stream> ws_;
};

template <class Stream>
kit::Awaitable<std::unique_ptr<ServerWebSocket>> acceptStreamWebSocket(Stream stream, const UpgradeRequest& request,
                                                                       ServerWebSocketOptions options) {
  websocket::stream<Stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::decorator(
      [version = std::move(options.protocolVersion)](websocket::response_type& response) {
        if (version) response.set(protocol::ProtocolVersion::header, *version);
      }));
  ws.read_message_max(options.readLimit);
  auto [acceptError] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (acceptError) co_return nullptr;
  co_return std::make_unique<StreamWebSocket<Stream>>(std::move(ws));
}

}  // namespace mobrel::testing::server_web_socket_detail
