/*
 * Runs HTTP/1.1 requests over plain TCP or TLS and keeps connections whose answer was read to the
 * end in a pool per origin. perform() checks the request and starts Shared::run on a strand of its
 * own; run takes a pooled or new Connection for each redirect hop and spawns useConnection on that
 * connection's strand, which opens it when new and passes it to exchangeOn. Both strands share an
 * Attempt: abandoning it sets a flag, checked after each socket operation, and shuts the
 * connection in use. Errors travel as system_error or small private exceptions until translate()
 * turns them into HTTPClientError kinds.
 */
#include "MobrelConnectorKit/transports/http_client.hpp"

#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "MobrelConnectorKit/transports/loopback_peer.hpp"
#include "MobrelConnectorKit/transports/tls_client_context.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>

namespace mobrel::kit {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;
using Kind = HTTPClientError::Kind;
// A request's message refers to the body its HTTPRequest holds rather than owning a copy.
using OutgoingMessage = http::request<http::span_body<const char>>;

namespace {

// Stands for "no limit" on the whole exchange.
constexpr auto kNoDeadline = std::chrono::hours(24 * 365);
constexpr std::size_t kChunkBytes = 64 * 1024;

// Used on schemes, hosts and header names, so that later comparisons and map lookups ignore case.
// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Target {
  bool secure = false;
  bool hostIsAddress = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string resource;
  std::string origin() const { return (secure ? "https://" : "http://") + lowercased(host) + ":" + port; }
};

// Throws before any network use when the URL is not acceptable. run() calls it again for redirect
// targets, so a redirect is held to the same https rules as the first URL.
Target targetOf(boost::urls::url_view url, const HTTPRequest& request) {
  const bool allowsPlainOffLoopback = request.allowsPlainHTTPOffLoopback;
  const std::string scheme = lowercased(url.scheme());
  Target target;
  if (scheme == "https") {
    target.secure = true;
  } else if (scheme != "http") {
    throw HTTPClientError(Kind::invalidRequest, make_error_code(boost::system::errc::invalid_argument),
                          "not an http or https URL");
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    throw HTTPClientError(Kind::invalidRequest, make_error_code(boost::system::errc::invalid_argument), "the URL has no host");
  }
  target.hostIsAddress = url.host_type() == boost::urls::host_type::ipv4 || url.host_type() == boost::urls::host_type::ipv6;
  target.host = url.host_address();
  // Checked before the loopback rule, so requiresHTTPS refuses plain http even to this machine and
  // even when allowsPlainHTTPOffLoopback is set.
  if (!target.secure && request.requiresHTTPS) {
    throw HTTPClientError(Kind::insecureURL, make_error_code(boost::system::errc::permission_denied),
                          "plain http is refused for this request");
  }
  if (!target.secure && !allowsPlainOffLoopback && !LocalHookServer::isLoopbackHost(target.host)) {
    throw HTTPClientError(Kind::insecureURL, make_error_code(boost::system::errc::permission_denied),
                          "plain http is only allowed to this machine's loopback");
  }
  target.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : std::string(target.secure ? "443" : "80");
  target.hostHeader = std::string(url.encoded_host()) + (url.has_port() ? ":" + std::string(url.port()) : "");
  target.resource = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target.resource += "?" + std::string(url.encoded_query());
  return target;
}

// The parse result is only a view into `text`; the returned url owns its characters. The grammar
// used has no fragment, so a URL with "#..." is refused here.
boost::urls::url parseURL(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    throw HTTPClientError(Kind::invalidRequest, make_error_code(boost::system::errc::invalid_argument), "not a URL");
  }
  return boost::urls::url(*parsed);
}

// Other 3xx answers, such as 300 and 304, go to the caller like any other status.
bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Decides whether a request may be sent a second time when it is unknown whether the server acted
// on the first. Method names are compared exactly, in upper case.
bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

using PlainStream = beast::tcp_stream;
using SecureStream = beast::ssl_stream<beast::tcp_stream>;

// One connection, plain or TLS, with the strand that every operation on it runs on.
struct Connection {
  explicit Connection(const Executor& executor) : strand(makeStrand(executor)) {}

  Strand strand;
  std::string origin;
  // Both are empty until open() has resolved the name; then exactly one is filled for the
  // connection's lifetime.
  std::optional<PlainStream> plain;
  std::optional<SecureStream> secure;
  // Built from `strand`, so it has to be declared after it.
  tcp::resolver resolver{strand};
  // Belongs to the connection and not to an exchange, because a read may take in bytes past the
  // end of the current answer.
  beast::flat_buffer buffer;
  Clock::SteadyTime idleSince{};
  bool peerIsOurs = false;  // checked once: the peer of an open connection does not change

  // Needs a stream: call it only once open() has filled `plain` or `secure`.
  beast::tcp_stream& lowest() { return plain ? *plain : beast::get_lowest_layer(*secure); }
  // Strand only.
  void shut() {
    // Pending operations complete with an error once the socket is closed. It may run twice, from
    // abandon() and again from run(), so errors are ignored; during name resolution there is no
    // stream yet and cancelling the resolver is all there is to do.
    error_code ignored;
    resolver.cancel();
    if (!plain && !secure) return;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }
  // Whether an idle connection still looks usable: the server has not closed it or sent
  // anything unasked.
  bool looksAlive() {
    if (!lowest().socket().is_open() || buffer.size() != 0) return false;
    char byte = 0;
    // Peeking leaves the data in place. 0 means the server closed, 1 means it sent something, and
    // only -1 with "would block" means an open and silent connection.
    const auto got = ::recv(lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// One exchange being run: what its time-out or its caller's cancellation must stop.
struct Attempt {
  // Atomic because it is set from outside and read on the attempt's strand and the connection's
  // strand.
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::shared_ptr<Connection> current;

  void use(std::shared_ptr<Connection> connection) {
    std::lock_guard lock(mutex);
    current = std::move(connection);
  }
  void abandon() {
    // Set before `current` is read. run() does the reverse, publishing the connection and then
    // reading the flag, so at least one side sees the other and no connection is missed.
    abandoned = true;
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex);
      connection = current;
    }
    // shut() may only run on the connection's strand; the captured pointer keeps the connection
    // alive until then.
    if (connection) asio::post(connection->strand, [connection] { connection->shut(); });
  }
  // Called before an operation's own error is looked at, so that the error caused by shutting the
  // socket is reported as a cancellation.
  void check() const {
    if (abandoned) throw system_error(asio::error::operation_aborted);
  }
};

struct Outcome {
  HTTPResponse response;
  // Stays false when exchangeOn returns after the head alone: the unread body would otherwise be
  // taken for the start of the next answer.
  bool reusable = false;
};

// Failures that a reused connection shows when the server had closed it meanwhile.
bool isStaleConnectionError(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

// An idle connection that no longer looks usable when its turn came.
struct DeadIdleConnection : std::runtime_error {
  DeadIdleConnection() : std::runtime_error("dead idle connection") {}
};

// Thrown once writing has begun, unlike DeadIdleConnection, so the server may have seen the
// request. The code is kept for run() to decide on a retry or to report it.
struct StaleConnection : std::runtime_error {
  explicit StaleConnection(error_code ec) : std::runtime_error("stale connection"), code(ec) {}
  error_code code;
};

}  // namespace

HTTPClientError::HTTPClientError(Kind kind, boost::system::error_code code, const std::string& what)
    : boost::system::system_error(code, what), kind_(kind), text_(what + ": " + code.message()) {}

bool isSafeHeaderText(std::string_view text) noexcept {
  // The length 3 is given because the string contains a NUL: without it the view would end after
  // "\r\n". A line break in a name or value would start another header line.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Held by shared_ptr: an exchange in progress keeps the pool, the configuration and the TLS
// context alive after its HTTPClient is gone.
struct HTTPClient::Shared : std::enable_shared_from_this<Shared> {
  Shared(Executor executor, Configuration configuration)
      : executor(std::move(executor)), config(std::move(configuration)), tls(TLSClientContext::get(config.trustedCertificates)) {
    if (!config.clock) config.clock = RealClock::shared();
  }

  Executor executor;
  Configuration config;
  // Its initialiser reads config.trustedCertificates, so it must stay declared after `config`.
  std::shared_ptr<TLSClientContext> tls;
  mutable std::mutex poolMutex;
  // Keyed by Target::origin(). Connections are added at the back and evicted from the front; one
  // in use by an exchange is not in here.
  std::map<std::string, std::deque<std::shared_ptr<Connection>>> idle;

  std::shared_ptr<Connection> takeIdle(const std::string& origin) {
    std::lock_guard lock(poolMutex);
    auto found = idle.find(origin);
    if (found == idle.end()) return nullptr;
    auto& queue = found->second;
    std::shared_ptr<Connection> taken;
    // The same clock that putIdle() stamps with; config.clock plays no part in idle times.
    const auto now = std::chrono::steady_clock::now();
    // Newest first: the one least likely to have been closed by the server.
    while (!queue.empty()) {
      auto candidate = std::move(queue.back());
      queue.pop_back();
      // An idle connection has no operation pending: dropping it closes it.
      if (now - candidate->idleSince < config.idleConnectionLifetime) {
        taken = std::move(candidate);
        break;
      }
    }
    // `queue` refers into this entry and must not be used after the erase.
    if (queue.empty()) idle.erase(found);
    return taken;
  }

  void putIdle(std::shared_ptr<Connection> connection) {
    connection->idleSince = std::chrono::steady_clock::now();
    // Declared outside the locked block so that the evicted connection is destroyed, and its
    // socket closed, after the mutex is released.
    std::shared_ptr<Connection> evicted;
    {
      std::lock_guard lock(poolMutex);
      auto& queue = idle[connection->origin];
      queue.push_back(std::move(connection));
      // With a maximum of 0 the connection just added is itself evicted, which turns reuse off.
      if (queue.size() > config.maxIdleConnectionsPerOrigin) {
        evicted = std::move(queue.front());
        queue.pop_front();
      }
    }
  }

  void closeAll() {
    // Swapped out under the lock and destroyed after it. Connections in use are untouched and may
    // come back to the pool later.
    std::map<std::string, std::deque<std::shared_ptr<Connection>>> all;
    {
      std::lock_guard lock(poolMutex);
      all.swap(idle);
    }
  }

  // ---- on the connection's strand ----

  static Awaitable<void> open(std::shared_ptr<Shared> self, std::shared_ptr<Attempt> attempt,
                              std::shared_ptr<Connection> connection, Target target, Clock::Duration connectTimeout) {
    // Resolving has no time-out of its own: a timer cancels it.
    auto resolveTimedOut = std::make_shared<bool>(false);
    // Name resolution, connecting and the TLS handshake each get the full connectTimeout: with 10
    // s, opening an https connection can take up to 30 s before it fails.
    asio::steady_timer guard(connection->strand, connectTimeout);
    guard.async_wait([connection, resolveTimedOut](error_code ec) {
      // The timer was cancelled because resolving ended first.
      if (ec) return;
      *resolveTimedOut = true;
      connection->resolver.cancel();
    });
    auto [resolveError, endpoints] = co_await connection->resolver.async_resolve(target.host, target.port,
                                                                                 asio::as_tuple(asio::use_awaitable));
    guard.cancel();
    attempt->check();
    if (resolveError) {
      // Cancelling the resolver gives operation_aborted, which translate() would report as a
      // cancellation by the caller; the flag tells the two apart.
      if (*resolveTimedOut) throw system_error(asio::error::timed_out);
      throw system_error(resolveError);
    }
    if (target.secure) {
      connection->secure.emplace(connection->strand, self->tls->native());
    } else {
      connection->plain.emplace(connection->strand);
    }
    auto& lowest = connection->lowest();
    lowest.expires_after(connectTimeout);
    auto [connectError, endpoint] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    attempt->check();
    if (connectError) throw system_error(connectError);
    // A kept-alive connection carries request after request: none waits for the server's
    // delayed acknowledgement of the last one.
    error_code noDelayError;
    // A failure here costs only latency, so it is ignored.
    lowest.socket().set_option(tcp::no_delay(true), noDelayError);
    if (connection->secure) {
      // Has to come before the handshake, which runs with the settings of this SSL handle.
      TLSClientContext::prepareConnection(connection->secure->native_handle(), target.host, target.hostIsAddress);
      lowest.expires_after(connectTimeout);
      auto [handshakeError] =
          co_await connection->secure->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      attempt->check();
      if (handshakeError) throw system_error(handshakeError);
    }
    // The stream keeps its last deadline until told otherwise; the handshake's must not reach into
    // what follows.
    lowest.expires_never();
  }

  template <class Stream>
  static Awaitable<Outcome> exchangeOn(std::shared_ptr<Shared> self, std::shared_ptr<Attempt> attempt,
                                       std::shared_ptr<Connection> connection, Stream& stream,
                                       OutgoingMessage message, const HTTPRequest& request,
                                       bool reused) {
    auto& lowest = connection->lowest();
    // Gives the next write or read call a fresh deadline: with an idleTimeout of 30 s, the write,
    // the head and each round of the body loop have 30 s of their own. The limit on the whole
    // exchange is request.timeout, applied in perform().
    auto arm = [&] {
      if (request.idleTimeout) {
        lowest.expires_after(*request.idleTimeout);
      } else {
        lowest.expires_never();
      }
    };
    arm();
    auto [writeError, written] = co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
    (void)written;
    attempt->check();
    if (writeError) {
      // On a new connection the same error is a real failure and must not lead to a retry.
      if (reused && isStaleConnectionError(writeError)) throw StaleConnection(writeError);
      throw system_error(writeError);
    }

    http::response_parser<http::buffer_body> parser;
    parser.header_limit(self->config.maxHeaderBytes);
    parser.body_limit(request.maxBodyBytes.value_or(self->config.maxBodyBytes));
    // An answer to HEAD may declare a Content-Length but has no body; the parser would otherwise
    // wait for bytes that never come.
    if (request.method == "HEAD") parser.skip(true);
    arm();
    auto [headError, headBytes] =
        co_await http::async_read_header(stream, connection->buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)headBytes;
    attempt->check();
    if (headError) {
      // Once a single byte of the answer has been parsed, the server was alive and the failure is
      // reported as it is.
      if (reused && !parser.got_some() && isStaleConnectionError(headError)) throw StaleConnection(headError);
      throw system_error(headError);
    }

    Outcome outcome;
    auto& head = parser.get();
    outcome.response.status = static_cast<int>(head.result_int());
    // Names are stored in lower case, which is how run() finds "location". A repeated name keeps
    // its last value.
    for (const auto& field : head) outcome.response.headers[lowercased(field.name_string())] = std::string(field.value());
    const bool success = outcome.response.status >= 200 && outcome.response.status <= 299;
    const bool following = request.maxRedirects > 0 && isRedirect(outcome.response.status);
    // A sink is given only the bodies of 2xx answers; for any other status the caller gets the
    // head with an empty body. With maxRedirects 0 a redirect is not followed, and its body is
    // read like any other.
    if (request.headOnly || following || (request.bodySink && !success)) {
      // Only the head is of use; the rest of the answer is left unread with its connection.
      co_return outcome;
    }
    // A body of a known length goes straight into the answer (the head already held it to the
    // body limit); any other is read through a chunk that nothing needs zeroed first.
    const auto length = parser.content_length();
    const bool direct = !request.bodySink && length;
    auto& body = outcome.response.body;
    std::unique_ptr<char[]> chunk;
    if (direct) {
      body.resize(static_cast<std::size_t>(*length));
    } else {
      chunk.reset(new char[kChunkBytes]);
    }
    std::size_t filled = 0;
    while (!parser.is_done()) {
      // For a direct read the room is what remains of the declared length; otherwise the same
      // chunk is filled again each round.
      const std::size_t room = direct ? body.size() - filled : kChunkBytes;
      parser.get().body().data = direct ? body.data() + filled : chunk.get();
      parser.get().body().size = room;
      arm();
      auto [ec, n] = co_await http::async_read(stream, connection->buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      attempt->check();
      // need_buffer means that the memory offered is full, not that reading failed; the next round
      // offers more.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw system_error(ec);
      // The parser lowers `size` by what it wrote: of 65536 offered with 60000 left, 5536 were
      // read.
      const std::size_t got = room - parser.get().body().size;
      if (direct) {
        filled += got;
      } else if (got > 0 && request.bodySink) {
        // The view is valid only during the call, as the next round overwrites the chunk. An
        // exception from the sink ends the exchange, and run() shuts the connection.
        request.bodySink(std::string_view(chunk.get(), got));
      } else if (got > 0) {
        body.append(chunk.get(), got);
      }
    }
    // Nothing may have arrived for the declared length: a HEAD answer declaring 1000 bytes skips
    // the loop with `filled` at 0, and the body shrinks back to empty.
    if (direct) body.resize(filled);
    lowest.expires_never();
    outcome.reusable = parser.keep_alive();
    co_return outcome;
  }

  // Takes the request by reference, which holds because run() owns it and awaits this coroutine to
  // its end.
  static Awaitable<Outcome> useConnection(std::shared_ptr<Shared> self, std::shared_ptr<Attempt> attempt,
                                          std::shared_ptr<Connection> connection, Target target,
                                          OutgoingMessage message, const HTTPRequest& request,
                                          bool reused, bool carriesCredentials) {
    // Tested here and not in takeIdle(), because the socket may only be touched on the
    // connection's strand.
    if (reused && !connection->looksAlive()) throw DeadIdleConnection();
    if (!reused) co_await open(self, attempt, connection, target, request.connectTimeout);
    // Also applies to a reused connection whose earlier requests carried no credentials:
    // peerIsOurs is still false then.
    if (carriesCredentials && !target.secure && !connection->peerIsOurs) {
      // Read right before the request is written, on the socket that will carry it.
      requireOwnLoopbackPeer(connection->lowest().socket().native_handle());
      connection->peerIsOurs = true;
    }
    if (connection->secure) {
      co_return co_await exchangeOn(self, attempt, connection, *connection->secure, std::move(message), request, reused);
    }
    co_return co_await exchangeOn(self, attempt, connection, *connection->plain, std::move(message), request, reused);
  }

  static OutgoingMessage messageFor(const HTTPRequest& request, const Target& target,
                                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                                     bool withBody) {
    OutgoingMessage message;
    message.method_string(request.method);
    message.target(target.resource);
    message.version(11);
    message.set(http::field::host, target.hostHeader);
    // set() replaces a field of the same name, so a Host header from the caller wins over the one
    // above, and the last of several equal names is the one sent.
    for (const auto& [name, value] : headers) message.set(name, value);
    if (withBody && request.body) {
      // The message points at the request's own body, which outlives every attempt: an
      // upload of some MiB is not copied once more for each attempt.
      message.body() = boost::span<const char>(request.body->data(), request.body->size());
      message.prepare_payload();
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      // Says outright that there is no body, so that the server does not expect one with these
      // methods.
      message.content_length(0);
    }
    return message;
  }

  // ---- on the attempt's own strand ----

  static Awaitable<HTTPResponse> run(std::shared_ptr<Shared> self, std::shared_ptr<Attempt> attempt, HTTPRequest request) {
    auto url = parseURL(request.url);
    auto headers = request.headers;
    bool withBody = true;
    for (int redirects = 0;; ++redirects) {
      const Target target = targetOf(url, request);
      const bool credentials =
          std::any_of(headers.begin(), headers.end(), [](const auto& header) { return carriesCredentials(header.first); });
      Outcome outcome;
      for (int round = 0;; ++round) {
        attempt->check();
        auto connection = round == 0 ? self->takeIdle(target.origin()) : nullptr;
        const bool reused = connection != nullptr;
        if (!connection) {
          connection = std::make_shared<Connection>(self->executor);
          connection->origin = target.origin();
        }
        attempt->use(connection);
        // abandon() may have run before use() published this connection and found nothing to shut;
        // calling it again shuts this one, and check() then throws.
        if (attempt->abandoned) {
          attempt->abandon();
          attempt->check();
        }
        // Built anew each round, since the previous round moved its message away.
        auto message = messageFor(request, target, headers, withBody);
        try {
          outcome = co_await asio::co_spawn(
              connection->strand,
              useConnection(self, attempt, connection, target, std::move(message), request, reused, credentials),
              asio::use_awaitable);
        } catch (const DeadIdleConnection&) {
          // Closed by the server while it was idle, seen before anything was written: the
          // request goes out on a new connection.
          asio::post(connection->strand, [connection] { connection->shut(); });
          attempt->use(nullptr);
          continue;
        } catch (const StaleConnection& stale) {
          asio::post(connection->strand, [connection] { connection->shut(); });
          attempt->use(nullptr);
          // Repeating an idempotent request does no harm even if the server had already handled
          // it.
          if (round == 0 && isIdempotent(request.method)) continue;
          if (round == 0 && stale.code != http::error::end_of_stream && stale.code != asio::error::eof) continue;
          throw system_error(stale.code);
        } catch (...) {
          asio::post(connection->strand, [connection] { connection->shut(); });
          attempt->use(nullptr);
          throw;
        }
        // Must come before the connection is pooled: a late abandon() would otherwise shut a
        // connection that another request has since taken. Reading the flag afterwards catches an
        // abandon() that had already picked it up.
        attempt->use(nullptr);
        if (outcome.reusable && !attempt->abandoned) {
          self->putIdle(connection);
        } else {
          asio::post(connection->strand, [connection] { connection->shut(); });
        }
        break;
      }

      // The URL of the hop that answered, so after redirects it differs from the one requested.
      outcome.response.url = std::string(url.buffer());
      const int status = outcome.response.status;
      auto location = outcome.response.headers.find("location");
      // A redirect status without a usable Location is returned to the caller as the final answer.
      if (request.maxRedirects > 0 && isRedirect(status) && location != outcome.response.headers.end() &&
          !location->second.empty()) {
        // With maxRedirects 2, two redirects are followed and the third throws.
        if (redirects >= request.maxRedirects) {
          throw HTTPClientError(Kind::tooManyRedirects, make_error_code(boost::system::errc::too_many_links),
                                "too many redirects");
        }
        auto reference = boost::urls::parse_uri_reference(location->second);
        boost::urls::url next;
        if (!reference || !boost::urls::resolve(url, *reference, next)) {
          throw HTTPClientError(Kind::network, make_error_code(boost::system::errc::protocol_error),
                                "the server redirected to an address that is not a URL");
        }
        const auto previousOrigin = target.origin();
        url = std::move(next);
        // A different scheme, host or port counts as another origin. The headers are erased from
        // run()'s working copy, so they stay away even if a later hop leads back to the first
        // origin.
        if (targetOf(url, request).origin() != previousOrigin) {
          std::erase_if(headers, [](const auto& header) { return carriesCredentials(header.first); });
        }
        // 307 and 308 repeat the method and body, and so do 301 and 302 for methods other than
        // POST.
        if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
          request.method = "GET";
          withBody = false;
        }
        continue;
      }
      co_return std::move(outcome.response);
    }
  }
};

HTTPClient::HTTPClient(Executor executor, Configuration configuration)
    : shared_(std::make_shared<Shared>(std::move(executor), std::move(configuration))) {}

// Closes only idle connections; a perform() already running holds Shared itself and can finish.
HTTPClient::~HTTPClient() { shared_->closeAll(); }

std::size_t HTTPClient::idleConnections() const {
  std::lock_guard lock(shared_->poolMutex);
  std::size_t total = 0;
  // Counts expired connections too, as these are dropped only when takeIdle() comes across them.
  for (const auto& [origin, queue] : shared_->idle) total += queue.size();
  return total;
}

void HTTPClient::closeIdleConnections() { shared_->closeAll(); }

namespace {

// HTTPClientError is itself a system_error, so its handler must come first or it would be wrapped
// again. An exception that matches no handler, such as one of another type from a bodySink, passes
// through unchanged.
[[noreturn]] void translate(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HTTPClientError&) {
    throw;
  } catch (const ForeignLoopbackPeer& e) {
    throw HTTPClientError(Kind::foreignPeer, make_error_code(boost::system::errc::permission_denied), e.what());
  } catch (const system_error& e) {
    const auto code = e.code();
    // open() throws asio's timed_out for a slow name lookup, while an expired stream deadline
    // gives beast's own timeout; callers see one code for both.
    if (code == asio::error::timed_out || code == beast::error::timeout) {
      throw HTTPClientError(Kind::timedOut, asio::error::timed_out, "the request timed out");
    }
    if (code == asio::error::operation_aborted) {
      throw HTTPClientError(Kind::cancelled, asio::error::operation_aborted, "the request was cancelled");
    }
    if (code == http::error::body_limit || code == http::error::header_limit || code == http::error::buffer_overflow) {
      throw HTTPClientError(Kind::tooLarge, code, "the answer is larger than allowed");
    }
    throw HTTPClientError(Kind::network, code, "the request failed");
  }
}

}  // namespace

Awaitable<HTTPResponse> HTTPClient::perform(HTTPRequest request) {
  // Held by this coroutine, so that nothing after this line needs the HTTPClient object.
  auto shared = shared_;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !isSafeHeaderText(name) || !isSafeHeaderText(value)) {
      throw HTTPClientError(Kind::invalidRequest, make_error_code(boost::system::errc::invalid_argument),
                            "invalid request header");
    }
  }
  // Refused here, before anything is spawned.
  (void)targetOf(parseURL(request.url), request);

  auto attempt = std::make_shared<Attempt>();
  // `done` carries only an error, so the response travels through this shared slot.
  auto result = std::make_shared<std::optional<HTTPResponse>>();
  auto strand = makeStrand(shared->executor);
  const auto timeout = request.timeout.value_or(kNoDeadline);
  // Named, not temporaries in the co_await operand.
  std::function<void()> abandon = [attempt] { attempt->abandon(); };
  // The lambda moves the request out, so it can be called only once.
  std::function<void(std::function<void(std::exception_ptr)>)> start =
      [shared, attempt, result, strand, request = std::move(request)](std::function<void(std::exception_ptr)> done) mutable {
        asio::co_spawn(strand, Shared::run(shared, attempt, std::move(request)),
                       [result, done = std::move(done)](std::exception_ptr error, HTTPResponse response) {
                         // The response must be stored before done() is called, because that lets
                         // perform() go on and read it.
                         if (!error) *result = std::move(response);
                         done(error);
                       });
      };
  std::exception_ptr failure;
  try {
    co_await pingWithTimeout(shared->config.clock, timeout, std::move(abandon), std::move(start));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The exchange may still be running when the wait ends with an error, so it is stopped here;
    // when it is already over, `current` is null and this only sets the flag.
    attempt->abandon();
    translate(failure);
  }
  co_return std::move(**result);
}

}  // namespace mobrel::kit
