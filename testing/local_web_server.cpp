/*
 * Serves HTTP and WebSocket connections on loopback, with one coroutine per connection. The
 * constructor gives the listener a callback that spawns serve() for each accepted socket. serve()
 * reads requests in a loop and picks the answer by path, and an upgrade on /ws moves the stream
 * into serveSocket() for good. Connections run on strands of their own while a test reads the
 * results from its own thread, so the counters are atomic and the handshake headers and close
 * reason sit behind a mutex. Each coroutine holds a shared_ptr to State, so an open connection
 * outlives stop() and the server object.
 */
#include "testing/local_web_server.hpp"

#include "testing/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <mutex>

namespace mobrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct LocalWebServer::State : std::enable_shared_from_this<State> {
  explicit State(kit::Executor executor) : listener(executor, LoopbackListener::Options{}) {}

  LoopbackListener listener;
  std::atomic<std::size_t> requests{0};
  std::atomic<std::uint64_t> bytes{0};
  // Guards upgradeHeaders and clientClose, which every WebSocket session overwrites.
  mutable std::mutex mutex;
  std::map<std::string, std::string> upgradeHeaders;
  std::pair<int, std::string> clientClose{0, {}};

  static std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }

  static kit::Awaitable<void> serveSocket(std::shared_ptr<State> self, beast::tcp_stream stream, http::request<http::string_body> request) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    std::string chosen;
    {
      // The lock ends with this block, before the first co_await: a suspended coroutine may resume
      // on another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(self->mutex);
      self->upgradeHeaders.clear();
      // A header that arrives twice keeps its last value here, unlike in the /echo answer, which
      // lists them all.
      for (const auto& field : request) self->upgradeHeaders[lower(field.name_string())] = std::string(field.value());
      auto offered = self->upgradeHeaders["sec-websocket-protocol"];
      // An offer of "a, b" gives "a". Without a comma find() returns npos and the whole value is
      // taken; with no offer it stays empty and the response names no subprotocol.
      chosen = offered.substr(0, offered.find(','));
    }
    // Must be set before async_accept(), which runs the decorator while it builds the handshake
    // response.
    ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& response) {
      if (!chosen.empty()) response.set(http::field::sec_websocket_protocol, chosen);
    }));
    // 4 MiB; a longer message fails the read and so ends the session.
    ws.read_message_max(std::size_t{4} << 20);
    auto [acceptError] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (acceptError) co_return;
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      // Beast reports the client's close frame as a read error too, so this is the normal way out.
      // If the connection broke without a close frame, the code is 0.
      if (ec) {
        std::lock_guard lock(self->mutex);
        self->clientClose = {ws.reason().code, std::string(ws.reason().reason.data(), ws.reason().reason.size())};
        co_return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      const bool isText = ws.got_text();
      if (isText && text.starts_with("close:")) {
        // For "close:4001:bye" the search from index 6 finds the colon at 10, so the code is
        // "4001" and the reason "bye". Without a second colon the code runs to the end of the text
        // and the reason stays empty. A close started here leaves clientClose as it was.
        auto colon = text.find(':', 6);
        websocket::close_reason why;
        why.code = static_cast<std::uint16_t>(std::stoi(text.substr(6, colon - 6)));
        if (colon != std::string::npos) why.reason = text.substr(colon + 1);
        co_await ws.async_close(why, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (isText && text.starts_with("big:")) {
        ws.binary(true);
        std::string payload(std::stoul(text.substr(4)), 'w');
        co_await ws.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // Set again for each echo, since the message type sticks to the stream and a "big:" answer
      // leaves it at binary.
      ws.text(isText);
      co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    }
  }

  static kit::Awaitable<void> serve(std::shared_ptr<State> self, beast::tcp_stream stream) {
    // Lives across requests: a read can take in bytes of the next request, and these must be there
    // for the next round. The parser, in contrast, handles one message and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 64 MiB; a longer body fails the read, and the connection ends without an answer.
      parser.body_limit(std::uint64_t{64} << 20);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      // Counted once the request is fully read and before it is routed, so upgrades and /drop
      // count as well.
      ++self->requests;
      auto request = parser.release();
      const std::string target(request.target());
      const std::string path = target.substr(0, target.find('?'));
      // A request for /ws that is no upgrade falls through to the JSON echo.
      if (websocket::is_upgrade(request) && path == "/ws") {
        co_await serveSocket(self, std::move(stream), std::move(request));
        co_return;
      }
      const bool keepAlive = request.keep_alive();
      if (path == "/bytes") {
        // In "/bytes?n=70000" the "n=" is at index 7, so the number starts at 9. The loop below
        // then writes chunks of 65536 and 4464 bytes.
        const auto total = std::stoull(target.substr(target.find("n=") + 2));
        http::response<http::empty_body> head{http::status::ok, request.version()};
        head.set(http::field::content_type, "application/octet-stream");
        head.chunked(true);
        // Only the head goes through the serializer; the chunks are framed by hand below, so the
        // whole body never sits in memory.
        http::response_serializer<http::empty_body> serializer{head};
        auto [headError, headBytes] = co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
        (void)headBytes;
        if (headError) co_return;
        std::string block(65536, '\0');
        // Every chunk starts again at 'a'. As 65536 is no multiple of 26, a full block ends in 'p'
        // and the next begins with 'a'.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
        std::uint64_t sent = 0;
        while (sent < total) {
          const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - sent));
          auto [writeError, written] =
              co_await asio::async_write(stream, http::make_chunk(asio::buffer(block.data(), size)), asio::as_tuple(asio::use_awaitable));
          (void)written;
          if (writeError) co_return;
          sent += size;
          // Added after the write finished and without the chunk framing, so a test can see how
          // far the sending got while the client reads slowly.
          self->bytes += size;
        }
        // The empty last chunk ends the body; without it the client would wait for more. With n=0
        // it is all that follows the head.
        co_await asio::async_write(stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
        if (!keepAlive) co_return;
        continue;
      }
      if (path == "/drop") {
        std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
        co_await asio::async_write(stream, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      http::response<http::string_body> response{http::status::ok, request.version()};
      if (path == "/redirect") {
        response.result(http::status::found);
        response.set(http::field::location, "http://127.0.0.1:" + std::to_string(self->listener.port()) + "/echo?x=1");
      } else if (path == "/cookies") {
        // insert() keeps both fields, where set() would replace the first with the second.
        response.insert(http::field::set_cookie, "a=1; Expires=Wed, 21 Oct 2099 07:28:00 GMT");
        response.insert(http::field::set_cookie, "b=2");
        response.body() = "ok";
      } else {
        boost::json::object headers;
        for (const auto& field : request) {
          // A new key starts as null and becomes an array, so "X-A: 1" and "x-a: 2" end up as
          // "x-a": ["1","2"].
          auto& list = headers[lower(field.name_string())];
          if (!list.is_array()) list = boost::json::array();
          list.as_array().emplace_back(std::string(field.value()));
        }
        boost::json::object echo{{"method", std::string(request.method_string())},
                                 {"target", target},
                                 {"headers", std::move(headers)},
                                 {"body", request.body()}};
        response.set(http::field::content_type, "application/json");
        response.set("X-Custom", "kept");
        // Naming X-Custom-Hop in Connection makes it a hop-by-hop field, which a proxy must not
        // pass on, while X-Custom must get through.
        response.set(http::field::connection, "X-Custom-Hop");
        response.set("X-Custom-Hop", "dropped");
        response.body() = boost::json::serialize(echo);
      }
      // Comes after the Connection field is set, because it edits that field's tokens and a later
      // set() would wipe out a "close". prepare_payload() in turn needs the finished body to work
      // out Content-Length.
      response.keep_alive(keepAlive);
      response.prepare_payload();
      auto [writeError, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (writeError || !keepAlive) co_return;
    }
  }
};

LocalWebServer::LocalWebServer(kit::Executor executor) : state_(std::make_shared<State>(executor)) {
  // Weak, because the accept loop keeps this callback: a strong pointer would let the loop hold
  // the State that owns its own listener.
  std::weak_ptr<State> weak = state_;
  state_->listener.acceptEach([weak](tcp::socket socket) {
    auto self = weak.lock();
    if (!self) return;
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, State::serve(self, beast::tcp_stream(std::move(socket))), asio::detached);
  });
}

LocalWebServer::~LocalWebServer() { stop(); }

std::uint16_t LocalWebServer::port() const { return state_->listener.port(); }
std::size_t LocalWebServer::requestCount() const { return state_->requests; }
std::uint64_t LocalWebServer::bytesWritten() const { return state_->bytes; }

std::map<std::string, std::string> LocalWebServer::lastUpgradeHeaders() const {
  std::lock_guard lock(state_->mutex);
  return state_->upgradeHeaders;
}

std::pair<int, std::string> LocalWebServer::lastClientClose() const {
  std::lock_guard lock(state_->mutex);
  return state_->clientClose;
}

// Ends accepting only; connections already open are served until they end by themselves.
void LocalWebServer::stop() { state_->listener.close(); }

}  // namespace mobrel::testing
