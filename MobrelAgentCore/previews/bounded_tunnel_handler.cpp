#include "MobrelAgentCore/previews/bounded_tunnel_handler.hpp"

#include "MobrelAgentCore/previews/local_http_forwarder.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace mobrel::core {

namespace asio = boost::asio;
using Frame = PreviewTunnelFrame;

// The one token that a call into the inner handler holds.
struct BoundedTunnelHandler::Turn {
  Turn() { token.tryPush(true); }
  kit::AsyncQueue<bool> token{1};
};

namespace {

// Gives the turn back however the call into the inner handler ends.
struct HeldTurn {
  kit::AsyncQueue<bool>* token;
  ~HeldTurn() { token->tryPush(true); }
};

kit::Awaitable<void> sendText(std::shared_ptr<PreviewFrameSink> sink, std::int64_t id, int status, std::string message) {
  const PreviewHeaders headers{{"content-type", "text/plain; charset=utf-8"},
                               {"cache-control", "no-store"},
                               {"x-content-type-options", "nosniff"}};
  if (!co_await sink->send(Frame::response(id, status, headers))) co_return;
  if (!co_await sink->send(Frame::data(id, std::move(message)))) co_return;
  co_await sink->send(Frame::end(id));
}

}  // namespace

BoundedTunnelHandler::BoundedTunnelHandler(kit::Executor executor, std::shared_ptr<PreviewTunnelHandler> inner,
                                           std::shared_ptr<PreviewFrameSink> sink, std::shared_ptr<kit::Clock> clock)
    : executor_(std::move(executor)),
      inner_(std::move(inner)),
      sink_(std::move(sink)),
      clock_(clock ? std::move(clock) : kit::RealClock::shared()),
      turn_(std::make_shared<Turn>()) {}

BoundedTunnelHandler::~BoundedTunnelHandler() = default;

std::shared_ptr<BoundedTunnelHandler> BoundedTunnelHandler::make(kit::Executor executor, std::shared_ptr<PreviewTunnelHandler> inner,
                                                                 std::shared_ptr<PreviewFrameSink> sink,
                                                                 std::shared_ptr<kit::Clock> clock) {
  return std::shared_ptr<BoundedTunnelHandler>(
      new BoundedTunnelHandler(std::move(executor), std::move(inner), std::move(sink), std::move(clock)));
}

kit::Awaitable<void> BoundedTunnelHandler::handle(PreviewTunnelFrame frame) {
  const auto id = frame.id;
  // What the inner handler gets in place of the frame: the frame itself, an abort, or nothing.
  enum class Then { frame, abort, nothing } then = Then::frame;
  bool owedAbort = false;
  {
    std::lock_guard lock(mutex_);
    if (isShutDown_) co_return;
    // A stalled request whose abort the watch has not handed over yet: it goes first, so that
    // the inner handler never starts what was answered 408, nor aborts a newer request.
    owedAbort = aborting_.erase(id) > 0;
    if (auto* request = frame.as<Frame::Request>()) {
      if (auto old = pending_.find(id); old != pending_.end()) erasePending(old);
      if (!LocalHTTPForwarder::expectsNoBody(request->method, request->headers)) {
        if (pending_.size() >= kMaxPendingRequests) {
          answerApart(id, 503, "too many pending requests");
          // Whatever the inner handler still holds under this id goes too.
          then = Then::abort;
        } else {
          pending_[id] = Pending{.bytes = 0, .lastFrame = clock_->steadyNow()};
          watchStalls();
        }
      }
    } else if (auto* data = frame.as<Frame::Data>()) {
      auto it = pending_.find(id);
      if (it == pending_.end()) {
        then = Then::nothing;
      } else if (it->second.bytes + data->payload.size() > kMaxBodyBytes) {
        // The inner handler refuses this body in its own words; nothing more of it is held.
        erasePending(it);
      } else if (pendingBytes_ + data->payload.size() > kMaxPendingBodyBytes) {
        erasePending(it);
        answerApart(id, 503, "too many pending requests");
        then = Then::abort;
      } else {
        it->second.bytes += data->payload.size();
        it->second.lastFrame = clock_->steadyNow();
        pendingBytes_ += data->payload.size();
      }
    } else if (frame.as<Frame::End>() || frame.as<Frame::Abort>()) {
      if (auto it = pending_.find(id); it != pending_.end()) erasePending(it);
    }
  }
  if (owedAbort && then != Then::abort) co_await pass(Frame::abort(id));
  switch (then) {
    case Then::frame: co_await pass(std::move(frame)); break;
    case Then::abort: co_await pass(Frame::abort(id)); break;
    case Then::nothing: break;
  }
}

kit::Awaitable<void> BoundedTunnelHandler::pass(PreviewTunnelFrame frame) {
  auto turn = turn_;
  try {
    if (!co_await turn->token.pop()) co_return;
  } catch (...) {
    co_return;
  }
  HeldTurn held{&turn->token};
  {
    std::lock_guard lock(mutex_);
    if (isShutDown_) co_return;
  }
  auto inner = inner_;
  try {
    co_await inner->handle(std::move(frame));
  } catch (...) {
  }
}

kit::Awaitable<void> BoundedTunnelHandler::shutDown() {
  {
    std::lock_guard lock(mutex_);
    if (isShutDown_) co_return;
    isShutDown_ = true;
    pending_.clear();
    aborting_.clear();
    pendingBytes_ = 0;
  }
  auto turn = turn_;
  std::optional<HeldTurn> held;
  try {
    if (co_await turn->token.pop()) held.emplace(&turn->token);
  } catch (...) {
  }
  auto inner = inner_;
  try {
    co_await inner->shutDown();
  } catch (...) {
  }
}

void BoundedTunnelHandler::answerApart(std::int64_t id, int status, std::string message) {
  asio::co_spawn(executor_, sendText(sink_, id, status, std::move(message)), asio::detached);
}

void BoundedTunnelHandler::erasePending(std::map<std::int64_t, Pending>::iterator it) {
  pendingBytes_ -= it->second.bytes;
  pending_.erase(it);
}

void BoundedTunnelHandler::watchStalls() {
  if (watching_) return;
  watching_ = true;
  // Spawned, not run here: the caller holds mutex_, which the watch takes first thing.
  asio::post(executor_, [executor = executor_, weak = weak_from_this(), clock = clock_] {
    asio::co_spawn(executor, dropStalled(weak, clock), asio::detached);
  });
}

// Sleeps until the earliest pending request would stall, answers and aborts every one that
// has, and goes on while any is pending. Holds the handler only between its sleeps.
kit::Awaitable<void> BoundedTunnelHandler::dropStalled(std::weak_ptr<BoundedTunnelHandler> weak, std::shared_ptr<kit::Clock> clock) {
  for (;;) {
    kit::Clock::SteadyTime deadline;
    {
      auto self = weak.lock();
      if (!self) co_return;
      std::lock_guard lock(self->mutex_);
      if (self->isShutDown_ || self->pending_.empty()) {
        self->watching_ = false;
        co_return;
      }
      deadline = kit::Clock::SteadyTime::max();
      for (const auto& [id, entry] : self->pending_) deadline = std::min(deadline, entry.lastFrame + kPendingStallTimeout);
    }
    try {
      co_await clock->sleepUntil(deadline);
    } catch (...) {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        self->watching_ = false;
      }
      co_return;
    }
    auto self = weak.lock();
    if (!self) co_return;
    std::vector<std::int64_t> stalled;
    {
      std::lock_guard lock(self->mutex_);
      const auto now = clock->steadyNow();
      for (auto it = self->pending_.begin(); it != self->pending_.end();) {
        auto next = std::next(it);
        if (now - it->second.lastFrame >= kPendingStallTimeout) {
          stalled.push_back(it->first);
          self->aborting_.insert(it->first);
          self->answerApart(it->first, 408, "request body stalled");
          self->erasePending(it);
        }
        it = next;
      }
    }
    for (const auto id : stalled) {
      bool owed = false;
      {
        std::lock_guard lock(self->mutex_);
        owed = self->aborting_.erase(id) > 0;
      }
      if (owed) co_await self->pass(Frame::abort(id));
    }
  }
}

}  // namespace mobrel::core
