#include "testing/fake_openclaw_gateway.hpp"

#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "testing/test_websocket_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <exception>
#include <limits>

namespace mobrel::testing {

using kit::Awaitable;
using kit::JSONValue;

namespace {

// One connection and its single writer: a WebSocket takes one write at a time, so every frame
// (replies, pushed events, the close) goes through this queue in order.
struct Link {
  struct Outgoing {
    std::string text;
    std::optional<int> closeCode;
    std::string reason;
  };
  explicit Link(std::shared_ptr<TestWebSocketServer::Peer> peer)
      : peer(std::move(peer)), out(std::numeric_limits<std::size_t>::max()) {}
  std::shared_ptr<TestWebSocketServer::Peer> peer;
  kit::AsyncQueue<Outgoing> out;

  bool send(std::string text) { return out.tryPush(Outgoing{std::move(text), std::nullopt, {}}); }
  bool close(int code, std::string reason) {
    const bool queued = out.tryPush(Outgoing{{}, code, std::move(reason)});
    out.finish();
    return queued;
  }
  static Awaitable<void> writer(std::shared_ptr<Link> link) {
    try {
      while (auto item = co_await link->out.pop()) {
        if (item->closeCode) {
          co_await link->peer->close(*item->closeCode, item->reason);
          co_return;
        }
        co_await link->peer->sendText(std::move(item->text));
      }
    } catch (...) {
    }
  }
};

}  // namespace

struct FakeOpenClawGateway::State : std::enable_shared_from_this<State> {
  explicit State(kit::Executor executor, Options options)
      : executor(executor), server(executor, TestWebSocketServer::Options{}), options(std::move(options)) {}

  kit::Executor executor;
  TestWebSocketServer server;
  mutable std::mutex mutex;
  Options options;
  std::map<std::string, Handler> handlers;
  std::vector<Request> requests;
  std::size_t connections = 0;
  std::shared_ptr<Link> current;  // handshake done, still open
  std::atomic<bool> stopped{false};

  Awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    while (!stopped) {
      std::shared_ptr<TestWebSocketServer::Peer> peer;
      try {
        peer = co_await server.nextPeer();
      } catch (...) {
        co_return;
      }
      if (!peer || stopped) co_return;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      boost::asio::co_spawn(executor, self->servePeer(peer), boost::asio::detached);
    }
  }

  static JSONValue response(const JSONValue& id, const Reply& reply) {
    auto frame = JSONValue::object({{"type", "res"}, {"id", id}, {"ok", reply.ok}});
    if (reply.ok) {
      if (reply.payload) frame.set("payload", *reply.payload);
    } else {
      frame.set("error", JSONValue::object({{"code", reply.errorCode}, {"message", reply.errorMessage}}));
    }
    return frame;
  }

  Awaitable<void> servePeer(std::shared_ptr<TestWebSocketServer::Peer> peer) {
    auto self = shared_from_this();
    auto link = std::make_shared<Link>(peer);
    boost::asio::co_spawn(executor, Link::writer(link), boost::asio::detached);
    Options now;
    {
      std::lock_guard lock(mutex);
      now = options;
    }
    try {
      for (int i = 0; i < now.challenges; ++i) {
        link->send(JSONValue::object({{"type", "event"},
                                                   {"event", "connect.challenge"},
                                                   {"payload", JSONValue::object({{"nonce", "n-" + std::to_string(i)},
                                                                                  {"ts", 1}})}})
                                    .jsonText());
      }
      for (;;) {
        auto text = co_await peer->receive();
        JSONValue frame;
        try {
          frame = JSONValue::parse(text);
        } catch (...) {
          continue;
        }
        const auto* method = frame["method"] ? frame["method"]->stringValue() : nullptr;
        if (!method) continue;
        const JSONValue params = frame["params"] ? *frame["params"] : JSONValue();
        JSONValue id = frame["id"] ? *frame["id"] : JSONValue();
        if (now.integerIds) {
          if (const auto* text = id.stringValue(); text && text->starts_with("mobrel-")) {
            id = JSONValue(static_cast<std::int64_t>(std::stoll(text->substr(7))));
          }
        }
        Handler handler;
        {
          std::lock_guard lock(mutex);
          requests.push_back(Request{*method, params, frame});
          if (auto found = handlers.find(*method); found != handlers.end()) handler = found->second;
        }
        if (*method == "connect") {
          using Connect = Options::Connect;
          if (now.connect == Connect::noAnswer) continue;
          if (now.connect == Connect::drop) {
            link->close(1011, "");
            break;
          }
          const auto* token = params.lookup({"auth", "token"});
          const bool tokenOk = !now.expectedToken || (token && token->stringValue() && *token->stringValue() == *now.expectedToken);
          if (now.connect == Connect::refuse || !tokenOk) {
            link->send(response(id, fail(now.refuseCode, now.refuseMessage)).jsonText());
            link->close(now.refuseCloseCode, "unauthorized");
            break;
          }
          auto hello = JSONValue::object({{"type", "hello-ok"},
                                          {"protocol", now.helloProtocol},
                                          {"server", JSONValue::object({{"version", "fake"}})}});
          link->send(response(id, ok(hello)).jsonText());
          std::lock_guard lock(mutex);
          current = link;
          continue;
        }
        Reply reply = handler ? handler(params) : ok(JSONValue::object());
        if (reply.never) continue;
        std::string answer = response(id, reply).jsonText();
        if (reply.ok && reply.rawPayload) answer.insert(answer.size() - 1, ",\"payload\":" + *reply.rawPayload);
        link->send(std::move(answer));
      }
    } catch (...) {
    }
    link->out.finish();
    std::lock_guard lock(mutex);
    if (current == link) current.reset();
  }
};

FakeOpenClawGateway::FakeOpenClawGateway(kit::Executor executor, Options options)
    : state_(std::make_shared<State>(executor, std::move(options))) {
  boost::asio::co_spawn(executor, state_->acceptLoop(), boost::asio::detached);
}

FakeOpenClawGateway::~FakeOpenClawGateway() { stop(); }

void FakeOpenClawGateway::stop() {
  if (state_->stopped.exchange(true)) return;
  state_->server.stop();
}

std::uint16_t FakeOpenClawGateway::port() const { return state_->server.port(); }

void FakeOpenClawGateway::setOptions(Options options) {
  std::lock_guard lock(state_->mutex);
  state_->options = std::move(options);
}

void FakeOpenClawGateway::on(std::string method, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[std::move(method)] = std::move(handler);
}

std::vector<FakeOpenClawGateway::Request> FakeOpenClawGateway::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeOpenClawGateway::count(const std::string& method) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& request : state_->requests) n += request.method == method;
  return n;
}

std::size_t FakeOpenClawGateway::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

bool FakeOpenClawGateway::connected() const {
  std::lock_guard lock(state_->mutex);
  return state_->current != nullptr;
}

Awaitable<bool> FakeOpenClawGateway::emit(std::string event, std::optional<JSONValue> payload) {
  auto frame = JSONValue::object({{"type", "event"}, {"event", std::move(event)}});
  if (payload) frame.set("payload", std::move(*payload));
  co_return co_await sendRaw(frame.jsonText());
}

Awaitable<bool> FakeOpenClawGateway::sendRaw(std::string text) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(state_->mutex);
    link = state_->current;
  }
  co_return link && link->send(std::move(text));
}

Awaitable<void> FakeOpenClawGateway::closeCurrent(int code, std::string reason) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(state_->mutex);
    link = std::exchange(state_->current, nullptr);
  }
  if (link) link->close(code, std::move(reason));
  co_return;
}

}  // namespace mobrel::testing
