// How the test relay serves one connection, written once for both stream types; included
// only by test_relay_plain.cpp and test_relay_tls.cpp, which instantiate it for one each, and
// by test_relay_plain_links.cpp and test_relay_tls_links.cpp, which build its WebSocket side.
#pragma once

#include "testing/loopback_streams.hpp"
#include "testing/relay/test_relay_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace mobrel::testing::relay_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Impl = TestRelay::Impl;
using Agent = Impl::Agent;
using Pair = Impl::Pair;
using Reply = Impl::Reply;
using LinkPlan = TestRelay::LinkPlan;
using Upgrade = TestRelay::Upgrade;
using Request = TestRelay::Request;

template <class Stream>
class AgentLink final : public Link, public std::enable_shared_from_this<AgentLink<Stream>> {
 public:
  explicit AgentLink(websocket::stream<Stream> ws) : ws_(std::move(ws)) {}

  void sendText(std::string text) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->enqueue(Outgoing{std::move(text), std::nullopt});
    });
  }
  void sendBinary(std::string bytes) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), bytes = std::move(bytes)]() mutable {
      self->enqueue(Outgoing{std::move(bytes), std::nullopt, true});
    });
  }
  void close(int code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      self->enqueue(Outgoing{std::move(reason), code});
    });
  }
  void abort() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  websocket::stream<Stream>& ws() { return ws_; }

 private:
  struct Outgoing {
    std::string payload;
    std::optional<int> closeCode;
    bool binary = false;
  };

  void enqueue(Outgoing item) {
    queue_.push_back(std::move(item));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), writeLoop(this->shared_from_this()), asio::detached);
  }

  static Awaitable<void> writeLoop(std::shared_ptr<AgentLink> self) {
    while (!self->queue_.empty()) {
      Outgoing item = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (self->closed_) continue;
      if (item.closeCode) {
        self->closed_ = true;
        websocket::close_reason why;
        why.code = static_cast<std::uint16_t>(*item.closeCode);
        why.reason = item.payload;
        co_await self->ws_.async_close(why, asio::as_tuple(asio::use_awaitable));
      } else {
        self->ws_.binary(item.binary);
        auto [ec, n] = co_await self->ws_.async_write(asio::buffer(item.payload), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) self->closed_ = true;
      }
    }
    self->writing_ = false;
  }

  websocket::stream<Stream> ws_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

template <class Stream>
Awaitable<std::shared_ptr<AgentLink<Stream>>> acceptLink(std::shared_ptr<Impl> self, Stream stream,
                                                         const http::request<http::string_body>& request);
template <class Stream>
Awaitable<void> serveUpgrade(std::shared_ptr<Impl> self, Stream stream, http::request<http::string_body> request,
                             std::map<std::string, std::string> headers);
template <class Stream>
Awaitable<void> serveClientUpgrade(std::shared_ptr<Impl> self, Stream stream, http::request<http::string_body> request,
                                   std::map<std::string, std::string> headers, std::string target);

// The preview WebSockets: the agent's tunnel at /agent/previews/<id>/tunnel and a phone's link
// at /client/previews/<id>/tunnel (test_relay_previews_serving.hpp; built in a unit of its own
// per stream type).
template <class Stream>
Awaitable<void> servePreviewUpgrade(std::shared_ptr<Impl> self, Stream stream, http::request<http::string_body> request,
                                    std::map<std::string, std::string> headers, std::vector<std::string> segments);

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
    for (const auto& field : request) entry.headers[lowercased(field.name_string())] = std::string(field.value());
    {
      std::lock_guard lock(self->mutex);
      std::string head = entry.method + " " + entry.target + "\r\n";
      for (const auto& field : request) head += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
      self->recordLocked(Direction::toRelay, std::move(head));
      if (!entry.body.empty()) self->recordLocked(Direction::toRelay, entry.body);
      self->requestLog.push_back(entry);
    }

    std::string path = entry.target.substr(0, entry.target.find('?'));
    const auto& base = self->options.basePath;
    Reply reply;
    if (path.compare(0, base.size(), base) != 0) {
      reply = Reply{404, "not found"};
    } else {
      path = path.substr(base.size());
      if (path == "/client/ws" && entry.upgrade) {
        co_await serveClientUpgrade(self, std::move(stream), std::move(request), entry.headers, entry.target);
        co_return;
      }
      if (entry.upgrade) {
        auto segments = Impl::splitPath(path);
        if (segments.size() == 4 && (segments[0] == "agent" || segments[0] == "client") && segments[1] == "previews" &&
            segments[3] == "tunnel") {
          co_await servePreviewUpgrade(self, std::move(stream), std::move(request), entry.headers, std::move(segments));
          co_return;
        }
      }
      if (path == "/agent/ws" && entry.upgrade) {
        co_await serveUpgrade(self, std::move(stream), std::move(request), entry.headers);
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

template <class Stream>
Awaitable<std::shared_ptr<AgentLink<Stream>>> acceptLink(std::shared_ptr<Impl> self, Stream stream,
                                                                          const http::request<http::string_body>& request) {
  websocket::stream<Stream> ws(std::move(stream));
  std::optional<std::string> announced;
  {
    std::lock_guard lock(self->mutex);
    announced = self->protocolVersion;
  }
  ws.set_option(websocket::stream_base::decorator([announced](websocket::response_type& response) {
    if (announced) response.set(protocol::ProtocolVersion::header, *announced);
  }));
  ws.read_message_max(std::size_t{16} << 20);
  auto [acceptError] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (acceptError) co_return nullptr;
  co_return std::make_shared<AgentLink<Stream>>(std::move(ws));
}

template <class Stream>
Awaitable<void> serveUpgrade(std::shared_ptr<Impl> self, Stream stream,
                                              http::request<http::string_body> request,
                                              std::map<std::string, std::string> headers) {
  LinkPlan plan;
  Agent* agent = nullptr;
  int status = 0;
  std::string agentId;
  {
    std::lock_guard lock(self->mutex);
    ++self->upgradeTotal;
    if (!self->plans.empty()) {
      plan = self->plans.front();
      self->plans.pop_front();
    }
    status = self->linkStatusLocked(headers, agent);
    if (agent) agentId = agent->id;
  }
  if (plan.fault == LinkPlan::Fault::refuse) status = plan.status;
  if (plan.fault == LinkPlan::Fault::dropBeforeAnswer) {
    self->upgrades.tryPush(Upgrade{agentId, 0});
    co_return;  // the stream closes unanswered
  }
  if (status != 101) {
    self->upgrades.tryPush(Upgrade{agentId, status});
    Reply refusal{status, "{\"error\":\"refused\"}"};
    co_await writeReply(self, stream, request.version(), false, std::move(refusal));
    co_return;
  }

  auto link = co_await acceptLink(self, std::move(stream), request);
  if (!link) co_return;

  std::uint64_t serial = 0;
  {
    std::lock_guard lock(self->mutex);
    auto found = self->agents.find(agentId);
    if (found == self->agents.end()) co_return;
    Agent& current = found->second;
    if (current.link) current.link->close(4000, "replaced");
    current.link = link;
    current.linkSerial = serial = ++self->serial;
    current.helloHeld = false;
  }
  self->upgrades.tryPush(Upgrade{agentId, 101});
  if (plan.fault == LinkPlan::Fault::dropAfterUpgrade) link->abort();

  bool helloSent = false;
  int frames = 0;
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await link->ws().async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    self->onAgentFrame(agentId, serial, beast::buffers_to_string(buffer.data()), helloSent,
                       plan.fault == LinkPlan::Fault::withholdHello);
    if (plan.fault == LinkPlan::Fault::dropAfterFrames && ++frames >= plan.frames) link->abort();
  }
  std::lock_guard lock(self->mutex);
  auto found = self->agents.find(agentId);
  if (found != self->agents.end() && found->second.linkSerial == serial) found->second.link.reset();
}

template <class Stream>
Awaitable<void> serveClientUpgrade(std::shared_ptr<Impl> self, Stream stream,
                                                    http::request<http::string_body> request,
                                                    std::map<std::string, std::string> headers, std::string target) {
  std::int64_t after = 0;
  if (auto query = target.find("?after="); query != std::string::npos) {
    try {
      after = std::stoll(target.substr(query + 7));
    } catch (const std::exception&) {
      after = -1;
    }
  }
  std::string agentId;
  int status = 101;
  {
    std::lock_guard lock(self->mutex);
    Pair* pair = self->pairFor(headers);
    Agent* agent = pair && !pair->revoked ? self->agentOfPair(pair->id) : nullptr;
    if (!pair || pair->revoked) {
      status = 401;
    } else if (!agent) {
      status = 404;
    } else if (after < 0) {
      status = 400;
    } else {
      agentId = agent->id;
    }
  }
  if (status != 101) {
    Reply refusal{status, "{\"error\":\"refused\"}"};
    co_await writeReply(self, stream, request.version(), false, std::move(refusal));
    co_return;
  }
  auto link = co_await acceptLink(self, std::move(stream), request);
  if (!link) co_return;
  std::uint64_t serial = 0;
  {
    // Under the lock, so that nothing forwarded meanwhile overtakes the replay.
    std::lock_guard lock(self->mutex);
    auto found = self->agents.find(agentId);
    if (found == self->agents.end() || self->down) co_return;
    Agent& agent = found->second;
    serial = ++self->serial;
    agent.phoneLinks.emplace(serial, link);
    if (agent.snapshot) {
      std::string text = protocol::ProtocolJSON::encode(protocol::ClientFrame::makeSnapshot(*agent.snapshot).toJSON());
      self->recordLocked(Direction::fromRelay, text);
      link->sendText(std::move(text));
    }
    for (const auto& [index, text] : agent.eventLog) {
      if (index <= after) continue;
      self->recordLocked(Direction::fromRelay, text);
      link->sendText(text);
    }
  }
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await link->ws().async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
  }
  std::lock_guard lock(self->mutex);
  auto found = self->agents.find(agentId);
  if (found != self->agents.end()) found->second.phoneLinks.erase(serial);
}

}  // namespace mobrel::testing::relay_detail
