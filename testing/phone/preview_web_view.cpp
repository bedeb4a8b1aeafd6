/*
 * Serves HTTP on a loopback port and turns each browser request into one exchange on the preview
 * link. The listener hands every accepted socket to its own serve coroutine, which reads requests
 * one after another and passes each to carry; carry sends the request frames, then writes the
 * answer's frames to the browser as chunks. Connections share the link and are told apart by
 * exchange id. Each serve coroutine holds State, so the link stays alive until the last connection
 * has ended, even after the web view is gone.
 */
#include "testing/phone/preview_web_view.hpp"

#include "testing/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

namespace mobrel::phone {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Frame = core::PreviewTunnelFrame;

namespace {

// A stream's next frame may be a while coming; the browser's own time-outs end it sooner.
constexpr std::chrono::seconds kFrameWait{60};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Headers of one hop only, which the tunnel's far end sets for itself.
bool hopByHop(const std::string& name) {
  static const char* const names[] = {"host", "connection", "keep-alive", "content-length", "transfer-encoding",
                                      "upgrade", "te", "trailer", "proxy-connection"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

struct PreviewWebView::State : std::enable_shared_from_this<State> {
  State(kit::Executor executor, std::shared_ptr<PreviewPhone> link)
      : listener(executor, testing::LoopbackListener::Options{}), link(std::move(link)) {}

  testing::LoopbackListener listener;
  std::shared_ptr<PreviewPhone> link;
  std::atomic<std::size_t> requests{0};
  std::mutex mutex;
  // Weak, so that the list does not keep a finished connection's stream alive; the serve coroutine
  // owns it.
  std::vector<std::weak_ptr<beast::tcp_stream>> streams;

  // One browser request through the link: false when the connection cannot go on.
  kit::Awaitable<bool> carry(beast::tcp_stream& stream, http::request<http::string_body> request) {
    // Counted before anything is sent, so a request that fails later is included. Atomic because
    // requestCount reads it without the mutex.
    ++requests;
    const auto id = link->newId();
    core::PreviewHeaders headers;
    for (const auto& field : request.base()) {
      auto name = lower(field.name_string());
      if (!hopByHop(name)) headers.push_back({std::move(name), std::string(field.value())});
    }
    co_await link->send(Frame::request(id, std::string(request.method_string()), std::string(request.target()), headers));
    for (auto& frame : Frame::dataFrames(id, request.body())) co_await link->send(std::move(frame));
    co_await link->send(Frame::end(id));

    auto head = co_await link->next(id, kFrameWait);
    const auto* response = head.as<Frame::Response>();
    // Nothing has been written to the browser yet, so a failure here can still become a proper 502
    // with the error's text. Its length is set by prepare_payload, which lets the connection carry
    // on afterwards if the write succeeds.
    if (!response) {
      http::response<http::string_body> failed{http::status::bad_gateway, request.version()};
      const auto* error = head.as<Frame::Error>();
      failed.body() = error ? error->message : "no answer";
      failed.prepare_payload();
      auto [ec, n] = co_await http::async_write(stream, failed, asio::as_tuple(asio::use_awaitable));
      (void)n;
      co_return !ec;
    }
    http::response<http::empty_body> out{static_cast<http::status>(response->status), request.version()};
    for (const auto& h : response->headers) {
      // insert adds a field where set would replace it, so repeated headers such as Set-Cookie all
      // reach the browser.
      if (!hopByHop(lower(h.name))) out.insert(h.name, h.value);
    }
    // The body's length is not known when the head is written, and a content-length from the far
    // end was filtered out above, so chunks mark where the body ends.
    out.chunked(true);
    out.keep_alive(request.keep_alive());
    http::response_serializer<http::empty_body> serializer{out};
    // Writes the head alone; empty_body gives the serializer nothing more to send, and the loop
    // below frames the chunks by hand.
    auto [headError, headBytes] = co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    (void)headBytes;
    if (headError) {
      co_await link->send(Frame::abort(id));
      co_return false;
    }
    for (;;) {
      auto next = co_await link->next(id, kFrameWait);
      if (const auto* data = next.as<Frame::Data>()) {
        auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(data->payload)),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
          // The browser has gone, so the far end is told to stop this exchange; the link itself
          // stays open for other connections.
          co_await link->send(Frame::abort(id));
          co_return false;
        }
        continue;
      }
      if (next.as<Frame::End>()) {
        auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
        (void)n;
        // The closing chunk completes the answer. Only then may the connection take another
        // request, and only if the browser asked to keep it.
        co_return !ec && request.keep_alive();
      }
      co_return false;  // an error frame: the answer breaks off, as a dropped connection would
    }
  }

  static kit::Awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<beast::tcp_stream> stream) {
    // Lives across requests, because a read may take in bytes of the following request, which the
    // next turn has to start from.
    beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::string_body> request;
        // as_tuple hands errors back as values, so a browser closing its connection ends the loop
        // without an exception.
        auto [ec, n] = co_await http::async_read(*stream, buffer, request, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) break;
        if (!co_await self->carry(*stream, std::move(request))) break;
      }
    } catch (const std::exception&) {
      // The link closed or ran out of time: the connection ends.
    }
    beast::error_code ignored;
    // Errors are ignored because the browser may have closed its side already.
    stream->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
  }
};

PreviewWebView::PreviewWebView(kit::Executor executor, std::shared_ptr<PreviewPhone> link)
    : state_(std::make_shared<State>(executor, std::move(link))) {
  std::weak_ptr<State> weak = state_;
  // The listener belongs to State, so a callback holding a strong pointer would form a cycle and
  // State would never be freed.
  state_->listener.acceptEach([weak](asio::ip::tcp::socket socket) {
    auto self = weak.lock();
    if (!self) return;
    const auto executor = socket.get_executor();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    {
      std::lock_guard lock(self->mutex);
      // Listed before serve starts, so close can find the connection from its first read on.
      self->streams.push_back(stream);
    }
    asio::co_spawn(executor, State::serve(self, stream), asio::detached);
  });
}

PreviewWebView::~PreviewWebView() { close(); }

std::uint16_t PreviewWebView::port() const { return state_->listener.port(); }

std::size_t PreviewWebView::requestCount() const { return state_->requests; }

void PreviewWebView::close() {
  state_->listener.close();
  std::vector<std::weak_ptr<beast::tcp_stream>> streams;
  {
    std::lock_guard lock(state_->mutex);
    // Taking the whole list under the lock leaves it empty, so a second close has no streams to
    // cancel.
    streams.swap(state_->streams);
  }
  for (auto& weak : streams) {
    if (auto stream = weak.lock()) {
      // A tcp_stream is not thread-safe, so the cancel runs on the stream's own executor. A
      // pending read or write then completes with an error, on which serve closes the socket.
      asio::post(stream->get_executor(), [stream] { stream->cancel(); });
    }
  }
}

}  // namespace mobrel::phone
