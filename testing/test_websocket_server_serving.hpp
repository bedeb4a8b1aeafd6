// How the test WebSocket server serves one connection, written once for both stream types;
// included only by test_websocket_server_plain.cpp and test_websocket_server_tls.cpp, and by
// the two *_links.cpp files that build the WebSocket side (acceptPeer) for each.
#pragma once

#include "testing/loopback_streams.hpp"
#include "testing/test_websocket_server_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace mobrel::testing::web_socket_server_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using kit::Awaitable;
using kit::OneShotContinuation;
using Impl = TestWebSocketServer::Impl;
using Peer = TestWebSocketServer::Peer;
using Request = TestWebSocketServer::Request;

inline std::string lowercased(std::string_view text) {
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

  // Counts what the client sends without reading it as frames (so pings stay unanswered).
  template <class Owner>
  void countUnanswered(std::shared_ptr<Owner> owner) {
    auto loop = [self = this->shared_from_this(), owner]() -> Awaitable<void> {
      char bytes[256];
      for (;;) {
        auto [ec, n] = co_await beast::get_lowest_layer(self->ws_).async_read_some(asio::buffer(bytes),
                                                                                   asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        owner->unansweredBytes += n;
      }
    };
    asio::co_spawn(ws_.get_executor(), std::move(loop), asio::detached);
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

// The upgrade accepted and its peer published: built in a file of its own per stream type.
template <class Stream>
Awaitable<void> acceptPeer(std::shared_ptr<Impl> self, Stream stream, http::request<http::string_body> request);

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
  for (const auto& field : request) entry.headers[lowercased(field.name_string())] = std::string(field.value());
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

  co_await acceptPeer(self, std::move(stream), std::move(request));
}

template <class Stream>
Awaitable<void> acceptPeer(std::shared_ptr<Impl> self, Stream stream, http::request<http::string_body> request) {
  const auto& options = self->options;
  websocket::stream<Stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::decorator([version = options.protocolVersion](websocket::response_type& response) {
    if (version) response.set("X-Protocol-Version", *version);
  }));
  auto [acceptError] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (acceptError) co_return;
  auto peer = std::make_shared<StreamPeer<Stream>>(std::move(ws));
  if (options.answerPings) {
    peer->startReading();
  } else {
    peer->countUnanswered(self);
  }
  self->publish(peer);
}

}  // namespace mobrel::testing::web_socket_server_detail
