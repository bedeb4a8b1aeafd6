#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/generation.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::asio::experimental::awaitable_operators::operator||;
using mobrel::testing::runCo;

bool isAborted(const boost::system::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

TEST(SpawnedTask, CancelStopsTheAwaitedOperationAndWaitSeesIt) {
  asio::io_context io;
  ManualClock clock;
  bool reachedEnd = false;
  runCo(
      io,
      [&]() -> Awaitable<void> {
        auto task = spawnTask(io.get_executor(), [&]() -> Awaitable<int> {
          co_await clock.sleep(1h);
          reachedEnd = true;
          co_return 1;
        });
        co_await clock.waitForSleepers(1);
        EXPECT_FALSE(task.done());
        task.cancel();
        try {
          co_await task.wait();
          ADD_FAILURE() << "a cancelled task finished normally";
        } catch (const boost::system::system_error& error) {
          EXPECT_TRUE(isAborted(error)) << error.what();
        }
        EXPECT_TRUE(task.done());
        EXPECT_EQ(clock.sleepers(), 0u) << "the cancelled sleep is still registered";
        // Late cancels and second waits are harmless.
        task.cancel();
        EXPECT_THROW(co_await task.wait(), boost::system::system_error);
      },
      {.threads = 4});
  EXPECT_FALSE(reachedEnd);
}

TEST(SpawnedTask, ManyWaitersGetTheResultOrTheException) {
  asio::io_context io;
  ManualClock clock;
  runCo(
      io,
      [&]() -> Awaitable<void> {
        auto value = spawnTask(io.get_executor(), [&]() -> Awaitable<std::string> {
          co_await clock.sleep(5s);
          co_return "done";
        });
        auto failing = spawnTask(io.get_executor(), []() -> Awaitable<void> {
          throw std::runtime_error("broken");
          co_return;
        });
        auto waiter = spawnTask(io.get_executor(), [value]() -> Awaitable<std::string> { co_return co_await value.wait(); });
        co_await clock.waitForSleepers(1);
        clock.advance(5s);
        const std::string direct = co_await value.wait();
        const std::string viaTask = co_await waiter.wait();
        EXPECT_EQ(direct, "done");
        EXPECT_EQ(viaTask, "done");
        try {
          co_await failing.wait();
          ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "broken");
        }
        co_await failing.stop();  // stop() swallows the outcome
      },
      {.threads = 2});
}

TEST(SpawnedTask, CancellingAWaiterLeavesTheTaskRunning) {
  asio::io_context io;
  ManualClock clock;
  runCo(io, [&]() -> Awaitable<void> {
    auto task = spawnTask(io.get_executor(), [&]() -> Awaitable<int> {
      co_await clock.sleep(10s);
      co_return 7;
    });
    co_await clock.waitForSleepers(1);
    // The wait loses the race against a shorter sleep and is cancelled by operator||.
    auto first = co_await (task.wait() || clock.sleep(0s));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_FALSE(task.done());
    clock.advance(10s);
    const int result = co_await task.wait();
    EXPECT_EQ(result, 7);
  });
}

// The owner's pattern for late callbacks: a run's callbacks carry the run's generation and act
// only while it is current, checked on the owner's strand.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  explicit Poller(Executor executor) : strand_(makeStrand(executor)) {}

  // Starts a run that asks a slow source for data; the answer arrives through `deliver`.
  Awaitable<void> start(std::function<void(std::function<void(int)>)>& source) {
    return onStrand(strand_, [self = shared_from_this(), &source]() -> Awaitable<void> {
      const auto token = self->generation_.advance();
      source([weak = std::weak_ptr<Poller>(self), token](int value) {
        auto strong = weak.lock();
        if (!strong) return;
        asio::post(strong->strand_, [strong, token, value] {
          if (!strong->generation_.isCurrent(token)) return;
          strong->received_.push_back(value);
        });
      });
      co_return;
    });
  }

  Awaitable<void> stop() {
    return onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
      self->generation_.advance();
      co_return;
    });
  }

  // What arrived, after everything already queued on the strand has run. (A caller resumed
  // from an earlier onStrand may still be inside the strand's turn, so onStrand itself can
  // run ahead of posted callbacks; the post puts this read behind them.)
  Awaitable<std::vector<int>> received() {
    return onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::vector<int>> {
      co_await asio::post(self->strand_, asio::use_awaitable);
      co_return self->received_;
    });
  }

 private:
  Strand strand_;
  Generation generation_;
  std::vector<int> received_;
};

TEST(Generation, LateCallbackOfAStoppedRunDoesNothing) {
  asio::io_context io;
  auto poller = std::make_shared<Poller>(io.get_executor());
  std::vector<std::function<void(int)>> pending;
  std::function<void(std::function<void(int)>)> source = [&](std::function<void(int)> deliver) {
    pending.push_back(std::move(deliver));
  };
  std::vector<int> received;
  runCo(
      io,
      [&]() -> Awaitable<void> {
        co_await poller->start(source);
        co_await poller->stop();
        pending[0](1);  // the first run's answer arrives after its stop
        co_await poller->start(source);
        pending[0](2);  // ... or after a new run began
        pending[1](3);  // the current run's answer counts
        received = co_await poller->received();
      },
      {.threads = 4});
  EXPECT_EQ(received, (std::vector<int>{3}));
}

}  // namespace
}  // namespace mobrel::kit
