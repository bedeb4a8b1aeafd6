/*
 * Runs numbered streams over one WebSocket, with a queue per stream that the link fills and a
 * DshWebStream drains. connect() shares one runAttempt, which stores the connection and starts
 * receiveLoop; from there handleFrame looks up each frame's stream in streams_ and pushes to its
 * queue. The connection, the stream map and the closed flag are touched on the strand, but other
 * calls can run there whenever one is suspended, so state is looked up again after an await.
 * Whichever path takes an entry out of streams_ also finishes its queue, so that a waiting reader
 * wakes. openStream needs a completed connect().
 */
#include "connectors/deepseek-harness/dsh_web_mux.hpp"

#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/raw_json.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <limits>
#include <utility>

namespace mobrel::connectors::dsh {

namespace asio = boost::asio;

namespace {
// The results of tryPush go unchecked below, which relies on the capacity never being reached.
std::shared_ptr<DshWebStream::Queue> makeQueue() {
  return std::make_shared<DshWebStream::Queue>(std::numeric_limits<std::size_t>::max());
}
std::exception_ptr disconnectedError() { return std::make_exception_ptr(DshWebError::disconnected()); }
}  // namespace

// MARK: streams

DshWebStream::DshWebStream() : state_(std::make_shared<State>()) {
  // With the queue finished and `ended` set, next() yields nullopt at once and the destructor
  // sends no cancel.
  state_->queue = makeQueue();
  state_->queue->finish();
  state_->ended = true;
}

DshWebStream::DshWebStream(std::string id, std::shared_ptr<Queue> queue, std::weak_ptr<DshWebMux> mux)
    : state_(std::make_shared<State>()) {
  // Filled in place: a State that goes away unfinished cancels its stream.
  state_->id = std::move(id);
  // Shared with the mux's map: what is already buffered stays readable after the mux has dropped
  // its entry.
  state_->queue = std::move(queue);
  state_->mux = std::move(mux);
}

kit::Awaitable<std::optional<JSONValue>> DshWebStream::next() {
  auto item = co_await nextItem();
  if (!item) co_return std::nullopt;
  co_return std::move(item->value);
}

kit::Awaitable<std::optional<DshWebStream::Item>> DshWebStream::nextItem() {
  // Held for the whole wait, so that the stream object may go away meanwhile without its State
  // being destroyed, and so cancelled, under the pop.
  auto state = state_;
  auto item = co_await state->queue->pop();
  if (!item) {
    state->ended = true;
    co_return std::nullopt;
  }
  // A failure is queued behind the items that came before it, so the reader gets those first.
  // `ended` is set before the throw, since a stream that failed has nothing left to cancel.
  if (item->error) {
    state->ended = true;
    std::rethrow_exception(item->error);
  }
  co_return std::move(*item);
}

void DshWebStream::cancel() { state_->cancel(); }

void DshWebStream::State::cancel() {
  if (ended) return;
  // Set before anything else, so that an explicit cancel() followed by the destructor sends one
  // request, not two.
  ended = true;
  // The mux is held weakly: a stream that outlives its mux does nothing.
  if (auto owner = mux.lock()) {
    // Captures a copy of the id and not `this`, because the State may be in its destructor. The
    // strong owner keeps the mux alive until the cancel has run.
    auto body = [owner, id = id]() -> kit::Awaitable<void> { co_await owner->cancelStream(id); };
    asio::co_spawn(owner->strand_, std::move(body), asio::detached);
  }
}

DshWebStream::State::~State() { cancel(); }

// MARK: the mux

struct DshWebMux::Attempt {
  // Set only once `error` is final; waiters read `error` after it.
  kit::AsyncEvent done;
  std::exception_ptr error;
};

std::shared_ptr<DshWebMux> DshWebMux::make(kit::Executor executor, DshWebEndpoint endpoint, Cookie cookie,
                                           std::shared_ptr<kit::WebSocketTransport> transport) {
  // The constructor is private, which rules out make_shared; shared ownership is required because
  // the methods call shared_from_this().
  return std::shared_ptr<DshWebMux>(new DshWebMux(std::move(executor), endpoint, std::move(cookie), std::move(transport)));
}

DshWebMux::DshWebMux(kit::Executor executor, DshWebEndpoint endpoint, Cookie cookie,
                     std::shared_ptr<kit::WebSocketTransport> transport)
    : strand_(kit::makeStrand(executor)),
      endpoint_(endpoint),
      cookie_(std::move(cookie)),
      transport_(std::move(transport)) {}

DshWebMux::~DshWebMux() {
  // No hop to the strand: the coroutines that use the connection hold the mux, so none is left
  // when this runs.
  if (connection_) connection_->close();
}

kit::Awaitable<bool> DshWebMux::isConnected() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> kit::Awaitable<bool> {
    co_return self->connection_ != nullptr && !self->closed_;
  });
}

kit::Awaitable<void> DshWebMux::setOnClose(OnClose onClose) {
  // The callback runs when the link is lost, not after close(). Set it before connect(): a loss
  // that happens earlier is not reported later.
  return kit::onStrand(strand_, [self = shared_from_this(), onClose = std::move(onClose)]() mutable -> kit::Awaitable<void> {
    self->onClose_ = std::move(onClose);
    co_return;
  });
}

kit::Awaitable<void> DshWebMux::connect() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> kit::Awaitable<void> {
    if (self->closed_) throw DshWebError::disconnected();
    if (self->connection_) co_return;
    // A local copy, because runAttempt clears connecting_ before it wakes the waiters.
    auto attempt = self->connecting_;
    if (!attempt) {
      attempt = std::make_shared<Attempt>();
      self->connecting_ = attempt;
      // Spawned by itself, so that the attempt belongs to no single caller; later callers find it
      // in connecting_ and wait on the same event.
      asio::co_spawn(self->strand_, self->runAttempt(attempt), asio::detached);
    }
    co_await attempt->done.wait();
    // Every caller sharing the attempt sees the same outcome.
    if (attempt->error) std::rethrow_exception(attempt->error);
  });
}

kit::Awaitable<void> DshWebMux::runAttempt(std::shared_ptr<Attempt> attempt) {
  auto self = shared_from_this();
  std::shared_ptr<kit::WebSocketConnection> connection;
  try {
    // The cookie callback is called inside the try, so an exception from it also becomes the
    // attempt's error and the waiters still wake.
    connection = co_await transport_->connect(endpoint_.muxURL(), {{"Cookie", cookie_()}});
  } catch (const kit::WebSocketHandshakeFailed& failure) {
    attempt->error = (failure.status() == 401 || failure.status() == 403)
                         ? std::make_exception_ptr(DshWebError::unauthorized())
                         : std::current_exception();
  } catch (...) {
    attempt->error = std::current_exception();
  }
  // Cleared on failure too, so that the next connect() starts a new attempt instead of meeting the
  // old error.
  if (connecting_ == attempt) connecting_.reset();
  if (!attempt->error) {
    // close() may have run during the handshake. It could not reach this connection, which was not
    // yet in connection_, so it is closed here.
    if (closed_) {
      connection->close();
      attempt->error = disconnectedError();
    } else {
      // Stored before the loop starts, since receiveLoop compares its connection with this one to
      // tell whether a loss is its own to report.
      connection_ = connection;
      asio::co_spawn(strand_, receiveLoop(connection), asio::detached);
    }
  }
  attempt->done.set();
}

kit::Awaitable<DshWebStream> DshWebMux::openStream(std::string endpoint, JSONValue args) {
  return kit::onStrand(strand_, [self = shared_from_this(), endpoint = std::move(endpoint),
                                 args = std::move(args)]() mutable -> kit::Awaitable<DshWebStream> {
    if (!self->connection_ || self->closed_) throw DshWebError::disconnected();
    // The counter never goes back, so ids are "mobrel-1", "mobrel-2" and so on, and a late frame
    // of an ended stream cannot reach a newer one.
    const auto id = "mobrel-" + std::to_string(++self->nextStream_);
    auto queue = makeQueue();
    // Registered before the open frame goes, so that items right behind it are not lost.
    self->streams_[id] = queue;
    const auto frame = JSONValue::object({{"type", "open"},
                                          {"streamId", id},
                                          {"endpoint", endpoint},
                                          {"payload", JSONValue::object({{"args", std::move(args)}})}});
    std::string text;
    try {
      text = frame.jsonText();
    } catch (...) {
      text = "null";
    }
    // Keeps the connection alive through the send; close() or receiveLoop may reset connection_
    // meanwhile.
    auto connection = self->connection_;
    bool sent = true;
    try {
      co_await connection->send(std::move(text));
    } catch (...) {
      sent = false;
    }
    if (!sent) {
      // Searched again by id, because failAllStreams or an "end" frame may have removed the entry
      // during the send.
      if (auto it = self->streams_.find(id); it != self->streams_.end()) {
        it->second->tryPush({JSONValue(), disconnectedError()});
        it->second->finish();
        self->streams_.erase(it);
      }
      throw DshWebError::disconnected();
    }
    co_return DshWebStream(id, std::move(queue), self);
  });
}

kit::Awaitable<DshWebStream> DshWebMux::subscribeEvents() { return openStream("$events", JSONValue::object()); }

kit::Awaitable<DshWebStream> DshWebMux::followSession(std::string sessionId, std::int64_t maxMessages) {
  auto address = JSONValue::object({{"kind", "session"}, {"sessionId", std::move(sessionId)}});
  // For session "s1" and 50 messages the args are
  // {"request":{"address":{"kind":"session","sessionId":"s1"},"maxMessages":50}}. The limit is
  // passed on unchecked.
  return openStream("session/follow",
                    JSONValue::object({{"request", JSONValue::object({{"address", std::move(address)},
                                                                      {"maxMessages", maxMessages}})}}));
}

kit::Awaitable<void> DshWebMux::cancelStream(std::string id) {
  return kit::onStrand(strand_, [self = shared_from_this(), id = std::move(id)]() -> kit::Awaitable<void> {
    const auto it = self->streams_.find(id);
    // Already ended by the host, cancelled or failed: no frame is sent.
    if (it == self->streams_.end()) co_return;
    auto queue = it->second;
    // Removed before the send suspends, so that frames still arriving for this id are dropped and
    // a second cancel finds nothing.
    self->streams_.erase(it);
    queue->finish();
    if (self->connection_ && !self->closed_) {
      auto connection = self->connection_;
      try {
        // A failed send is ignored: the reader's side is already finished.
        co_await connection->send(JSONValue::object({{"type", "cancel"}, {"streamId", id}}).jsonText());
      } catch (...) {
      }
    }
  });
}

kit::Awaitable<void> DshWebMux::ping() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> kit::Awaitable<void> {
    if (!self->connection_ || self->closed_) throw DshWebError::disconnected();
    auto connection = self->connection_;
    co_await connection->ping();
  });
}

kit::Awaitable<void> DshWebMux::close() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> kit::Awaitable<void> {
    if (self->closed_) co_return;
    // Set before the connection closes, so that receiveLoop, when its receive fails, returns
    // without calling onClose_.
    self->closed_ = true;
    if (self->connection_) self->connection_->close();
    self->connection_.reset();
    self->failAllStreams();
    co_return;
  });
}

kit::Awaitable<void> DshWebMux::receiveLoop(std::shared_ptr<kit::WebSocketConnection> connection) {
  // Keeps the mux alive for as long as the loop runs, that is until receive() throws.
  auto self = shared_from_this();
  for (;;) {
    std::string text;
    try {
      text = co_await connection->receive();
    } catch (...) {
      break;
    }
    handleFrame(text);
  }
  if (closed_ || connection_ != connection) co_return;
  // The mux is fully closed and its streams failed before the callback runs, so the callback sees
  // the final state.
  closed_ = true;
  connection_.reset();
  connection->close();
  failAllStreams();
  if (onClose_) {
    // Copied, because setOnClose may replace the member while the callback is suspended.
    auto onClose = onClose_;
    co_await onClose();
  }
}

namespace {

// An events item our parser refuses (a lone surrogate, NaN, nesting past our bound): an
// approval or question the host asks this way still waits for its answer. Its routing
// members are read without the parser; the request itself is read from the frame (and found
// unreadable) where it is handled. Nothing else of such a frame can be used.
std::optional<JSONValue> unreadableItem(const std::string& text) {
  namespace RawJSON = kit::RawJSON;
  // A missing member compares unequal as well, so only a frame that names both types gets through.
  if (RawJSON::text(text, {"type"}) != "item" || RawJSON::text(text, {"value", "type"}) != "waterfall") return std::nullopt;
  auto item = JSONValue::object({{"type", "waterfall"}});
  for (std::string_view key : {"eventId", "agentId", "event"}) {
    auto value = RawJSON::text(text, {"value", key});
    if (!value) return std::nullopt;  // nothing to answer it by
    item.set(std::string(key), *value);
  }
  return item;
}

}  // namespace

void DshWebMux::handleFrame(const std::string& text) {
  JSONValue frame;
  try {
    frame = JSONValue::parse(text);
  } catch (...) {
    const auto id = kit::RawJSON::text(text, {"streamId"});
    const auto item = unreadableItem(text);
    const auto stream = id ? streams_.find(*id) : streams_.end();
    if (item && stream != streams_.end()) {
      // Declined (and logged) where it is handled.
      stream->second->tryPush({*item, nullptr, std::make_shared<const std::string>(text)});
    } else {
      platform::log("dsh")->error("dsh web: unreadable frame ({} bytes): {}; dropped", text.size(),
                                  kit::RawJSON::whyUnreadable(text, JSONValue::kMaxParseDepth));
    }
    return;
  }
  const auto id = DshJSON::string(frame["streamId"]);
  // Frames with no stream id, or with one no longer in the map, are ignored; the latter is normal
  // just after a cancel.
  if (!id) return;
  const auto it = streams_.find(*id);
  if (it == streams_.end()) return;
  const auto type = DshJSON::string(frame["type"]);
  if (type == "item") {
    const auto* value = frame["value"];
    // An item without a "value" is still delivered, with a default JSONValue.
    it->second->tryPush({value != nullptr ? *value : JSONValue(), nullptr, std::make_shared<const std::string>(text)});
  } else if (type == "end") {
    // The queue is copied out first, as erasing invalidates `it`.
    auto queue = it->second;
    streams_.erase(it);
    queue->finish();
  } else if (type == "error") {
    auto queue = it->second;
    streams_.erase(it);
    // Pushed before finish(), so that the reader meets the error and not a normal end.
    queue->tryPush({JSONValue(), std::make_exception_ptr(DshWebError::streamFailed(
                                     DshJSON::string(frame.lookup({"error", "code"})),
                                     DshJSON::string(frame.lookup({"error", "message"})).value_or("流出错了")))});
    queue->finish();
  }
}

void DshWebMux::failAllStreams() {
  // Moved out first, so that the map is already empty while the queues are being failed.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, queue] : streams) {
    queue->tryPush({JSONValue(), disconnectedError()});
    queue->finish();
  }
}

}  // namespace mobrel::connectors::dsh
