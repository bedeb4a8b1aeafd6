/*
 * Checks a box that hands one outcome, a value or an exception, from a producer to one waiting
 * coroutine. The resume calls return true when they settle the box and false when it was settled
 * before; value() suspends until there is an outcome and then returns or rethrows it. The tests
 * let the outcome come before the waiter and after it, from the same io_context and from other
 * threads.
 */
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

using mobrel::testing::runCo;

// A type of its own, so a test can tell the exception passed in from a plain std::runtime_error
// put in its place.
struct Oops : std::runtime_error {
  Oops() : std::runtime_error("oops") {}
};

TEST(OneShotContinuationTest, OutcomeBeforeWaiterIsHandedOverAtOnce) {
  boost::asio::io_context io;
  auto box = OneShotContinuation<JSONValue>::make();
  EXPECT_TRUE(box->resumeReturning(JSONValue(42)));
  EXPECT_TRUE(box->isFinished());
  runCo(io, [&]() -> Awaitable<void> { EXPECT_EQ(co_await box->value(), JSONValue(42)); });
}

TEST(OneShotContinuationTest, FirstOutcomeWinsLaterOnesAreDropped) {
  boost::asio::io_context io;
  auto box = OneShotContinuation<int>::make();
  runCo(io, [&]() -> Awaitable<void> {
    // Posted rather than called directly, so that the coroutine can reach value() and park before
    // the outcome comes.
    boost::asio::post(io, [&] {
      EXPECT_TRUE(box->resumeReturning(1));
      EXPECT_FALSE(box->resumeThrowing(Oops()));
      EXPECT_FALSE(box->resumeReturning(2));
    });
    EXPECT_EQ(co_await box->value(), 1);
  });
}

TEST(OneShotContinuationTest, FailureIsRethrownUnchanged) {
  boost::asio::io_context io;
  auto box = OneShotContinuation<std::string>::make();
  runCo(io, [&]() -> Awaitable<void> {
    boost::asio::post(io, [&] { box->resumeThrowing(Oops()); });
    EXPECT_THROW(co_await box->value(), Oops);
  });
}

TEST(OneShotContinuationTest, VoidBoxLetsTheWaiterReturn) {
  boost::asio::io_context io;
  auto box = OneShotContinuation<void>::make();
  runCo(io, [&]() -> Awaitable<void> {
    boost::asio::post(io, [&] { box->resumeReturning(); });
    co_await box->value();
  });
  // The box stays settled after its waiter has returned, so a late producer is still told false.
  EXPECT_FALSE(box->resumeReturning());
}

TEST(OneShotContinuationTest, RacingProducersOnThreadsHaveOneWinner) {
  for (int round = 0; round < 50; ++round) {
    boost::asio::io_context io;
    auto box = OneShotContinuation<int>::make();
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int i = 0; i < 4; ++i) {
      producers.emplace_back([&, i] {
        // The producers spin here until the coroutine opens the gate, so that they reach the box
        // at nearly the same time.
        while (!go.load()) {
        }
        if (box->resumeReturning(i)) wins.fetch_add(1);
      });
    }
    // Producers send 0 to 3, so -1 can only mean that no value arrived.
    int received = -1;
    runCo(io, [&]() -> Awaitable<void> {
      go.store(true);
      received = co_await box->value();
    });
    // The winner adds to wins after its resume call returns, which may be later than the waiter's
    // return, so the count is final only after the joins.
    for (auto& t : producers) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_GE(received, 0);
  }
}

TEST(OneShotContinuationTest, ParkedWaiterKeepsItsExecutorBusyUntilResumed) {
  // The io_context must not run out of work while a waiter is parked and the producer is
  // another thread.
  boost::asio::io_context io;
  auto box = OneShotContinuation<int>::make();
  std::thread producer;
  int got = 0;
  runCo(io, [&]() -> Awaitable<void> {
    producer = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      box->resumeReturning(9);
    });
    got = co_await box->value();
  });
  // The waiter can return while the producer is still leaving resumeReturning, and destroying a
  // joinable std::thread would end the process.
  producer.join();
  EXPECT_EQ(got, 9);
}

TEST(OneShotContinuationTest, SecondWaiterIsRefused) {
  boost::asio::io_context io;
  auto box = OneShotContinuation<int>::make();
  box->resumeReturning(1);
  runCo(io, [&]() -> Awaitable<void> {
    EXPECT_EQ(co_await box->value(), 1);
    // The outcome is handed over once; a second waiter gets an error instead of waiting for an
    // outcome that cannot come.
    EXPECT_THROW(co_await box->value(), std::logic_error);
  });
}

}  // namespace
}  // namespace mobrel::kit
