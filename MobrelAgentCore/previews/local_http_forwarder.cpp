// The one unit that instantiates Beast's HTTP client and WebSocket client over a plain TCP
// stream for previews.
#include "MobrelAgentCore/previews/local_http_forwarder.hpp"

#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include <sys/socket.h>

namespace mobrel::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Frame = PreviewTunnelFrame;
using boost::system::error_code;
using kit::Awaitable;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxLocalWebSocketMessage = 1 << 20;
// Connections to the local server kept open between exchanges, per forwarder (one tunnel
// connection of one preview): a page loads many small files, and a new connection for each
// costs more than the answer. Beyond the bound a finished connection is closed.
constexpr std::size_t kMaxIdleLocalConnections = 32;
// An idle connection is not used again after this long: below the 5 s after which common dev
// servers (Node's http server, for one) close an idle keep-alive connection themselves.
constexpr auto kIdleLocalConnectionLifetime = std::chrono::seconds(4);

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

bool isHopByHop(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" || name == "te" ||
         name == "trailer";
}

template <class Headers, class NameOf, class ValueOf>
std::vector<std::string> connectionTokens(const Headers& headers, NameOf nameOf, ValueOf valueOf) {
  std::vector<std::string> tokens;
  for (const auto& header : headers) {
    if (lower(nameOf(header)) != "connection") continue;
    std::string_view value = valueOf(header);
    std::size_t at = 0;
    while (at <= value.size()) {
      const auto comma = value.find(',', at);
      auto piece = lower(trimmed(value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
      if (!piece.empty()) tokens.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  }
  return tokens;
}

// "http://localhost:<port><path>" or the ws form names this port on localhost.
bool isLocalTarget(std::string_view scheme, std::string_view path, int port) {
  if (!path.starts_with('/')) return false;
  const std::string text = std::string(scheme) + "://localhost:" + std::to_string(port) + std::string(path);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return false;
  if (lower(parsed->encoded_host()) != "localhost") return false;
  return parsed->has_port() && parsed->port_number() == port;
}

std::string headTooLargeText(int port) { return "本机 " + std::to_string(port) + " 端口返回的响应头超过 64 KiB"; }

std::string failureText(const error_code& ec, int port, bool answered) {
  const std::string p = std::to_string(port);
  if (!answered && ec == http::error::header_limit) return headTooLargeText(port);
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "本机 " + p + " 端口响应超时";
  if (ec == asio::error::connection_refused || ec == asio::error::host_not_found || ec == asio::error::network_unreachable ||
      ec == asio::error::host_unreachable || ec == asio::error::host_not_found_try_again) {
    return "本机 " + p + " 端口没有响应";
  }
  if (!answered && (ec == http::error::end_of_stream || ec == asio::error::eof)) return "本机 " + p + " 端口没有返回响应";
  if (!answered && ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "本机 " + p + " 端口返回的不是 HTTP 响应";
  }
  if (ec == asio::error::connection_reset || ec == asio::error::eof || ec == http::error::partial_message ||
      ec == http::error::end_of_stream || ec == asio::error::broken_pipe) {
    return "本机 " + p + " 端口的连接中断了";
  }
  return "转发到本机 " + p + " 端口失败";
}

// RFC 9110 token characters: a method and a header name are made of them.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// No control character but a tab: a CR or LF would end the header and start another (or a
// second request) at the local server.
bool isFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Why a request from the tunnel cannot go to the local server as it is; nothing when it can.
// The texts come from the phone's side, and this is what keeps them one request.
std::optional<std::string> requestRefusal(std::string_view method, const PreviewHeaders& headers) {
  if (!isToken(method)) return std::string("请求方法不合法");
  for (const auto& header : headers) {
    if (!isToken(header.name) || !isFieldValue(header.value)) return std::string("请求头含有换行或控制字符");
  }
  return std::nullopt;
}

// A header value for the response frame, whose strings must be UTF-8: bytes that are not
// (a Latin-1 file name, say) become one character per byte (U+0000-U+00FF), so that every
// byte can be read back.
std::string frameText(std::string value) {
  if (kit::decodeUTF8Lossy(value) == value) return value;
  std::string out;
  out.reserve(value.size() * 2);
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

Awaitable<void> sendDetached(std::shared_ptr<PreviewFrameSink> sink, Frame frame);

// One connection to the local server. Every operation on it runs on its strand, also when it
// serves a later exchange.
struct LocalConnection {
  explicit LocalConnection(kit::Strand strand) : strand(std::move(strand)), stream(this->strand) {}
  kit::Strand strand;
  beast::tcp_stream stream;
  std::chrono::steady_clock::time_point idleSince;
};

void closeOnItsStrand(std::shared_ptr<LocalConnection> connection) {
  auto strand = connection->strand;
  asio::post(strand, [connection = std::move(connection)] {
    error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection->stream.close();
  });
}

// Neither closed by the server nor holding bytes nobody asked for (then it cannot be used for
// another request). Only looks at the socket, so it is safe from any thread while idle.
bool idleAndOpen(LocalConnection& connection) {
  char byte;
  const auto n = ::recv(connection.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The forwarder's kept-alive connections, taken by new exchanges (the most recent first) and
// given back by exchanges that read their answer whole. Shared with the exchanges, which may
// end after the forwarder; closed at its shutdown. A sweep on the pool's strand closes each
// idle connection once its lifetime is over, so a burst does not leave its connections open
// (in CLOSE_WAIT once the local server gives up on them) until the next request.
class LocalConnectionPool : public std::enable_shared_from_this<LocalConnectionPool> {
 public:
  explicit LocalConnectionPool(kit::Executor executor) : strand_(kit::makeStrand(executor)), timer_(strand_) {}

  std::shared_ptr<LocalConnection> take() {
    std::vector<std::shared_ptr<LocalConnection>> stale;
    std::shared_ptr<LocalConnection> found;
    {
      std::lock_guard lock(mutex_);
      pruneLocked(stale);
      while (!idle_.empty() && !found) {
        auto candidate = std::move(idle_.back());
        idle_.pop_back();
        if (idleAndOpen(*candidate)) {
          found = std::move(candidate);
        } else {
          stale.push_back(std::move(candidate));
        }
      }
    }
    for (auto& connection : stale) closeOnItsStrand(std::move(connection));
    return found;
  }

  void giveBack(std::shared_ptr<LocalConnection> connection) {
    std::vector<std::shared_ptr<LocalConnection>> stale;
    bool sweep = false;
    {
      std::lock_guard lock(mutex_);
      pruneLocked(stale);
      if (!closed_ && idle_.size() < kMaxIdleLocalConnections) {
        connection->idleSince = std::chrono::steady_clock::now();
        idle_.push_back(std::move(connection));
        sweep = !sweeping_;
        sweeping_ = true;
      } else {
        stale.push_back(std::move(connection));
      }
    }
    for (auto& old : stale) closeOnItsStrand(std::move(old));
    if (sweep) asio::co_spawn(strand_, sweepIdle(weak_from_this()), asio::detached);
  }

  void close() {
    std::vector<std::shared_ptr<LocalConnection>> all;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      all = std::exchange(idle_, {});
    }
    for (auto& connection : all) closeOnItsStrand(std::move(connection));
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  // On strand_: sleeps until the earliest idle connection is due, closes every one that is, and
  // goes on while any is idle. close() ends its wait (it holds the pool while it sleeps).
  static Awaitable<void> sweepIdle(std::weak_ptr<LocalConnectionPool> weak) {
    auto self = weak.lock();
    if (!self) co_return;
    for (;;) {
      std::vector<std::shared_ptr<LocalConnection>> stale;
      auto due = std::chrono::steady_clock::time_point::max();
      bool done = false;
      {
        std::lock_guard lock(self->mutex_);
        self->pruneLocked(stale);
        done = self->closed_ || self->idle_.empty();
        if (done) self->sweeping_ = false;
        for (const auto& connection : self->idle_) due = std::min(due, connection->idleSince + kIdleLocalConnectionLifetime);
      }
      for (auto& connection : stale) closeOnItsStrand(std::move(connection));
      if (done) co_return;
      self->timer_.expires_at(due);
      auto [error] = co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)error;
    }
  }

  void pruneLocked(std::vector<std::shared_ptr<LocalConnection>>& stale) {
    const auto now = std::chrono::steady_clock::now();
    auto kept = idle_.begin();
    for (auto& connection : idle_) {
      if (now - connection->idleSince < kIdleLocalConnectionLifetime) {
        *kept++ = std::move(connection);
      } else {
        stale.push_back(std::move(connection));
      }
    }
    idle_.erase(kept, idle_.end());
  }

  kit::Strand strand_;
  asio::steady_timer timer_;  // on strand_
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<LocalConnection>> idle_;
  bool sweeping_ = false;  // under mutex_
  bool closed_ = false;
};

// A kept-alive connection that the server closed meanwhile fails like this before any byte of
// an answer; the request then goes once more on a new connection.
bool closedBeforeAnswer(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// One forwarded request, cancellable from the forwarder (abort, a newer request under the
// same id, shutdown): cancelling closes the socket and nothing more is sent.
struct Exchange : std::enable_shared_from_this<Exchange> {
  // `connection` is a kept-alive one when `reused`, else a new one not yet connected.
  Exchange(std::shared_ptr<LocalConnection> connection, bool reused, std::shared_ptr<LocalConnectionPool> pool, std::int64_t id,
           int port, std::shared_ptr<PreviewFrameSink> sink)
      : strand(connection->strand), id(id), port(port), sink(std::move(sink)), pool(std::move(pool)),
        connection(std::move(connection)), reused(reused) {}

  kit::Strand strand;
  std::int64_t id;
  int port;
  std::shared_ptr<PreviewFrameSink> sink;
  std::shared_ptr<LocalConnectionPool> pool;
  // Touched only on `strand`.
  std::shared_ptr<LocalConnection> connection;
  bool reused;
  std::atomic<bool> cancelled{false};

  void cancel() {
    cancelled = true;
    asio::post(strand, [self = shared_from_this()] {
      if (!self->connection) return;
      error_code ignored;
      self->connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->connection->stream.close();
    });
  }

  // False when cancelled or when the phone's side is gone (then the exchange stops).
  Awaitable<bool> send(Frame frame) {
    if (cancelled) co_return false;
    auto out = sink;
    if (!co_await out->send(std::move(frame))) {
      cancel();
      co_return false;
    }
    co_return !cancelled;
  }

  Awaitable<void> fail(const error_code& ec, bool answered) {
    if (cancelled || ec == asio::error::operation_aborted) co_return;
    co_await send(Frame::error(id, failureText(ec, port, answered)));
  }

  Awaitable<error_code> connect() {
    tcp::resolver resolver(strand);
    auto [resolveError, endpoints] =
        co_await resolver.async_resolve("localhost", std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (resolveError) co_return resolveError;
    connection->stream.expires_after(kRequestTimeout);
    auto [connectError, endpoint] = co_await connection->stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    co_return connectError;
  }

  // Drops a kept-alive connection that turned out closed, for a new one on the same strand.
  void replaceConnection() {
    auto old = std::exchange(connection, std::make_shared<LocalConnection>(strand));
    closeOnItsStrand(std::move(old));
    reused = false;
  }

  Awaitable<void> run(http::request<http::string_body> request, bool head) {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    for (;;) {
      if (!reused) {
        const auto connectError = co_await connect();
        if (cancelled) co_return;
        if (connectError) co_return co_await fail(connectError, false);
      }
      auto& stream = connection->stream;
      stream.expires_after(kRequestTimeout);
      auto [writeError, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (cancelled) co_return;
      if (writeError && reused) {
        replaceConnection();
        continue;
      }
      if (writeError) co_return co_await fail(writeError, false);

      // Room for a whole data frame per read: the reads, not the frames, set the pace.
      buffer.clear();
      buffer.reserve(Frame::maxOutboundPayload);
      // Interim answers (100 Continue, 103 Early Hints) are not the answer: the final head
      // follows them on the same connection, all within one time-out. A 101 is final.
      stream.expires_after(kRequestTimeout);
      bool interim = false;
      error_code headError;
      for (;;) {
        parser.emplace();
        parser->body_limit(boost::none);
        // The longest head a response frame can carry.
        parser->header_limit(static_cast<std::uint32_t>(Frame::maxHeaderBytes));
        parser->skip(head);
        auto [readError, headBytes] = co_await http::async_read_header(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
        (void)headBytes;
        headError = readError;
        if (headError || cancelled) break;
        const auto status = parser->get().result_int();
        if (status < 100 || status > 199 || status == 101) break;
        interim = true;
      }
      if (cancelled) co_return;
      if (headError && reused && !interim && !parser->got_some() && closedBeforeAnswer(headError)) {
        replaceConnection();
        continue;
      }
      if (headError) co_return co_await fail(headError, false);
      break;
    }

    auto& stream = connection->stream;
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& field : parser->get()) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const int status = static_cast<int>(parser->get().result_int());
    auto response = Frame::response(id, status, LocalHTTPForwarder::responseHeaders(std::move(fields), port));
    // A head within the reading limit can still be too long for a frame once written as JSON;
    // the sink would refuse it and the phone would learn nothing.
    if (auto encoded = Frame::encode(response); std::holds_alternative<PreviewTunnelFrameError>(encoded)) {
      co_await send(Frame::error(id, headTooLargeText(port)));
      cancel();
      co_return;
    }
    if (!co_await send(std::move(response))) co_return;

    bool first = true;
    while (!parser->is_done()) {
      // A fresh piece for every frame: it is handed over whole, never copied. Its size is what
      // is left of a known length, else a whole frame (the first one no larger than what has
      // arrived, so a small page does not cost a whole frame's buffer).
      std::size_t room = Frame::maxOutboundPayload;
      if (const auto left = parser->content_length_remaining()) {
        room = static_cast<std::size_t>(std::min<std::uint64_t>(*left, room));
      } else if (first) {
        room = std::clamp<std::size_t>(buffer.size(), 16384, room);
      }
      first = false;
      std::string piece(room, '\0');
      parser->get().body().data = piece.data();
      parser->get().body().size = piece.size();
      stream.expires_after(kRequestTimeout);
      auto [readError, n] = co_await http::async_read_some(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (cancelled) co_return;
      if (readError == http::error::need_buffer) readError = {};
      const std::size_t got = piece.size() - parser->get().body().size;
      if (got > 0) {
        piece.resize(got);
        if (!co_await send(Frame::data(id, std::move(piece)))) co_return;
      }
      if (readError) co_return co_await fail(readError, true);
    }
    // The answer has been read whole: the connection can serve the next request while the end
    // goes out. From then on a late cancel must not reach it.
    if (status != 101 && parser->keep_alive() && buffer.size() == 0 && !cancelled) {
      stream.expires_never();
      pool->giveBack(std::exchange(connection, nullptr));
    } else {
      error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.close();
    }
    co_await send(Frame::end(id));
  }
};

// One tunnelled WebSocket to the local server. Messages from the phone and the phone's or the
// forwarder's close requests go through one queue to the one writer; whichever way the
// session ends first claims the end (`claim`), so the phone is told at most once.
struct SocketProxy : std::enable_shared_from_this<SocketProxy> {
  struct Outgoing {
    enum class Kind { message, close } kind = Kind::message;
    bool text = false;
    std::string payload;
    int code = 1000;
    std::optional<std::string> reason;
  };

  SocketProxy(kit::Executor executor, std::int64_t id, int port, std::shared_ptr<PreviewFrameSink> sink)
      : strand(kit::makeStrand(executor)), id(id), port(port), sink(std::move(sink)), ws(strand),
        outbound(std::size_t{1} << 20) {}

  kit::Strand strand;
  std::int64_t id;
  int port;
  std::shared_ptr<PreviewFrameSink> sink;
  websocket::stream<beast::tcp_stream> ws;
  kit::AsyncQueue<Outgoing> outbound;
  std::atomic<bool> finished{false};
  std::atomic<bool> opened{false};
  std::function<void()> onFinish;

  bool claim() { return !finished.exchange(true); }

  // From the phone.
  void send(bool text, std::string payload) {
    if (text) payload = kit::decodeUTF8Lossy(payload);
    outbound.tryPush(Outgoing{Outgoing::Kind::message, text, std::move(payload)});
  }
  void close(std::optional<int> code, std::optional<std::string> reason) {
    if (!claim()) return;
    endLocal(code.value_or(1000), std::move(reason));
  }
  void closeQuietly(int code) {
    if (!claim()) return;
    endLocal(code, std::nullopt);
  }

  // Closes the local side with `code` (after the messages queued before it) and finishes.
  void endLocal(int code, std::optional<std::string> reason) {
    outbound.tryPush(Outgoing{Outgoing::Kind::close, false, {}, code, std::move(reason)});
    outbound.finish();
    if (!opened) {
      asio::post(strand, [self = shared_from_this()] { beast::get_lowest_layer(self->ws).close(); });
    }
    if (onFinish) onFinish();
  }

  // Tells the phone and closes the local side.
  Awaitable<void> fail(std::optional<int> phoneCode, std::optional<std::string> reason, int localCode) {
    if (!claim()) co_return;
    auto out = sink;
    co_await out->send(Frame::webSocketClose(id, phoneCode, std::move(reason)));
    endLocal(localCode, std::nullopt);
  }

  Awaitable<void> run(std::optional<PreviewHeaders> headers, std::string path, std::vector<std::string> protocols) {
    auto self = shared_from_this();
    if (!headers) {
      co_await fail(1011, std::string("无法解析 WebSocket 路径"), 1000);
      co_return;
    }
    if (auto refusal = requestRefusal("GET", *headers)) {
      co_await fail(1011, std::move(*refusal), 1000);
      co_return;
    }
    tcp::resolver resolver(strand);
    auto [resolveError, endpoints] =
        co_await resolver.async_resolve("localhost", std::to_string(port), asio::as_tuple(asio::use_awaitable));
    error_code ec = resolveError;
    if (!ec) {
      beast::get_lowest_layer(ws).expires_after(kRequestTimeout);
      auto [connectError, endpoint] =
          co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
      (void)endpoint;
      ec = connectError;
    }
    websocket::response_type response;
    if (!ec) {
      ws.set_option(websocket::stream_base::decorator([headers = *headers](websocket::request_type& request) {
        for (const auto& header : headers) request.insert(header.name, header.value);
      }));
      ws.read_message_max(kMaxLocalWebSocketMessage);
      auto [handshakeError] = co_await ws.async_handshake(response, "localhost:" + std::to_string(port), path,
                                                          asio::as_tuple(asio::use_awaitable));
      ec = handshakeError;
    }
    if (ec) {
      co_await fail(1011, std::string("本机 WebSocket 连不上"), 1000);
      co_return;
    }
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
    opened = true;
    if (finished) {
      // The phone closed (or the forwarder shut down) while this was connecting.
      co_await writeLoop();
      co_return;
    }
    std::optional<std::string> chosen;
    if (auto found = response.find(http::field::sec_websocket_protocol); found != response.end() && !found->value().empty()) {
      chosen = std::string(found->value());
    }
    auto out = sink;
    if (!co_await out->send(Frame::webSocketAccept(id, chosen))) {
      closeQuietly(1001);
      co_await writeLoop();
      co_return;
    }
    asio::co_spawn(strand, [self]() -> Awaitable<void> { co_await self->writeLoop(); }, asio::detached);
    co_await readLoop();
  }

  Awaitable<void> readLoop() {
    for (;;) {
      beast::flat_buffer buffer;
      auto [readError, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      // Above the local read limit (1 MiB) the read fails as too big, and the stream has
      // already closed the local side with 1009.
      if (readError == websocket::error::message_too_big) {
        co_await fail(1009, std::string("消息超过 256 KiB"), 1009);
        co_return;
      }
      if (readError) {
        if (finished) co_return;
        std::optional<int> code = 1011;
        std::optional<std::string> reason;
        if (readError == websocket::error::closed) {
          code = LocalHTTPForwarder::phoneCloseCode(ws.reason().code);
          std::string text = kit::decodeUTF8Lossy(std::string_view(ws.reason().reason.data(), ws.reason().reason.size()));
          if (!text.empty()) reason = std::move(text);
        }
        co_await fail(code, std::move(reason), 1000);
        co_return;
      }
      if (buffer.size() > Frame::maxOutboundPayload) {
        co_await fail(1009, std::string("消息超过 256 KiB"), 1009);
        co_return;
      }
      auto out = sink;
      if (!co_await out->send(Frame::webSocketMessage(id, ws.got_text(), beast::buffers_to_string(buffer.data())))) {
        closeQuietly(1001);
        co_return;
      }
    }
  }

  Awaitable<void> writeLoop() {
    for (;;) {
      auto item = co_await outbound.pop();
      if (!item) co_return;
      if (item->kind == Outgoing::Kind::close) {
        websocket::close_reason why;
        why.code = static_cast<std::uint16_t>(item->code);
        if (item->reason) why.reason = *item->reason;
        auto [closeError] = co_await ws.async_close(why, asio::as_tuple(asio::use_awaitable));
        (void)closeError;
        co_return;
      }
      ws.text(item->text);
      auto [writeError, n] = co_await ws.async_write(asio::buffer(item->payload), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (writeError) co_return;
    }
  }
};

Awaitable<void> sendDetached(std::shared_ptr<PreviewFrameSink> sink, Frame frame) { co_await sink->send(std::move(frame)); }

}  // namespace

struct LocalHTTPForwarder::State {
  explicit State(kit::Executor executor)
      : strand(kit::makeStrand(executor)), pool(std::make_shared<LocalConnectionPool>(executor)) {}
  kit::Strand strand;
  int port = 0;
  std::shared_ptr<PreviewFrameSink> sink;
  struct Pending {
    std::string method;
    std::string path;
    PreviewHeaders headers;
    std::string body;
  };
  std::map<std::int64_t, Pending> pending;
  struct Running {
    std::uint64_t serial = 0;
    std::shared_ptr<Exchange> exchange;
  };
  std::map<std::int64_t, Running> exchanges;
  std::map<std::int64_t, std::shared_ptr<SocketProxy>> sockets;
  std::shared_ptr<LocalConnectionPool> pool;
  std::uint64_t serial = 0;
  bool isShutDown = false;

  void detachedSend(Frame frame) {
    asio::co_spawn(strand.get_inner_executor(), sendDetached(sink, std::move(frame)), asio::detached);
  }

  void startExchange(std::shared_ptr<State> self, std::int64_t id, Pending request) {
    auto headers = requestHeaders(request.path, request.headers, port);
    if (!headers) {
      detachedSend(Frame::error(id, "无法解析请求路径"));
      return;
    }
    if (auto refusal = requestRefusal(request.method, *headers)) {
      detachedSend(Frame::error(id, std::move(*refusal)));
      return;
    }
    http::request<http::string_body> message;
    message.method_string(request.method);
    message.target(request.path);
    message.version(11);
    for (const auto& header : *headers) message.insert(header.name, header.value);
    const std::string upper = [&] {
      std::string out = request.method;
      for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return out;
    }();
    if (upper != "GET" && upper != "HEAD" && upper != "OPTIONS" && upper != "TRACE") {
      message.body() = std::move(request.body);
      message.prepare_payload();
    }
    message.keep_alive(true);
    // A kept-alive connection the server closed meanwhile is found only once the request is
    // out, and then the request goes again on a new one. That is safe only for a request that
    // changes nothing; any other (PUT and DELETE too: a dev server's handler need not be
    // idempotent) takes a new connection of its own, so that it is never sent twice.
    const bool repeatable = upper == "GET" || upper == "HEAD" || upper == "OPTIONS";
    auto connection = repeatable ? pool->take() : nullptr;
    const bool reused = connection != nullptr;
    if (!connection) connection = std::make_shared<LocalConnection>(kit::makeStrand(strand.get_inner_executor()));
    auto exchange = std::make_shared<Exchange>(std::move(connection), reused, pool, id, port, sink);
    if (auto found = exchanges.find(id); found != exchanges.end()) found->second.exchange->cancel();
    const auto mine = ++serial;
    exchanges[id] = Running{mine, exchange};
    std::weak_ptr<State> weak = self;
    asio::co_spawn(exchange->strand,
                   [exchange, message = std::move(message), head = upper == "HEAD", weak, id, mine]() mutable -> Awaitable<void> {
                     co_await exchange->run(std::move(message), head);
                     if (auto owner = weak.lock()) {
                       asio::post(owner->strand, [owner, id, mine] {
                         auto found = owner->exchanges.find(id);
                         if (found != owner->exchanges.end() && found->second.serial == mine) owner->exchanges.erase(found);
                       });
                     }
                   },
                   asio::detached);
  }

  void openSocket(std::shared_ptr<State> self, std::int64_t id, const Frame::WebSocketOpen& open) {
    if (auto found = sockets.find(id); found != sockets.end()) {
      auto older = found->second;
      sockets.erase(found);
      older->closeQuietly(1001);
    }
    std::optional<PreviewHeaders> headers;
    if (isLocalTarget("ws", open.path, port)) headers = webSocketHeaders(open.headers, open.protocols, port);
    auto proxy = std::make_shared<SocketProxy>(strand.get_inner_executor(), id, port, sink);
    std::weak_ptr<State> weak = self;
    std::weak_ptr<SocketProxy> weakProxy = proxy;
    proxy->onFinish = [weak, weakProxy, id] {
      auto owner = weak.lock();
      if (!owner) return;
      asio::post(owner->strand, [owner, weakProxy, id] {
        auto found = owner->sockets.find(id);
        if (found != owner->sockets.end() && found->second == weakProxy.lock()) owner->sockets.erase(found);
      });
    };
    sockets[id] = proxy;
    asio::co_spawn(proxy->strand,
                   [proxy, headers = std::move(headers), path = open.path, protocols = open.protocols]() -> Awaitable<void> {
                     co_await proxy->run(headers, path, protocols);
                   },
                   asio::detached);
  }
};

LocalHTTPForwarder::LocalHTTPForwarder(std::shared_ptr<State> state) : state_(std::move(state)) {}

LocalHTTPForwarder::~LocalHTTPForwarder() {
  state_->pool->close();
  for (auto& [id, running] : state_->exchanges) running.exchange->cancel();
  for (auto& [id, proxy] : state_->sockets) proxy->closeQuietly(1001);
}

std::shared_ptr<LocalHTTPForwarder> LocalHTTPForwarder::create(kit::Executor executor, int port,
                                                               std::shared_ptr<PreviewFrameSink> sink) {
  auto state = std::make_shared<State>(executor);
  state->port = port;
  state->sink = std::move(sink);
  return std::shared_ptr<LocalHTTPForwarder>(new LocalHTTPForwarder(std::move(state)));
}

int LocalHTTPForwarder::port() const { return state_->port; }

kit::Awaitable<void> LocalHTTPForwarder::handle(PreviewTunnelFrame frame) {
  auto state = state_;
  auto body = [state, frame = std::move(frame)]() mutable -> kit::Awaitable<void> {
    if (state->isShutDown) co_return;
    const auto id = frame.id;
    if (auto* request = frame.as<Frame::Request>()) {
      State::Pending pending{request->method, request->path, request->headers, {}};
      if (expectsNoBody(request->method, request->headers)) {
        state->pending.erase(id);
        state->startExchange(state, id, std::move(pending));
      } else {
        state->pending[id] = std::move(pending);
      }
    } else if (auto* data = frame.as<Frame::Data>()) {
      auto found = state->pending.find(id);
      if (found == state->pending.end()) co_return;
      if (found->second.body.size() + data->payload.size() > maxRequestBody) {
        state->pending.erase(found);
        state->detachedSend(Frame::error(id, "请求体超过 16 MiB"));
      } else {
        found->second.body += data->payload;
      }
    } else if (frame.as<Frame::End>()) {
      auto found = state->pending.find(id);
      if (found == state->pending.end()) co_return;
      auto request = std::move(found->second);
      state->pending.erase(found);
      state->startExchange(state, id, std::move(request));
    } else if (frame.as<Frame::Abort>()) {
      state->pending.erase(id);
      if (auto found = state->exchanges.find(id); found != state->exchanges.end()) {
        found->second.exchange->cancel();
        state->exchanges.erase(found);
      }
    } else if (auto* open = frame.as<Frame::WebSocketOpen>()) {
      state->openSocket(state, id, *open);
    } else if (auto* message = frame.as<Frame::WebSocketMessage>()) {
      if (auto found = state->sockets.find(id); found != state->sockets.end()) found->second->send(message->text, message->payload);
    } else if (auto* close = frame.as<Frame::WebSocketClose>()) {
      if (auto found = state->sockets.find(id); found != state->sockets.end()) {
        auto proxy = found->second;
        state->sockets.erase(found);
        proxy->close(close->code, close->reason);
      }
    }
    co_return;
  };
  return kit::onStrand(state->strand, std::move(body));
}

kit::Awaitable<void> LocalHTTPForwarder::shutDown() {
  auto state = state_;
  auto body = [state]() -> kit::Awaitable<void> {
    if (state->isShutDown) co_return;
    state->isShutDown = true;
    state->pending.clear();
    state->pool->close();
    for (auto& [id, running] : state->exchanges) running.exchange->cancel();
    state->exchanges.clear();
    auto sockets = std::exchange(state->sockets, {});
    for (auto& [id, proxy] : sockets) proxy->closeQuietly(1001);
    co_return;
  };
  return kit::onStrand(state->strand, std::move(body));
}

bool LocalHTTPForwarder::expectsNoBody(std::string_view method, const PreviewHeaders& headers) {
  std::string upper(method);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "GET" || upper == "HEAD" || upper == "OPTIONS" || upper == "TRACE") return true;
  return std::any_of(headers.begin(), headers.end(), [](const PreviewHeader& header) {
    return lower(header.name) == "content-length" && trimmed(header.value) == "0";
  });
}

std::optional<PreviewHeaders> LocalHTTPForwarder::requestHeaders(std::string_view path, const PreviewHeaders& headers, int port) {
  if (!isLocalTarget("http", path, port)) return std::nullopt;
  const auto tokens = connectionTokens(headers, [](const PreviewHeader& h) { return std::string_view(h.name); },
                                       [](const PreviewHeader& h) { return std::string_view(h.value); });
  PreviewHeaders out;
  std::vector<std::string> cookies;
  const std::string local = "http://localhost:" + std::to_string(port);
  for (const auto& header : headers) {
    const std::string name = lower(header.name);
    if (name.starts_with(':') || isHopByHop(name) || name.starts_with("proxy-")) continue;
    if (std::find(tokens.begin(), tokens.end(), name) != tokens.end()) continue;
    if (name == "host" || name == "content-length" || name == "accept-encoding" || name == "expect") continue;
    if (name == "cookie") {
      cookies.push_back(header.value);
      continue;
    }
    if (name == "origin") {
      std::erase_if(out, [](const PreviewHeader& h) { return h.name == "Origin"; });
      out.push_back({"Origin", local});
      continue;
    }
    out.push_back(header);
  }
  if (!cookies.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < cookies.size(); ++i) joined += (i ? "; " : "") + cookies[i];
    out.push_back({"Cookie", joined});
  }
  out.push_back({"Accept-Encoding", "identity"});
  out.push_back({"Host", "localhost:" + std::to_string(port)});
  return out;
}

PreviewHeaders LocalHTTPForwarder::responseHeaders(std::vector<std::pair<std::string, std::string>> fields, int port) {
  for (auto& [name, value] : fields) name = lower(name);
  // Sorted by name; fields of one name keep their order.
  std::vector<std::size_t> order(fields.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return fields[a].first != fields[b].first ? fields[a].first < fields[b].first : a < b;
  });
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(fields.size());
  for (auto i : order) sorted.push_back(std::move(fields[i]));
  fields = std::move(sorted);
  const auto tokens = connectionTokens(fields, [](const auto& f) { return std::string_view(f.first); },
                                       [](const auto& f) { return std::string_view(f.second); });
  PreviewHeaders out;
  for (auto& [name, value] : fields) {
    if (isHopByHop(name) || name.starts_with("proxy-")) continue;
    if (std::find(tokens.begin(), tokens.end(), name) != tokens.end()) continue;
    // The body travels as it came (nothing here decodes it), so a content-encoding stays.
    if (name == "content-length") continue;
    if (name == "location") value = rewriteLocation(value, port);
    out.push_back({name, frameText(std::move(value))});
  }
  return out;
}

std::string LocalHTTPForwarder::rewriteLocation(std::string_view value, int port) {
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    const std::string prefix = "http://" + std::string(host) + ":" + std::to_string(port);
    if (value.size() < prefix.size() || lower(value.substr(0, prefix.size())) != prefix) continue;
    const std::string_view rest = value.substr(prefix.size());
    if (rest.empty()) return "/";
    if (rest.starts_with('/')) return std::string(rest);
    if (rest.starts_with('?') || rest.starts_with('#')) return "/" + std::string(rest);
  }
  return std::string(value);
}

PreviewHeaders LocalHTTPForwarder::webSocketHeaders(const PreviewHeaders& headers, const std::vector<std::string>& protocols, int port) {
  PreviewHeaders out;
  for (const auto& header : headers) {
    const std::string name = lower(header.name);
    if (name == "origin") {
      std::erase_if(out, [](const PreviewHeader& h) { return h.name == "Origin"; });
      out.push_back({"Origin", "http://localhost:" + std::to_string(port)});
    } else if (name == "cookie" || name == "user-agent" || name == "accept-language") {
      out.push_back(header);
    }
  }
  if (!protocols.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < protocols.size(); ++i) joined += (i ? ", " : "") + protocols[i];
    out.push_back({"Sec-WebSocket-Protocol", joined});
  }
  return out;
}

std::optional<int> LocalHTTPForwarder::phoneCloseCode(int code) {
  if (code == 1005) return std::nullopt;
  if ((code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999)) return code;
  return 1011;
}

}  // namespace mobrel::core
