/*
 * Runs the reconnect loop behind a preview tunnel. run() repeats connectOnce(), which fetches an
 * endpoint, connects, feeds received frames one by one to the handler and reports an Outcome;
 * run() then ends the tunnel or sleeps and tries again. State changes go through transition(),
 * which wakes waiters and tells the observer, and the first ended state is final. start(), stop()
 * and waitUntilSettled() hop onto the strand that guards the shared fields. The coroutines hold
 * Impl rather than PreviewTunnel, so the outer object can be destroyed while the loop is still
 * winding down.
 */
#include "MobrelAgentCore/previews/preview_tunnel.hpp"

#include "MobrelAgentCore/previews/bounded_tunnel_handler.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "platform/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace mobrel::core {

namespace asio = boost::asio;
using State = PreviewTunnel::State;
using EndReason = PreviewTunnel::EndReason;

namespace {

kit::Clock::Duration seconds(double value) {
  // Negative values become zero and fractions survive as far as the clock's tick allows: -3 gives
  // no wait, 0.5 gives half a second.
  return std::chrono::duration_cast<kit::Clock::Duration>(std::chrono::duration<double>(std::max(value, 0.0)));
}

// The sink of one connection: it keeps pointing at that connection after it is gone, so a late
// send fails rather than reaching a newer connection.
class ConnectionSink final : public PreviewFrameSink {
 public:
  explicit ConnectionSink(std::shared_ptr<PreviewTunnelConnection> connection) : connection_(std::move(connection)) {}

  kit::Awaitable<bool> send(PreviewTunnelFrame frame) override {
    auto encoded = PreviewTunnelFrame::encode(frame);
    if (auto* failure = std::get_if<PreviewTunnelFrameError>(&encoded)) {
      platform::log("preview-tunnel")->error("隧道帧编码失败：{}", failure->describe());
      co_return false;
    }
    // The copy in the coroutine frame keeps the connection alive while the send is suspended, even
    // if the sink is released meanwhile.
    auto connection = connection_;
    try {
      co_await connection->send(std::move(std::get<std::string>(encoded)));
    } catch (...) {
      co_return false;
    }
    co_return true;
  }

 private:
  std::shared_ptr<PreviewTunnelConnection> connection_;
};

// What one connection attempt came to. `ended` finishes the tunnel with `reason`, which is read
// for that kind alone; `dropped` means a socket had been opened, so the delay starts over;
// `failed` means none was opened, so the delay keeps growing.
struct Outcome {
  enum class Kind { ended, dropped, failed };
  Kind kind = Kind::dropped;
  EndReason reason = EndReason::stopped;
};

}  // namespace

struct PreviewTunnel::Impl : std::enable_shared_from_this<Impl> {
  Impl(kit::Executor executor, Options options) : strand(kit::makeStrand(executor)), options(std::move(options)) {}

  kit::Strand strand;
  Options options;

  mutable std::mutex stateMutex;
  State stateValue;  // written on the strand, under the mutex

  kit::SpawnedTask<void> runTask;
  kit::SpawnedTask<void> pingTask;
  std::shared_ptr<PreviewTunnelConnection> connection;
  std::shared_ptr<PreviewTunnelHandler> handler;
  // Callers blocked in waitUntilSettled, by id, so that a timeout can withdraw its own entry
  // without touching the others. Used on the strand.
  std::map<std::uint64_t, std::shared_ptr<kit::OneShotContinuation<State>>> settleWaiters;
  std::uint64_t nextWaiter = 0;
  // Set by start() and also by stop(), which makes a later start() do nothing.
  bool started = false;

  State current() const {
    std::lock_guard lock(stateMutex);
    return stateValue;
  }

  // On the strand.
  void transition(State next) {
    {
      std::lock_guard lock(stateMutex);
      // An ended tunnel keeps its first reason, so a loop that is still unwinding cannot overwrite
      // `stopped`. Repeating the present state is dropped too, and the observer hears nothing.
      if (stateValue.isEnded() || stateValue == next) return;
      stateValue = next;
    }
    if (next.kind == State::Kind::connected || next.isEnded()) {
      // The map is emptied before anyone is resumed, so a resumed waiter finds its entry gone and
      // the loop does not walk a map that is being changed.
      auto waiters = std::exchange(settleWaiters, {});
      for (auto& [id, box] : waiters) box->resumeReturning(next);
    }
    // Called after the mutex is released, so the observer can read the tunnel's state() without
    // deadlocking.
    if (options.observer) options.observer(next);
  }

  void dropConnection() {
    pingTask.cancel();
    pingTask = {};
    if (connection) std::exchange(connection, nullptr)->close();
  }

  void startPing(std::shared_ptr<PreviewTunnelConnection> link) {
    pingTask.cancel();
    auto clock = options.clock;
    auto interval = seconds(options.configuration.pingInterval);
    // The task captures the link, clock and interval but not Impl; owning Impl from a task that
    // Impl itself holds would form a cycle.
    pingTask = kit::spawnTask(strand.get_inner_executor(), [link, clock, interval]() -> kit::Awaitable<void> {
      for (;;) {
        try {
          co_await clock->sleep(interval);
        } catch (...) {
          co_return;
        }
        try {
          co_await link->ping();
        } catch (const boost::system::system_error& error) {
          // Only cancellation ends the pinging here. Other ping errors are ignored, because the
          // loss of a socket is acted on in the receive loop.
          if (error.code() == asio::error::operation_aborted) co_return;
        } catch (...) {
        }
      }
    });
  }

  // Set by stop() and by the tunnel's destruction: the loop ends at its next step, also after
  // a handler's shutdown has reset the coroutine's cancellation state.
  std::atomic<bool> halted{false};

  kit::Awaitable<bool> cancelled() const {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return halted.load() || state.cancelled() != asio::cancellation_type::none;
  }

  kit::Awaitable<Outcome> connectOnce() {
    auto self = shared_from_this();
    std::optional<PreviewTunnelEndpoint> endpoint;
    try {
      // A source that throws counts as a passing failure and is retried, while one that returns
      // nothing ends the tunnel for good.
      endpoint = co_await options.endpoint();
    } catch (...) {
      co_return Outcome{Outcome::Kind::failed};
    }
    if (!endpoint) co_return Outcome{Outcome::Kind::ended, EndReason::revoked};
    std::shared_ptr<PreviewTunnelConnection> link;
    try {
      link = co_await options.transport->connect(endpoint->url, endpoint->headers);
    } catch (const kit::WebSocketHandshakeFailed& failure) {
      const auto status = failure.status();
      if (status == 401) co_return Outcome{Outcome::Kind::ended, EndReason::revoked};
      if (status == 403 || status == 404 || status == 410) co_return Outcome{Outcome::Kind::ended, EndReason::gone};
      // Any other status, 503 for example, is taken as temporary and retried with a growing delay.
      co_return Outcome{Outcome::Kind::failed};
    } catch (...) {
      co_return Outcome{Outcome::Kind::failed};
    }
    // A stop may have arrived while the connect was pending. This link is not yet stored in
    // `connection`, so stop() could not close it and it has to be closed here.
    if (co_await cancelled() || current().isEnded()) {
      link->close();
      co_return Outcome{Outcome::Kind::dropped};
    }
    auto sink = std::make_shared<ConnectionSink>(link);
    connection = link;
    // The bounds against a relay that opens requests and never ends them stand in front of
    // whatever handler the origin makes.
    if (auto made = options.makeHandler(sink)) handler = BoundedTunnelHandler::make(strand.get_inner_executor(), made, sink, options.clock);
    // Announced once the handler is in place, so whoever is woken by `connected` finds the tunnel
    // ready for frames.
    transition(State::connected());
    startPing(link);

    Outcome outcome{Outcome::Kind::dropped};
    for (;;) {
      if (co_await cancelled()) break;
      std::string message;
      try {
        // The next receive waits until the handler has finished the previous frame. That keeps
        // frames in order and also means a slow handler holds up reading.
        message = co_await link->receive();
      } catch (const kit::WebSocketClosed& closed) {
        // Close codes other than these two leave the outcome as `dropped`, which leads to a
        // reconnect.
        if (closed.code() == replacedCloseCode) outcome = Outcome{Outcome::Kind::ended, EndReason::replaced};
        if (closed.code() == revokedCloseCode) outcome = Outcome{Outcome::Kind::ended, EndReason::revoked};
        break;
      } catch (...) {
        break;
      }
      auto decoded = PreviewTunnelFrame::decode(message);
      if (auto* failure = std::get_if<PreviewTunnelFrameError>(&decoded)) {
        platform::log("preview-tunnel")->error("丢弃无法解码的隧道帧：{}", failure->describe());
        // An undecodable frame costs just that frame; the connection stays up.
        continue;
      }
      // The local copy keeps the handler alive across the await. The field is also empty when
      // makeHandler returned nothing, and then the first decoded frame ends this connection.
      auto current = handler;
      if (!current) break;  // stop() took it
      try {
        co_await current->handle(std::move(std::get<PreviewTunnelFrame>(decoded)));
      } catch (...) {
      }
    }
    pingTask.cancel();
    pingTask = {};
    link->close();
    if (connection == link) connection.reset();
    // Exchanging the field for null before awaiting ensures that this path and stop() cannot both
    // shut down the same handler.
    if (auto taken = std::exchange(handler, nullptr)) co_await shutDownIgnoringCancellation(taken);
    co_return outcome;
  }

  static kit::Awaitable<void> shutDownIgnoringCancellation(std::shared_ptr<PreviewTunnelHandler> taken) {
    try {
      co_await taken->shutDown();
    } catch (...) {
    }
  }

  kit::Awaitable<void> run() {
    auto self = shared_from_this();
    // Cancellation is checked at each step (cancelled()) and ends the sleeps; it must not make
    // every later co_await throw, so that a cancelled connection still shuts its handler down.
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto& configuration = options.configuration;
    double backoff = configuration.initialBackoff;
    for (;;) {
      if (co_await cancelled() || current().isEnded()) break;
      if (options.clock->now() >= options.expiresAt) {
        transition(State::ended(EndReason::expired));
        break;
      }
      transition(State::connecting());
      Outcome outcome = co_await connectOnce();
      // Checked again because stop() may have run during the attempt; without this the loop would
      // go on to announce a disconnect or sleep.
      if (co_await cancelled() || current().isEnded()) break;
      if (outcome.kind == Outcome::Kind::ended) {
        transition(State::ended(outcome.reason));
        break;
      }
      // With the defaults, repeated failures wait 1, 2, 4, 8, 16, 32, then 60 seconds. A dropped
      // connection waits 1 again, and a failure straight after it waits 2.
      const double delay = outcome.kind == Outcome::Kind::dropped ? configuration.initialBackoff : backoff;
      transition(State::disconnected());
      const auto remaining = std::max(options.expiresAt - options.clock->now(), kit::Clock::WallTime::duration::zero());
      // The sleep is cut at the expiry: with 5 seconds left and a delay of 32 it lasts 5, and the
      // next round ends the tunnel as `expired` on time. The clamp above covers an expiry that
      // passed while connected.
      const auto pause = std::min(std::chrono::duration_cast<kit::Clock::Duration>(remaining), seconds(delay));
      try {
        co_await options.clock->sleep(pause);
      } catch (...) {
        break;
      }
      backoff = std::min(configuration.maxBackoff, 2 * delay);
    }
    dropConnection();
  }
};

PreviewTunnel::PreviewTunnel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PreviewTunnel::~PreviewTunnel() {
  // The flag is set before the cancels, so a loop woken by them already sees it. It is atomic
  // because this destructor does not run on the strand.
  impl_->halted = true;
  impl_->runTask.cancel();
  impl_->pingTask.cancel();
}

std::shared_ptr<PreviewTunnel> PreviewTunnel::create(kit::Executor executor, Options options) {
  if (!options.clock) options.clock = kit::RealClock::shared();
  return std::shared_ptr<PreviewTunnel>(new PreviewTunnel(std::make_shared<Impl>(std::move(executor), std::move(options))));
}

const std::string& PreviewTunnel::previewId() const { return impl_->options.previewId; }

State PreviewTunnel::state() const { return impl_->current(); }

void PreviewTunnel::start() {
  auto impl = impl_;
  // The check and the setting of `started` both happen on the strand, so two concurrent calls
  // start one loop.
  asio::dispatch(impl->strand, [impl] {
    if (impl->started || impl->current().isEnded()) return;
    impl->started = true;
    impl->runTask = kit::spawnTask(impl->strand, [impl]() -> kit::Awaitable<void> { co_await impl->run(); });
  });
}

kit::Awaitable<State> PreviewTunnel::waitUntilSettled(double timeoutSeconds) {
  auto impl = impl_;
  auto body = [impl, timeoutSeconds]() -> kit::Awaitable<State> {
    // There is no suspension between this check and storing the waiter, so on the strand no
    // transition can slip in between and be missed.
    const State now = impl->current();
    if (now.kind == State::Kind::connected || now.isEnded()) co_return now;
    auto box = kit::OneShotContinuation<State>::make();
    const auto id = ++impl->nextWaiter;
    impl->settleWaiters[id] = box;
    // Weak, so a long timeout does not by itself keep the tunnel's state alive.
    std::weak_ptr<Impl> weak = impl;
    auto clock = impl->options.clock;
    auto timer = kit::spawnTask(impl->strand, [weak, id, clock, timeoutSeconds]() -> kit::Awaitable<void> {
      co_await clock->sleep(seconds(timeoutSeconds));
      auto impl = weak.lock();
      if (!impl) co_return;
      auto found = impl->settleWaiters.find(id);
      // No entry means a transition has already resumed this waiter, and it must not be resumed a
      // second time.
      if (found == impl->settleWaiters.end()) co_return;
      auto waiter = found->second;
      impl->settleWaiters.erase(found);
      waiter->resumeReturning(impl->current());
    });
    State result = co_await box->value();
    // Does nothing when the transition or the timer already removed the entry.
    impl->settleWaiters.erase(id);
    timer.cancel();
    co_return result;
  };
  return kit::onStrand(impl->strand, std::move(body));
}

kit::Awaitable<void> PreviewTunnel::stop() {
  auto impl = impl_;
  auto body = [impl]() -> kit::Awaitable<void> {
    impl->halted = true;
    // Comes before the cancel, so the reason is fixed before the loop reacts. A tunnel that had
    // already ended keeps its earlier reason.
    impl->transition(State::ended(EndReason::stopped));
    impl->started = true;  // a stopped tunnel never starts
    auto run = impl->runTask;
    run.cancel();
    impl->pingTask.cancel();
    if (impl->connection) impl->connection->close();
    // Empty if the tunnel was not started. Otherwise the loop is awaited first, and the cleanup
    // below finds only what it left behind.
    if (run) co_await run.stop();
    impl->dropConnection();
    if (auto taken = std::exchange(impl->handler, nullptr)) co_await Impl::shutDownIgnoringCancellation(taken);
  };
  return kit::onStrand(impl->strand, std::move(body));
}

std::string_view PreviewTunnel::reasonName(EndReason reason) {
  switch (reason) {
    case EndReason::stopped: return "stopped";
    case EndReason::expired: return "expired";
    case EndReason::replaced: return "replaced";
    case EndReason::revoked: return "revoked";
    case EndReason::gone: return "gone";
  }
  return "stopped";
}

}  // namespace mobrel::core
