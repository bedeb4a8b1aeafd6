// How the test relay serves one connection over one stream type: its REST requests and the
// stream's side of an upgrade (the refusal's reply, the WebSocket accept); included only by
// test_relay_plain.cpp and test_relay_tls.cpp, which instantiate it for one each. The links
// themselves are built once, over any stream (test_relay_links.hpp).
#pragma once

#include "MobrelConnectorKit/runtime/text_case.hpp"

#include "testing/relay/test_relay_links.hpp"
#include "testing/server_web_socket_accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace mobrel::testing::relay_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Agent = Impl::Agent;
using Request = TestRelay::Request;

template <class Stream>
Awaitable<bool> writeReply(std::shared_ptr<Impl> self, Stream& stream, unsigned version, bool keepAlive, Reply reply) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  std::optional<std::string> announced;
  {
    std::lock_guard lock(self->mutex);
    announced = self->protocolVersion;
    self->recordLocked(Direction::fromRelay, reply.body);
  }
  if (announced) response.set(protocol::ProtocolVersion::header, *announced);
  // 204 and 304 carry no body, whatever the handler said.
  if (reply.status == 204 || reply.status == 304) reply.body.clear();
  if (!reply.body.empty()) response.set(http::field::content_type, reply.contentType);
  response.body() = std::move(reply.body);
  response.prepare_payload();
  response.keep_alive(keepAlive);
  auto [ec, n] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec && keepAlive;
}

// The stream's side of an upgrade request: the refusal as a REST reply on it, or the accept.
template <class Stream>
class StreamUpgrade final : public PendingUpgrade {
 public:
  StreamUpgrade(std::shared_ptr<Impl> self, Stream stream, http::request<http::string_body> request)
      : self_(std::move(self)), stream_(std::move(stream)), request_(std::move(request)) {}

  Awaitable<void> refuse(Reply reply) override {
    co_await writeReply(self_, stream_, request_.version(), false, std::move(reply));
  }

  Awaitable<std::shared_ptr<RelayLink>> accept() override {
    ServerWebSocketOptions options;
    {
      std::lock_guard lock(self_->mutex);
      options.protocolVersion = self_->protocolVersion;
    }
    auto socket = co_await acceptServerWebSocket(std::move(stream_), request_, std::move(options));
    if (!socket) co_return nullptr;
    co_return std::make_shared<RelayLink>(std::move(socket));
  }

 private:
  std::shared_ptr<Impl> self_;
  Stream stream_;
  http::request<http::string_body> request_;
};

template <class Stream>
std::unique_ptr<PendingUpgrade> pendingUpgrade(std::shared_ptr<Impl> self, Stream stream,
                                               http::request<http::string_body> request) {
  return std::make_unique<StreamUpgrade<Stream>>(std::move(self), std::move(stream), std::move(request));
}

// Whether the relay is out (down or stopped): a connection then ends unanswered.
inline bool refusing(const std::shared_ptr<Impl>& self) {
  std::lock_guard lock(self->mutex);
  return self->down || self->stopped;
}

// One connection: REST requests, as many as the client sends on it while it keeps it alive,
// or one upgrade.
template <class Stream>
Awaitable<void> serveConnection(std::shared_ptr<Impl> self, Stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    if (refusing(self)) co_return;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == http::error::body_limit && !refusing(self)) {
      co_await writeReply(self, stream, parser.get().version(), false, Reply{413, "{\"error\":\"body too large\"}"});
      co_return;
    }
    if (ec || refusing(self)) co_return;
    auto request = parser.release();
    const bool keepAlive = request.keep_alive();
    Request entry;
    entry.method = std::string(request.method_string());
    entry.target = std::string(request.target());
    entry.upgrade = websocket::is_upgrade(request);
    entry.body = request.body();
    for (const auto& field : request) entry.headers[kit::lowercased(field.name_string())] = std::string(field.value());
    {
      std::lock_guard lock(self->mutex);
      std::string head = entry.method + " " + entry.target + "\r\n";
      for (const auto& field : request) head += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
      self->recordLocked(Direction::toRelay, std::move(head));
      if (!entry.body.empty()) self->recordLocked(Direction::toRelay, entry.body);
      if (self->options.inspectable) self->requestLog.push_back(entry);
    }

    std::string path = entry.target.substr(0, entry.target.find('?'));
    const auto& base = self->options.basePath;
    Reply reply;
    if (path.compare(0, base.size(), base) != 0) {
      reply = Reply{404, "not found"};
    } else {
      path = path.substr(base.size());
      if (path == "/client/ws" && entry.upgrade) {
        co_await serveClientUpgrade(self, pendingUpgrade(self, std::move(stream), std::move(request)), entry.headers,
                                    entry.target);
        co_return;
      }
      if (entry.upgrade) {
        auto segments = Impl::splitPath(path);
        if (segments.size() == 4 && (segments[0] == "agent" || segments[0] == "client") && segments[1] == "previews" &&
            segments[3] == "tunnel") {
          co_await servePreviewUpgrade(self, pendingUpgrade(self, std::move(stream), std::move(request)), entry.headers,
                                       std::move(segments));
          co_return;
        }
      }
      if (path == "/agent/ws" && entry.upgrade) {
        co_await serveUpgrade(self, pendingUpgrade(self, std::move(stream), std::move(request)), entry.headers);
        co_return;
      }
      if (path == "/agent/ws") {
        // What a plain request to the link's address learns (the client's status probe).
        Agent* agent = nullptr;
        int status = 0;
        {
          std::lock_guard lock(self->mutex);
          status = self->linkStatusLocked(entry.headers, agent);
        }
        reply = Reply{status == 101 ? 426 : status, "upgrade required"};
      } else {
        reply = self->route(entry, path);
      }
    }
    if (!co_await writeReply(self, stream, request.version(), keepAlive, std::move(reply))) co_return;
  }
}

}  // namespace mobrel::testing::relay_detail
