// A bounded queue between coroutines (the kit's AsyncStream), safe from any thread.
//
// Capacity is at least 1. When the queue is full, the policy decides:
// - OverflowPolicy::waitForRoom: tryPush() refuses (false) and push() waits for a pop;
// - OverflowPolicy::dropOldest: the oldest element is dropped (counted in dropped()) and the
//   new one is kept; nothing ever waits.
// finish() ends the stream: later pushes are refused, waiting pushers get false (their value
// is dropped), and consumers still receive what is queued, then nullopt. The destructor
// finishes.
//
// Awaits resume on the awaiting coroutine's own executor (its strand). Cancelling a waiting
// pop() or push() throws boost::system::system_error(operation_aborted) into it, and no
// element is lost or duplicated: a cancelled pop takes nothing, a cancelled push adds nothing.
// Elements come out in push order; with several consumers each element goes to one of them.
#pragma once

#include "MobrelConnectorKit/runtime/pending_op.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace mobrel::kit {

enum class OverflowPolicy { waitForRoom, dropOldest };

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t capacity, OverflowPolicy policy = OverflowPolicy::waitForRoom)
      : state_(std::make_shared<State>(capacity, policy)) {
    if (capacity == 0) throw std::invalid_argument("an async queue needs room for one element");
  }
  ~AsyncQueue() { finish(); }
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Adds without waiting; false when finished, or full under waitForRoom.
  bool tryPush(T value) {
    std::lock_guard lock(state_->mutex);
    return state_->pushLocked(value) == Push::added;
  }

  // Adds, waiting for room under waitForRoom; false when the queue is or becomes finished.
  Awaitable<bool> push(T value) {
    auto state = state_;
    {
      std::lock_guard lock(state->mutex);
      switch (state->pushLocked(value)) {
        case Push::added: co_return true;
        case Push::refused: co_return false;
        case Push::full: break;
      }
    }
    // Named, not a temporary: see the note on closures in co_await in actor.hpp.
    auto start = [state, value = std::move(value)](detail::PendingOpPtr<bool> op,
                                                    boost::asio::cancellation_slot slot) mutable {
      std::lock_guard lock(state->mutex);
      switch (state->pushLocked(value)) {
        case Push::added: return op->complete(nullptr, true);
        case Push::refused: return op->complete(nullptr, false);
        case Push::full: break;
      }
      detail::onCancel(slot, state, state->pushers.add(Pusher{std::move(value), std::move(op)}),
                       [](State& s, std::uint64_t id) { s.cancelPusher(id); });
    };
    co_return co_await detail::suspend<bool>(std::move(start));
  }

  // The next element, waiting for one; nullopt once finished and drained.
  Awaitable<std::optional<T>> pop() {
    auto state = state_;
    {
      std::lock_guard lock(state->mutex);
      if (!state->items.empty() || state->finished) co_return state->popLocked();
    }
    auto start = [state](detail::PendingOpPtr<std::optional<T>> op, boost::asio::cancellation_slot slot) {
      std::lock_guard lock(state->mutex);
      if (!state->items.empty() || state->finished) return op->complete(nullptr, state->popLocked());
      detail::onCancel(slot, state, state->poppers.add(Popper{std::move(op)}),
                       [](State& s, std::uint64_t id) { s.cancelPopper(id); });
    };
    co_return co_await detail::suspend<std::optional<T>>(std::move(start));
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(state_->mutex);
    return state_->popLocked();
  }

  void finish() {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) return;
    state_->finished = true;
    for (auto& popper : state_->poppers.takeAll()) popper.op->complete(nullptr, std::nullopt);
    for (auto& pusher : state_->pushers.takeAll()) pusher.op->complete(nullptr, false);
  }

  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  std::uint64_t dropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
  }
  std::size_t capacity() const noexcept { return state_->capacity; }

 private:
  enum class Push { added, refused, full };
  struct Popper {
    detail::PendingOpPtr<std::optional<T>> op;
  };
  struct Pusher {
    T value;
    detail::PendingOpPtr<bool> op;
  };

  struct State {
    State(std::size_t capacity, OverflowPolicy policy) : capacity(capacity), policy(policy) {}

    // `value` is moved from only when the result is `added`.
    Push pushLocked(T& value) {
      if (finished) return Push::refused;
      if (auto popper = poppers.takeFirst()) {
        popper->op->complete(nullptr, std::optional<T>(std::move(value)));
        return Push::added;
      }
      if (items.size() >= capacity) {
        if (policy == OverflowPolicy::waitForRoom) return Push::full;
        items.pop_front();
        ++dropped;
      }
      items.push_back(std::move(value));
      return Push::added;
    }

    std::optional<T> popLocked() {
      if (items.empty()) return std::nullopt;
      std::optional<T> out(std::move(items.front()));
      items.pop_front();
      if (auto pusher = pushers.takeFirst()) {
        items.push_back(std::move(pusher->value));
        pusher->op->complete(nullptr, true);
      }
      return out;
    }

    void cancelPopper(std::uint64_t id) {
      std::lock_guard lock(mutex);
      if (auto popper = poppers.take(id)) popper->op->complete(detail::operationAborted(), std::nullopt);
    }
    void cancelPusher(std::uint64_t id) {
      std::lock_guard lock(mutex);
      if (auto pusher = pushers.take(id)) pusher->op->complete(detail::operationAborted(), false);
    }

    const std::size_t capacity;
    const OverflowPolicy policy;
    std::mutex mutex;
    std::deque<T> items;
    detail::WaitList<Popper> poppers;
    detail::WaitList<Pusher> pushers;
    std::uint64_t dropped = 0;
    bool finished = false;
  };

  std::shared_ptr<State> state_;
};

}  // namespace mobrel::kit
