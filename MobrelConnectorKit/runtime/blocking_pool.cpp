#include "MobrelConnectorKit/runtime/blocking_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mobrel::kit {

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}

  boost::asio::thread_pool pool;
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
    std::call_once(joined, [&] { pool.join(); });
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
  boost::asio::post(impl_->pool, [impl = impl_, job = std::move(job)] {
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
  if (impl_->pool.get_executor().running_in_this_thread()) {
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
