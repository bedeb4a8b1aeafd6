// A bounded pool for blocking work (file walks, waitpid, SQLite, large reads), so that no
// strand ever blocks.
//
// `co_await pool.run(fn)` waits (without blocking) until fewer than maxInFlight jobs run,
// calls fn() on one of the pool's threads, and resumes the caller on its own executor (its
// strand) with fn's result, or rethrows fn's exception. fn must not touch the caller's
// state: it runs concurrently with everything else.
//
// Cancelling the awaiting coroutine throws boost::system::system_error(operation_aborted)
// into it at once; a job that had already started runs to its end (its result is dropped)
// and keeps its slot until then. After stop() (or in the destructor, which stops) run()
// throws BlockingPoolStopped; stop() fails the callers still waiting for a slot the same way
// and blocks until the running jobs have ended.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/pending_op.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace mobrel::kit {

class BlockingPoolStopped : public std::runtime_error {
 public:
  BlockingPoolStopped() : std::runtime_error("the blocking pool has stopped") {}
};

class BlockingPool {
 public:
  struct Options {
    std::size_t threads = 4;
    std::size_t maxInFlight = 4;
  };

  explicit BlockingPool(Options options);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  Awaitable<std::invoke_result_t<F&>> run(F fn);

  // Idempotent. Must not be called from inside a job (it waits for the jobs to end).
  void stop();
  // Jobs running on the pool now (abandoned ones included until they end).
  std::size_t inFlight() const;
  std::size_t maxInFlight() const noexcept { return maxInFlight_; }

  struct Impl;

 private:
  Awaitable<void> acquire();
  // Runs `job` on a pool thread; the slot taken by acquire() is given back when it returns.
  // False (nothing runs, the slot stays with the caller) once stopped.
  bool execute(std::function<void()> job);
  void release() noexcept;

  const std::size_t maxInFlight_;
  std::shared_ptr<Impl> impl_;
};

template <class F>
Awaitable<std::invoke_result_t<F&>> BlockingPool::run(F fn) {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Op = detail::PendingOpPtr<std::optional<Value>>;

  co_await acquire();
  // Gives the slot back if nothing reaches the pool (the await below can throw before it
  // starts when the caller is already cancelled).
  struct Slot {
    BlockingPool* pool;
    ~Slot() {
      if (pool) pool->release();
    }
  } slot{this};

  // Shared by the job and the caller's cancel hook: whoever takes `op` first completes it.
  struct Job {
    std::mutex mutex;
    Op op;
    std::optional<F> fn;
    void cancelWaiter(std::uint64_t) {
      std::lock_guard lock(mutex);
      if (op) std::exchange(op, nullptr)->complete(detail::operationAborted(), std::nullopt);
    }
  };

  // Captures only references, so it may be a temporary in the co_await (see actor.hpp).
  std::optional<Value> result = co_await detail::suspend<std::optional<Value>>(
      [this, &slot, &fn](Op op, boost::asio::cancellation_slot cancelSlot) {
        auto job = std::make_shared<Job>();
        job->op = std::move(op);
        job->fn.emplace(std::move(fn));
        detail::onCancel(cancelSlot, job, 0);
        const bool started = execute([job] {
          std::exception_ptr error;
          std::optional<Value> value;
          try {
            if constexpr (std::is_void_v<R>) {
              (*job->fn)();
              value.emplace();
            } else {
              value.emplace((*job->fn)());
            }
          } catch (...) {
            error = std::current_exception();
          }
          std::lock_guard lock(job->mutex);
          if (job->op) std::exchange(job->op, nullptr)->complete(error, std::move(value));
        });
        if (started) {
          slot.pool = nullptr;  // the job gives the slot back when it ends
        } else {
          std::lock_guard lock(job->mutex);
          std::exchange(job->op, nullptr)->complete(std::make_exception_ptr(BlockingPoolStopped()), std::nullopt);
        }
      });
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace mobrel::kit
