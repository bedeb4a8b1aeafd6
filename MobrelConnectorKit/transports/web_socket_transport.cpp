#include "MobrelConnectorKit/transports/web_socket_transport.hpp"

#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelProtocol/protocol_version.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace mobrel::kit {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

namespace {

// A close handshake that the peer does not finish in this time is cut off.
constexpr std::chrono::seconds kCloseHandshakeTimeout{5};
// Messages read ahead of the receiver; beyond this the reader waits (pongs then wait too).
constexpr std::size_t kMaxBufferedMessages = 64;
// Largest response head the status probe reads.
constexpr std::uint32_t kProbeHeaderLimit = 16 * 1024;

bool hasCode(const std::exception_ptr& error, asio::error::basic_errors code) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const system_error& e) {
    return e.code() == code;
  } catch (...) {
  }
  return false;
}

// Where a ws/wss/http/https URL points.
struct Target {
  bool secure = false;
  std::string host;        // for resolving and certificate checks (no brackets)
  std::string port;        // decimal
  std::string hostHeader;  // as written, with the port when one was given
  std::string resource;    // path and query
  bool hostIsAddress = false;
};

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
  target.host = url.host_address();
  target.port = url.has_port() ? std::string(url.port()) : std::string(target.secure ? "443" : "80");
  target.hostHeader = std::string(url.encoded_host()) + (url.has_port() ? ":" + std::string(url.port()) : "");
  target.resource = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target.resource += "?" + std::string(url.encoded_query());
  return target;
}

// A header name or value that could end the line it is written on is refused.
bool isSafeHeaderText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void prepareTLS(SSL* ssl, const Target& target) {
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (target.hostIsAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, target.host.c_str());
    SSL_set1_host(ssl, target.host.c_str());
  }
}

struct Message {
  bool text = true;
  std::string bytes;
};

}  // namespace

// ---- Errors ----

WebSocketHandshakeFailed::WebSocketHandshakeFailed(std::optional<int> status, std::exception_ptr underlying)
    : std::runtime_error([&] {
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

bool WebSocketHandshakeFailed::timedOut() const { return hasCode(underlying_, asio::error::timed_out); }
bool WebSocketHandshakeFailed::cancelled() const { return hasCode(underlying_, asio::error::operation_aborted); }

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
  if (state.cancelled() != asio::cancellation_type::none) {
    onCancel();
  } else if (slot.is_connected()) {
    slot.assign([onCancel](asio::cancellation_type) { onCancel(); });
  }
  sendPing([box](std::exception_ptr error) {
    if (error) {
      box->resumeThrowing(error);
    } else {
      box->resumeReturning();
    }
  });

  std::exception_ptr failure;
  try {
    co_await box->value();
  } catch (...) {
    failure = std::current_exception();
  }
  if (slot.is_connected()) slot.clear();
  timer.cancel();
  if (failure) std::rethrow_exception(failure);
}

// ---- The link ----

class BeastWebSocketConnection::Link {
 public:
  virtual ~Link() = default;
  virtual Awaitable<void> open(Target target, std::map<std::string, std::string> headers) = 0;
  virtual Awaitable<void> send(std::string bytes, bool text) = 0;
  virtual Awaitable<Message> receive() = 0;
  virtual Awaitable<void> ping() = 0;
  virtual void close() = 0;  // 1000
  virtual void abort() = 0;  // 1006: the connection is dropped without a close frame
  virtual void setMaximumMessageSize(std::size_t bytes) = 0;
  virtual const Strand& strand() const = 0;

  // Set by open() once the server answered the upgrade (0: no HTTP response).
  std::atomic<int> status{0};
  std::optional<std::string> announcedVersion() const {
    std::lock_guard lock(versionMutex_);
    return announcedVersion_;
  }

 protected:
  void setAnnouncedVersion(std::optional<std::string> version) {
    std::lock_guard lock(versionMutex_);
    announcedVersion_ = std::move(version);
  }

 private:
  mutable std::mutex versionMutex_;
  std::optional<std::string> announcedVersion_;
};

namespace {

using PlainStream = beast::tcp_stream;
using SecureStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
class StreamLink final : public BeastWebSocketConnection::Link, public std::enable_shared_from_this<StreamLink<Stream>> {
 public:
  StreamLink(Strand strand, std::shared_ptr<BeastWebSocketTransport::Shared> shared, std::shared_ptr<Clock> clock,
             Clock::Duration pongTimeout, std::size_t maximumMessageSize, ssl::context* context)
      : strand_(std::move(strand)),
        shared_(std::move(shared)),
        ws_(makeStream(strand_, context)),
        clock_(std::move(clock)),
        pongTimeout_(pongTimeout) {
    ws_.read_message_max(maximumMessageSize);
  }

  const Strand& strand() const override { return strand_; }

  Awaitable<void> open(Target target, std::map<std::string, std::string> headers) override {
    auto self = this->shared_from_this();
    tcp::resolver resolver(strand_);
    const auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
    co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::use_awaitable);
    beast::get_lowest_layer(ws_).expires_never();
    if constexpr (std::is_same_v<Stream, SecureStream>) {
      prepareTLS(ws_.next_layer().native_handle(), target);
      co_await ws_.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }
    ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    // The opening handshake runs under the caller's request time-out.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) onPong(payload);
    });

    // Beast marks the response 500 before it reads anything and hands over the response it
    // read only once a whole head has arrived: the status counts when the handshake succeeded
    // or failed on what that head said (a websocket error), not when nothing came back.
    websocket::response_type response;
    auto [ec] = co_await ws_.async_handshake(response, target.hostHeader, target.resource, asio::as_tuple(asio::use_awaitable));
    if (!ec || ec.category() == make_error_code(websocket::error::upgrade_declined).category()) {
      status.store(static_cast<int>(response.result_int()));
    }
    if (ec) throw system_error(ec);
    if (auto found = response.find(protocol::ProtocolVersion::header); found != response.end()) {
      setAnnouncedVersion(std::string(found->value()));
    }
    ws_.set_option(websocket::stream_base::timeout{kCloseHandshakeTimeout, websocket::stream_base::none(), false});
    asio::co_spawn(strand_, readLoop(self), asio::detached);
  }

  Awaitable<void> send(std::string bytes, bool text) override {
    auto self = this->shared_from_this();
    auto body = [self, bytes = std::move(bytes), text]() mutable -> Awaitable<void> {
      auto box = OneShotContinuation<void>::make();
      self->enqueue(Outgoing{text ? Outgoing::Kind::text : Outgoing::Kind::binary, std::move(bytes), [box](error_code ec) {
                               if (ec) {
                                 box->resumeThrowing(system_error(ec));
                               } else {
                                 box->resumeReturning();
                               }
                             }});
      co_await box->value();
    };
    co_await onStrand(strand_, std::move(body));
  }

  Awaitable<Message> receive() override {
    auto self = this->shared_from_this();
    auto body = [self]() -> Awaitable<Message> {
      if (!self->inbox_.empty()) {
        Message message = std::move(self->inbox_.front());
        self->inbox_.pop_front();
        self->wakeReader();
        co_return message;
      }
      if (self->terminal_) std::rethrow_exception(self->terminal_);
      auto box = OneShotContinuation<Message>::make();
      self->receivers_.push_back(box);
      co_return co_await box->value();
    };
    co_return co_await onStrand(strand_, std::move(body));
  }

  Awaitable<void> ping() override {
    auto self = this->shared_from_this();
    // Named, not temporaries in the co_await operand (g++ 12 destroys those twice).
    std::function<void()> abortLink = [self] { self->abort(); };
    std::function<void(std::function<void(std::exception_ptr)>)> sendPing =
          [self](std::function<void(std::exception_ptr)> completion) {
            asio::post(self->strand_, [self, completion = std::move(completion)]() mutable {
              if (self->terminal_) {
                completion(self->terminal_);
                return;
              }
              const auto id = ++self->lastPing_;
              self->pings_.emplace(id, std::move(completion));
              self->enqueue(Outgoing{Outgoing::Kind::ping, std::to_string(id), [self, id](error_code ec) {
                                       if (!ec) return;
                                       if (auto found = self->pings_.find(id); found != self->pings_.end()) {
                                         auto done = std::move(found->second);
                                         self->pings_.erase(found);
                                         done(std::make_exception_ptr(system_error(ec)));
                                       }
                                     }});
            });
          };
    try {
      co_await pingWithTimeout(clock_, pongTimeout_, std::move(abortLink), std::move(sendPing));
    } catch (...) {
      abort();
      throw;
    }
  }

  void close() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      if (self->closing_ || self->aborted_) return;
      self->closing_ = true;
      if (!self->reading_) {
        self->dropConnection();
        return;
      }
      self->wakeReader();
      self->enqueue(Outgoing{Outgoing::Kind::close, {}, [self](error_code ec) {
                               if (ec) self->dropConnection();
                             }});
    });
  }

  void abort() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      if (self->aborted_) return;
      self->aborted_ = true;
      self->dropConnection();
    });
  }

  void setMaximumMessageSize(std::size_t bytes) override {
    asio::post(strand_, [self = this->shared_from_this(), bytes] { self->ws_.read_message_max(bytes); });
  }

 private:
  struct Outgoing {
    enum class Kind { text, binary, ping, close };
    Kind kind;
    std::string payload;
    std::function<void(error_code)> done;
  };

  static websocket::stream<Stream> makeStream(const Strand& strand, ssl::context* context) {
    if constexpr (std::is_same_v<Stream, SecureStream>) {
      return websocket::stream<Stream>(strand, *context);
    } else {
      (void)context;
      return websocket::stream<Stream>(strand);
    }
  }

  // ---- strand only ----

  void dropConnection() {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (!reading_) finish(asio::error::operation_aborted);
    wakeReader();
  }

  void enqueue(Outgoing item) {
    outbox_.push_back(std::move(item));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(strand_, writeLoop(this->shared_from_this()), asio::detached);
    }
  }

  static Awaitable<void> writeLoop(std::shared_ptr<StreamLink> self) {
    while (!self->outbox_.empty()) {
      Outgoing item = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      error_code ec;
      if (self->aborted_) {
        ec = asio::error::operation_aborted;
      } else {
        switch (item.kind) {
          case Outgoing::Kind::text:
          case Outgoing::Kind::binary: {
            self->ws_.text(item.kind == Outgoing::Kind::text);
            auto [error, n] = co_await self->ws_.async_write(asio::buffer(item.payload), asio::as_tuple(asio::use_awaitable));
            (void)n;
            ec = error;
            break;
          }
          case Outgoing::Kind::ping: {
            auto [error] = co_await self->ws_.async_ping(websocket::ping_data(item.payload.c_str()),
                                                          asio::as_tuple(asio::use_awaitable));
            ec = error;
            break;
          }
          case Outgoing::Kind::close: {
            auto [error] = co_await self->ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            ec = error;
            break;
          }
        }
      }
      if (item.done) item.done(ec);
    }
    self->writing_ = false;
  }

  static Awaitable<void> readLoop(std::shared_ptr<StreamLink> self) {
    self->reading_ = true;
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        self->reading_ = false;
        self->finish(ec);
        co_return;
      }
      self->deliver(Message{self->ws_.got_text(), beast::buffers_to_string(buffer.data())});
      while (self->inbox_.size() >= kMaxBufferedMessages && !self->closing_ && !self->aborted_) {
        self->space_ = OneShotContinuation<void>::make();
        co_await self->space_->value();
      }
    }
  }

  void wakeReader() {
    if (space_) {
      space_->resumeReturning();
      space_.reset();
    }
  }

  void deliver(Message message) {
    if (!receivers_.empty()) {
      auto receiver = std::move(receivers_.front());
      receivers_.pop_front();
      receiver->resumeReturning(std::move(message));
      return;
    }
    inbox_.push_back(std::move(message));
  }

  void finish(error_code ec) {
    if (terminal_) return;
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      terminal_ = std::make_exception_ptr(
          WebSocketClosed(static_cast<int>(reason.code), decodeUTF8Lossy(std::string_view(reason.reason.data(), reason.reason.size()))));
    } else {
      terminal_ = std::make_exception_ptr(system_error(ec));
    }
    for (auto& receiver : receivers_) receiver->resumeThrowing(terminal_);
    receivers_.clear();
    auto pings = std::move(pings_);
    pings_.clear();
    for (auto& [id, done] : pings) done(terminal_);
  }

  void onPong(beast::string_view payload) {
    std::uint64_t id = 0;
    for (char c : payload) {
      if (c < '0' || c > '9') return;  // not one of ours
      id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // A pong answers its ping and any earlier one still waiting.
    while (!pings_.empty() && pings_.begin()->first <= id) {
      auto done = std::move(pings_.begin()->second);
      pings_.erase(pings_.begin());
      done(nullptr);
    }
  }

  Strand strand_;
  std::shared_ptr<BeastWebSocketTransport::Shared> shared_;  // keeps the TLS context alive
  websocket::stream<Stream> ws_;
  std::shared_ptr<Clock> clock_;
  Clock::Duration pongTimeout_;

  std::deque<Message> inbox_;
  std::deque<std::shared_ptr<OneShotContinuation<Message>>> receivers_;
  std::shared_ptr<OneShotContinuation<void>> space_;
  std::exception_ptr terminal_;
  std::deque<Outgoing> outbox_;
  bool writing_ = false;
  bool reading_ = false;
  bool closing_ = false;
  bool aborted_ = false;
  std::map<std::uint64_t, std::function<void(std::exception_ptr)>> pings_;
  std::uint64_t lastPing_ = 0;
};

}  // namespace

// ---- Transport ----

struct BeastWebSocketTransport::Shared : std::enable_shared_from_this<Shared> {
  Shared(Executor executor, Configuration configuration)
      : executor(std::move(executor)), config(std::move(configuration)), tls(ssl::context::tls_client) {
    if (!config.clock) config.clock = RealClock::shared();
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_verify_mode(ssl::verify_peer);
    error_code ec;
    if (config.trustedCertificates) {
      tls.load_verify_file(config.trustedCertificates->string(), ec);
    } else {
      tls.set_default_verify_paths(ec);
    }
    if (ec) throw std::runtime_error("cannot load the trusted certificates: " + ec.message());
  }

  Executor executor;
  Configuration config;
  ssl::context tls;

  std::shared_ptr<BeastWebSocketConnection::Link> makeLink(bool secure) {
    auto strand = makeStrand(executor);
    if (secure) {
      return std::make_shared<StreamLink<SecureStream>>(strand, shared_from_this(), config.clock, config.pongTimeout,
                                                        config.maximumMessageSize, &tls);
    }
    return std::make_shared<StreamLink<PlainStream>>(strand, shared_from_this(), config.clock, config.pongTimeout,
                                                     config.maximumMessageSize, nullptr);
  }
};

BeastWebSocketTransport::BeastWebSocketTransport(Executor executor, Configuration configuration)
    : shared_(std::make_shared<Shared>(std::move(executor), std::move(configuration))) {}

BeastWebSocketTransport::~BeastWebSocketTransport() = default;

namespace {

template <class Stream>
Awaitable<int> runProbe(std::shared_ptr<Stream> stream, Target target, std::map<std::string, std::string> headers) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
  co_await beast::get_lowest_layer(*stream).async_connect(endpoints, asio::use_awaitable);
  beast::get_lowest_layer(*stream).expires_never();
  if constexpr (std::is_same_v<Stream, SecureStream>) {
    prepareTLS(stream->native_handle(), target);
    co_await stream->async_handshake(ssl::stream_base::client, asio::use_awaitable);
  }
  http::request<http::empty_body> request{http::verb::get, target.resource, 11};
  request.set(http::field::host, target.hostHeader);
  for (const auto& [name, value] : headers) request.set(name, value);
  co_await http::async_write(*stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kProbeHeaderLimit);
  // Only the status matters; the body is never read, and a redirect is never followed.
  co_await http::async_read_header(*stream, buffer, parser, asio::use_awaitable);
  co_return static_cast<int>(parser.get().result_int());
}

}  // namespace

Awaitable<std::optional<int>> BeastWebSocketTransport::probeStatus(std::string url, std::map<std::string, std::string> headers) {
  auto shared = shared_;
  const auto target = parseTarget(url, true);
  if (!target) co_return std::nullopt;
  // The probe carries the same credentials as the upgrade: never in the clear off this machine.
  if (!target->secure && !LocalHookServer::isLoopbackHost(target->host)) co_return std::nullopt;

  auto strand = makeStrand(shared->executor);
  auto status = std::make_shared<std::atomic<int>>(0);
  std::function<void()> cancel;
  std::function<void(std::function<void(std::exception_ptr)>)> start;
  if (target->secure) {
    auto stream = std::make_shared<SecureStream>(strand, shared->tls);
    cancel = [stream, strand] { asio::post(strand, [stream] { beast::get_lowest_layer(*stream).close(); }); };
    start = [=](std::function<void(std::exception_ptr)> done) {
      asio::co_spawn(strand, runProbe(stream, *target, headers), [status, done, shared](std::exception_ptr e, int value) {
        if (!e) status->store(value);
        done(e);
      });
    };
  } else {
    auto stream = std::make_shared<PlainStream>(strand);
    cancel = [stream, strand] { asio::post(strand, [stream] { stream->close(); }); };
    start = [=](std::function<void(std::exception_ptr)> done) {
      asio::co_spawn(strand, runProbe(stream, *target, headers), [status, done, shared](std::exception_ptr e, int value) {
        if (!e) status->store(value);
        done(e);
      });
    };
  }
  try {
    co_await pingWithTimeout(shared->config.clock, shared->config.probeTimeout, cancel, start);
  } catch (...) {
    cancel();
    co_return std::nullopt;
  }
  cancel();
  co_return status->load() != 0 ? std::optional<int>(status->load()) : std::nullopt;
}

Awaitable<std::shared_ptr<WebSocketConnection>> BeastWebSocketTransport::connect(std::string url,
                                                                                std::map<std::string, std::string> headers) {
  auto shared = shared_;
  const auto target = parseTarget(url, false);
  if (!target) {
    throw WebSocketHandshakeFailed(std::nullopt, std::make_exception_ptr(std::invalid_argument("not a ws or wss URL")));
  }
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
  std::exception_ptr failure;
  // Named, not temporaries in the co_await operand (g++ 12 destroys those twice).
  std::function<void()> abortLink = [link] { link->abort(); };
  std::function<void(std::function<void(std::exception_ptr)>)> openLink =
      [link, target = *target, headers](std::function<void(std::exception_ptr)> done) {
        asio::co_spawn(link->strand(), link->open(target, headers), [done](std::exception_ptr e) { done(e); });
      };
  try {
    co_await pingWithTimeout(shared->config.clock, shared->config.requestTimeout, std::move(abortLink),
                             std::move(openLink));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    link->abort();
    std::optional<int> status;
    if (const int known = link->status.load(); known != 0) status = known;
    // A time-out never costs a second request, and a cancelled caller is not kept waiting.
    if (!status && !hasCode(failure, asio::error::timed_out) && !hasCode(failure, asio::error::operation_aborted)) {
      status = co_await probeStatus(url, headers);
    }
    throw WebSocketHandshakeFailed(status, failure);
  }

  // The first pong proves that the link carries frames.
  try {
    co_await link->ping();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    link->abort();
    std::optional<int> status;
    if (const int known = link->status.load(); known != 0) status = known;
    throw WebSocketHandshakeFailed(status, failure);
  }

  std::optional<std::string> version;
  if (shared->config.checkRelayProtocol) {
    version = link->announcedVersion();
    if (auto problem = protocol::ProtocolVersion::incompatibility(101, version, protocol::ProtocolVersion::minimumRelay)) {
      link->close();
      throw protocol::ProtocolIncompatibilityError(*problem);
    }
  }
  co_return std::make_shared<BeastWebSocketConnection>(link, std::move(version));
}

// ---- Connection ----

BeastWebSocketConnection::BeastWebSocketConnection(std::shared_ptr<Link> link, std::optional<std::string> version)
    : link_(std::move(link)), relayProtocolVersion_(std::move(version)) {}

BeastWebSocketConnection::~BeastWebSocketConnection() { link_->close(); }

Awaitable<void> BeastWebSocketConnection::send(std::string text) { return link_->send(std::move(text), true); }
Awaitable<void> BeastWebSocketConnection::sendData(std::string bytes) { return link_->send(std::move(bytes), false); }

Awaitable<std::string> BeastWebSocketConnection::receive() {
  auto link = link_;
  Message message = co_await link->receive();
  co_return message.text ? std::move(message.bytes) : decodeUTF8Lossy(message.bytes);
}

Awaitable<std::string> BeastWebSocketConnection::receiveData() {
  auto link = link_;
  Message message = co_await link->receive();
  co_return std::move(message.bytes);
}

Awaitable<void> BeastWebSocketConnection::ping() { return link_->ping(); }
void BeastWebSocketConnection::close() { link_->close(); }
void BeastWebSocketConnection::setMaximumMessageSize(std::size_t bytes) { link_->setMaximumMessageSize(bytes); }

}  // namespace mobrel::kit
