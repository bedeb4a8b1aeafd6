#include "MobrelConnectorKit/runtime/clock.hpp"

#include "MobrelConnectorKit/runtime/pending_op.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace mobrel::kit {

std::shared_ptr<RealClock> RealClock::shared() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

Clock::WallTime RealClock::now() const { return std::chrono::system_clock::now(); }
Clock::SteadyTime RealClock::steadyNow() const { return std::chrono::steady_clock::now(); }

Awaitable<void> RealClock::sleep(Duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

struct ManualClock::State {
  struct Sleeper {
    SteadyTime deadline;
    detail::PendingOpPtr<> op;
    boost::asio::execution_context* context;  // where the sleeper resumes
  };
  struct Watcher {
    std::size_t count;
    detail::PendingOpPtr<> op;
    boost::asio::execution_context* context;
  };

  std::mutex mutex;
  WallTime wall;
  SteadyTime steady{std::chrono::hours(1)};
  detail::WaitList<Sleeper> sleepers;
  detail::WaitList<Watcher> watchers;

  void wakeWatchersLocked() {
    for (auto it = watchers.entries().begin(); it != watchers.entries().end();) {
      if (sleepers.size() >= it->second.count) {
        it->second.op->complete(nullptr);
        it = watchers.entries().erase(it);
      } else {
        ++it;
      }
    }
  }
  void cancelSleeper(std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (auto sleeper = sleepers.take(id)) sleeper->op->complete(detail::operationAborted());
  }
  void cancelWatcher(std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (auto watcher = watchers.take(id)) watcher->op->complete(detail::operationAborted());
  }

  // Takes out every wait that would resume on `context`, for the caller to destroy.
  std::vector<detail::PendingOpPtr<>> takeWaitsOn(boost::asio::execution_context* context) {
    std::vector<detail::PendingOpPtr<>> taken;
    std::lock_guard lock(mutex);
    for (auto it = sleepers.entries().begin(); it != sleepers.entries().end();) {
      if (it->second.context == context) {
        taken.push_back(std::move(it->second.op));
        it = sleepers.entries().erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = watchers.entries().begin(); it != watchers.entries().end();) {
      if (it->second.context == context) {
        taken.push_back(std::move(it->second.op));
        it = watchers.entries().erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }
};

namespace {

// A sleeper's coroutine usually holds the clock it sleeps on (a captured shared_ptr), and the
// clock holds the sleeper, so neither would ever be released if the test ended with the
// sleeper parked. A sleeper therefore belongs to the execution context it will resume on, as
// a timer's wait does: when that context shuts down, its sleepers are destroyed with the rest
// of its pending work, which breaks the cycle.
class ManualClockWaits final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ManualClockWaits(boost::asio::execution_context& context) : service(context) {}

  void track(const std::shared_ptr<ManualClock::State>& state) {
    std::lock_guard lock(mutex_);
    std::erase_if(clocks_, [](const auto& weak) { return weak.expired(); });
    const bool known = std::any_of(clocks_.begin(), clocks_.end(), [&](const auto& weak) {
      return !weak.owner_before(state) && !state.owner_before(weak);
    });
    if (!known) clocks_.push_back(state);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ManualClock::State>> clocks;
    {
      std::lock_guard lock(mutex_);
      clocks.swap(clocks_);
    }
    for (const auto& weak : clocks) {
      auto state = weak.lock();
      if (!state) continue;
      // Destroyed outside the clock's lock: a coroutine frame that goes may release the
      // last reference to the clock itself.
      auto taken = state->takeWaitsOn(&context());
      taken.clear();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ManualClock::State>> clocks_;
};

boost::asio::execution_context* registerWaitContext(const Executor& executor,
                                                    const std::shared_ptr<ManualClock::State>& state) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  boost::asio::use_service<ManualClockWaits>(context).track(state);
  return &context;
}

}  // namespace

Clock::WallTime ManualClock::defaultStart() {
  // 2026-01-01T00:00:00Z
  return WallTime(std::chrono::seconds(1767225600));
}

ManualClock::ManualClock(WallTime start) : state_(std::make_shared<State>()) { state_->wall = start; }

ManualClock::~ManualClock() {
  // Sleepers left behind are released as cancelled rather than destroyed unresumed.
  std::lock_guard lock(state_->mutex);
  for (auto& sleeper : state_->sleepers.takeAll()) sleeper.op->complete(detail::operationAborted());
  for (auto& watcher : state_->watchers.takeAll()) watcher.op->complete(detail::operationAborted());
}

Clock::WallTime ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

Clock::SteadyTime ManualClock::steadyNow() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

Awaitable<void> ManualClock::sleep(Duration duration) {
  auto state = state_;
  auto* context = registerWaitContext(co_await boost::asio::this_coro::executor, state);
  auto start = [state, duration, context](detail::PendingOpPtr<> op, boost::asio::cancellation_slot slot) {
    std::lock_guard lock(state->mutex);
    if (duration <= Duration::zero()) return op->complete(nullptr);
    const auto id = state->sleepers.add(State::Sleeper{state->steady + duration, std::move(op), context});
    detail::onCancel(slot, state, id, [](State& s, std::uint64_t i) { s.cancelSleeper(i); });
    state->wakeWatchersLocked();
  };
  co_await detail::suspend<>(std::move(start));
}

void ManualClock::advance(Duration by) {
  std::lock_guard lock(state_->mutex);
  if (by < Duration::zero()) by = Duration::zero();
  state_->steady += by;
  state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  // Due sleepers in deadline order; a multimap keeps equal deadlines in arrival (id) order.
  std::multimap<SteadyTime, std::uint64_t> due;
  for (const auto& [id, sleeper] : state_->sleepers.entries()) {
    if (sleeper.deadline <= state_->steady) due.emplace(sleeper.deadline, id);
  }
  for (const auto& [deadline, id] : due) state_->sleepers.take(id)->op->complete(nullptr);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

Awaitable<void> ManualClock::waitForSleepers(std::size_t count) {
  auto state = state_;
  auto* context = registerWaitContext(co_await boost::asio::this_coro::executor, state);
  auto start = [state, count, context](detail::PendingOpPtr<> op, boost::asio::cancellation_slot slot) {
    std::lock_guard lock(state->mutex);
    if (state->sleepers.size() >= count) return op->complete(nullptr);
    const auto id = state->watchers.add(State::Watcher{count, std::move(op), context});
    detail::onCancel(slot, state, id, [](State& s, std::uint64_t i) { s.cancelWatcher(i); });
  };
  co_await detail::suspend<>(std::move(start));
}

}  // namespace mobrel::kit
