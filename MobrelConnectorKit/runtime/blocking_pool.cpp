#include "MobrelConnectorKit/runtime/blocking_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace mobrel::kit {

struct BlockingPool::Impl {
  // The threads are made here rather than by asio's thread_pool: when the system refuses one
  // of them (a user at its limit of processes), that one waits forever in its constructor for
  // the threads it did make, which run until a stop nobody can send.
  explicit Impl(std::size_t count) : work(context.get_executor()) {
    try {
      threads.reserve(count);
      for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { context.run(); });
    } catch (const std::system_error& error) {
      context.stop();
      for (auto& thread : threads) thread.join();
      throw std::system_error(error.code(), "cannot make the threads of a blocking pool");
    }
  }
  // After join(), or where the last owner never joined: the threads still running are stopped
  // and waited for, and the one this may run on is let go.
  ~Impl() {
    context.stop();
    for (auto& thread : threads) {
      if (!thread.joinable()) continue;
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t inFlight = 0;  // slots taken
  std::size_t running = 0;   // jobs handed to the pool and not yet ended
  bool stopped = false;
  // Callers waiting for a slot; a worker hands them theirs, so each belongs to its context.
  detail::WaitList<std::unique_ptr<detail::ContextBoundOp<>>> waiters;

  void cancelWaiter(std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (auto op = waiters.take(id)) (*op)->complete(detail::operationAborted());
  }

  void release() noexcept {
    std::lock_guard lock(mutex);
    // Hand the slot straight to the next waiter, so a burst cannot overtake those waiting
    // (one whose context has gone takes nothing).
    while (auto next = waiters.takeFirst()) {
      if ((*next)->complete(nullptr)) return;
    }
    --inFlight;
  }

  // Waits for the running jobs to end, then for the threads (once, whoever asks first; a
  // second caller waits for the first).
  void join() {
    {
      std::unique_lock lock(mutex);
      idle.wait(lock, [&] { return running == 0; });
    }
    std::call_once(joined, [&] {
      work.reset();  // the threads' loops end once what was posted has run
      for (auto& thread : threads) thread.join();
    });
  }
  std::once_flag joined;
};

BlockingPool::BlockingPool(Options options)
    : maxInFlight_(std::max<std::size_t>(1, options.maxInFlight)),
      impl_(std::make_shared<Impl>(std::max<std::size_t>(1, options.threads))) {}

BlockingPool::~BlockingPool() { stop(); }

Awaitable<void> BlockingPool::acquire() {
  auto impl = impl_;
  const std::size_t limit = maxInFlight_;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->stopped) throw BlockingPoolStopped();
    if (impl->inFlight < limit) {
      ++impl->inFlight;
      co_return;
    }
  }
  auto start = [impl, limit](detail::PendingOpPtr<> op, boost::asio::cancellation_slot slot) {
    std::lock_guard lock(impl->mutex);
    if (impl->stopped) return op->complete(std::make_exception_ptr(BlockingPoolStopped()));
    if (impl->inFlight < limit) {
      ++impl->inFlight;
      return op->complete(nullptr);
    }
    detail::onCancel(slot, impl, impl->waiters.add(std::make_unique<detail::ContextBoundOp<>>(std::move(op))));
  };
  co_await detail::suspend<>(std::move(start));
}

bool BlockingPool::execute(std::function<void()> job) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return false;
    ++impl_->running;
  }
  boost::asio::post(impl_->context, [impl = impl_, job = std::move(job)] {
    job();
    impl->release();
    std::lock_guard lock(impl->mutex);
    if (--impl->running == 0) impl->idle.notify_all();
  });
  return true;
}

void BlockingPool::release() noexcept { impl_->release(); }

void BlockingPool::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopped) {
      impl_->stopped = true;
      for (auto& op : impl_->waiters.takeAll()) op->complete(std::make_exception_ptr(BlockingPoolStopped()));
    }
  }
  if (impl_->context.get_executor().running_in_this_thread()) {
    // Inside one of our own jobs: waiting would wait for that job. A thread of its own
    // joins the pool once its jobs have ended (it holds the pool's state until then).
    try {
      std::thread([impl = impl_] { impl->join(); }).detach();
    } catch (const std::exception&) {
      (void)new std::shared_ptr<Impl>(impl_);  // no thread to join on: the threads are left to the process's end
    }
    return;
  }
  impl_->join();
}

std::size_t BlockingPool::inFlight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->running;
}

}  // namespace mobrel::kit
