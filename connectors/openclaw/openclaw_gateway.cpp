/*
 * Runs one WebSocket connection to the gateway: a handshake, then numbered requests matched with
 * their answers, and a queue of events for the connector. runHandshake opens the socket and starts
 * receiveLoop, which passes each frame to handleFrame; that completes a waiting request, releases
 * the handshake's challenge or queues an event. Requests wait in inFlight_ under their id until an
 * answer, a timeout, a failed send or shutdown settles them. Connection state is changed on the
 * strand. An object serves one connection: the state goes from idle through handshaking and
 * connected to closed, and a reconnect needs a new object.
 */
#include "connectors/openclaw/openclaw_gateway.hpp"

#include "MobrelConnectorKit/agents/host_identity.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "MobrelConnectorKit/runtime/raw_json.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/transports/loopback_peer.hpp"
#include "connectors/openclaw/openclaw_config.hpp"
#include "platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace mobrel::connectors::openclaw {

namespace asio = boost::asio;
using kit::Awaitable;
using kit::JSONValue;
using Kind = OpenClawGatewayError::Kind;

namespace {

constexpr const char* kDisconnected = "OpenClaw Gateway 连接已断开";
constexpr const char* kNotConnected = "OpenClaw Gateway 没有连上";

kit::Clock::Duration seconds(double value) {
  // Written as a negated comparison so that NaN also gives zero, like zero and negative values.
  if (!(value > 0)) return kit::Clock::Duration::zero();
  // The cap of 1e9 seconds keeps the cast in range: as nanoseconds it is 1e18, which still fits in
  // 64 bits. Infinity is cut to the same value.
  return std::chrono::duration_cast<kit::Clock::Duration>(std::chrono::duration<double>(std::min(value, 1e9)));
}

std::string wholeSeconds(double value) {
  // llround has no defined result for NaN or infinity, so these print as "0". Otherwise 2.5 prints
  // as "3".
  if (!std::isfinite(value)) return "0";
  return std::to_string(static_cast<long long>(std::llround(value)));
}

bool isForeignPeer(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const kit::ForeignLoopbackPeer&) {
    return true;
  } catch (const kit::WebSocketHandshakeFailed& failed) {
    // A failed handshake may wrap the real cause, so the search follows the wrapped errors until
    // it finds a foreign peer or reaches an empty one.
    return isForeignPeer(failed.underlying());
  } catch (...) {
  }
  return false;
}

}  // namespace

// The base class copies `message` first, because bases are initialised before members; only then
// is it moved into message_.
OpenClawGatewayError::OpenClawGatewayError(Kind kind, std::optional<std::string> code, std::string message)
    : std::runtime_error(message), kind_(kind), code_(std::move(code)), message_(std::move(message)) {}

std::shared_ptr<kit::WebSocketTransport> makeOpenClawWebSocketTransport(kit::Executor executor,
                                                                        std::shared_ptr<kit::Clock> clock) {
  kit::WebSocketTransportConfiguration configuration;
  configuration.clock = clock ? std::move(clock) : kit::RealClock::shared();
  configuration.requestTimeout = std::chrono::seconds(60);
  configuration.pongTimeout = std::chrono::seconds(8);
  configuration.maximumMessageSize = OpenClawGateway::maximumMessageSize;
  configuration.checkRelayProtocol = false;
  // With this check a connect can fail with ForeignLoopbackPeer, which runHandshake turns into its
  // own text about the port.
  configuration.alwaysCheckLoopbackPeer = true;
  return std::make_shared<kit::BeastWebSocketTransport>(std::move(executor), std::move(configuration));
}

// One request waiting for its answer. inFlight_ and the suspended sendReply share it, so erasing
// it from the map does not take it from the sender. `box` is settled once, by whichever comes
// first; `text` is filled only for a successful answer.
struct OpenClawGateway::Pending {
  std::string method;
  std::shared_ptr<kit::OneShotContinuation<JSONValue>> box;
  kit::SpawnedTask<void> timer;
  std::string text;  // the answer's frame, as the gateway wrote it
};

// Timeouts and the ping interval keep their defaults here; a caller that wants others sets them on
// the result.
OpenClawGateway::Configuration OpenClawGateway::Configuration::from(const OpenClawConfig& config,
                                                                    std::string clientVersion) {
  Configuration out;
  out.url = config.gatewayURL();
  out.token = config.token;
  out.password = config.password;
  out.clientVersion = std::move(clientVersion);
  return out;
}

const std::vector<std::string>& OpenClawGateway::scopes() {
  // Built once and kept for the life of the program, so the returned reference stays valid.
  static const std::vector<std::string> kScopes{"operator.read", "operator.write", "operator.approvals",
                                                "operator.admin"};
  return kScopes;
}

std::string OpenClawGateway::defaultClientVersion() {
  auto version = kit::AgentIdentity::currentAppVersion();
  return version.empty() ? "0.0.0" : version;
}

std::shared_ptr<OpenClawGateway> OpenClawGateway::create(kit::Executor executor,
                                                         std::shared_ptr<kit::WebSocketTransport> transport,
                                                         Configuration configuration,
                                                         std::shared_ptr<kit::Clock> clock) {
  return std::shared_ptr<OpenClawGateway>(new OpenClawGateway(std::move(executor), std::move(transport),
                                                              std::move(configuration), std::move(clock)));
}

OpenClawGateway::OpenClawGateway(kit::Executor executor, std::shared_ptr<kit::WebSocketTransport> transport,
                                 Configuration configuration, std::shared_ptr<kit::Clock> clock)
    : strand_(kit::makeStrand(executor)),
      transport_(std::move(transport)),
      configuration_(std::move(configuration)),
      clock_(clock ? std::move(clock) : kit::RealClock::shared()),
      events_(std::numeric_limits<std::size_t>::max()),
      challenge_(kit::OneShotContinuation<std::optional<JSONValue>>::make()) {}

// Settles whatever is still waiting, for a gateway dropped without close(). Unlike shutdown it
// queues no disconnected event, since nobody is left who could read it.
OpenClawGateway::~OpenClawGateway() {
  if (connection_) connection_->close();
  if (pingTask_) pingTask_->cancel();
  if (challengeTimer_) challengeTimer_->cancel();
  for (auto& [id, pending] : inFlight_) {
    pending->timer.cancel();
    pending->box->resumeThrowing(OpenClawGatewayError(Kind::closed, std::nullopt, kDisconnected));
  }
  challenge_->resumeThrowing(OpenClawGatewayError(Kind::closed, std::nullopt, kDisconnected));
  events_.finish();
}

std::optional<JSONValue> OpenClawGateway::hello() const {
  // The lock is needed because hello() does not go through the strand, while runHandshake writes
  // hello_ on it.
  std::lock_guard lock(helloMutex_);
  return hello_;
}

std::string OpenClawGateway::address() const {
  std::string_view url = configuration_.url;
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return configuration_.url;
  auto rest = url.substr(scheme + 3);
  const auto slash = rest.find_first_of("/?#");
  if (slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return configuration_.url;
  return std::string(rest);
}

JSONValue OpenClawGateway::connectParams() const {
  const std::string version = configuration_.clientVersion.empty() ? "0.0.0" : configuration_.clientVersion;
  JSONValue::Array scopeList;
  for (const auto& scope : scopes()) scopeList.emplace_back(scope);
  auto params = JSONValue::object({
      {"minProtocol", protocolVersion},
      {"maxProtocol", protocolVersion},
      {"client", JSONValue::object({{"id", "gateway-client"},
                                    {"displayName", "Mobrel"},
                                    {"version", version},
                                    {"platform", "macos"},
                                    {"mode", "backend"}})},
      {"role", "operator"},
      {"scopes", JSONValue(std::move(scopeList))},
      {"caps", JSONValue::array({"tool-events", "exec-approvals"})},
      {"userAgent", "mobrel/" + configuration_.clientVersion},
  });
  // Without a token or password the "auth" member is left out altogether, and when only one is set
  // the other is not sent as an empty value.
  if (configuration_.token || configuration_.password) {
    auto auth = JSONValue::object();
    if (configuration_.token) auth.set("token", *configuration_.token);
    if (configuration_.password) auth.set("password", *configuration_.password);
    params.set("auth", std::move(auth));
  }
  return params;
}

Awaitable<std::optional<OpenClawGateway::Event>> OpenClawGateway::nextEvent() {
  // Keeps the gateway, and with it the queue, alive while the caller waits. The destructor
  // therefore cannot end this wait; close() can.
  auto self = shared_from_this();
  co_return co_await events_.pop();
}

// Can be called repeatedly and in any state, because shutdown does nothing once the gateway is
// closed.
Awaitable<void> OpenClawGateway::close() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
    self->shutdown("连接已关闭");
    co_return;
  });
}

Awaitable<JSONValue> OpenClawGateway::connect() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<JSONValue> {
    co_return co_await self->runHandshake();
  });
}

// Runs on the strand, and each await lets close() or a received frame run in between. That is why
// the state is checked again after opening the socket and after the answer. Any failure ends in
// shutdown, so a gateway whose handshake failed cannot be tried again.
Awaitable<JSONValue> OpenClawGateway::runHandshake() {
  if (state_.load() != State::idle) {
    throw OpenClawGatewayError(Kind::notConnected, std::nullopt, "OpenClaw Gateway 连接已经用过，需要重新建立");
  }
  state_ = State::handshaking;
  const std::string unreachable = "连不上 OpenClaw Gateway（" + address() + "）";

  std::shared_ptr<kit::WebSocketConnection> connection;
  std::exception_ptr openFailure;
  try {
    connection = co_await transport_->connect(configuration_.url, {});
  } catch (...) {
    openFailure = std::current_exception();
  }
  if (openFailure) {
    shutdown("连接失败");
    if (isForeignPeer(openFailure)) {
      throw OpenClawGatewayError(Kind::unreachable, std::nullopt,
                                 "OpenClaw Gateway 的端口（" + address() + "）不是这个用户的程序在监听，没有发送凭据");
    }
    throw OpenClawGatewayError(Kind::unreachable, std::nullopt, unreachable);
  }
  // close() may have run while the socket was opening. connection_ was still empty then, so
  // shutdown could not close this socket and it must be closed here.
  if (state_.load() != State::handshaking) {
    connection->close();
    throw OpenClawGatewayError(Kind::closed, std::nullopt, "OpenClaw Gateway 连接已关闭");
  }
  // Must be set before the connect request below, since sendReply takes the connection from this
  // member. The receive loop has to run by then too, or neither the challenge nor the answer would
  // be read.
  connection_ = connection;
  asio::co_spawn(strand_, receiveLoop(weak_from_this(), connection), asio::detached);

  auto challenge = challenge_;
  challengeTimer_ = std::make_shared<kit::SpawnedTask<void>>(
      kit::spawnTask(strand_, [challenge, clock = clock_, wait = seconds(configuration_.challengeTimeout)]() -> Awaitable<void> {
        try {
          co_await clock->sleep(wait);
        } catch (...) {
          co_return;
        }
        // When no challenge comes in time, an empty result lets the handshake go on without one.
        // If the challenge came first, it has already settled this and the timer changes nothing.
        challenge->resumeReturning(std::nullopt);
      }));

  std::exception_ptr failure;
  JSONValue payload;
  try {
    (void)co_await challenge->value();
    // Uses send and not request, because request refuses everything until the state is connected.
    payload = co_await send("connect", connectParams(), configuration_.connectTimeout);
    // An answer without a type is accepted, and so is one without an integer protocol number
    // below. Only a value that is present and different ends the handshake.
    if (const auto* type = payload["type"]; type && type->stringValue() && *type->stringValue() != "hello-ok") {
      throw OpenClawGatewayError(Kind::rejected, std::nullopt,
                                 "OpenClaw Gateway 拒绝了连接：握手应答不是 hello-ok（" + *type->stringValue() + "）");
    }
    if (const auto* protocol = payload["protocol"]) {
      if (auto number = protocol->int64Value(); number && *number != protocolVersion) {
        throw OpenClawGatewayError(Kind::protocolMismatch, std::nullopt,
                                   "OpenClaw Gateway 的协议版本是 v" + std::to_string(*number) + "，Mobrel 只支持 v" +
                                       std::to_string(protocolVersion) + "，请升级两边中较旧的一方");
      }
    }
    // The gateway can be shut down between the arrival of the answer and this point. Without the
    // check a closed gateway would be marked as connected again.
    if (state_.load() != State::handshaking) {
      throw OpenClawGatewayError(Kind::closed, std::nullopt, "OpenClaw Gateway 连接已关闭");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The default for everything not singled out below, including a connection that closed during
    // the handshake: to the user these all mean that the gateway cannot be reached.
    OpenClawGatewayError mapped(Kind::unreachable, std::nullopt, unreachable);
    try {
      std::rethrow_exception(failure);
    } catch (const OpenClawGatewayError& error) {
      switch (error.kind()) {
        case Kind::timedOut:
          mapped = OpenClawGatewayError(Kind::timedOut, std::nullopt, "OpenClaw Gateway 握手超时（" + address() + "）");
          break;
        case Kind::closed:
          break;
        // The gateway's refusal of "connect" becomes a rejection and keeps its code, so the caller
        // can tell it from a refused later request.
        case Kind::requestFailed:
          mapped = OpenClawGatewayError(Kind::rejected, error.code(), "OpenClaw Gateway 拒绝了连接：" + error.message());
          break;
        default:
          mapped = error;
      }
    } catch (...) {
    }
    shutdown("连接已关闭");
    if (challengeTimer_) challengeTimer_->cancel();
    throw mapped;
  }
  {
    std::lock_guard lock(helloMutex_);
    hello_ = payload;
  }
  // From here on request() is let through. hello_ is stored first, so whoever sees the connected
  // state also finds the greeting.
  state_ = State::connected;
  startPing();
  if (challengeTimer_) challengeTimer_->cancel();
  co_return payload;
}

// The state is checked on the strand when the body runs, not when the call is made. The body holds
// the gateway, which keeps it alive until the answer or the failure arrives.
Awaitable<JSONValue> OpenClawGateway::request(std::string method, std::optional<JSONValue> params,
                                              std::optional<double> timeout) {
  auto body = [self = shared_from_this(), method = std::move(method), params = std::move(params),
               timeout]() mutable -> Awaitable<JSONValue> {
    if (self->state_.load() != State::connected) {
      throw OpenClawGatewayError(Kind::notConnected, std::nullopt, kNotConnected);
    }
    co_return co_await self->send(std::move(method), std::move(params),
                                  timeout.value_or(self->configuration_.requestTimeout));
  };
  return kit::onStrand(strand_, std::move(body));
}

// Works as request does, but also returns the frame's text. A caller needs it when the payload is
// null because the parser refused the frame.
Awaitable<OpenClawGateway::Reply> OpenClawGateway::requestReply(std::string method, std::optional<JSONValue> params,
                                                                std::optional<double> timeout) {
  auto body = [self = shared_from_this(), method = std::move(method), params = std::move(params),
               timeout]() mutable -> Awaitable<Reply> {
    if (self->state_.load() != State::connected) {
      throw OpenClawGatewayError(Kind::notConnected, std::nullopt, kNotConnected);
    }
    co_return co_await self->sendReply(std::move(method), std::move(params),
                                       timeout.value_or(self->configuration_.requestTimeout));
  };
  return kit::onStrand(strand_, std::move(body));
}

Awaitable<JSONValue> OpenClawGateway::send(std::string method, std::optional<JSONValue> params, double timeout) {
  co_return (co_await sendReply(std::move(method), std::move(params), timeout)).payload;
}

// Registers the request, sends it and waits until its box is settled. Its callers hold a strong
// reference to the gateway, which the use of inFlight_ after the awaits relies on.
Awaitable<OpenClawGateway::Reply> OpenClawGateway::sendReply(std::string method, std::optional<JSONValue> params,
                                                             double timeout) {
  auto connection = connection_;
  if (!connection) throw OpenClawGatewayError(Kind::notConnected, std::nullopt, kNotConnected);
  // The prefix makes ids such as "mobrel-7"; handleFrame also accepts a bare 7 for the same
  // request.
  const std::string id = "mobrel-" + std::to_string(nextRequestNumber_++);
  auto pending = std::make_shared<Pending>();
  pending->method = method;
  pending->box = kit::OneShotContinuation<JSONValue>::make();
  auto box = pending->box;
  std::weak_ptr<OpenClawGateway> weak = weak_from_this();
  // Started before the send, so the time allowed includes it. It holds the gateway only weakly, so
  // a long timeout does not keep a dropped gateway alive.
  pending->timer = kit::spawnTask(
      strand_, [weak, box, id, method, timeout, clock = clock_, strand = strand_]() -> Awaitable<void> {
        try {
          co_await clock->sleep(seconds(timeout));
        } catch (...) {
          co_return;
        }
        const bool first = box->resumeThrowing(OpenClawGatewayError(
            Kind::timedOut, std::nullopt, "OpenClaw Gateway 在 " + wholeSeconds(timeout) + " 秒内没有回应 " + method));
        // Something else settled the request first and has already dealt with the map entry.
        if (!first) co_return;
        if (auto self = weak.lock()) {
          // The removal is posted instead of done here because the entry owns this very timer and
          // should not be dropped from inside the timer's own coroutine. An answer that comes
          // after the removal finds no entry and is ignored.
          asio::post(strand, [weak, id] {
            if (auto strong = weak.lock()) strong->removePending(id);
          });
        }
      });
  // Entered before sending, since the answer can be handled while the send is still suspended.
  inFlight_[id] = pending;

  auto frame = JSONValue::object({{"type", "req"}, {"id", id}, {"method", method}});
  if (params) frame.set("params", std::move(*params));
  bool sent = false;
  try {
    co_await connection->send(frame.jsonText());
    sent = true;
  } catch (...) {
  }
  if (!sent) {
    // The entry may already be gone, through a timeout or shutdown; then the box is settled and
    // the wait below reports that earlier reason.
    if (auto found = inFlight_.find(id); found != inFlight_.end()) {
      auto entry = found->second;
      inFlight_.erase(found);
      entry->timer.cancel();
      entry->box->resumeThrowing(OpenClawGatewayError(Kind::closed, std::nullopt, kDisconnected));
    }
  }
  std::exception_ptr failure;
  JSONValue value;
  try {
    value = co_await box->value();
  } catch (...) {
    failure = std::current_exception();
  }
  pending->timer.cancel();
  if (failure) std::rethrow_exception(failure);
  // The text is taken only after the wait, because the frame handler fills it just before it
  // settles the box.
  co_return Reply{std::move(value), std::move(pending->text)};
}

void OpenClawGateway::removePending(const std::string& id) { inFlight_.erase(id); }

// Runs on the strand without suspending, so frames are handled whole and in the order received.
// Frames without a text type, of another type or for an unknown request are dropped without ending
// the connection.
void OpenClawGateway::handleFrame(const std::string& text) {
  std::optional<JSONValue> frame;
  try {
    frame = JSONValue::parse(text);
  } catch (const std::exception&) {
  }
  if (!frame) {
    handleUnreadableFrame(text);
    return;
  }
  const std::string* type = (*frame)["type"] ? (*frame)["type"]->stringValue() : nullptr;
  if (!type) {
    platform::log("openclaw")->debug("忽略无法解析的 Gateway 帧");
    return;
  }
  if (*type == "res") {
    const auto* idValue = (*frame)["id"];
    if (!idValue) return;
    std::string id;
    if (const auto* s = idValue->stringValue()) {
      id = *s;
    } else if (auto number = idValue->int64Value()) {
      id = "mobrel-" + std::to_string(*number);
      // An integer id answers the request with that number.
    } else {
      return;
    }
    auto found = inFlight_.find(id);
    // Not an error: the request may have timed out before this answer came.
    if (found == inFlight_.end()) return;
    auto pending = found->second;
    // Taken out before it is settled, so a second answer with the same id has no effect.
    inFlight_.erase(found);
    pending->timer.cancel();
    const auto* ok = (*frame)["ok"];
    // Only a boolean true counts as success. A missing "ok" or one of another type is treated as a
    // refusal, with a default message when the frame gives none.
    if (ok && ok->boolValue() == true) {
      const auto* payload = (*frame)["payload"];
      pending->text = text;
      // A success without a payload is returned as a null value, not as a failure.
      pending->box->resumeReturning(payload ? *payload : JSONValue());
    } else {
      std::optional<std::string> code;
      std::string message = "未知错误";
      if (const auto* error = (*frame)["error"]) {
        if (const auto* c = (*error)["code"]; c && c->stringValue()) code = *c->stringValue();
        if (const auto* m = (*error)["message"]; m && m->stringValue()) message = *m->stringValue();
      }
      pending->box->resumeThrowing(OpenClawGatewayError(Kind::requestFailed, std::move(code), std::move(message)));
    }
    return;
  }
  if (*type == "event") {
    const auto* name = (*frame)["event"];
    if (!name || !name->stringValue()) return;
    const auto* payload = (*frame)["payload"];
    if (*name->stringValue() == "connect.challenge") {
      // The challenge is for the handshake alone and never reaches the event queue. One without a
      // payload still releases the wait, with a null value.
      challenge_->resumeReturning(payload ? std::optional<JSONValue>(*payload) : std::optional<JSONValue>(JSONValue()));
      return;
    }
    // After shutdown the disconnected event is the last one, so nothing may be queued behind it.
    if (state_.load() == State::closed) return;
    Event event;
    event.kind = Event::Kind::event;
    event.name = *name->stringValue();
    if (payload) event.payload = *payload;
    event.text = text;
    events_.tryPush(std::move(event));
  }
}

// A frame our parser refuses (a lone surrogate or NaN in one row of a list): an answer to a
// request of ours is still its answer, with no payload, and the frame's text for the caller
// that reads it row by row (RawJSON); left unanswered, the request would time out and the
// connection fail, again at every reconnect. An event is passed on without its payload, with
// its text: an approval the gateway asks this way waits for its answer all the same, and the
// connector reads what it can of it. Anything else of it is dropped.
void OpenClawGateway::handleUnreadableFrame(const std::string& text) {
  const std::string why = kit::RawJSON::whyUnreadable(text, JSONValue::kMaxParseDepth);
  const auto type = kit::RawJSON::text(text, {"type"});
  if (type == "event") {
    auto name = kit::RawJSON::text(text, {"event"});
    // A challenge that cannot be parsed is not passed on as an event; it is logged and dropped
    // below, and the handshake goes on when its timer runs out.
    if (name && *name != "connect.challenge" && state_.load() != State::closed) {
      Event event;
      event.kind = Event::Kind::event;
      event.name = std::move(*name);
      event.text = text;
      events_.tryPush(std::move(event));
      return;
    }
  }
  std::shared_ptr<Pending> pending;
  if (type == "res") {
    std::optional<std::string> id = kit::RawJSON::text(text, {"id"});
    if (!id) {
      if (auto raw = kit::RawJSON::member(text, {"id"})) {
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(raw->data(), raw->data() + raw->size(), number);
        // The whole text must be an integer: 7 gives "mobrel-7", while 7.5 stops at the point and
        // is refused instead of being taken as 7.
        if (error == std::errc() && end == raw->data() + raw->size()) id = "mobrel-" + std::to_string(number);
      }
    }
    if (auto found = id ? inFlight_.find(*id) : inFlight_.end(); found != inFlight_.end()) {
      pending = found->second;
      inFlight_.erase(found);
    }
  }
  if (!pending) {
    platform::log("openclaw")->debug("忽略无法解析的 Gateway 帧（{}）", why);
    return;
  }
  platform::log("openclaw")->info("Gateway 的应答无法整个解析（{}），逐项读", why);
  pending->timer.cancel();
  // Compares the raw text of the member, so a quoted "true" does not count as success.
  if (kit::RawJSON::member(text, {"ok"}) == "true") {
    pending->text = text;
    pending->box->resumeReturning(JSONValue());
  } else {
    pending->box->resumeThrowing(
        OpenClawGatewayError(Kind::requestFailed, std::nullopt, "读不了 Gateway 的应答（" + why + "）"));
  }
}

// Holds the gateway only weakly while it waits for a frame, so an idle connection does not keep a
// dropped gateway alive. A strong reference is taken for one frame at a time and released before
// the next wait.
Awaitable<void> OpenClawGateway::receiveLoop(std::weak_ptr<OpenClawGateway> weak,
                                             std::shared_ptr<kit::WebSocketConnection> connection) {
  for (;;) {
    std::string text;
    std::optional<std::string> endReason;
    try {
      text = co_await connection->receive();
    } catch (const kit::WebSocketClosed& closed) {
      endReason = closed.reason().empty()
                      ? "连接被关闭（" + std::to_string(closed.code()) + "）"
                      : "连接被关闭（" + std::to_string(closed.code()) + "：" + closed.reason() + "）";
    } catch (...) {
      endReason = "连接中断";
    }
    auto self = weak.lock();
    if (!self) co_return;
    // Closed by our own shutdown, which has already reported its reason; the error from the closed
    // socket would add nothing.
    if (self->state_.load() == State::closed) co_return;
    if (endReason) {
      self->shutdown(*endReason);
      co_return;
    }
    self->handleFrame(text);
  }
}

void OpenClawGateway::startPing() {
  if (pingTask_) pingTask_->cancel();
  pingTask_.reset();
  // Zero, a negative value or NaN turns pings off.
  if (!(configuration_.pingInterval > 0)) return;
  // The task owns the connection but not the gateway, so it goes on until it is cancelled;
  // shutdown and the destructor both do that. The first ping goes out after one full interval.
  pingTask_ = std::make_shared<kit::SpawnedTask<void>>(kit::spawnTask(
      strand_, [connection = connection_, clock = clock_, interval = seconds(configuration_.pingInterval)]() -> Awaitable<void> {
        for (;;) {
          try {
            co_await clock->sleep(interval);
          } catch (...) {
            co_return;
          }
          try {
            co_await connection->ping();
          } catch (const boost::system::system_error& error) {
            // Only a cancelled ping ends this loop. After other failures it keeps its rhythm,
            // since ending the gateway is left to receiveLoop, which sees the connection break.
            if (error.code() == asio::error::operation_aborted) co_return;
          } catch (...) {
          }
        }
      }));
}

// The one way to the closed state, taken by close(), a failed handshake and the end of the receive
// loop. Only the first caller gets past the check, so the first reason is the one reported and a
// single disconnected event is queued.
void OpenClawGateway::shutdown(const std::string& reason) {
  if (state_.load() == State::closed) return;
  state_ = State::closed;
  if (pingTask_) pingTask_->cancel();
  pingTask_.reset();
  if (auto connection = std::exchange(connection_, nullptr)) connection->close();
  challenge_->resumeThrowing(OpenClawGatewayError(Kind::closed, std::nullopt, kDisconnected));
  // Moved out before anyone is resumed, so that the loop does not walk a map that others can
  // change.
  auto pending = std::exchange(inFlight_, {});
  for (auto& [id, entry] : pending) {
    entry->timer.cancel();
    entry->box->resumeThrowing(OpenClawGatewayError(Kind::closed, std::nullopt, kDisconnected));
  }
  Event event;
  event.kind = Event::Kind::disconnected;
  event.reason = reason;
  // Queued before the queue is finished, so the reader learns why the connection ended before it
  // sees the end of the events.
  events_.tryPush(std::move(event));
  events_.finish();
}

}  // namespace mobrel::connectors::openclaw
