// How the test WebSocket server reads one connection's request and answers it, written once for
// both stream types; included only by test_websocket_server_plain.cpp and
// test_websocket_server_tls.cpp, which instantiate it for one each. An accepted upgrade becomes
// a peer over ServerWebSocket, built once (test_websocket_server.cpp).
#pragma once

#include "MobrelConnectorKit/runtime/text_case.hpp"

#include "testing/server_web_socket_accept.hpp"
#include "testing/test_websocket_server_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace mobrel::testing::web_socket_server_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using kit::Awaitable;
using Impl = TestWebSocketServer::Impl;
using Request = TestWebSocketServer::Request;

template <class Stream>
Awaitable<void> serve(std::shared_ptr<Impl> self, Stream stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return;
  Request entry;
  entry.method = std::string(request.method_string());
  entry.target = std::string(request.target());
  entry.upgrade = websocket::is_upgrade(request);
  for (const auto& field : request) entry.headers[kit::lowercased(field.name_string())] = std::string(field.value());
  self->record(std::move(entry));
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
  if (options.holdUpgrades) {
    // Read, never answered, held open until the client goes.
    char byte = 0;
    auto [readError, got] = co_await beast::get_lowest_layer(stream).async_read_some(
        asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    (void)readError;
    (void)got;
    co_return;
  }
  if (options.upgradeStatus != 101) {
    http::response<http::string_body> response{static_cast<http::status>(options.upgradeStatus), request.version()};
    response.body() = "refused";
    response.prepare_payload();
    response.keep_alive(false);
    co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    co_return;
  }

  auto socket = co_await acceptServerWebSocket(std::move(stream), request, {.protocolVersion = options.protocolVersion});
  if (socket) publishPeer(self, std::move(socket));
}

}  // namespace mobrel::testing::web_socket_server_detail
