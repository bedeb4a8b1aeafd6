// A task of its own: work started with spawnTask runs detached from its starter, and the
// returned handle can cancel it and await its end.
//
// - The body runs on a strand of its own wrapped around the given executor, so spawning on
//   an actor's strand keeps the body on that actor, and cancel() is safe from any thread.
// - cancel() asks the body to stop (terminal cancellation, delivered on the body's strand):
//   the operation it is awaiting, or its next one, throws
//   boost::system::system_error(operation_aborted). Work that ignores cancellation runs on.
// - wait() resumes on the awaiting coroutine's own executor with the body's result (a copy,
//   so many may wait) or rethrows its exception. Cancelling the waiter only stops its wait
//   (operation_aborted), not the task.
// - stop() = cancel() then wait for the end, whatever the outcome: the shape of an owner's
//   stop operation.
// - Dropping the handle neither cancels nor waits; the task keeps what it captured alive.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace mobrel::kit {

template <class T = void>
class SpawnedTask {
 public:
  SpawnedTask() = default;  // an empty handle: cancel() does nothing, wait() throws logic_error

  void cancel() const {
    if (!state_) return;
    boost::asio::post(state_->strand, [state = state_] {
      if (!state->done.isSet()) state->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  Awaitable<T> wait() const {
    if (!state_) throw std::logic_error("waiting on an empty task handle");
    auto state = state_;
    co_await state->done.wait();
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) co_return *state->value;
  }

  Awaitable<void> stop() const {
    if (!state_) co_return;
    cancel();
    co_await state_->done.wait();
  }

  bool done() const { return state_ && state_->done.isSet(); }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  template <class Body>
  friend auto spawnTask(const Executor& executor, Body&& body);

  struct State {
    explicit State(const Executor& executor) : strand(makeStrand(executor)) {}
    Strand strand;
    boost::asio::cancellation_signal signal;  // touched only on `strand`
    AsyncEvent done;
    // Written once before `done` is set, read only after.
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  };

  explicit SpawnedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

template <class A>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<boost::asio::awaitable<T, E>> {
  using type = T;
};

// Starts `body` (a callable returning Awaitable<T>; kept alive until it ends) on a new strand
// over `executor` and returns its handle.
template <class Body>
auto spawnTask(const Executor& executor, Body&& body) {
  using T = typename AwaitableValue<std::decay_t<decltype(body())>>::type;
  auto state = std::make_shared<typename SpawnedTask<T>::State>(executor);
  auto slot = state->signal.slot();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(state->strand, std::forward<Body>(body),
                          boost::asio::bind_cancellation_slot(slot, [state](std::exception_ptr error) {
                            state->error = error;
                            state->done.set();
                          }));
  } else {
    boost::asio::co_spawn(state->strand, std::forward<Body>(body),
                          boost::asio::bind_cancellation_slot(slot, [state](std::exception_ptr error, T value) {
                            if (error) {
                              state->error = error;
                            } else {
                              state->value.emplace(std::move(value));
                            }
                            state->done.set();
                          }));
  }
  return SpawnedTask<T>(std::move(state));
}

}  // namespace mobrel::kit
