/*
 * Opens WebSocket connections and proves that they work before handing them out. connect() checks
 * the URL and headers, builds a link on a strand of its own, and runs the upgrade and a first ping
 * against one shared deadline. When the upgrade fails without a status, it may ask probeStatus()
 * for one with an ordinary HTTP request. Both the upgrade and the pings go through
 * pingWithTimeout(), a race between completion, time-out and cancellation. The returned connection
 * forwards its calls to the link and closes it when destroyed.
 */
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"

#include "MobrelConnectorKit/transports/http_client.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "MobrelConnectorKit/transports/loopback_peer.hpp"
#include "MobrelConnectorKit/transports/tls_client_context.hpp"
#include "MobrelConnectorKit/transports/web_socket_link.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelProtocol/protocol_version.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace mobrel::kit {
namespace asio = boost::asio;
using boost::system::system_error;
using namespace web_socket_detail;

namespace web_socket_detail {

// A null pointer or an exception of another type gives false.
bool hasCode(const std::exception_ptr& error, asio::error::basic_errors code) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const system_error& e) {
    return e.code() == code;
  } catch (...) {
  }
  return false;
}

// A wss URL with host h, port 8443, path /a and query b=1 gives port "8443", hostHeader "h:8443"
// and resource "/a?b=1"; without a port it would be "443" and "h". A fragment is left out. With
// forProbe the scheme is replaced before it is checked, so no scheme is refused.
std::optional<Target> parseTarget(std::string_view text, bool forProbe) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  std::string scheme(url.scheme());
  if (forProbe) {
    // Exact and case-sensitive on purpose: only "ws" is plain.
    url.set_scheme(scheme == "ws" ? "http" : "https");
    scheme = std::string(url.scheme());
  }
  Target target;
  if (scheme == "wss" || scheme == "https") {
    target.secure = true;
  } else if (scheme != "ws" && scheme != "http") {
    return std::nullopt;
  }
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  target.hostIsAddress = url.host_type() == boost::urls::host_type::ipv4 || url.host_type() == boost::urls::host_type::ipv6;
  // Gives an IPv6 address without its brackets, while encoded_host() below keeps them for the Host
  // header.
  target.host = url.host_address();
  target.port = url.has_port() ? std::string(url.port()) : std::string(target.secure ? "443" : "80");
  target.hostHeader = std::string(url.encoded_host()) + (url.has_port() ? ":" + std::string(url.port()) : "");
  target.resource = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target.resource += "?" + std::string(url.encoded_query());
  return target;
}

}  // namespace web_socket_detail

// ---- Errors ----

WebSocketHandshakeFailed::WebSocketHandshakeFailed(std::optional<int> status, std::exception_ptr underlying)
    : std::runtime_error([&] {
        // Gives for example "WebSocket handshake failed (HTTP 401): " and the cause's own text.
        // The base class is initialised first, so `underlying` has not been moved from yet.
        std::string text = "WebSocket handshake failed";
        if (status) text += " (HTTP " + std::to_string(*status) + ")";
        try {
          if (underlying) std::rethrow_exception(underlying);
        } catch (const std::exception& e) {
          text += std::string(": ") + e.what();
        } catch (...) {
        }
        return text;
      }()),
      status_(status),
      underlying_(std::move(underlying)) {}

// Matches the code that makeTimedOutError() puts in; cancelled() pairs with makeCancelledError()
// in the same way.
bool WebSocketHandshakeFailed::timedOut() const { return hasCode(underlying_, asio::error::timed_out); }
bool WebSocketHandshakeFailed::cancelled() const { return hasCode(underlying_, asio::error::operation_aborted); }

// Code 1001 with reason "bye" reads "WebSocket closed with code 1001: bye"; an empty reason leaves
// out the colon.
WebSocketClosed::WebSocketClosed(int code, std::string reason)
    : std::runtime_error("WebSocket closed with code " + std::to_string(code) + (reason.empty() ? "" : ": " + reason)),
      code_(code),
      reason_(std::move(reason)) {}

std::exception_ptr makeTimedOutError() {
  return std::make_exception_ptr(system_error(asio::error::timed_out));
}
std::exception_ptr makeCancelledError() {
  return std::make_exception_ptr(system_error(asio::error::operation_aborted));
}

// The timer, the caller's cancellation and sendPing's completion race to settle one box, and the
// first decides the outcome. `cancel` is called only when the timer or the cancellation wins, so a
// failure reported by sendPing leaves any clean-up to the caller.
Awaitable<void> pingWithTimeout(std::shared_ptr<Clock> clock, Clock::Duration timeout, std::function<void()> cancel,
                                std::function<void(std::function<void(std::exception_ptr)>)> sendPing) {
  if (!clock) clock = RealClock::shared();
  auto box = OneShotContinuation<void>::make();
  // Only the winner of the race calls it, so it runs at most once.
  auto cancelLink = std::make_shared<std::function<void()>>(std::move(cancel));
  const auto executor = co_await asio::this_coro::executor;

  auto timer = spawnTask(executor, [clock, timeout, box, cancelLink]() -> Awaitable<void> {
    co_await clock->sleep(timeout);
    if (box->resumeThrowing(makeTimedOutError()) && *cancelLink) (*cancelLink)();
  });
  auto onCancel = [box, cancelLink] {
    if (box->resumeThrowing(makeCancelledError()) && *cancelLink) (*cancelLink)();
  };
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  // A cancellation requested before this point will not be signalled through the slot again, so it
  // has to be looked for here.
  if (state.cancelled() != asio::cancellation_type::none) {
    onCancel();
  } else if (slot.is_connected()) {
    slot.assign([onCancel](asio::cancellation_type) { onCancel(); });
  }
  // Also called after an early cancellation; its completion then finds the box already settled.
  sendPing([box](std::exception_ptr error) {
    if (error) {
      box->resumeThrowing(error);
    } else {
      box->resumeReturning();
    }
  });

  // Kept and rethrown at the end, so that the slot is cleared and the timer cancelled on success
  // and failure alike.
  std::exception_ptr failure;
  try {
    co_await box->value();
  } catch (...) {
    failure = std::current_exception();
  }
  // The handler holds the box and the cancel function; left in place, it could act on a
  // cancellation meant for a later step of the caller.
  if (slot.is_connected()) slot.clear();
  timer.cancel();
  if (failure) std::rethrow_exception(failure);
}

// ---- Transport ----

struct BeastWebSocketTransport::Shared : std::enable_shared_from_this<Shared> {
  static HTTPClientConfiguration probeConfiguration(const Configuration& config) {
    HTTPClientConfiguration probe;
    probe.clock = config.clock;
    probe.trustedCertificates = config.trustedCertificates;
    // Only the head of the answer is read.
    probe.maxHeaderBytes = 16 * 1024;
    return probe;
  }

  Shared(Executor executor, Configuration configuration)
      : executor(std::move(executor)), config(std::move(configuration)), tls(TLSClientContext::get(config.trustedCertificates)) {
    // Has to come before probeConfiguration(), which copies the clock.
    if (!config.clock) config.clock = RealClock::shared();
    // `this->` is needed, because the parameter of the same name has been moved from.
    probeClient = std::make_shared<HTTPClient>(this->executor, probeConfiguration(config));
  }

  Executor executor;
  Configuration config;
  std::shared_ptr<TLSClientContext> tls;
  std::shared_ptr<HTTPClient> probeClient;

  // Each link gets its own strand and holds this object as its owner, which keeps `tls` alive for
  // connections that outlive the transport.
  std::shared_ptr<BeastWebSocketConnection::Link> makeLink(bool secure) {
    LinkSettings settings{makeStrand(executor), shared_from_this(), config.clock, config.pongTimeout,
                          config.maximumMessageSize, config.alwaysCheckLoopbackPeer};
    if (secure) return makeSecureLink(std::move(settings), *tls);
    return makePlainLink(std::move(settings));
  }
};

BeastWebSocketTransport::BeastWebSocketTransport(Executor executor, Configuration configuration)
    : shared_(std::make_shared<Shared>(std::move(executor), std::move(configuration))) {}

// Connections already open go on working, as their links share ownership of Shared.
BeastWebSocketTransport::~BeastWebSocketTransport() = default;

// Gives the HTTP status that the server answers to the same URL and headers, or nothing when the
// URL cannot be used or the client reports an HTTPClientError. Other exceptions pass through.
Awaitable<std::optional<int>> BeastWebSocketTransport::probeStatus(std::string url, std::map<std::string, std::string> headers) {
  // The copy keeps the shared state alive while this coroutine is suspended, even if the transport
  // is destroyed.
  auto shared = shared_;
  const auto target = parseTarget(url, true);
  if (!target) co_return std::nullopt;
  // Cannot fail here, as parseTarget() has already parsed the same text.
  auto parsed = boost::urls::parse_uri(url);
  boost::urls::url probeURL(*parsed);
  // Exact and case-sensitive on purpose: only "ws" is plain.
  probeURL.set_scheme(probeURL.scheme() == "ws" ? "http" : "https");

  HTTPRequest request;
  request.url = std::string(probeURL.buffer());
  for (auto& [name, value] : headers) request.headers.emplace_back(name, value);
  request.timeout = shared->config.probeTimeout;
  request.connectTimeout = shared->config.probeTimeout;
  request.headOnly = true;  // only the status matters; a redirect is never followed
  try {
    auto response = co_await shared->probeClient->perform(std::move(request));
    co_return response.status;
  } catch (const HTTPClientError&) {
    co_return std::nullopt;
  }
}

// Failures up to the first pong, bad arguments included, are thrown as WebSocketHandshakeFailed;
// an unacceptable relay version is thrown as ProtocolIncompatibilityError.
Awaitable<std::shared_ptr<WebSocketConnection>> BeastWebSocketTransport::connect(std::string url,
                                                                                std::map<std::string, std::string> headers) {
  auto shared = shared_;
  const auto target = parseTarget(url, false);
  if (!target) {
    throw WebSocketHandshakeFailed(std::nullopt, std::make_exception_ptr(std::invalid_argument("not a ws or wss URL")));
  }
  // Checked before a link exists, so a refused header causes no network traffic.
  for (const auto& [name, value] : headers) {
    if (name.empty() || !isSafeHeaderText(name) || !isSafeHeaderText(value)) {
      throw WebSocketHandshakeFailed(std::nullopt, std::make_exception_ptr(std::invalid_argument("invalid request header")));
    }
  }
  if (!target->secure && !LocalHookServer::isLoopbackHost(target->host)) {
    throw WebSocketHandshakeFailed(
        std::nullopt, std::make_exception_ptr(std::invalid_argument("plain ws is only allowed to this machine's loopback")));
  }

  auto link = shared->makeLink(target->secure);
  // The upgrade wait is the pong time-out, from the start: connecting, TLS, the upgrade and
  // the first pong all fit in it (the request time-out only caps it).
  const auto wait = std::min(shared->config.pongTimeout, shared->config.requestTimeout);
  // With a pong time-out of 10 s and a request time-out of 30 s the wait is 10 s; an upgrade that
  // takes 4 s leaves 6 s for the first pong.
  const auto deadline = shared->config.clock->steadyNow() + wait;
  std::exception_ptr failure;
  // Named, not temporaries in the co_await operand.
  std::function<void()> abortLink = [link] { link->abort(); };
  std::function<void(std::function<void(std::exception_ptr)>)> openLink =
      [link, target = *target, headers](std::function<void(std::exception_ptr)> done) {
        // Spawning on the link's strand is what allows open() to use strand-only state. `done`
        // gets a null pointer on success.
        asio::co_spawn(link->strand(), link->open(target, headers), [done](std::exception_ptr e) { done(e); });
      };
  try {
    co_await pingWithTimeout(shared->config.clock, wait, std::move(abortLink), std::move(openLink));
  } catch (...) {
    // Stored and handled after the block, because co_await, which the probe needs, is not allowed
    // inside a catch handler.
    failure = std::current_exception();
  }
  if (failure) {
    // Needed when open() itself failed, as pingWithTimeout() did not call abortLink then.
    link->abort();
    std::optional<int> status;
    // The link's 0 means that no HTTP response arrived, and it becomes an empty status.
    if (const int known = link->status.load(); known != 0) status = known;
    bool foreignPeer = false;
    try {
      std::rethrow_exception(failure);
    } catch (const ForeignLoopbackPeer&) {
      foreignPeer = true;
    } catch (...) {
    }
    // A time-out never costs a second request, a cancelled caller is not kept waiting, and
    // a port held by another user gets nothing more.
    if (!status && !foreignPeer && !hasCode(failure, asio::error::timed_out) &&
        !hasCode(failure, asio::error::operation_aborted)) {
      status = co_await probeStatus(url, headers);
    }
    throw WebSocketHandshakeFailed(status, failure);
  }

  // The first pong proves that the link carries frames, within what is left of the wait.
  try {
    co_await link->pingWithin(deadline - shared->config.clock->steadyNow());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    link->abort();
    std::optional<int> status;
    // The upgrade succeeded on this path, so the status is the 101 of that answer and no probe is
    // needed.
    if (const int known = link->status.load(); known != 0) status = known;
    throw WebSocketHandshakeFailed(status, failure);
  }

  std::optional<std::string> version;
  // When the check is off, the version stays empty even if the server announced one.
  if (shared->config.checkRelayProtocol) {
    version = link->announcedVersion();
    if (auto problem = protocol::ProtocolVersion::incompatibility(101, version, protocol::ProtocolVersion::minimumRelay)) {
      // The link works at this point, so it gets a proper close frame and not an abort.
      link->close();
      throw protocol::ProtocolIncompatibilityError(*problem);
    }
  }
  co_return std::make_shared<BeastWebSocketConnection>(link, std::move(version));
}

// ---- Connection ----

BeastWebSocketConnection::BeastWebSocketConnection(std::shared_ptr<Link> link, std::optional<std::string> version)
    : link_(std::move(link)), relayProtocolVersion_(std::move(version)) {}

// Returns at once: the link keeps itself alive until the posted close has run and its loops have
// ended.
BeastWebSocketConnection::~BeastWebSocketConnection() { link_->close(); }

Awaitable<void> BeastWebSocketConnection::send(std::string text) { return link_->send(std::move(text), true); }
Awaitable<void> BeastWebSocketConnection::sendData(std::string bytes) { return link_->send(std::move(bytes), false); }

Awaitable<std::string> BeastWebSocketConnection::receive() {
  // Keeps the link alive while waiting, even if the connection object is destroyed meanwhile.
  auto link = link_;
  Message message = co_await link->receive();
  // Beast has already checked the UTF-8 of a text message, so only binary ones need the lossy
  // decoding.
  co_return message.text ? std::move(message.bytes) : decodeUTF8Lossy(message.bytes);
}

// Returns the bytes as they came, without telling whether the message was text or binary.
Awaitable<std::string> BeastWebSocketConnection::receiveData() {
  auto link = link_;
  Message message = co_await link->receive();
  co_return std::move(message.bytes);
}

Awaitable<void> BeastWebSocketConnection::ping() { return link_->ping(); }
void BeastWebSocketConnection::close() { link_->close(); }
void BeastWebSocketConnection::setMaximumMessageSize(std::size_t bytes) { link_->setMaximumMessageSize(bytes); }

}  // namespace mobrel::kit
