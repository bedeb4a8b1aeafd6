#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mobrel::kit {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::asio::experimental::awaitable_operators::operator||;
using mobrel::testing::kTestTimeout;
using mobrel::testing::runCo;

// Jobs meet here in groups: the n-th arrival waits until its whole group has arrived, so the
// group size must run at the same time (or the wait runs into the test time-out).
class Rendezvous {
 public:
  explicit Rendezvous(int group) : group_(group) {}
  bool arriveAndWait() {
    std::unique_lock lock(mutex_);
    const int target = (arrived_ / group_ + 1) * group_;
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, kTestTimeout, [&] { return arrived_ >= target; });
  }
  void openAll() {
    std::lock_guard lock(mutex_);
    arrived_ = 1 << 20;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  const int group_;
};

TEST(BlockingPool, RunsUpToItsLimitAtOnceAndResumesOnTheCallersStrand) {
  asio::io_context io;
  BlockingPool pool({.threads = 4, .maxInFlight = 2});
  Rendezvous pairs(2);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  runCo(
      io,
      [&]() -> Awaitable<void> {
        std::vector<SpawnedTask<std::thread::id>> callers;
        for (int i = 0; i < 6; ++i) {
          callers.push_back(spawnTask(io.get_executor(), [&]() -> Awaitable<std::thread::id> {
            auto executor = co_await asio::this_coro::executor;
            const auto id = co_await pool.run([&] {
              const int now = ++running;
              int seen = peak.load();
              while (seen < now && !peak.compare_exchange_weak(seen, now)) {
              }
              EXPECT_TRUE(pairs.arriveAndWait()) << "fewer than two jobs ran at once";
              --running;
              return std::this_thread::get_id();
            });
            const auto* strand = executor.target<Strand>();
            EXPECT_TRUE(strand && strand->running_in_this_thread()) << "resumed off the caller's strand";
            co_return id;
          }));
        }
        for (auto& caller : callers) EXPECT_NE(co_await caller.wait(), std::this_thread::get_id());
      },
      {.threads = 2});
  EXPECT_EQ(peak.load(), 2) << "the limit on jobs in flight was not kept";
}

TEST(BlockingPool, PropagatesExceptionsAndVoidResults) {
  asio::io_context io;
  BlockingPool pool({.threads = 1, .maxInFlight = 1});
  runCo(io, [&]() -> Awaitable<void> {
    bool ran = false;
    co_await pool.run([&] { ran = true; });
    EXPECT_TRUE(ran);
    try {
      co_await pool.run([]() -> int { throw std::invalid_argument("bad input"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "bad input");
    }
    EXPECT_EQ(co_await pool.run([] { return 41 + 1; }), 42) << "the pool did not recover after a throw";
  });
}

TEST(BlockingPool, CancelledCallerReturnsAtOnceAndTheSlotIsKeptUntilTheJobEnds) {
  asio::io_context io;
  ManualClock clock;
  BlockingPool pool({.threads = 2, .maxInFlight = 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> jobEnded{false};
  runCo(
      io,
      [&]() -> Awaitable<void> {
        auto started = std::make_shared<AsyncEvent>();
        auto slow = pool.run([&, started] {
          started->set();
          EXPECT_EQ(released.wait_for(kTestTimeout), std::future_status::ready);
          jobEnded = true;
          return 1;
        });
        auto raced = spawnTask(io.get_executor(), [&, slow = std::move(slow)]() mutable -> Awaitable<std::size_t> {
          auto result = co_await (std::move(slow) || clock.sleep(1s));
          co_return result.index();
        });
        co_await started->wait();
        co_await clock.waitForSleepers(1);
        clock.advance(1s);
        EXPECT_EQ(co_await raced.wait(), 1u) << "the blocked job did not give way to the time-out";
        EXPECT_FALSE(jobEnded.load());
        EXPECT_EQ(pool.inFlight(), 1u);
        // A second caller waits for the slot, which the abandoned job still holds.
        auto second = spawnTask(io.get_executor(), [&]() -> Awaitable<int> { co_return co_await pool.run([] { return 2; }); });
        auto early = co_await (second.wait() || clock.sleep(0s));
        EXPECT_EQ(early.index(), 1u);
        release.set_value();
        EXPECT_EQ(co_await second.wait(), 2);
        EXPECT_TRUE(jobEnded.load());
      },
      {.threads = 2});
}

TEST(BlockingPool, StopRefusesNewWorkAndFailsWaiters) {
  asio::io_context io;
  BlockingPool pool({.threads = 1, .maxInFlight = 1});
  pool.stop();
  runCo(io, [&]() -> Awaitable<void> {
    EXPECT_THROW(co_await pool.run([] { return 1; }), BlockingPoolStopped);
  });
}

}  // namespace
}  // namespace mobrel::kit
