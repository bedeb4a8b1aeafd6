// The link over one stream type, written once for both; included only by
// web_socket_link_plain.cpp and web_socket_link_tls.cpp, which instantiate it for one each (the
// TLS link's reading and writing loops in web_socket_link_tls_io.cpp).
#pragma once

#include "MobrelConnectorKit/transports/web_socket_link.hpp"

#include "MobrelConnectorKit/transports/loopback_peer.hpp"
#include "MobrelConnectorKit/transports/tls_client_context.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "MobrelProtocol/protocol_version.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <deque>
#include <map>

// Declared only: the TLS stream is defined (and instantiated) in web_socket_link_tls.cpp alone.
namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}  // namespace boost::beast

namespace mobrel::kit::web_socket_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

// A close handshake that the peer does not finish in this time is cut off.
inline constexpr std::chrono::seconds kCloseHandshakeTimeout{5};
// Messages read ahead of the receiver; beyond this the reader waits (pongs then wait too).
inline constexpr std::size_t kMaxBufferedMessages = 64;

using PlainStream = beast::tcp_stream;
using SecureStream = beast::ssl_stream<beast::tcp_stream>;


// Mutable state belongs to strand_, which the public calls reach by posting or hopping. Outgoing
// frames pass through outbox_ to a single writeLoop; incoming messages go from readLoop through
// deliver() to a waiting receiver or into inbox_. The first error that ends reading is kept in
// terminal_ and given to whoever waits or calls later.
template <class Stream>
class StreamLink final : public BeastWebSocketConnection::Link, public std::enable_shared_from_this<StreamLink<Stream>> {
 public:
  StreamLink(LinkSettings settings, ssl::context* context)
      : strand_(std::move(settings.strand)),
        owner_(std::move(settings.owner)),
        ws_(makeStream(strand_, context)),
        clock_(std::move(settings.clock)),
        pongTimeout_(settings.pongTimeout),
        alwaysCheckPeer_(settings.alwaysCheckLoopbackPeer) {
    ws_.read_message_max(settings.maximumMessageSize);
  }

  const Strand& strand() const override { return strand_; }

  // Has to be spawned on strand(), since it reads aborted_ and uses the stream directly. It
  // resolves, connects, secures or checks the peer, upgrades, and then starts readLoop.
  // stopIfAborted() follows each wait, so an abort() in the meantime is reported as
  // operation_aborted and not as whatever error the closed socket gave.
  Awaitable<void> open(Target target, std::map<std::string, std::string> headers) override {
    auto self = this->shared_from_this();
    // An abandoned attempt (time-out, cancelled caller) stops at its next step: abort() only
    // closes what exists, and the resolver finishes on a thread of its own.
    auto [resolveError, endpoints] =
        co_await resolver_.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
    stopIfAborted();
    if (resolveError) throw system_error(resolveError);
    auto [connectError, endpoint] =
        co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    stopIfAborted();
    if (connectError) throw system_error(connectError);
    // Switches off the TCP stream's own timer; from here on the limits are the WebSocket options
    // below and the caller's time-out.
    beast::get_lowest_layer(ws_).expires_never();
    // Small frames (an acknowledgement, then a result) go out at once, not behind the
    // peer's delayed acknowledgement of the one before.
    error_code noDelayError;
    // A failure is ignored, as it would cost only latency.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), noDelayError);
    if constexpr (std::is_same_v<Stream, SecureStream>) {
      // Has to come before the handshake, which works with what is set on this handle.
      TLSClientContext::prepareConnection(ws_.next_layer().native_handle(), target.host, target.hostIsAddress);
      auto [handshakeError] =
          co_await ws_.next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      stopIfAborted();
      if (handshakeError) throw system_error(handshakeError);
    } else {
      // The check runs before the upgrade request is written: if it throws, no header, and so no
      // credential, has left this process.
      const bool credentials = std::any_of(headers.begin(), headers.end(),
                                           [](const auto& header) { return carriesCredentials(header.first); });
      if (credentials || alwaysCheckPeer_) requireOwnLoopbackPeer(beast::get_lowest_layer(ws_).socket().native_handle());
    }
    // set() replaces a field of the same name regardless of case, while the map tells cases apart:
    // with both "X-A" and "x-a" given, the later in map order, "x-a", is the one sent.
    ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    // The opening handshake runs under the caller's request time-out.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // The raw `this` is enough because ws_ is a member and holds the callback; a shared pointer
    // here would keep the link alive forever. Beast calls it from within a read, so pongs are
    // noticed only while readLoop is reading.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) onPong(payload);
    });

    // Beast marks the response 500 before it reads anything and hands over the response it
    // read only once a whole head has arrived: the status counts when the handshake succeeded
    // or failed on what that head said (a websocket error), not when nothing came back.
    websocket::response_type response;
    auto [ec] = co_await ws_.async_handshake(response, target.hostHeader, target.resource, asio::as_tuple(asio::use_awaitable));
    stopIfAborted();
    // Beast's WebSocket errors share one category, so the category of upgrade_declined stands for
    // them all. A 401 answer is declined and stores 401; a reset connection has another category
    // and leaves 0.
    if (!ec || ec.category() == make_error_code(websocket::error::upgrade_declined).category()) {
      status.store(static_cast<int>(response.result_int()));
    }
    if (ec) throw system_error(ec);
    if (auto found = response.find(protocol::ProtocolVersion::header); found != response.end()) {
      setAnnouncedVersion(std::string(found->value()));
    }
    // Beast applies its handshake time-out to the closing handshake too. Set after the upgrade,
    // the 5 seconds limit closing alone, and an idle connection is never timed out.
    ws_.set_option(websocket::stream_base::timeout{kCloseHandshakeTimeout, websocket::stream_base::none(), false});
    // The loop holds `self`, so the link lives at least as long as it is being read.
    asio::co_spawn(strand_, readLoop(self), asio::detached);
  }

  // Completes when the frame has been written, which does not mean that the peer has read it. The
  // box carries the result from writeLoop's callback back to this coroutine, and a write error is
  // thrown as system_error.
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

  // Messages already in inbox_ are still handed out after the link has ended; terminal_ is thrown
  // only once inbox_ is empty. With neither at hand the caller joins receivers_, which is served
  // first come, first served.
  Awaitable<Message> receive() override {
    auto self = this->shared_from_this();
    auto body = [self]() -> Awaitable<Message> {
      if (!self->inbox_.empty()) {
        Message message = std::move(self->inbox_.front());
        self->inbox_.pop_front();
        // A readLoop paused on a full inbox_ may now have room.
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

  Awaitable<void> ping() override { return pingWithin(pongTimeout_); }

  // Sends a ping with a new decimal id as its payload and waits for the pong. Any failure, a
  // missed pong included, aborts the whole link.
  Awaitable<void> pingWithin(Clock::Duration timeout) override {
    auto self = this->shared_from_this();
    // Named, not temporaries in the co_await operand (g++ 12 destroys those twice).
    std::function<void()> abortLink = [self] { self->abort(); };
    std::function<void(std::function<void(std::exception_ptr)>)> sendPing =
          [self](std::function<void(std::exception_ptr)> completion) {
            // pingWithTimeout calls this on its caller's executor, so the post is what brings
            // pings_ and terminal_ back under the strand.
            asio::post(self->strand_, [self, completion = std::move(completion)]() mutable {
              if (self->terminal_) {
                completion(self->terminal_);
                return;
              }
              const auto id = ++self->lastPing_;
              // Registered before the frame is queued, so that a quick pong finds its entry.
              self->pings_.emplace(id, std::move(completion));
              self->enqueue(Outgoing{Outgoing::Kind::ping, std::to_string(id), [self, id](error_code ec) {
                                       // A successful write proves nothing yet: the entry stays
                                       // until onPong() or finish() completes it. After a write
                                       // error it may already be gone, hence the lookup.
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
      co_await pingWithTimeout(clock_, timeout, std::move(abortLink), std::move(sendPing));
    } catch (...) {
      // Covers failures in which abortLink was not called, such as a write error. A repeated
      // abort() does nothing.
      abort();
      throw;
    }
  }

  // The close frame takes its place in outbox_, so frames queued earlier go out first. A repeated
  // call, or one after abort(), does nothing.
  void close() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      if (self->closing_ || self->aborted_) return;
      self->closing_ = true;
      // Here readLoop has not started or has already ended, so the socket is dropped without a
      // closing handshake.
      if (!self->reading_) {
        self->dropConnection();
        return;
      }
      // Frees a reader paused on a full inbox_; it sees closing_ and goes on reading.
      self->wakeReader();
      self->enqueue(Outgoing{Outgoing::Kind::close, {}, [self](error_code ec) {
                               if (ec) self->dropConnection();
                             }});
    });
  }

  // Works at any stage: a name lookup is cancelled, a pending socket operation fails, open() stops
  // at its next check, and writeLoop fails what is still queued.
  void abort() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      if (self->aborted_) return;
      self->aborted_ = true;
      self->resolver_.cancel();
      self->dropConnection();
    });
  }

  void setMaximumMessageSize(std::size_t bytes) override {
    asio::post(strand_, [self = this->shared_from_this(), bytes] { self->ws_.read_message_max(bytes); });
  }

 private:
  // One queued frame. `done` runs on the strand with the result of the write, or with
  // operation_aborted when the link was aborted first.
  struct Outgoing {
    enum class Kind { text, binary, ping, close };
    Kind kind;
    std::string payload;
    std::function<void(error_code)> done;
  };

  // Returned without a copy or move, straight into ws_. The secure stream dereferences `context`,
  // which must not be null there; the plain one ignores it.
  static websocket::stream<Stream> makeStream(const Strand& strand, ssl::context* context) {
    if constexpr (std::is_same_v<Stream, SecureStream>) {
      return websocket::stream<Stream>(strand, *context);
    } else {
      (void)context;
      return websocket::stream<Stream>(strand);
    }
  }

  // ---- strand only ----

  void stopIfAborted() const {
    if (aborted_) throw system_error(asio::error::operation_aborted);
  }

  // Closing the socket makes a pending read fail, after which readLoop calls finish() itself. When
  // nobody is reading, finish() has to be called here, or waiting receivers and pings would never
  // be resumed.
  void dropConnection() {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (!reading_) finish(asio::error::operation_aborted);
    wakeReader();
  }

  // Beast allows one write at a time, so a single writeLoop sends everything. writing_ is set
  // before the spawned loop has run, so a second item queued right away does not start another.
  void enqueue(Outgoing item) {
    outbox_.push_back(std::move(item));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(strand_, writeLoop(this->shared_from_this()), asio::detached);
    }
  }

  // The message side of the link (web_socket_stream_link_io.hpp), built in a unit of its own for
  // the TLS stream.
  static Awaitable<void> writeLoop(std::shared_ptr<StreamLink> self);
  static Awaitable<void> readLoop(std::shared_ptr<StreamLink> self);

  // Does nothing unless readLoop is paused, since space_ is set only then.
  void wakeReader() {
    if (space_) {
      space_->resumeReturning();
      space_.reset();
    }
  }

  // inbox_ grows only while nobody waits, and receive() waits only while inbox_ is empty, so at
  // most one of the two queues holds anything and the order of arrival is kept.
  void deliver(Message message) {
    if (!receivers_.empty()) {
      auto receiver = std::move(receivers_.front());
      receivers_.pop_front();
      receiver->resumeReturning(std::move(message));
      return;
    }
    inbox_.push_back(std::move(message));
  }

  // Ends the link once; later calls leave the first error in place. A close frame with code 1001
  // and reason "bye" becomes WebSocketClosed(1001, "bye"), any other error a system_error.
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
    // Moved out first, so that a callback cannot change the map being walked.
    auto pings = std::move(pings_);
    pings_.clear();
    for (auto& [id, done] : pings) done(terminal_);
  }

  // Reads the payload as the decimal id that pingWithin() sent: "12" gives 1, then 12. With pings
  // 5, 6, 7 and 9 waiting, a pong "7" completes 5, 6 and 7 and leaves 9. An empty payload gives 0
  // and matches nothing, as ids start at 1.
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

  // The order counts: ws_ and resolver_ are built from strand_, and as members are destroyed in
  // reverse, the stream is gone before owner_ lets go of the TLS context.
  Strand strand_;
  std::shared_ptr<void> owner_;  // keeps the TLS context alive
  websocket::stream<Stream> ws_;
  tcp::resolver resolver_{strand_};
  std::shared_ptr<Clock> clock_;
  Clock::Duration pongTimeout_;
  bool alwaysCheckPeer_ = false;

  std::deque<Message> inbox_;
  std::deque<std::shared_ptr<OneShotContinuation<Message>>> receivers_;
  std::shared_ptr<OneShotContinuation<void>> space_;
  // Null until finish() sets it, and never changed after that.
  std::exception_ptr terminal_;
  std::deque<Outgoing> outbox_;
  bool writing_ = false;
  // True from the start of readLoop until its read fails; close() and dropConnection() use it to
  // tell who must call finish().
  bool reading_ = false;
  bool closing_ = false;
  bool aborted_ = false;
  // Ordered by id, which lets onPong() complete the oldest pings first.
  std::map<std::uint64_t, std::function<void(std::exception_ptr)>> pings_;
  std::uint64_t lastPing_ = 0;
};

}  // namespace mobrel::kit::web_socket_detail
