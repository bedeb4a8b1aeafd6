/*
 * Sorts the frames of one tunnel connection by request id and answers those meant for the
 * workspace. A workspace request is gathered in `pending_`, moves to `running_` when
 * `startRequest` gives it a cancellable task, and is answered through `respond`; web sockets live
 * in `sockets_` until they close. Requests the routes do not handle go to a forwarder for the
 * screen service's current port. `mutex_` guards these maps: `handle` decides under it, but awaits
 * and calls into tasks and socket handlers after letting it go, since their callbacks lock it
 * again.
 */
#include "MobrelAgentCore/workspace/workspace_tunnel_handler.hpp"

#include "MobrelConnectorKit/runtime/percent_decoding.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>

namespace mobrel::core {

namespace {

namespace asio = boost::asio;
using Frame = PreviewTunnelFrame;

bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Replies may hold private files or changing status, so caches must not keep them, and browsers
// must not guess another content type.
PreviewHeaders replyHeaders(std::string_view contentType) {
  return {{"content-type", std::string(contentType)}, {"cache-control", "no-store"}, {"x-content-type-options", "nosniff"}};
}

// Data frames of one body, then "end" unless a frame was refused.
asio::awaitable<bool> sendBody(PreviewFrameSink& sink, std::int64_t id, std::string_view body) {
  // Sends data frames only and leaves the end frame to the caller. A streamed reply comes through
  // here once per block, so an end sent here would close it after the first.
  for (auto& frame : Frame::dataFrames(id, body)) {
    if (!co_await sink.send(std::move(frame))) co_return false;
  }
  co_return true;
}

}  // namespace

// One request being answered: its task, and the way to cancel it on the task's own strand.
struct WorkspaceTunnelHandler::Run {
  explicit Run(kit::Strand s) : strand(std::move(s)) {}
  std::uint64_t token = 0;
  kit::Strand strand;
  asio::cancellation_signal signal;
  bool finished = false;  // on `strand`

  // A cancellation signal is not thread-safe, so it is emitted on the strand the task runs on, and
  // not after the task has finished. The `self` argument keeps the Run alive until that happens,
  // as the caller has already taken it out of `running_`.
  void cancel(const std::shared_ptr<Run>& self) {
    asio::dispatch(strand, [self] {
      if (!self->finished) self->signal.emit(asio::cancellation_type::terminal);
    });
  }
};

WorkspaceTunnelHandler::WorkspaceTunnelHandler(Options options) : options_(std::move(options)) {}

std::shared_ptr<WorkspaceTunnelHandler> WorkspaceTunnelHandler::make(Options options) {
  return std::shared_ptr<WorkspaceTunnelHandler>(new WorkspaceTunnelHandler(std::move(options)));
}

// Splits a request target into its path and decoded query. "/list?a=1&&b&a=2" gives "/list" with
// a="2" and b="": empty items are skipped, a name without "=" gets an empty value, and the last
// duplicate wins. A part that cannot be decoded empties the whole query but keeps the path.
std::pair<std::string, std::map<std::string, std::string>> WorkspaceTunnelHandler::splitTarget(std::string_view target) {
  const auto mark = target.find('?');
  std::string path(target.substr(0, mark));
  if (path.empty()) path = "/";
  std::map<std::string, std::string> query;
  if (mark == std::string_view::npos) return {std::move(path), std::move(query)};
  const auto text = target.substr(mark + 1);
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const auto item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const auto equals = item.find('=');
    auto name = kit::percentDecoded(item.substr(0, equals));
    auto value = equals == std::string_view::npos ? std::optional<std::string>("") : kit::percentDecoded(item.substr(equals + 1));
    if (!name || !value) return {std::move(path), {}};
    query[*name] = std::move(*value);
  }
  return {std::move(path), std::move(query)};
}

kit::Awaitable<void> WorkspaceTunnelHandler::respond(WorkspaceHTTPResponse response, std::int64_t id,
                                                     std::shared_ptr<PreviewFrameSink> sink) {
  if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
  if (auto* json = std::get_if<WorkspaceHTTPResponse::JSON>(&response.value)) {
    if (!co_await sink->send(Frame::response(id, 200, replyHeaders("application/json")))) co_return;
    if (co_await sendBody(*sink, id, json->body)) co_await sink->send(Frame::end(id));
    co_return;
  }
  if (auto* text = std::get_if<WorkspaceHTTPResponse::Text>(&response.value)) {
    if (!co_await sink->send(Frame::response(id, text->status, replyHeaders("text/plain; charset=utf-8")))) co_return;
    if (co_await sendBody(*sink, id, text->message)) co_await sink->send(Frame::end(id));
    co_return;
  }
  auto& stream = std::get<WorkspaceHTTPResponse::Stream>(response.value);
  if (!co_await sink->send(Frame::response(id, 200, replyHeaders("application/octet-stream")))) co_return;
  // Shared, so that copies of `write` and the code after the writer see the same refusal. Once it
  // is set, later blocks are turned away without reaching the sink.
  auto failed = std::make_shared<bool>(false);
  const auto state = co_await asio::this_coro::cancellation_state;
  WorkspaceHTTPResponse::Write write = [sink, id, failed, state](protocol::Bytes block) -> kit::Awaitable<bool> {
    if (*failed || isCancelled(state)) co_return false;
    if (!co_await sendBody(*sink, id, protocol::asText(block))) {
      *failed = true;
      co_return false;
    }
    co_return true;
  };
  bool threw = false;
  try {
    co_await stream.writer(write);
  } catch (...) {
    threw = true;
  }
  if (*failed || isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
  // The 200 has already gone out, so a writer that throws can only be reported by an error frame
  // in place of the end. After a refusal or a cancel neither is sent.
  co_await sink->send(threw ? Frame::error(id, "workspace stream failed") : Frame::end(id));
}

kit::Awaitable<void> WorkspaceTunnelHandler::handle(PreviewTunnelFrame frame) {
  const auto id = frame.id;
  enum class Then { nothing, start, forward, screen } then = Then::nothing;
  std::shared_ptr<WorkspaceSocketHandler> socketHandler;
  std::shared_ptr<Run> cancelled;
  {
    std::lock_guard lock(mutex_);
    if (isShutDown_) co_return;
    if (auto* request = frame.as<Frame::Request>()) {
      auto [path, query] = splitTarget(request->path);
      std::string method = request->method;
      std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
      if (options_.routes->handles(method, path)) {
        // GET and HEAD start without waiting for the end frame, which is dropped if it arrives
        // while they run. Other methods stay in `pending_` and collect their body until the end
        // frame comes.
        const bool startNow = method == "GET" || method == "HEAD";
        pending_[id] = Pending{.method = std::move(method), .path = std::move(path), .query = std::move(query)};
        if (startNow) then = Then::start;
      } else {
        then = Then::screen;
      }
    } else if (auto* data = frame.as<Frame::Data>()) {
      if (auto it = pending_.find(id); it != pending_.end()) {
        // Checked before appending, so a stored body never exceeds the limit; one of exactly
        // `maxBodyBytes` still passes.
        if (it->second.body.size() + data->payload.size() > maxBodyBytes) {
          pending_.erase(it);
          answerApart(id, 413, "request body too large");
        } else {
          it->second.body += data->payload;
        }
      } else if (!running_.contains(id)) {
        then = Then::forward;
      }
    } else if (frame.as<Frame::End>()) {
      if (pending_.contains(id)) {
        then = Then::start;
      } else if (!running_.contains(id)) {
        then = Then::forward;
      }
    } else if (frame.as<Frame::Abort>()) {
      if (auto it = pending_.find(id); it != pending_.end()) {
        pending_.erase(it);
      } else {
        // The entry goes at once, before the task has stopped, so the id is free for a new
        // request. An id unknown here may belong to the screen, so its abort is passed on.
        if (auto it = running_.find(id); it != running_.end()) {
          cancelled = it->second;
          running_.erase(it);
        } else {
          then = Then::forward;
        }
      }
    } else if (frame.as<Frame::WebSocketMessage>()) {
      if (auto it = sockets_.find(id); it != sockets_.end()) {
        socketHandler = it->second;
      }
    } else if (frame.as<Frame::WebSocketClose>()) {
      if (auto it = sockets_.find(id); it != sockets_.end()) {
        socketHandler = it->second;
        sockets_.erase(it);
      }
    }
  }
  // Done without the lock: dispatch may run the cancellation inline, and a task that ends locks
  // `mutex_` in `finishRequest`.
  if (cancelled) cancelled->cancel(cancelled);
  if (auto* open = frame.as<Frame::WebSocketOpen>()) {
    openSocket(id, open->path);
    co_return;
  }
  if (socketHandler) {
    if (auto* message = frame.as<Frame::WebSocketMessage>()) {
      protocol::Bytes bytes(message->payload.begin(), message->payload.end());
      socketHandler->receive(std::move(bytes), message->text);
    } else {
      socketHandler->closed();
    }
    co_return;
  }
  switch (then) {
    case Then::nothing: break;
    case Then::start: startRequest(id); break;
    case Then::forward: co_await forwardToScreen(std::move(frame)); break;
    case Then::screen:
      if (auto forwarder = screenForwarder()) {
        co_await forwarder->handle(std::move(frame));
      } else {
        answerApart(id, 404, "not found");
      }
      break;
  }
}

// Answers from a coroutine of its own, so the caller need not wait for the sink. It captures the
// sink and not the handler, which may be gone by then.
void WorkspaceTunnelHandler::answerApart(std::int64_t id, int status, std::string message) {
  asio::co_spawn(
      options_.executor,
      [sink = options_.sink, id, status, message = std::move(message)]() -> kit::Awaitable<void> {
        co_await respond({WorkspaceHTTPResponse::Text{.status = status, .message = message}}, id, sink);
      },
      asio::detached);
}

void WorkspaceTunnelHandler::startRequest(std::int64_t id) {
  std::shared_ptr<Run> earlier;
  auto run = std::make_shared<Run>(kit::makeStrand(options_.executor));
  WorkspaceHTTPRequest request;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    // An end frame handled on another thread can ask for the same start. The first call takes the
    // entry and the second finds nothing, so the request runs once.
    if (it == pending_.end()) return;
    request = {.method = std::move(it->second.method),
               .path = std::move(it->second.path),
               .query = std::move(it->second.query),
               .body = std::move(it->second.body)};
    pending_.erase(it);
    if (auto old = running_.find(id); old != running_.end()) {
      earlier = old->second;
      running_.erase(old);
    }
    run->token = ++nextToken_;
    running_[id] = run;
  }
  if (earlier) earlier->cancel(earlier);
  std::weak_ptr<WorkspaceTunnelHandler> weak = weak_from_this();
  auto routes = options_.routes;
  auto sink = options_.sink;
  const auto token = run->token;
  // The spawn happens on the run's strand so that binding the signal's slot cannot overlap with an
  // emit from `cancel`.
  asio::dispatch(run->strand, [run, weak, routes, sink, id, token, request = std::move(request)]() mutable {
    asio::co_spawn(
        run->strand,
        [run, weak, routes, sink, id, token, request = std::move(request)]() mutable -> kit::Awaitable<void> {
          // Cancelling makes a pending await throw. The exception ends here so that the run is
          // still marked finished and taken out of `running_`.
          try {
            auto response = co_await routes->route(std::move(request));
            co_await respond(std::move(response), id, sink);
          } catch (...) {
          }
          run->finished = true;
          if (auto self = weak.lock()) self->finishRequest(id, token);
        },
        asio::bind_cancellation_slot(run->signal.slot(), asio::detached));
  });
}

void WorkspaceTunnelHandler::finishRequest(std::int64_t id, std::uint64_t token) {
  std::lock_guard lock(mutex_);
  // The id may have been reused. If request 7 ran with token 1 and was replaced by a run with
  // token 2, the late finish of the first finds token 2 and leaves the new entry alone.
  if (auto it = running_.find(id); it != running_.end() && it->second->token == token) running_.erase(it);
}

void WorkspaceTunnelHandler::openSocket(std::int64_t id, const std::string& target) {
  auto [path, query] = splitTarget(target);
  auto sink = options_.sink;
  const auto closeApart = [this, sink, id](std::string reason) {
    asio::co_spawn(
        options_.executor,
        [sink, id, reason = std::move(reason)]() -> kit::Awaitable<void> {
          co_await sink->send(Frame::webSocketClose(id, 1011, reason));
        },
        asio::detached);
  };
  if (!options_.routes->acceptsSocket(path)) {
    closeApart("not supported");
    return;
  }
  std::weak_ptr<WorkspaceTunnelHandler> weak = weak_from_this();
  auto socket = std::make_shared<WorkspaceSocket>(
      id,
      [sink, id](protocol::Bytes message) -> kit::Awaitable<bool> {
        co_return co_await sink->send(Frame::webSocketMessage(id, false, std::string(protocol::asText(message))));
      },
      [sink, id](int code, std::string reason) -> kit::Awaitable<void> {
        std::optional<std::string> why;
        if (!reason.empty()) why = std::move(reason);
        co_await sink->send(Frame::webSocketClose(id, code, std::move(why)));
      },
      [weak, id] {
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mutex_);
          self->sockets_.erase(id);
        }
      });
  auto handler = options_.routes->makeSocketHandler(path, query, socket);
  if (!handler) {
    socket->markClosed();
    closeApart("unavailable");
    return;
  }
  std::shared_ptr<WorkspaceSocketHandler> earlier;
  {
    std::lock_guard lock(mutex_);
    if (auto it = sockets_.find(id); it != sockets_.end()) earlier = it->second;
    sockets_[id] = handler;
  }
  if (earlier) earlier->closed();
  asio::co_spawn(
      options_.executor,
      [weak, sink, id, handler]() -> kit::Awaitable<void> {
        // The handler starts only once the accept has been sent, so nothing it sends can come
        // before it. If the accept is refused, the entry is removed only if it is still this
        // handler, as the id may have been opened again.
        if (co_await sink->send(Frame::webSocketAccept(id))) {
          handler->start();
          co_return;
        }
        handler->closed();
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mutex_);
          if (auto it = self->sockets_.find(id); it != self->sockets_.end() && it->second == handler) {
            self->sockets_.erase(it);
          }
        }
      },
      asio::detached);
}

// Returns the forwarder for the screen's current port, making one if there is none or the port has
// changed. Without a port the result is null, and `handle` answers 404.
std::shared_ptr<PreviewTunnelHandler> WorkspaceTunnelHandler::screenForwarder() {
  const auto port = options_.screenPort ? options_.screenPort() : std::nullopt;
  if (!port || !options_.makeForwarder) return nullptr;
  std::vector<std::shared_ptr<PreviewTunnelHandler>> pushedOut;
  std::shared_ptr<PreviewTunnelHandler> current;
  {
    std::lock_guard lock(mutex_);
    if (forwarder_ && forwarderPort_ == port) return forwarder_;
    // The old forwarder may still be serving requests, so it is set aside and not shut down at
    // once. Beyond `maxRetiredForwarders` the oldest are dropped and shut down after the lock is
    // released.
    if (forwarder_) retired_.push_back(std::move(forwarder_));
    while (retired_.size() > maxRetiredForwarders) {
      pushedOut.push_back(std::move(retired_.front()));
      retired_.pop_front();
    }
    forwarder_ = options_.makeForwarder(*port, options_.sink);
    forwarderPort_ = port;
    current = forwarder_;
  }
  for (auto& old : pushedOut) {
    asio::co_spawn(options_.executor, [old]() -> kit::Awaitable<void> { co_await old->shutDown(); }, asio::detached);
  }
  return current;
}

// Nothing records which forwarder took a request, so later frames of an id go to the current one
// and to all retired ones. The list is copied because the lock must not be held across an await.
kit::Awaitable<void> WorkspaceTunnelHandler::forwardToScreen(PreviewTunnelFrame frame) {
  std::vector<std::shared_ptr<PreviewTunnelHandler>> all;
  {
    std::lock_guard lock(mutex_);
    if (forwarder_) all.push_back(forwarder_);
    all.insert(all.end(), retired_.begin(), retired_.end());
  }
  for (auto& forwarder : all) co_await forwarder->handle(frame);
}

kit::Awaitable<void> WorkspaceTunnelHandler::shutDown() {
  std::map<std::int64_t, std::shared_ptr<Run>> runs;
  std::map<std::int64_t, std::shared_ptr<WorkspaceSocketHandler>> sockets;
  std::shared_ptr<PreviewTunnelHandler> forwarder;
  std::deque<std::shared_ptr<PreviewTunnelHandler>> retired;
  {
    std::lock_guard lock(mutex_);
    if (isShutDown_) co_return;
    // Set before anything is torn down, so frames that arrive from now on are ignored and a second
    // shutdown returns at once.
    isShutDown_ = true;
    pending_.clear();
    // The maps are emptied under the lock and their contents ended after it, because a closing
    // socket or a finishing task may lock `mutex_` to remove its own entry.
    runs.swap(running_);
    sockets.swap(sockets_);
    forwarder = std::move(forwarder_);
    retired.swap(retired_);
  }
  for (auto& [id, run] : runs) run->cancel(run);
  for (auto& [id, handler] : sockets) handler->closed();
  if (forwarder) co_await forwarder->shutDown();
  for (auto& old : retired) co_await old->shutDown();
}

}  // namespace mobrel::core
