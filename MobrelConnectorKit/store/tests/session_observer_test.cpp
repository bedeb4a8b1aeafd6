/*
 * Checks how an observer polls a session source, puts the tasks it reads into the store and turns
 * the outcome into a status text. A scripted source supplies answers, errors or reads that hang,
 * and counts reads that overlap. The fixture joins source, store and observer on one io_context,
 * with a ManualClock for the pause between polls. Tests drive the observer by refresh for a single
 * poll or by start and stop for the loop, and the lifetime test destroys the context while a read
 * is still running.
 */
#include "MobrelConnectorKit/store/session_observer.hpp"

#include "MobrelConnectorKit/store/task_store.hpp"
#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {
using namespace std::chrono_literals;
using namespace protocol;
using mobrel::testing::kTestTimeout;
using mobrel::testing::runCo;

TaskRecord piTask(int i) {
  TaskRecord r{};
  // The number makes the id distinct, so twelve calls with different numbers give twelve tasks in
  // the store.
  r.id = "pi:" + std::to_string(i);
  r.source = TaskSource::pi;
  r.title = "t";
  r.projectPath = "/work/app";
  r.projectName = "app";
  r.status = TaskStatus::completed;
  r.origin = TaskOrigin::desktop;
  r.updatedAt = "2026-01-01T00:00:00Z";
  return r;
}

// A source whose answers the test scripts; each read can be held until released.
struct ScriptedSource : SessionSnapshotSource {
  std::mutex mutex;
  std::function<Sessions()> answer;
  std::atomic<int> reads = 0;
  std::atomic<int> running = 0;
  std::atomic<int> overlaps = 0;
  Sessions readSnapshot(const std::string& agentId) override {
    EXPECT_EQ(agentId, "agent-1");
    // The counter is raised before it is tested, so a read that starts while another is inside
    // sees 2 or more and is recorded as an overlap.
    if (++running > 1) ++overlaps;
    ++reads;
    std::function<Sessions()> current;
    {
      std::lock_guard lock(mutex);
      // The answer is copied under the lock and called outside it, so set() need not wait for a
      // read that is being held.
      current = answer;
    }
    // A destructor does the decrement because the scripted answer may throw; otherwise a failed
    // read would count as running for good.
    struct Done {
      std::atomic<int>& r;
      ~Done() { --r; }
    } done{running};
    return current();
  }
  void set(std::function<Sessions()> f) {
    std::lock_guard lock(mutex);
    answer = std::move(f);
  }
};

struct ObserverFixture : ::testing::Test {
  // Declared first and so destroyed last: the store and the observer both hold its executor. The
  // clock and registry likewise come before the store that is built from them.
  boost::asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ConnectorRegistry> registry = std::make_shared<ConnectorRegistry>(std::vector<ConnectorDescriptor>{
      ConnectorDescriptor{.kind = ConnectorKind::pi, .displayName = "Pi", .probe = [] { return ConnectorProbe{.available = true}; }}});
  std::shared_ptr<TaskStore> store = TaskStore::create(TaskStore::Options{
      .identity = AgentIdentity("agent-1", "Mac", "1"),
      .host = HostIdentity::current(),
      .connectors = registry,
      .outsideProjects = OutsideProjectRule{.homeDirectory = "/home/u"},
      .clock = clock,
      .executor = io.get_executor()});
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  // The observer may report from either thread of a two-thread run, so the list is read and
  // written under this lock.
  std::mutex statusMutex;
  std::vector<std::string> statuses;
  std::shared_ptr<SessionObserver> observer = SessionObserver::create(SessionObserver::Options{
      .source = TaskSource::pi,
      .store = store,
      .provider = [this] { return source; },
      .interval = []() -> Awaitable<Clock::Duration> { co_return SessionObserver::pollInterval; },
      .statusObserver =
          [this](const std::string& s) {
            std::lock_guard lock(statusMutex);
            statuses.push_back(s);
          },
      .clock = clock,
      .executor = io.get_executor()});

  void TearDown() override {
    observer->stop();
    observer.reset();
    // Runs the context once more after the stop, so that handlers left by the observer get a turn
    // while the members its callbacks use still exist.
    runCo(io, []() -> Awaitable<void> { co_return; });
  }
  std::size_t statusCount() {
    std::lock_guard lock(statusMutex);
    return statuses.size();
  }
  void refresh() {
    runCo(io, [&]() -> Awaitable<void> { co_await observer->refresh(); }, {.threads = 2});
  }
};

TEST_F(ObserverFixture, StatusTexts) {
  EXPECT_EQ(observer->statusText(), "尚未读取 Pi");
  source->set([] {
    SessionSnapshotSource::Sessions s;
    for (int i = 0; i < 12; ++i) s.tasks.push_back(piTask(i));
    return s;
  });
  refresh();
  EXPECT_EQ(observer->statusText(), "Pi：12 个任务（7 天内）");
  EXPECT_EQ(store->visibleTasks().size(), 12u);

  // Failures are counted before they are shown: the first and second leave the old text in place,
  // the third replaces it with the error.
  source->set([]() -> SessionSnapshotSource::Sessions { throw std::runtime_error("disk on fire"); });
  refresh();
  refresh();
  EXPECT_EQ(observer->statusText(), "Pi：12 个任务（7 天内）");
  // The single status is that of the successful poll; the two failures after it reported none.
  EXPECT_EQ(statusCount(), 1u);
  EXPECT_EQ(store->visibleTasks().size(), 12u);  // a failed poll never touches the store
  refresh();
  EXPECT_EQ(observer->statusText(), "读取 Pi 失败：disk on fire");

  // A missing source is a state and not a failure: its message appears at the first poll, and the
  // count of failures goes back to 0.
  source->set([]() -> SessionSnapshotSource::Sessions { throw SessionSourceUnavailable("没有找到 Pi"); });
  refresh();
  EXPECT_EQ(observer->statusText(), "没有找到 Pi");
  EXPECT_EQ(observer->consecutiveFailures(), 0);
}

TEST_F(ObserverFixture, LoopPollsAtOnceThenEveryInterval) {
  source->set([] { return SessionSnapshotSource::Sessions{}; });
  observer->start();
  // A second start while running must not add a loop, which would show as a second read below.
  observer->start();
  EXPECT_TRUE(observer->isRunning());
  runCo(io, [&]() -> Awaitable<void> {
    co_await clock->waitForSleepers(1);  // first poll done, pausing
    EXPECT_EQ(source->reads, 1);
    // Enough to end the pause, and it must come after the loop is seen sleeping, or the step would
    // be lost on it.
    clock->advance(3s);
    co_await clock->waitForSleepers(1);
    EXPECT_EQ(source->reads, 2);
  }, {.threads = 2});
  observer->stop();
  EXPECT_FALSE(observer->isRunning());
  // Stopping cancels the pause, but the sleeper leaves the clock only when its handlers have run.
  // Each post gives them a turn, up to 20 times.
  runCo(io, [&]() -> Awaitable<void> {
    for (int i = 0; i < 20 && clock->sleepers() > 0; ++i) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
  });
  EXPECT_EQ(clock->sleepers(), 0u);  // the stopped loop's pause ended with it
  observer->start();
  runCo(io, [&]() -> Awaitable<void> {
    co_await clock->waitForSleepers(1);
    // The third read comes without advancing the clock, so a restarted loop polls at once as well.
    EXPECT_EQ(source->reads, 3);
  }, {.threads = 2});
}

TEST_F(ObserverFixture, RefreshWaitsForTheRunningPoll) {
  std::promise<void> release;
  auto released = release.get_future().share();
  source->set([released] {
    released.wait();
    return SessionSnapshotSource::Sessions{};
  });
  runCo(io, [&]() -> Awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    observer->start();
    auto executor = co_await boost::asio::this_coro::executor;
    // A held read does not sleep on the manual clock, so there is nothing to wait for there. Real
    // time gives the loop 20 ms to enter its first read, and the refresh as long to line up behind
    // it.
    boost::asio::steady_timer timer(executor, 20ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto refreshed = spawnTask(executor, [&]() -> Awaitable<void> { co_await observer->refresh(); });
    timer.expires_after(20ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The refresh has been asked for, but must not begin its read while the first is held.
    EXPECT_EQ(source->reads, 1);
    release.set_value();
    co_await refreshed.wait();
    // The refresh makes a read of its own after the running one and does not settle for that one's
    // answer.
    EXPECT_EQ(source->reads, 2);
  }, {.threads = 3});
  EXPECT_EQ(source->overlaps, 0);
}

// A read that is still running when the execution context of its poll goes: its answer,
// when it comes, finds that context shut down and touches nothing of it.
TEST(SessionObserverLifetime, AReadMayOutliveTheContextOfItsPoll) {
  // The answer can meet the departed context at different moments, so the case is repeated.
  for (int round = 0; round < 20; ++round) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto source = std::make_shared<ScriptedSource>();
    source->set([released] {
      (void)released.wait_for(kTestTimeout);
      return SessionSnapshotSource::Sessions{};
    });
    // A weak pointer sees when the last owner lets go without being an owner itself.
    const std::weak_ptr<ScriptedSource> watch = source;
    {
      boost::asio::io_context io;
      auto clock = std::make_shared<ManualClock>();
      auto store = TaskStore::create(TaskStore::Options{
          .identity = AgentIdentity("agent-1", "Mac", "1"),
          .host = HostIdentity::current(),
          .connectors = std::make_shared<ConnectorRegistry>(std::vector<ConnectorDescriptor>{}),
          .outsideProjects = OutsideProjectRule{.homeDirectory = "/home/u"},
          .clock = clock,
          .executor = io.get_executor()});
      auto observer = SessionObserver::create(SessionObserver::Options{
          .source = TaskSource::pi,
          .store = store,
          .provider = [source] { return source; },
          .interval = []() -> Awaitable<Clock::Duration> { co_return SessionObserver::pollInterval; },
          .statusObserver = nullptr,
          .clock = clock,
          .executor = io.get_executor()});
      // Polls directly and not through the loop, so exactly one read is expected.
      boost::asio::co_spawn(io, [observer]() -> Awaitable<void> { co_await observer->poll(); },
                            boost::asio::detached);
      const auto giveUp = std::chrono::steady_clock::now() + kTestTimeout;
      while (source->reads == 0 && std::chrono::steady_clock::now() < giveUp) {
        // The test thread drives the context itself and does not block, so no thread is inside the
        // context when it is destroyed.
        io.poll();
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(source->reads, 1);
    }  // the poll's context goes while its read runs
    // The observer's provider went with the block above; after this reset the unfinished read is
    // the remaining owner of the source.
    source.reset();
    release.set_value();
    // The read's thread lets go of the source once it has handed over its answer.
    const auto giveUp = std::chrono::steady_clock::now() + kTestTimeout;
    while (!watch.expired() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired());
  }
}

TEST(SessionFormatting, Helpers) {
  // Blanks are trimmed before the cut; the other way round, three characters would give two blanks
  // and an h.
  EXPECT_EQ(SessionFormatting::clipped("  hello  ", 3), "hel");
  EXPECT_EQ(SessionFormatting::clipped("  hello  ", 10), "hello");
  EXPECT_EQ(SessionFormatting::projectName("/Users/me/app/"), "app");
  EXPECT_EQ(SessionFormatting::projectName("/Users/me/app"), "app");
  EXPECT_EQ(SessionFormatting::projectName("/"), "");
  auto a1 = piTask(1);
  a1.projectPath = "/a";
  a1.updatedAt = "2026-01-01T00:00:01Z";
  auto a2 = piTask(2);
  a2.projectPath = "/a";
  a2.updatedAt = "2026-01-01T00:00:09Z";
  auto b = piTask(3);
  b.projectPath = "/b";
  b.updatedAt = "2026-01-01T00:00:05Z";
  auto none = piTask(4);
  none.projectPath = "";
  // Four tasks make two projects: both tasks in /a merge and keep the later time, 00:00:09, and
  // the task without a path is left out.
  auto projects = SessionFormatting::projects({a1, a2, b, none}, "agent");
  // Stops the test on a wrong size, since the lines below index the vector.
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].path, "/a");
  EXPECT_EQ(projects[0].lastUsedAt, "2026-01-01T00:00:09Z");
  EXPECT_EQ(projects[0].name, "a");
  EXPECT_FALSE(projects[0].pinned);
}

}  // namespace
}  // namespace mobrel::kit
