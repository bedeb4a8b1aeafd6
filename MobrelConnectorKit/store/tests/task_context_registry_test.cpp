/*
 * Checks the registry that issues tokens, binds them to tasks and lets callers wait until a token
 * is bound. A bind, a time-out, pruning or a cancellation ends a wait, and the tests check that no
 * waiter is left behind. The registry keeps at most 1000 tokens and drops the oldest first, which
 * several tests provoke by issuing about a thousand more. Coroutines run on the fixture's
 * io_context, and a ManualClock decides when a time-out is due.
 */
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <set>
#include <string>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

using namespace std::chrono_literals;
using testing::runCo;

class TaskContextRegistryTest : public ::testing::Test {
 protected:
  TaskContextRegistryTest()
      : clock(std::make_shared<ManualClock>()),
        registry(TaskContextRegistry::make(io.get_executor(), counter(), clock)) {}

  // Tokens "k1", "k2", ... so that tests can name them.
  static TaskContextRegistry::Generate counter() {
    // The count sits behind a shared pointer so that copies of the generator go on from the same
    // number and do not repeat tokens.
    auto next = std::make_shared<int>(0);
    return [next] { return "k" + std::to_string(++*next); };
  }

  // Members are initialised in this order, whatever the constructor's list says: the registry
  // takes its executor and clock from the two above it, so it must stay last.
  boost::asio::io_context io;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<TaskContextRegistry> registry;
};

TEST(RandomIDTest, Base64URLWithoutPadding) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = RandomID::generate(32);
    // Six bits go into each character, rounded up: 32 bytes are 256 bits and need 43 characters,
    // 16 bytes need 22 and a single byte 2.
    ASSERT_EQ(id.size(), 43u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(RandomID::generate(16).size(), 22u);
  EXPECT_EQ(RandomID::generate(1).size(), 2u);
  EXPECT_EQ(RandomID::generate(0), "");
}

TEST_F(TaskContextRegistryTest, IssuedTokensAreUniqueAndUnbound) {
  // A draw already issued is thrown away and repeated. The first token takes a; the second skips a
  // and takes b; the third skips a and b and takes c. That uses all six draws.
  std::deque<std::string> draws{"a", "a", "b", "a", "b", "c"};
  auto scripted = TaskContextRegistry::make(io.get_executor(), [&draws] {
    std::string next = draws.front();
    draws.pop_front();
    return next;
  }, clock);
  runCo(io, [&]() -> Awaitable<void> {
    EXPECT_EQ(co_await scripted->makeToken(), "a");
    EXPECT_EQ(co_await scripted->makeToken(), "b");
    EXPECT_EQ(co_await scripted->makeToken(), "c");
    EXPECT_TRUE(draws.empty());
    EXPECT_EQ(co_await scripted->tokenCount(), 3u);
    // An issued token without a task answers just like an unknown one.
    EXPECT_EQ(co_await scripted->task("a"), std::nullopt);
  });
}

TEST_F(TaskContextRegistryTest, BindingRules) {
  runCo(io, [&]() -> Awaitable<void> {
    const std::string token = co_await registry->makeToken();
    EXPECT_FALSE(co_await registry->bind("never-issued", "codex:t1"));
    // An empty task id is refused, and the refusal leaves the token unbound and usable, as the
    // later bind shows.
    EXPECT_FALSE(co_await registry->bind(token, ""));
    EXPECT_EQ(co_await registry->task(token), std::nullopt);
    EXPECT_TRUE(co_await registry->bind(token, "codex:t1"));
    EXPECT_EQ(co_await registry->task(token), "codex:t1");
    EXPECT_EQ(co_await registry->existingToken("codex:t1"), token);
    // A task that has a token gets the same one again, so this call does not add to the count.
    EXPECT_EQ(co_await registry->token("codex:t1"), token);

    // token() binds a fresh token to a task that has none; an empty task id stays unbound.
    const std::string other = co_await registry->token("claude:s2");
    EXPECT_NE(other, token);
    EXPECT_EQ(co_await registry->task(other), "claude:s2");
    const std::string loose = co_await registry->token("");
    EXPECT_EQ(co_await registry->task(loose), std::nullopt);
    EXPECT_EQ(co_await registry->existingToken(""), std::nullopt);
    // The first token, the one for claude:s2 and the loose one; the refused binds created none.
    EXPECT_EQ(co_await registry->tokenCount(), 3u);
  });
}

TEST_F(TaskContextRegistryTest, RebindingKeepsTheOldTokensTaskUntilItIsPruned) {
  runCo(io, [&]() -> Awaitable<void> {
    const std::string a = co_await registry->makeToken();
    const std::string b = co_await registry->makeToken();
    co_await registry->bind(a, "pi:t");
    co_await registry->bind(b, "pi:t");
    // The latest bind decides which token a task hands out, while the earlier token still leads to
    // the task.
    EXPECT_EQ(co_await registry->existingToken("pi:t"), b);
    EXPECT_EQ(co_await registry->task(a), "pi:t");
    // With a and b this makes 1001 tokens, one over the limit, so a alone is dropped.
    for (int i = 0; i < 999; ++i) co_await registry->makeToken();  // a is the 1001st oldest now
    EXPECT_EQ(co_await registry->task(a), std::nullopt);
    EXPECT_EQ(co_await registry->task(b), "pi:t");
    // Dropping a must not clear the task's entry, because that now names b and not the token being
    // removed.
    EXPECT_EQ(co_await registry->existingToken("pi:t"), b);
    // A pruned token is treated as if it had not been issued and cannot be revived by binding.
    EXPECT_FALSE(co_await registry->bind(a, "pi:t"));
    EXPECT_EQ(co_await registry->tokenCount(), 1000u);
  });
}

TEST_F(TaskContextRegistryTest, PruningForgetsATaskWhoseLastTokenGoes) {
  runCo(io, [&]() -> Awaitable<void> {
    const std::string a = co_await registry->token("pi:t");
    // One token and 1000 more exceed the limit by one. The dropped token is the one the task hands
    // out, so the task's entry has to go with it.
    for (int i = 0; i < 1000; ++i) co_await registry->makeToken();
    EXPECT_EQ(co_await registry->existingToken("pi:t"), std::nullopt);
    EXPECT_EQ(co_await registry->task(a), std::nullopt);
  });
}

// What a connector says of a task's agent is kept while the task has a token, and no longer:
// a task with none is not remembered, and one whose token is pruned is forgotten.
TEST_F(TaskContextRegistryTest, AnAgentsConfinedWritesLastAsLongAsItsTasksToken) {
  runCo(io, [&]() -> Awaitable<void> {
    EXPECT_FALSE(co_await registry->writesConfined("codex:t"));
    // Without a token there is nothing to tie the note to, so it is dropped and the answer stays
    // false.
    co_await registry->noteWritesConfined("codex:t", true);
    EXPECT_FALSE(co_await registry->writesConfined("codex:t")) << "a task without a token";
    (void)co_await registry->token("codex:t");
    co_await registry->noteWritesConfined("codex:t", true);
    EXPECT_TRUE(co_await registry->writesConfined("codex:t"));
    co_await registry->noteWritesConfined("codex:t", false);
    EXPECT_FALSE(co_await registry->writesConfined("codex:t"));
    co_await registry->noteWritesConfined("codex:t", true);
    // Pushes the task's token out. The task then gets a new one, so a note that had survived the
    // pruning would show up as true in the last check.
    for (int i = 0; i < 1000; ++i) co_await registry->makeToken();
    (void)co_await registry->token("codex:t");
    EXPECT_FALSE(co_await registry->writesConfined("codex:t")) << "kept past its pruned token";
  });
}

TEST_F(TaskContextRegistryTest, AWaiterGetsTheTaskTheMomentItIsBound) {
  runCo(io, [&]() -> Awaitable<void> {
    const std::string token = co_await registry->makeToken();
    auto waiter = spawnTask(io.get_executor(), [&]() -> Awaitable<std::optional<std::string>> {
      co_return co_await registry->waitForTask(token, TaskContextRegistry::standardWait);
    });
    // The waiter must be asleep before the bind, or the token would already be bound when it asks
    // and the waiting path would go untested.
    co_await clock->waitForSleepers(1);
    clock->advance(2s);
    // Two seconds are less than the standard wait, so the waiter is still pending and the bind is
    // what releases it.
    EXPECT_FALSE(waiter.done());
    EXPECT_TRUE(co_await registry->bind(token, "codex:t9"));
    EXPECT_EQ(co_await waiter.wait(), "codex:t9");
    EXPECT_EQ(co_await registry->waiterCount(), 0u);
    // Its timer is gone too: nothing sleeps on the clock any more.
    for (int i = 0; i < 100 && clock->sleepers() > 0; ++i) co_await boost::asio::post(io.get_executor(), boost::asio::use_awaitable);
    EXPECT_EQ(clock->sleepers(), 0u);
    // A bound token answers at once, without sleeping.
    EXPECT_EQ(co_await registry->waitForTask(token, 5s), "codex:t9");
  });
}

TEST_F(TaskContextRegistryTest, AnUnboundTokenGivesNothingAfterTheTimeOut) {
  runCo(io, [&]() -> Awaitable<void> {
    const std::string token = co_await registry->makeToken();
    auto waiter = spawnTask(io.get_executor(), [&]() -> Awaitable<std::optional<std::string>> {
      co_return co_await registry->waitForTask(token, 5s);
    });
    co_await clock->waitForSleepers(1);
    EXPECT_EQ(co_await registry->waiterCount(), 1u);
    // The two steps add up to exactly 5000 ms: nothing happens at 4900, and the wait ends on the
    // deadline itself.
    clock->advance(4900ms);
    EXPECT_FALSE(waiter.done());
    clock->advance(100ms);
    EXPECT_EQ(co_await waiter.wait(), std::nullopt);
    EXPECT_EQ(co_await registry->waiterCount(), 0u);
    // A later bind still works and finds nobody to release.
    EXPECT_TRUE(co_await registry->bind(token, "pi:x"));
  });
}

TEST_F(TaskContextRegistryTest, NoWaitForUnknownTokensOrZeroTimeOuts) {
  runCo(io, [&]() -> Awaitable<void> {
    const std::string token = co_await registry->makeToken();
    EXPECT_EQ(co_await registry->waitForTask("unknown", 5s), std::nullopt);
    EXPECT_EQ(co_await registry->waitForTask(token, 0s), std::nullopt);
    EXPECT_EQ(co_await registry->waitForTask(token, -1s), std::nullopt);
    // None of the three calls may leave a timer behind; even a known token with a zero or negative
    // time-out returns without sleeping.
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_EQ(co_await registry->waiterCount(), 0u);
  });
}

TEST_F(TaskContextRegistryTest, OneBindReleasesEveryWaiter) {
  runCo(io, [&]() -> Awaitable<void> {
    const std::string token = co_await registry->makeToken();
    auto first = spawnTask(io.get_executor(), [&]() -> Awaitable<std::optional<std::string>> {
      co_return co_await registry->waitForTask(token, 5s);
    });
    auto second = spawnTask(io.get_executor(), [&]() -> Awaitable<std::optional<std::string>> {
      co_return co_await registry->waitForTask(token, 3s);
    });
    // Both must be waiting before the bind. The clock then stands still, so neither the 3 s nor
    // the 5 s time-out can be what ends a wait.
    co_await clock->waitForSleepers(2);
    EXPECT_TRUE(co_await registry->bind(token, "acp:a:s"));
    EXPECT_EQ(co_await first.wait(), "acp:a:s");
    EXPECT_EQ(co_await second.wait(), "acp:a:s");
    EXPECT_EQ(co_await registry->waiterCount(), 0u);
  });
}

TEST_F(TaskContextRegistryTest, AWaiterOnAPrunedTokenGetsNothingAtOnce) {
  runCo(io, [&]() -> Awaitable<void> {
    const std::string first = co_await registry->makeToken();
    auto waiter = spawnTask(io.get_executor(), [&]() -> Awaitable<std::optional<std::string>> {
      co_return co_await registry->waitForTask(first, 5s);
    });
    co_await clock->waitForSleepers(1);
    // These make 1001 tokens and drop the oldest, the one waited for. As no time passes, the empty
    // answer comes from the pruning.
    for (int i = 0; i < 1000; ++i) co_await registry->makeToken();
    EXPECT_EQ(co_await waiter.wait(), std::nullopt);
    EXPECT_EQ(co_await registry->task(first), std::nullopt);
    EXPECT_EQ(co_await registry->waiterCount(), 0u);
  });
}

TEST_F(TaskContextRegistryTest, ACancelledCallerGetsNothingAtOnce) {
  runCo(io, [&]() -> Awaitable<void> {
    const std::string token = co_await registry->makeToken();
    auto waiter = spawnTask(io.get_executor(), [&]() -> Awaitable<std::optional<std::string>> {
      co_return co_await registry->waitForTask(token, 5s);
    });
    co_await clock->waitForSleepers(1);
    waiter.cancel();
    // Holds a text beforehand, so an empty result proves that the cancelled wait returned a value.
    std::optional<std::string> result{"not set"};
    try {
      result = co_await waiter.wait();
    } catch (const std::exception&) {
      ADD_FAILURE() << "a cancelled wait reports no error";
    }
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(co_await registry->waiterCount(), 0u);
    // The token is still usable.
    EXPECT_TRUE(co_await registry->bind(token, "pi:later"));
  });
}

TEST_F(TaskContextRegistryTest, CancelAndRemoveWaiterOfUnknownEntriesDoNothing) {
  runCo(io, [&]() -> Awaitable<void> {
    // A wait can end in several ways, so a removal may find its entry already gone; that must pass
    // quietly and must not create an entry for the token.
    co_await registry->cancelWaiter("nope", 1);
    co_await registry->removeWaiter("nope", 1);
    co_await registry->prune();
    EXPECT_EQ(co_await registry->tokenCount(), 0u);
  });
}

}  // namespace
}  // namespace mobrel::kit
