// The DeepSeek Harness web host's stream multiplexer: one WebSocket at /api/remote.mux
// carrying numbered streams ("$events", one "session/follow" per followed session). Frames
// out: {"type":"open",...} and {"type":"cancel",...}; frames in: "item", "end" and "error",
// each naming its stream.
//
// DshWebMux is an actor (a strand): calls run one at a time and resume on the caller's
// executor. It is single-use: once closed (by close() or by losing its link) every connect,
// open and ping throws DshWebError::disconnected. Concurrent connect() calls share one
// attempt and all see its outcome, a refused upgrade (401/403) as DshWebError::unauthorized.
// Incoming frames are handled in arrival order; items are buffered without bound, so a slow
// consumer never holds up the link.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "connectors/deepseek-harness/dsh_web_client.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace mobrel::kit {
class WebSocketConnection;
class WebSocketTransport;
}  // namespace mobrel::kit

namespace mobrel::connectors::dsh {

class DshWebMux;

// One open stream, consumed by one reader.
class DshWebStream {
 public:
  struct Item {
    JSONValue value;
    std::exception_ptr error;  // the stream's end with a failure
    // The item's frame as the host wrote it: what a request is read from, keys as the host
    // keeps them (`value` has been through our value).
    std::shared_ptr<const std::string> frame;
  };
  using Queue = kit::AsyncQueue<Item>;

  DshWebStream();  // an ended stream (for containers and the coroutine machinery)
  DshWebStream(std::string id, std::shared_ptr<Queue> queue, std::weak_ptr<DshWebMux> mux);
  const std::string& id() const noexcept { return state_->id; }
  // The next item; nullopt when the stream ended normally. Throws DshWebError::streamFailed
  // or ::disconnected when it ended so.
  kit::Awaitable<std::optional<JSONValue>> next();
  // The same, with the item's frame.
  kit::Awaitable<std::optional<Item>> nextItem();
  // Stops the stream from the consumer's side (one cancel frame, if it was still open).
  // Dropping the last copy of an unfinished stream does the same.
  void cancel();

 private:
  struct State {
    std::string id;
    std::shared_ptr<Queue> queue;
    std::weak_ptr<DshWebMux> mux;
    bool ended = false;
    ~State();
    void cancel();
  };
  std::shared_ptr<State> state_;
};

class DshWebMux : public std::enable_shared_from_this<DshWebMux> {
 public:
  using Cookie = std::function<std::string()>;
  using OnClose = std::function<kit::Awaitable<void>()>;

  // `cookie` is asked once per connection attempt.
  static std::shared_ptr<DshWebMux> make(kit::Executor executor, DshWebEndpoint endpoint, Cookie cookie,
                                         std::shared_ptr<kit::WebSocketTransport> transport);
  ~DshWebMux();

  kit::Awaitable<bool> isConnected();
  kit::Awaitable<void> setOnClose(OnClose onClose);
  kit::Awaitable<void> connect();
  kit::Awaitable<DshWebStream> openStream(std::string endpoint, JSONValue args);
  kit::Awaitable<DshWebStream> subscribeEvents();
  kit::Awaitable<DshWebStream> followSession(std::string sessionId, std::int64_t maxMessages);
  kit::Awaitable<void> cancelStream(std::string id);
  kit::Awaitable<void> ping();
  kit::Awaitable<void> close();

 private:
  friend class DshWebStream;
  struct Attempt;
  DshWebMux(kit::Executor executor, DshWebEndpoint endpoint, Cookie cookie,
            std::shared_ptr<kit::WebSocketTransport> transport);
  kit::Awaitable<void> runAttempt(std::shared_ptr<Attempt> attempt);
  kit::Awaitable<void> receiveLoop(std::shared_ptr<kit::WebSocketConnection> connection);
  void handleFrame(const std::string& text);
  void failAllStreams();

  kit::Strand strand_;
  DshWebEndpoint endpoint_;
  Cookie cookie_;
  std::shared_ptr<kit::WebSocketTransport> transport_;
  std::shared_ptr<kit::WebSocketConnection> connection_;
  std::shared_ptr<Attempt> connecting_;
  std::map<std::string, std::shared_ptr<DshWebStream::Queue>> streams_;
  std::int64_t nextStream_ = 0;
  bool closed_ = false;
  OnClose onClose_;
};

}  // namespace mobrel::connectors::dsh
