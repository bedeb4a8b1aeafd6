/*
 * Puts coroutines to sleep on a clock moved by hand and checks which wake, when and in what order,
 * then checks that the real clock lets real time pass. Tests with sleepers first wait in
 * waitForSleepers until these have registered, since a sleeper that came after an advance would
 * count its deadline from the later time. They then advance the clock, or end the io_context with
 * the sleeper still asleep.
 */
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mobrel::testing::runCo;

// Lets every completion already posted to a one-thread io_context run.
Awaitable<void> settle(asio::io_context& io) {
  // Each post puts this coroutine behind the handlers already queued, and the repeats give work
  // posted by those handlers a turn as well.
  for (int i = 0; i < 3; ++i) co_await asio::post(io, asio::use_awaitable);
}

TEST(ManualClock, SleepersWakeOnlyWhenAdvancedPastTheirDeadlineInDeadlineOrder) {
  asio::io_context io;
  ManualClock clock;
  std::vector<int> woke;
  runCo(io, [&]() -> Awaitable<void> {
    const auto wallStart = clock.now();
    const auto steadyStart = clock.steadyNow();
    std::vector<SpawnedTask<void>> sleepers;
    // Spawned out of order, so the wake order 1, 2, 2, 3 has to come from the deadlines.
    for (int seconds : {3, 1, 2, 2}) {
      sleepers.push_back(spawnTask(io.get_executor(), [&, seconds]() -> Awaitable<void> {
        co_await clock.sleep(std::chrono::seconds(seconds));
        woke.push_back(seconds);
      }));
    }
    co_await clock.waitForSleepers(4);
    co_await settle(io);
    EXPECT_TRUE(woke.empty()) << "a sleeper woke without the clock moving";

    clock.advance(999ms);
    co_await settle(io);
    EXPECT_TRUE(woke.empty()) << "a sleeper woke before its deadline";

    clock.advance(1s);  // now at 1.999 s
    co_await settle(io);
    EXPECT_EQ(woke, (std::vector<int>{1}));

    // 1.999 s + 5 s = 6.999 s passes the deadlines at 2 s and 3 s in one jump, so the order must
    // hold even when several sleepers fall due together.
    clock.advance(5s);
    for (auto& sleeper : sleepers) co_await sleeper.wait();
    EXPECT_EQ(woke, (std::vector<int>{1, 2, 2, 3}));
    EXPECT_EQ(clock.now() - wallStart, 6999ms);
    EXPECT_EQ(clock.steadyNow() - steadyStart, 6999ms);
    EXPECT_EQ(clock.sleepers(), 0u);
  });
}

TEST(ManualClock, ZeroSleepYieldsAndDoesNotRegister) {
  asio::io_context io;
  ManualClock clock;
  runCo(io, [&]() -> Awaitable<void> {
    co_await clock.sleep(0s);
    // Nothing advances this clock, so a zero or negative sleep that registered would never return.
    co_await clock.sleep(-5s);
    EXPECT_EQ(clock.sleepers(), 0u);
  });
}

// A sleeper's coroutine that holds its clock would otherwise keep the clock, and the clock the
// coroutine, alive for good once the test ends with it still asleep.
TEST(ManualClock, ASleeperLeftAsleepGoesWithItsIoContext) {
  auto clock = std::make_shared<ManualClock>();
  const std::weak_ptr<ManualClock> watch = clock;
  {
    asio::io_context io;
    runCo(io, [&]() -> Awaitable<void> {
      auto sleeper = [clock]() -> Awaitable<void> { co_await clock->sleep(1h); };
      spawnTask(io.get_executor(), std::move(sleeper));
      co_await clock->waitForSleepers(1);
    });
    // Drops the test's own reference; the one captured by the sleeping coroutine remains until io
    // is destroyed at the end of this scope.
    clock.reset();
    EXPECT_FALSE(watch.expired()) << "the sleeper holds the clock";
  }
  EXPECT_TRUE(watch.expired());
}

TEST(RealClock, SleepsOnATimer) {
  asio::io_context io;
  auto clock = RealClock::shared();
  runCo(io, [&]() -> Awaitable<void> {
    const auto before = clock->steadyNow();
    co_await clock->sleep(1ms);
    EXPECT_GE(clock->steadyNow() - before, 1ms);
  });
}

}  // namespace
}  // namespace mobrel::kit
