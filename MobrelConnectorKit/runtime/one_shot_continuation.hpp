// A one-shot rendezvous: one outcome (a value or an error) is delivered exactly once, by
// whichever producer comes first (a response, a timer, a close, a platform callback), to
// one waiting coroutine. An outcome that arrives before the waiter is kept and handed over
// as soon as the waiter asks.
//
// Contract:
// - Create with `make()`; the box is shared (std::shared_ptr) between the waiter and every
//   producer.
// - `resume*` may be called from any thread. The first call wins and returns true; later
//   calls return false and their outcome is dropped silently.
// - `value()` is awaited by at most one coroutine, once. It resumes on the awaiting
//   coroutine's own executor (never inline on the producer's stack) and returns the value or
//   rethrows the delivered error unchanged. A second waiter is a programming error
//   (std::logic_error).
// - There is no cancellation: a waiter whose task is cancelled keeps waiting until an
//   outcome arrives, so owners always arrange a producer (a time-out, a close). The wait does
//   not touch the waiter's cancellation slot, so a hook the waiter assigned there before
//   awaiting (one that resolves the box) stays in place. While parked the waiter keeps its
//   executor's work count up.
// - No lock is held while the waiter or any other code runs.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace mobrel::kit {

template <class T>
class OneShotContinuation {
 public:
  // `void` boxes carry std::monostate internally.
  using Payload = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  static std::shared_ptr<OneShotContinuation> make() { return std::shared_ptr<OneShotContinuation>(new OneShotContinuation()); }

  OneShotContinuation(const OneShotContinuation&) = delete;
  OneShotContinuation& operator=(const OneShotContinuation&) = delete;

  // Delivers a success. True when this call delivered the outcome.
  bool resumeReturning(Payload value)
    requires(!std::is_void_v<T>)
  {
    return deliver(Outcome(std::in_place_index<0>, std::move(value)));
  }
  bool resumeReturning()
    requires std::is_void_v<T>
  {
    return deliver(Outcome(std::in_place_index<0>, std::monostate{}));
  }
  // Delivers a failure; the waiter rethrows exactly this error.
  bool resumeThrowing(std::exception_ptr error) { return deliver(Outcome(std::in_place_index<1>, std::move(error))); }
  template <class E, std::enable_if_t<!std::is_same_v<std::decay_t<E>, std::exception_ptr>, int> = 0>
  bool resumeThrowing(E&& error) {
    return resumeThrowing(std::make_exception_ptr(std::forward<E>(error)));
  }

  // True once an outcome has been accepted.
  bool isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  boost::asio::awaitable<T> value() {
    {
      std::lock_guard lock(mutex_);
      if (waited_) throw std::logic_error("OneShotContinuation: value() awaited twice");
      waited_ = true;
    }
    std::optional<Payload> payload = co_await boost::asio::async_initiate<
        const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Payload>)>(
        [this](auto handler) { this->install(std::move(handler)); }, boost::asio::use_awaitable);
    if constexpr (!std::is_void_v<T>) co_return std::move(*payload);
  }

 private:
  using Outcome = std::variant<Payload, std::exception_ptr>;
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr, std::optional<Payload>)>;

  struct Parked {
    Handler handler;
    boost::asio::any_io_executor executor;  // tracks work while the waiter is parked
  };

  OneShotContinuation() = default;

  template <class H>
  void install(H&& original) {
    auto executor = boost::asio::prefer(
        boost::asio::any_io_executor(boost::asio::get_associated_executor(original)),
        boost::asio::execution::outstanding_work.tracked);
    // The wait must leave the waiter's cancellation slot alone: type-erasing a handler that
    // still names the coroutine's slot makes any_completion_handler put a handler of its own
    // there, which replaces whatever hook the waiter assigned (the usual way to resolve a box
    // on cancellation) and then swallows the signal.
    auto handler = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), std::forward<H>(original));
    std::optional<Outcome> ready;
    {
      std::lock_guard lock(mutex_);
      if (pending_) {
        ready = std::move(pending_);
        pending_.reset();
      } else {
        parked_.emplace(Parked{Handler(std::move(handler)), executor});
        return;
      }
    }
    hand(Parked{Handler(std::move(handler)), std::move(executor)}, std::move(*ready));
  }

  bool deliver(Outcome outcome) {
    std::optional<Parked> waiter;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return false;
      finished_ = true;
      if (parked_) {
        waiter = std::move(parked_);
        parked_.reset();
      } else {
        pending_ = std::move(outcome);
        return true;
      }
    }
    hand(std::move(*waiter), std::move(outcome));
    return true;
  }

  static void hand(Parked waiter, Outcome outcome) {
    auto executor = waiter.executor;
    boost::asio::post(executor, [handler = std::move(waiter.handler), outcome = std::move(outcome),
                                 work = std::move(waiter.executor)]() mutable {
      if (outcome.index() == 0) {
        std::move(handler)(std::exception_ptr(), std::optional<Payload>(std::move(std::get<0>(outcome))));
      } else {
        std::move(handler)(std::get<1>(outcome), std::optional<Payload>());
      }
    });
  }

  mutable std::mutex mutex_;
  std::optional<Parked> parked_;
  std::optional<Outcome> pending_;
  bool finished_ = false;
  bool waited_ = false;
};

}  // namespace mobrel::kit
