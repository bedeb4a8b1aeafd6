#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "testing/forked_copy.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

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

// A system that refuses one of the pool's threads (a user at its limit of processes, which
// counts threads): the construction throws that refusal at once, with the threads it did make
// ended, instead of waiting for them forever. Run in a copy of this process as a user of its
// own, whose count is this one process, with room for two threads more.
TEST(BlockingPool, AThreadTheSystemRefusesFailsTheConstructionAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the copy as a user no other process runs as";
  const auto user = static_cast<uid_t>(3'100'000 + ::getpid());
  const auto outcome = mobrel::testing::runInForkedCopy(
      [user] {
        const rlimit limit{3, 3};
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0 ||
            ::setrlimit(RLIMIT_NPROC, &limit) != 0) {
          return 3;
        }
        try {
          BlockingPool pool({.threads = 4, .maxInFlight = 4});
          return 1;
        } catch (const std::system_error& error) {
          return error.code() == std::errc::resource_unavailable_try_again ? 0 : 2;
        }
      },
      kTestTimeout);
  ASSERT_TRUE(outcome) << "the construction never returned";
  EXPECT_EQ(*outcome, 0) << "1: every thread was made, 2: another error, 3: the copy could not be limited";
}

// The job's closure holds the only reference to the pool it runs on: the pool is released
// on its own thread, which must neither wait for that very job nor join itself.
TEST(BlockingPool, APoolWhoseLastOwnerIsItsOwnJobEndsCleanly) {
  for (int round = 0; round < 50; ++round) {
    asio::io_context io;
    auto pool = std::make_shared<BlockingPool>(BlockingPool::Options{.threads = 1, .maxInFlight = 1});
    std::weak_ptr<BlockingPool> watch = pool;
    BlockingPool* raw = pool.get();
    runCo(io, [&]() -> Awaitable<void> {
      const int value = co_await raw->run([owner = std::move(pool)] { return 7; });
      EXPECT_EQ(value, 7);
      // What the job captured went before its caller resumed.
      EXPECT_TRUE(watch.expired());
    });
  }
}

// A job whose caller's io_context is gone by the time it ends: its completion finds the
// context shut down and touches nothing of it.
TEST(BlockingPool, AJobMayOutliveItsCallersContext) {
  BlockingPool pool({.threads = 1, .maxInFlight = 1});
  for (int round = 0; round < 50; ++round) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> resumed{false};
    {
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> Awaitable<void> {
            co_await pool.run([released] {
              (void)released.wait_for(kTestTimeout);
              return 1;
            });
            resumed = true;
          },
          asio::detached);
      for (int i = 0; i < 10000 && pool.inFlight() == 0; ++i) {
        io.poll();
        std::this_thread::yield();
      }
      ASSERT_EQ(pool.inFlight(), 1u);
    }  // the caller's context goes while its job runs
    release.set_value();
    for (int i = 0; i < 10000 && pool.inFlight() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.inFlight(), 0u);
    EXPECT_FALSE(resumed.load());
  }
}

// Callers whose context ends while they wait for a slot take none: the slot goes to a live one.
TEST(BlockingPool, AWaiterWhoseContextEndedTakesNoSlot) {
  BlockingPool pool({.threads = 1, .maxInFlight = 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::io_context live;
  auto first = std::make_shared<std::optional<SpawnedTask<int>>>();
  {
    asio::io_context gone;
    asio::co_spawn(gone, [&]() -> Awaitable<void> { co_await pool.run([] { return 0; }); }, asio::detached);
    runCo(live, [&]() -> Awaitable<void> {
      first->emplace(spawnTask(live.get_executor(), [&]() -> Awaitable<int> {
        co_return co_await pool.run([released] {
          (void)released.wait_for(kTestTimeout);
          return 1;
        });
      }));
      for (int i = 0; i < 10000 && pool.inFlight() == 0; ++i) {
        co_await asio::post(live.get_executor(), asio::use_awaitable);
      }
      // `gone`'s caller now waits for the slot the first job holds.
      gone.poll();
    });
  }
  release.set_value();
  runCo(live, [&]() -> Awaitable<void> {
    EXPECT_EQ(co_await (*first)->wait(), 1);
    EXPECT_EQ(co_await pool.run([] { return 2; }), 2) << "the slot went to a caller that was gone";
  });
}

}  // namespace
}  // namespace mobrel::kit
