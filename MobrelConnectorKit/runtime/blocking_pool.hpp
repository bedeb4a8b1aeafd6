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
//
// Lifetimes: fn is destroyed on the pool's thread once it has returned, before the caller
// resumes, so what it captured goes while its caller still waits for it. A completion that
// finds the caller's execution context shut down (or shutting down) does nothing, and never
// races that shutdown: a job may outlive its caller's io_context. A pool whose last owner
// lets go inside one of its own jobs (fn held the last reference) stops without waiting for
// that job; its threads are joined elsewhere once idle. Owners still stop their pool before
// they go, so that no job outlives what it uses.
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

  // Throws std::system_error when the system refuses one of its threads (none is left
  // running then).
  explicit BlockingPool(Options options);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  Awaitable<std::invoke_result_t<F&>> run(F fn);

  // Idempotent. From inside a job it does not wait (it would wait for that very job): the
  // pool then ends on its own once its jobs have.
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
  using BoundOp = detail::ContextBoundOp<std::optional<Value>>;

  co_await acquire();
  // Gives the slot back if nothing reaches the pool (the await below can throw before it
  // starts when the caller is already cancelled).
  struct Slot {
    BlockingPool* pool;
    ~Slot() {
      if (pool) pool->release();
    }
  } slot{this};

  // Shared by the job and the caller's cancel hook: whichever completes `op` first wins.
  struct Job {
    explicit Job(Op pending, F f) : op(std::move(pending)), fn(std::move(f)) {}
    BoundOp op;
    std::optional<F> fn;
    void cancelWaiter(std::uint64_t) { op.complete(detail::operationAborted(), std::nullopt); }
  };

  // Captures only references, so it may be a temporary in the co_await (see actor.hpp).
  std::optional<Value> result = co_await detail::suspend<std::optional<Value>>(
      [this, &slot, &fn](Op op, boost::asio::cancellation_slot cancelSlot) {
        auto job = std::make_shared<Job>(std::move(op), std::move(fn));
        detail::onCancel(cancelSlot, job, 0);
        // Once the job is handed over, it may complete and the caller resume (on another
        // thread) and end before execute() returns: nothing of the caller's frame is touched
        // after it.
        slot.pool = nullptr;  // the job gives the slot back when it ends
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
          // What fn captured goes before its caller resumes (it may hold this very pool).
          job->fn.reset();
          job->op.complete(error, std::move(value));
        });
        if (!started) {
          slot.pool = this;
          job->op.complete(std::make_exception_ptr(BlockingPoolStopped()), std::nullopt);
        }
      });
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace mobrel::kit
