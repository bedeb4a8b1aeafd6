#include "connectors/codex/codex_observer.hpp"

#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/sqlite_database.hpp"
#include "MobrelProtocol/hasher.hpp"
#include "connectors/codex/codex_app_server_error.hpp"
#include "platform/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace mobrel::connectors::codex {

namespace {

bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

kit::Awaitable<bool> cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

std::size_t CodexObserver::Status::hashValue() const {
  protocol::Hasher hasher;
  hasher.feed(text);
  hasher.feed(pendingCount);
  hasher.feed(consecutiveFailures);
  return hasher.value();
}

kit::Clock::Duration CodexObserver::clampedInterval(double seconds) {
  if (std::isnan(seconds)) seconds = defaultInterval;
  if (seconds < minimumInterval) seconds = minimumInterval;
  if (seconds > maximumInterval) seconds = maximumInterval;
  return std::chrono::duration_cast<kit::Clock::Duration>(std::chrono::duration<double>(seconds));
}

CodexObserver::CodexObserver(Options options)
    : store_(std::move(options.store)),
      availability_(std::move(options.availability)),
      interval_(std::move(options.interval)),
      statusObserver_(std::move(options.statusObserver)),
      clock_(options.clock ? std::move(options.clock) : kit::RealClock::shared()),
      blocking_(options.blocking ? std::move(options.blocking)
                                 : std::make_shared<kit::BlockingPool>(kit::BlockingPool::Options{1, 1})),
      executor_(std::move(options.executor)),
      strand_(kit::makeStrand(executor_)) {}

std::shared_ptr<CodexObserver> CodexObserver::create(Options options) {
  if (!options.store || !options.availability) {
    throw std::invalid_argument("the Codex observer needs a task store and an availability check");
  }
  return std::shared_ptr<CodexObserver>(new CodexObserver(std::move(options)));
}

CodexObserver::~CodexObserver() { loop_.cancel(); }

kit::Awaitable<CodexObserver::Status> CodexObserver::status() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> kit::Awaitable<Status> { co_return self->status_; });
}

kit::Awaitable<bool> CodexObserver::isRunning() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> kit::Awaitable<bool> {
    co_return static_cast<bool>(self->loop_) && !self->loop_.done();
  });
}

kit::Awaitable<void> CodexObserver::start() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> kit::Awaitable<void> {
    if (self->loop_ && !self->loop_.done()) co_return;
    // On the observer's strand, so the loop may keep its cycle handle without a lock.
    self->loop_ = kit::spawnTask(self->strand_, [weak = self->weak_from_this(), clock = self->clock_]() {
      return run(weak, clock);
    });
  });
}

kit::Awaitable<void> CodexObserver::stop() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> kit::Awaitable<void> {
    auto loop = std::exchange(self->loop_, {});
    if (loop) co_await loop.stop();
    // The loop's wait for its cycle was cut short, not the cycle.
    if (auto cycle = std::exchange(self->loopCycle_, {})) {
      try {
        co_await cycle.wait();
      } catch (const std::exception&) {
      }
    }
  });
}

kit::Awaitable<void> CodexObserver::refresh() {
  return kit::onStrand(strand_, [self = shared_from_this()]() { return self->cycle(); });
}

kit::Awaitable<void> CodexObserver::run(std::weak_ptr<CodexObserver> weak, std::shared_ptr<kit::Clock> clock) {
  for (;;) {
    if (co_await cancelled()) co_return;
    double seconds = defaultInterval;
    {
      auto self = weak.lock();
      if (!self) co_return;
      // A task of its own, so that stopping the loop while the cycle waits for its read lets
      // the cycle finish instead of cutting it off.
      self->loopCycle_ = kit::spawnTask(self->strand_, [self]() { return self->cycle(); });
      const auto cycle = self->loopCycle_;
      try {
        co_await cycle.wait();
      } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) co_return;
      } catch (const std::exception&) {
        // A cycle reports its own failures; the loop goes on.
      }
      if (co_await cancelled()) co_return;
      if (self->interval_) {
        try {
          seconds = co_await self->interval_();
        } catch (const std::exception&) {
          seconds = defaultInterval;
        }
      }
    }
    if (co_await cancelled()) co_return;
    try {
      co_await clock->sleep(clampedInterval(seconds));
    } catch (const boost::system::system_error&) {
      co_return;  // a cancelled sleep ends the loop
    }
  }
}

kit::Awaitable<void> CodexObserver::cycle() {
  Availability availability = availability_();
  if (!availability.isReady()) {
    consecutiveFailures_ = 0;
    Status next{availability.text, static_cast<std::int64_t>(store_->pendingCount()), 0};
    publish(std::move(next));
    co_return;
  }
  co_await poll(std::move(availability.source));
}

kit::Awaitable<void> CodexObserver::poll(std::shared_ptr<CodexThreadSource> source) {
  const std::string agentId = store_->identity().agentId();
  auto job = [source, agentId]() { return source->read(agentId); };
  std::optional<CodexThreadSource::Threads> threads;
  std::exception_ptr failure;
  try {
    threads = co_await blocking_->run(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  // A caller that gave up is not a failed read.
  if (failure && isCancellation(failure)) std::rethrow_exception(failure);

  // The history failed but the state database was read: tasks the store does not hold yet
  // (after a restart, none) come from the state database, so that the phone keeps the tasks it
  // knew and can follow one up; those it holds keep what the history last said of them.
  std::exception_ptr cause = failure;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const CodexHistoryUnreadable& partial) {
      cause = partial.cause() ? partial.cause() : failure;
      for (const auto& task : partial.threads().tasks) {
        if (!store_->task(task.id)) store_->upsertAndPublish(task, false);
      }
    } catch (...) {
    }
  }

  if (threads) {
    const std::size_t count = threads->tasks.size();
    store_->replaceTasks(protocol::TaskSource::codex, std::move(threads->tasks), std::move(threads->projects));
    consecutiveFailures_ = 0;
    loggedFailure_.reset();
    Status next{"Codex：" + std::to_string(count) + " 个任务（7 天内）",
                static_cast<std::int64_t>(store_->pendingCount()), 0};
    publish(std::move(next));
    co_return;
  }

  consecutiveFailures_ += 1;
  const std::string description = describeError(failure);
  // A failure that lasts is logged once, not at every cycle; a new reason is logged again.
  if (loggedFailure_ != description) {
    loggedFailure_ = description;
    logFailure(cause);
  }
  std::string text = consecutiveFailures_ >= failureThreshold ? "读取 Codex 失败：" + description : status_.text;
  Status next{std::move(text), static_cast<std::int64_t>(store_->pendingCount()), consecutiveFailures_};
  publish(std::move(next));
}

void CodexObserver::logFailure(const std::exception_ptr& cause) const {
  auto log = platform::log("codexobserver");
  try {
    std::rethrow_exception(cause);
  } catch (const kit::SQLiteError& error) {
    // SQLite's code tells the kind of fault; its message may name a file of the user's.
    log->error("codex poll failed ({}): SQLite error {}: {}", consecutiveFailures_, error.code(),
               platform::privateText(error.message()));
  } catch (...) {
    log->error("codex poll failed ({}): {}", consecutiveFailures_, platform::privateText(describeError(cause)));
  }
}

void CodexObserver::publish(Status status) {
  status_ = std::move(status);
  if (statusObserver_) statusObserver_(status_);
}

}  // namespace mobrel::connectors::codex
