/*
 * Checks AsyncQueue at its edges: a full queue, an empty one, a finished one and a cancelled pop,
 * then four producers against one consumer. Calls that must wait run as tasks of their own, and
 * racing them against a zero sleep shows that they are still parked without ending them. drain()
 * empties a queue through pop(), so finish() has to be called for it to return.
 */
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::asio::experimental::awaitable_operators::operator||;
using mobrel::testing::runCo;

template <class T>
Awaitable<std::vector<T>> drain(AsyncQueue<T>& queue) {
  // pop() gives nothing only once the queue is finished and empty; on an unfinished queue the loop
  // would wait for more.
  std::vector<T> out;
  while (auto item = co_await queue.pop()) out.push_back(std::move(*item));
  co_return out;
}

TEST(AsyncQueue, DropOldestKeepsTheNewestWithinTheBound) {
  asio::io_context io;
  AsyncQueue<int> queue(3, OverflowPolicy::dropOldest);
  // With room for 3, pushing 4 drops 1 and pushing 5 drops 2, and tryPush still returns true
  // because the new element got in.
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(queue.tryPush(i));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.dropped(), 2u);
  queue.finish();
  EXPECT_FALSE(queue.tryPush(6)) << "a finished queue took an element";
  std::vector<int> drained;
  runCo(io, [&]() -> Awaitable<void> { drained = co_await drain(queue); });
  EXPECT_EQ(drained, (std::vector<int>{3, 4, 5}));
}

TEST(AsyncQueue, WaitForRoomHoldsThePusherUntilAPop) {
  asio::io_context io;
  ManualClock clock;
  AsyncQueue<std::string> queue(2);
  std::vector<std::string> drained;
  runCo(
      io,
      [&]() -> Awaitable<void> {
        EXPECT_TRUE(queue.tryPush(std::string("a")));
        const bool pushed = co_await queue.push(std::string("b"));
        EXPECT_TRUE(pushed);
        EXPECT_FALSE(queue.tryPush(std::string("x"))) << "a full queue took an element";
        auto pusher = spawnTask(io.get_executor(), [&]() -> Awaitable<bool> { co_return co_await queue.push(std::string("c")); });
        // The pusher is parked: a short race shows it has not finished.
        auto raced = co_await (pusher.wait() || clock.sleep(0s));
        // Index 1 is the sleep. Losing the race cancels only this wait and not the task, so the
        // pusher can be waited on again below.
        EXPECT_EQ(raced.index(), 1u);
        // The parked "c" is not counted until a pop makes room for it.
        EXPECT_EQ(queue.size(), 2u);
        const auto first = co_await queue.pop();
        EXPECT_EQ(first, std::optional<std::string>("a"));
        const bool unparked = co_await pusher.wait();
        EXPECT_TRUE(unparked);
        queue.finish();
        drained = co_await drain(queue);
      },
      {.threads = 2});
  EXPECT_EQ(drained, (std::vector<std::string>{"b", "c"}));
}

TEST(AsyncQueue, FinishEndsWaitingConsumersAndPushers) {
  asio::io_context io;
  ManualClock clock;
  AsyncQueue<int> full(1);
  AsyncQueue<int> empty(1);
  std::vector<int> drained;
  runCo(
      io,
      [&]() -> Awaitable<void> {
        // Fills the single place, so that push(2) has to wait.
        EXPECT_TRUE(full.tryPush(1));
        auto pusher = spawnTask(io.get_executor(), [&]() -> Awaitable<bool> { co_return co_await full.push(2); });
        auto consumer = spawnTask(io.get_executor(), [&]() -> Awaitable<std::optional<int>> { co_return co_await empty.pop(); });
        // On one thread, by the time a zero sleep has come round both are parked.
        auto raced = co_await (pusher.wait() || consumer.wait() || clock.sleep(0s));
        EXPECT_EQ(raced.index(), 2u);
        full.finish();
        empty.finish();
        const bool pushed = co_await pusher.wait();
        // finish() turns the parked push away, so 2 is never queued and the drain below finds only
        // 1.
        EXPECT_FALSE(pushed);
        const auto popped = co_await consumer.wait();
        EXPECT_EQ(popped, std::nullopt);
        drained = co_await drain(full);
      });
  EXPECT_EQ(drained, (std::vector<int>{1})) << "queued elements are still delivered";
}

TEST(AsyncQueue, CancelledPopTakesNothing) {
  asio::io_context io;
  ManualClock clock;
  AsyncQueue<int> queue(4);
  runCo(io, [&]() -> Awaitable<void> {
    auto raced = co_await (queue.pop() || clock.sleep(0s));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_TRUE(queue.tryPush(42));
    // The cancelled pop has ended by now; had it stayed registered as a waiter, it could have
    // taken 42.
    EXPECT_EQ(queue.tryPop(), 42) << "the element went to the cancelled pop";
  });
}

TEST(AsyncQueue, ManyProducersOneConsumerLoseNothing) {
  asio::io_context io;
  AsyncQueue<int> queue(8);
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  runCo(
      io,
      [&]() -> Awaitable<void> {
        std::vector<SpawnedTask<void>> producers;
        for (int p = 0; p < kProducers; ++p) {
          producers.push_back(spawnTask(io.get_executor(), [&, p]() -> Awaitable<void> {
            // Producer p pushes p * 500 to p * 500 + 499, so the consumer can tell the sender by
            // division: 1203 / 500 is producer 2.
            for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await queue.push(p * kEach + i));
          }));
        }
        std::vector<int> seen;
        // Starts below the smallest element, 0, so that the first one from producer 0 passes the
        // order check.
        std::vector<int> lastOf(kProducers, -1);
        while (seen.size() < std::size_t(kProducers * kEach)) {
          // The queue is never finished here, so pop() waits for an element and the result can be
          // dereferenced.
          const int v = *co_await queue.pop();
          EXPECT_LT(lastOf[v / kEach], v) << "one producer's elements came out of order";
          lastOf[v / kEach] = v;
          seen.push_back(v);
          EXPECT_LE(queue.size(), queue.capacity());
        }
        // All 2000 elements are in by now; waiting lets the tasks end before the locals they refer
        // to go away.
        for (auto& producer : producers) co_await producer.wait();
        EXPECT_EQ(queue.tryPop(), std::nullopt);
      },
      {.threads = 4});
}

}  // namespace
}  // namespace mobrel::kit
