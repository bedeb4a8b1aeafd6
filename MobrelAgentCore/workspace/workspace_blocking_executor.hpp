// Runs the workspace's blocking file-system and pseudo-terminal work off the service
// contexts: at most `maxInFlight` jobs at once (a further call fails at once with
// WorkspaceFailure timeout "busy", it never queues) and a bounded wait (the caller gets
// timeout without detail once it passes; the job runs on to its end, keeps its place until
// then, and its late result is dropped). A job's own failure reaches the caller unchanged;
// a caller cancelled before or while waiting gets operation_aborted.
//
// run() resumes the caller on its own executor. Safe from any coroutine.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelProtocol/workspace_records.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>

namespace mobrel::core {

class WorkspaceBlockingExecutor {
 public:
  static constexpr std::size_t defaultMaxInFlight = 8;
  static constexpr std::chrono::seconds defaultTimeout{20};

  explicit WorkspaceBlockingExecutor(std::size_t maxInFlight = defaultMaxInFlight,
                                     std::chrono::milliseconds timeout = defaultTimeout)
      : maxInFlight_(maxInFlight),
        timeout_(timeout),
        state_(std::make_shared<State>()),
        pool_(std::make_shared<kit::BlockingPool>(
            kit::BlockingPool::Options{.threads = maxInFlight, .maxInFlight = maxInFlight})) {}

  template <class F>
  kit::Awaitable<std::invoke_result_t<F&>> run(F fn);

  // Jobs admitted and not yet returned.
  std::size_t running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::size_t running = 0;
  };
  // Gives the place back when the job returns, whether or not its caller still waits.
  struct Place {
    std::shared_ptr<State> state;
    Place(const Place&) = delete;
    explicit Place(std::shared_ptr<State> s) : state(std::move(s)) {}
    Place(Place&& other) noexcept : state(std::move(other.state)) {}
    ~Place() {
      if (!state) return;
      std::lock_guard lock(state->mutex);
      --state->running;
    }
  };

  std::size_t maxInFlight_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<State> state_;
  std::shared_ptr<kit::BlockingPool> pool_;
};

template <class F>
kit::Awaitable<std::invoke_result_t<F&>> WorkspaceBlockingExecutor::run(F fn) {
  using R = std::invoke_result_t<F&>;
  using namespace boost::asio::experimental::awaitable_operators;
  const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
  if (cancelled != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running >= maxInFlight_) {
      throw protocol::WorkspaceError(protocol::WorkspaceFailure::Code::timeout, "busy");
    }
    ++state_->running;
  }
  // The job hands its failure back as a value: `||` waits for the first success, so a job
  // that threw would otherwise be answered only at the time-out.
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::variant<Value, std::exception_ptr>;
  auto job = [place = std::make_shared<Place>(state_), fn = std::move(fn)]() mutable -> Outcome {
    auto keep = std::move(*place);  // released when the job returns
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return Outcome(std::in_place_index<0>);
      } else {
        return Outcome(std::in_place_index<0>, fn());
      }
    } catch (...) {
      return Outcome(std::in_place_index<1>, std::current_exception());
    }
  };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout_);
  auto pool = pool_;
  auto waitTimer = [&timer]() -> kit::Awaitable<void> {
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  // `||` flattens the job's variant: value, failure, then the timer.
  auto raced = co_await (pool->run(std::move(job)) || waitTimer());
  if (raced.index() == 2) throw protocol::WorkspaceError(protocol::WorkspaceFailure::Code::timeout);
  if (raced.index() == 1) std::rethrow_exception(std::get<1>(raced));
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(std::get<0>(raced));
  }
}

}  // namespace mobrel::core
