/*
 * Guards a flag and a list of parked waits with one mutex, so a wait either sees the flag set or
 * is in the list that set() empties.
 */
#include "MobrelConnectorKit/runtime/async_event.hpp"

#include "MobrelConnectorKit/runtime/pending_op.hpp"

#include <mutex>

namespace mobrel::kit {

struct AsyncEvent::State : std::enable_shared_from_this<AsyncEvent::State> {
  std::mutex mutex;
  bool set = false;
  detail::WaitList<detail::PendingOpPtr<>> waiters;

  void cancelWaiter(std::uint64_t id) {
    std::lock_guard lock(mutex);
    // Finds nothing when set() took the waiter first, so the op completes only once.
    if (auto op = waiters.take(id)) (*op)->complete(detail::operationAborted());
  }
};

AsyncEvent::AsyncEvent() : state_(std::make_shared<State>()) {}

void AsyncEvent::set() const {
  std::lock_guard lock(state_->mutex);
  if (state_->set) return;
  state_->set = true;
  for (auto& op : state_->waiters.takeAll()) op->complete(nullptr);
}

bool AsyncEvent::isSet() const {
  std::lock_guard lock(state_->mutex);
  return state_->set;
}

Awaitable<void> AsyncEvent::wait() const {
  // The frame's own reference keeps the state alive if the event is destroyed during the wait.
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->set) co_return;
  }
  // Named, not a temporary: see the note on closures in co_await in actor.hpp.
  auto start = [state](detail::PendingOpPtr<> op, boost::asio::cancellation_slot slot) {
    std::lock_guard lock(state->mutex);
    // set() may have run since the first check; an op added after its takeAll() would never be
    // woken.
    if (state->set) return op->complete(nullptr);
    detail::onCancel(slot, state, state->waiters.add(std::move(op)));
  };
  co_await detail::suspend<>(std::move(start));
}

}  // namespace mobrel::kit
