// The actor helper: every actor owns a strand, and each of its public async operations
// runs its body as a coroutine spawned on that strand. One call runs at a time on the
// strand, but another may run while the body awaits, so state is re-read after each wait.
//
// Compiler note (g++ 12): inside a coroutine, a lambda (or any aggregate) temporary whose
// captures have destructors, written in the operand of co_await, is destroyed twice, so
// `co_await onStrand(strand_, [self]() -> Awaitable<T> {...})` corrupts `self`'s reference
// count. Name the lambda first, or return the awaitable from a plain (non-coroutine) function:
//
//   auto body = [self = shared_from_this()]() -> Awaitable<T> { ... };
//   co_return co_await onStrand(strand_, std::move(body));
//
//   Awaitable<T> Actor::op() { return onStrand(strand_, [self = shared_from_this()]() ... ); }
//
// Lambdas that capture only references or trivially destructible values are not affected.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace mobrel::kit {

using Executor = boost::asio::any_io_executor;
using Strand = boost::asio::strand<Executor>;
template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

inline Strand makeStrand(const Executor& executor) { return boost::asio::make_strand(executor); }

namespace detail {

// The caller's cancellation, carried over to the body on the body's strand. Boost 1.81's
// co_spawn forwards a caller's cancellation by posting an emit that points into a handler the
// finished body has already freed; here the emit holds its own state and is delivered on the
// strand only while the body is still running.
struct StrandCancellation {
  boost::asio::cancellation_signal signal;
  bool finished = false;
};

}  // namespace detail

// Runs `body` (a callable returning Awaitable<T>) on `strand` and resumes the caller, on the
// caller's own executor, with its result or exception. The callable is kept alive until
// the body finishes, so captures (typically `self = shared_from_this()`) are safe.
// Both arguments are taken by value: the returned awaitable is lazy, so `return onStrand(...)`
// from a plain function must not leave it referring to a temporary strand or lambda.
// Cancelling the caller cancels the body (it reaches the body's own waits on its strand).
template <class Body>
auto onStrand(Strand strand, Body body) -> decltype(body()) {
  auto cancellation = std::make_shared<detail::StrandCancellation>();
  auto callerState = co_await boost::asio::this_coro::cancellation_state;
  auto callerSlot = callerState.slot();
  if (callerSlot.is_connected()) {
    callerSlot.assign([strand, cancellation](boost::asio::cancellation_type type) {
      boost::asio::dispatch(strand, [cancellation, type] {
        if (!cancellation->finished) cancellation->signal.emit(type);
      });
    });
  }
  struct Finish {
    std::shared_ptr<detail::StrandCancellation> cancellation;
    ~Finish() { cancellation->finished = true; }
  };
  auto wrapped = [cancellation, body = std::move(body)]() mutable -> decltype(body()) {
    Finish finish{cancellation};
    co_return co_await body();
  };
  auto spawned = boost::asio::co_spawn(
      strand, std::move(wrapped),
      boost::asio::bind_cancellation_slot(cancellation->signal.slot(), boost::asio::use_awaitable));
  struct ClearSlot {
    boost::asio::cancellation_slot slot;
    ~ClearSlot() {
      if (slot.is_connected()) slot.clear();
    }
  } clearSlot{callerSlot};
  co_return co_await std::move(spawned);
}

}  // namespace mobrel::kit
