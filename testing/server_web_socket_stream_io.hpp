// The ServerWebSocket's messages over one stream type: included by server_web_socket_plain.cpp
// and by server_web_socket_tls_io.cpp, which builds them for the TLS stream apart from its
// accept (together they took most of a minute at -O3).
#pragma once

#include "testing/server_web_socket_stream.hpp"

namespace mobrel::testing::server_web_socket_detail {

template <class Stream>
kit::Awaitable<boost::system::error_code> StreamWebSocket<Stream>::write(std::string payload, bool binary) {
  ws_.binary(binary);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

template <class Stream>
kit::Awaitable<void> StreamWebSocket<Stream>::close(int code, std::string reason) {
  websocket::close_reason why;
  why.code = static_cast<std::uint16_t>(code);
  why.reason = std::move(reason);
  co_await ws_.async_close(why, asio::as_tuple(asio::use_awaitable));
}

template <class Stream>
kit::Awaitable<std::optional<std::string>> StreamWebSocket<Stream>::read() {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::nullopt;
  co_return beast::buffers_to_string(buffer.data());
}

template <class Stream>
kit::Awaitable<std::size_t> StreamWebSocket<Stream>::readRaw(std::span<char> into) {
  auto [ec, n] = co_await beast::get_lowest_layer(ws_).async_read_some(asio::buffer(into.data(), into.size()),
                                                                       asio::as_tuple(asio::use_awaitable));
  co_return ec ? 0 : n;
}

}  // namespace mobrel::testing::server_web_socket_detail
