/*
 * Supplies a process-wide clock on system time and a manual clock whose time moves only through
 * advance. The manual one parks sleeping coroutines and those waiting for a number of sleepers in
 * lists in a shared State, guarded by one mutex. Whoever takes an entry out of its list, be it
 * advance, a cancellation or the destructor, completes its operation. Coroutines and cancel
 * handlers hold the State itself, so they do not depend on the clock object staying alive.
 */
#include "MobrelConnectorKit/clock.hpp"

#include "MobrelConnectorKit/pending_op.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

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
  // The timer lives in the coroutine frame and so outlasts the suspension. Cancelling the wait
  // throws operation_aborted.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

struct ManualClock::State {
  struct Sleeper {
    SteadyTime deadline;
    detail::PendingOpPtr<> op;
  };
  struct Watcher {
    std::size_t count;
    detail::PendingOpPtr<> op;
  };

  std::mutex mutex;
  WallTime wall;
  // Starts above zero, so subtracting up to an hour does not give a negative time.
  SteadyTime steady{std::chrono::hours(1)};
  detail::WaitList<Sleeper> sleepers;
  detail::WaitList<Watcher> watchers;

  // The caller must hold the mutex; the two cancel methods below lock it themselves.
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
    // Finds nothing when advance or the destructor took the sleeper first, so the operation is not
    // completed twice.
    if (auto sleeper = sleepers.take(id)) sleeper->op->complete(detail::operationAborted());
  }
  void cancelWatcher(std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (auto watcher = watchers.take(id)) watcher->op->complete(detail::operationAborted());
  }
};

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
  auto start = [state, duration](detail::PendingOpPtr<> op, boost::asio::cancellation_slot slot) {
    std::lock_guard lock(state->mutex);
    // Nothing to wait for: it completes without entering the list, so watchers do not count it.
    if (duration <= Duration::zero()) return op->complete(nullptr);
    const auto id = state->sleepers.add(State::Sleeper{state->steady + duration, std::move(op)});
    detail::onCancel(slot, state, id, [](State& s, std::uint64_t i) { s.cancelSleeper(i); });
    // Must follow the add, so that the new sleeper is included in the count.
    state->wakeWatchersLocked();
  };
  co_await detail::suspend<>(std::move(start));
}

void ManualClock::advance(Duration by) {
  std::lock_guard lock(state_->mutex);
  // Time never runs backwards; a negative step counts as zero.
  if (by < Duration::zero()) by = Duration::zero();
  state_->steady += by;
  state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  // Due sleepers in deadline order; a multimap keeps equal deadlines in arrival (id) order.
  std::multimap<SteadyTime, std::uint64_t> due;
  // Ids are gathered first because taking an entry changes the list being walked. With sleeps of 5
  // s and 3 s, an advance of 10 s completes the 3 s one first, and the clock already stands at 10
  // s for both.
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
  auto start = [state, count](detail::PendingOpPtr<> op, boost::asio::cancellation_slot slot) {
    std::lock_guard lock(state->mutex);
    // Tested here because a watcher is otherwise looked at only when another sleeper arrives.
    if (state->sleepers.size() >= count) return op->complete(nullptr);
    const auto id = state->watchers.add(State::Watcher{count, std::move(op)});
    detail::onCancel(slot, state, id, [](State& s, std::uint64_t i) { s.cancelWatcher(i); });
  };
  co_await detail::suspend<>(std::move(start));
}

}  // namespace mobrel::kit
