// The Codex observer with a scripted thread source, a real task store and virtual time.
#include "connectors/codex/codex_observer.hpp"

#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/sqlite_database.hpp"
#include "platform/log.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

using namespace std::chrono_literals;
using kit::Awaitable;
using mobrel::testing::kTestTimeout;
using protocol::TaskRecord;
using protocol::TaskStatus;
using Status = CodexObserver::Status;

// Records with the same number differ only in status, so a test can tell which read a stored task
// came from by its status.
TaskRecord codexTask(int i, TaskStatus status = TaskStatus::completed) {
  TaskRecord r{};
  r.id = "codex:t" + std::to_string(i);
  r.source = protocol::TaskSource::codex;
  r.title = "thread " + std::to_string(i);
  r.projectPath = "/home/u/app";
  r.projectName = "app";
  r.status = status;
  r.origin = protocol::TaskOrigin::desktop;
  r.controllable = true;
  r.startedAt = "2026-01-01T00:00:00Z";
  r.updatedAt = "2026-01-01T00:00:00Z";
  return r;
}

// Answers as the test says; a read can be held until the test releases it.
struct ScriptedSource final : CodexThreadSource {
  // Guards answer, gate and lastAgentId, because read() may run on a pool thread while the test
  // changes the script.
  std::mutex mutex;
  std::function<Threads()> answer = [] { return Threads{}; };
  // A default-constructed future is not valid, so reads pass straight through unless a test
  // installs a gate.
  std::shared_future<void> gate;
  std::atomic<int> reads = 0;
  std::atomic<bool> waiting = false;
  std::string lastAgentId;

  Threads read(const std::string& agentId) override {
    // The script is copied under the lock and used after it is released. Holding the lock during
    // the wait would block set() for as long as a read is held.
    std::function<Threads()> current;
    std::shared_future<void> hold;
    {
      std::lock_guard lock(mutex);
      current = answer;
      hold = gate;
      lastAgentId = agentId;
    }
    // Counted before the wait and before the answer, so held reads and reads that throw are
    // included.
    ++reads;
    if (hold.valid()) {
      // Raised just before blocking, which lets a test know that a read is under way before it
      // calls stop().
      waiting = true;
      hold.wait();
    }
    return current();
  }
  void set(std::function<Threads()> f) {
    std::lock_guard lock(mutex);
    answer = std::move(f);
  }
};

class CodexObserverTest : public ::testing::Test {
 protected:
  // The observer's callbacks capture the fixture, and several members they use are declared after
  // observer and so destroyed before it. Stopping and releasing it here keeps those callbacks from
  // outliving what they touch. The pointer is null when a test has already released it.
  void TearDown() override {
    if (observer) run([&]() -> Awaitable<void> { co_await observer->stop(); });
    observer.reset();
    run([]() -> Awaitable<void> { co_return; });
  }

  // The callbacks read the fixture's fields at each call, so a test can change availability or the
  // interval after the observer exists.
  std::shared_ptr<CodexObserver> make() {
    observer = CodexObserver::create(CodexObserver::Options{
        .store = store,
        .availability = [this] {
          std::lock_guard lock(mutex);
          return available ? CodexObserver::Availability::ready(source)
                           : CodexObserver::Availability::unavailable(unavailableText);
        },
        .interval = [this]() -> Awaitable<double> {
          // Counted before the gate, so a test can see that the question has been asked while its
          // answer is still held back.
          intervalAsked += 1;
          if (intervalGate) co_await intervalGate->wait();
          co_return interval.load();
        },
        .statusObserver =
            [this](const Status& status) {
              std::lock_guard lock(mutex);
              statuses.push_back(status);
            },
        .clock = clock,
        .blocking = pool,
        .executor = io.get_executor()});
    return observer;
  }

  // With two threads, callbacks and the test body can overlap, hence the mutex and the atomics in
  // the fixture.
  void run(std::function<Awaitable<void>()> body) { mobrel::testing::runCo(io, std::move(body), {.threads = 2}); }

  std::vector<Status> seen() {
    std::lock_guard lock(mutex);
    return statuses;
  }

  // Polls a condition that other threads make true, within the test time-out.
  // A template, so that the (reference-capturing) condition is never a std::function
  // temporary in a co_await operand, which g++ 12 destroys twice.
  template <class Condition>
  static Awaitable<bool> eventually(Condition condition) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The deadline uses real time, since the manual clock moves only when a test advances it. On
    // time-out the result is false, so the caller's expectation fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      timer.expires_after(1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
  }

  boost::asio::io_context io;
  // Shared by the store and the observer, so one advance() moves time for both.
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<kit::BlockingPool> pool = std::make_shared<kit::BlockingPool>(kit::BlockingPool::Options{2, 2});
  std::shared_ptr<kit::ConnectorRegistry> registry =
      std::make_shared<kit::ConnectorRegistry>(std::vector<kit::ConnectorDescriptor>{kit::ConnectorDescriptor{
          .kind = protocol::ConnectorKind::codex, .displayName = "Codex", .probe = [] {
            return kit::ConnectorProbe{.available = true};
          }}});
  // Its initialiser uses io, clock and registry, so it must stay declared after them: members are
  // initialised in declaration order.
  std::shared_ptr<kit::TaskStore> store = kit::TaskStore::create(kit::TaskStore::Options{
      .identity = kit::AgentIdentity("agent-1", "Mac", "1"),
      .host = kit::HostIdentity::current(),
      .connectors = registry,
      .outsideProjects = kit::OutsideProjectRule{.homeDirectory = "/home/u"},
      .clock = clock,
      .executor = io.get_executor()});
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  std::shared_ptr<CodexObserver> observer;

  std::mutex mutex;
  bool available = true;
  std::string unavailableText = "未找到 Codex 数据库：/home/u/.codex";
  std::vector<Status> statuses;
  std::atomic<double> interval = 2.0;
  std::atomic<int> intervalAsked = 0;
  // Empty means the interval is answered at once. A test that wants to hold the answer fills it
  // before starting the loop.
  std::optional<kit::AsyncEvent> intervalGate;
};

TEST_F(CodexObserverTest, StatusFollowsReadsFailuresAndAvailability) {
  make();
  run([&]() -> Awaitable<void> {
    {
      const Status now = co_await observer->status();
      EXPECT_EQ(now, (Status{"尚未读取 Codex", 0, 0}));
    }
    source->set([] {
      return CodexThreadSource::Threads{.tasks = {codexTask(1), codexTask(2), codexTask(3, TaskStatus::waitingApproval)}};
    });
    co_await observer->refresh();
    // One of the three tasks waits for approval, which gives the 1 in the second field; the third
    // field counts failures in a row.
    const Status afterRead{"Codex：3 个任务（7 天内）", 1, 0};
    const Status read = co_await observer->status();
    EXPECT_EQ(read, afterRead);
    EXPECT_EQ(store->visibleTasks().size(), 3u);
    EXPECT_EQ(source->lastAgentId, "agent-1");

    source->set([]() -> CodexThreadSource::Threads { throw std::runtime_error("disk on fire"); });
    // Four failures in a row cross the threshold: the first two keep the text of the last good
    // read, the third replaces it with the reason, and the fourth only raises the count.
    co_await observer->refresh();
    co_await observer->refresh();
    co_await observer->refresh();
    co_await observer->refresh();
    EXPECT_EQ(store->visibleTasks().size(), 3u) << "failures leave the tasks";

    {
      std::lock_guard lock(mutex);
      available = false;
    }
    // Unavailability shows its text at once, without a threshold, and sets the failure count from
    // 4 back to 0. The second field stays at 1 because the stored tasks are untouched.
    co_await observer->refresh();
    EXPECT_EQ(store->visibleTasks().size(), 3u) << "an unavailable source leaves the tasks";
    {
      std::lock_guard lock(mutex);
      available = true;
    }
    source->set([] { return CodexThreadSource::Threads{.tasks = {codexTask(1)}}; });
    co_await observer->refresh();
    EXPECT_EQ(store->visibleTasks().size(), 1u) << "a read replaces the Codex tasks";
  });
  // One status per refresh: one good read, four failures, one unavailable and one good read make
  // seven. The initial status is not reported to the callback.
  const std::vector<Status> expected = {
      {"Codex：3 个任务（7 天内）", 1, 0},
      {"Codex：3 个任务（7 天内）", 1, 1},
      {"Codex：3 个任务（7 天内）", 1, 2},
      {"读取 Codex 失败：disk on fire", 1, 3},
      {"读取 Codex 失败：disk on fire", 1, 4},
      {"未找到 Codex 数据库：/home/u/.codex", 1, 0},
      {"Codex：1 个任务（7 天内）", 0, 0},
  };
  EXPECT_EQ(seen(), expected);
}

// The history cannot be read while the state database can (a schema the library refuses):
// the tasks the store does not hold come from the state database, those it holds keep what the
// last good read said, nothing is removed, and the failure counts, with its reason, as any.
TEST_F(CodexObserverTest, AnUnreadableHistoryKeepsTheTasksAndCountsAsAFailure) {
  std::ostringstream logs;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logs);
  platform::addLogSink(sink);
  const std::string reason = "SQLite error 11: malformed database schema (idx) - unsafe use of json_extract()";
  // Builds an answer that throws but carries the tasks the state database could still give. Reason
  // and tasks are captured by value because the source runs the answer after this call has
  // returned.
  const auto unreadable = [reason](std::vector<TaskRecord> tasks) {
    return [reason, tasks]() -> CodexThreadSource::Threads {
      throw CodexHistoryUnreadable(std::make_exception_ptr(kit::SQLiteError(11, "malformed database schema (idx)")),
                                   reason, CodexThreadSource::Threads{.tasks = tasks});
    };
  };
  make();
  run([&]() -> Awaitable<void> {
    // After a restart: nothing known yet, the state database lists two threads.
    source->set(unreadable({codexTask(1, TaskStatus::idle), codexTask(2, TaskStatus::idle)}));
    co_await observer->refresh();
    EXPECT_EQ(store->visibleTasks().size(), 2u);
    EXPECT_TRUE(store->task("codex:t1"));

    // The history comes back, then goes again: a task the good read saw keeps its status, a
    // task missing from the state read stays, a new one is added.
    source->set([] { return CodexThreadSource::Threads{.tasks = {codexTask(1), codexTask(2)}}; });
    co_await observer->refresh();
    source->set(unreadable({codexTask(1, TaskStatus::idle), codexTask(3, TaskStatus::idle)}));
    // Three rounds are needed to reach the count at which the status text changes to the reason.
    for (int i = 0; i < 3; ++i) co_await observer->refresh();
    EXPECT_EQ(store->visibleTasks().size(), 3u);
    const auto first = store->task("codex:t1");
    EXPECT_TRUE(first && first->status == TaskStatus::completed);
    EXPECT_TRUE(store->task("codex:t2"));
    EXPECT_TRUE(store->task("codex:t3"));
  });
  // The sink holds a reference to logs, so it must be removed before that stream goes away, and
  // before the text is read, so that no other thread is still writing to it.
  platform::removeLogSink(sink);
  // The first failure comes before any good read, so the initial text stays and only the count
  // moves. The good read returns the count to 0, and the second spell climbs through 1 and 2 to 3.
  const std::vector<Status> expected = {
      {"尚未读取 Codex", 0, 1},
      {"Codex：2 个任务（7 天内）", 0, 0},
      {"Codex：2 个任务（7 天内）", 0, 1},
      {"Codex：2 个任务（7 天内）", 0, 2},
      {"读取 Codex 失败：" + reason, 0, 3},
  };
  EXPECT_EQ(seen(), expected);
  // Once per spell of the same failure, with the kind of fault readable; the good read in
  // between starts a new spell.
  std::size_t lines = 0;
  for (std::size_t at = logs.str().find("codex poll failed"); at != std::string::npos;
       at = logs.str().find("codex poll failed", at + 1)) {
    ++lines;
  }
  // Four failures in two spells give two lines, although the reason is the same in both.
  EXPECT_EQ(lines, 2u) << logs.str();
  EXPECT_NE(logs.str().find("codex poll failed (1): SQLite error 11: "), std::string::npos) << logs.str();
}

// A failure that lasts is logged once; a new reason is logged again.
TEST_F(CodexObserverTest, AFailureIsLoggedOncePerReason) {
  std::ostringstream logs;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logs);
  platform::addLogSink(sink);
  make();
  run([&]() -> Awaitable<void> {
    source->set([]() -> CodexThreadSource::Threads { throw std::runtime_error("disk on fire"); });
    // These are failures 1 to 5 with one reason; the next two, with another, are 6 and 7. A new
    // reason does not restart the count, so the lines logged are (1) and (6).
    for (int i = 0; i < 5; ++i) co_await observer->refresh();
    source->set([]() -> CodexThreadSource::Threads { throw std::runtime_error("disk gone"); });
    for (int i = 0; i < 2; ++i) co_await observer->refresh();
  });
  platform::removeLogSink(sink);
  const std::string text = logs.str();
  EXPECT_NE(text.find("codex poll failed (1): "), std::string::npos) << text;
  EXPECT_NE(text.find("codex poll failed (6): "), std::string::npos) << text;
  for (const char* quiet : {"(2)", "(3)", "(4)", "(5)", "(7)"}) {
    EXPECT_EQ(text.find(std::string("codex poll failed ") + quiet), std::string::npos) << quiet << "\n" << text;
  }
}

TEST_F(CodexObserverTest, UnavailabilityResetsTheFailureCount) {
  make();
  run([&]() -> Awaitable<void> {
    source->set([]() -> CodexThreadSource::Threads { throw std::runtime_error("locked"); });
    co_await observer->refresh();
    co_await observer->refresh();
    {
      std::lock_guard lock(mutex);
      available = false;
    }
    co_await observer->refresh();
    {
      std::lock_guard lock(mutex);
      available = true;
    }
    co_await observer->refresh();
    // Without the reset this would be the fourth failure in a row and the text would show the read
    // error. Instead the count is 2 and the unavailable text stays.
    co_await observer->refresh();
    // Two failures after the reset: still below the threshold.
    {
      const Status now = co_await observer->status();
      EXPECT_EQ(now, (Status{"未找到 Codex 数据库：/home/u/.codex", 0, 2}));
    }
  });
}

TEST(CodexObserverIntervalTest, BadIntervalsAreHeldToSaneBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    kit::Clock::Duration wait;
  };
  // Waits are held between 500 ms and one hour, so 0.25 is raised and 7200 lowered, and infinities
  // land on the nearer bound. NaN fails every ordered comparison, so the bounds alone would not
  // settle it; it gets 2 s. A value like 1e300 has to be limited before it becomes a duration,
  // whose count could not hold it.
  const std::vector<Case> cases = {
      {2.0, 2s},   {3.0, 3s},       {0.5, 500ms},    {0.25, 500ms}, {0.0, 500ms},   {-5.0, 500ms},
      {-inf, 500ms}, {nan, 2s},     {inf, 3600s},    {1e300, 3600s}, {7200.0, 3600s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(CodexObserver::clampedInterval(c.seconds), c.wait);
  }
}

TEST_F(CodexObserverTest, TheLoopWaitsTheClampedIntervalAfterEachCycle) {
  interval = 0.0;  // would spin without the floor
  make();
  run([&]() -> Awaitable<void> {
    co_await observer->start();
    co_await observer->start();  // a second start does nothing
    // Time may be advanced only once the loop is asleep; a step taken earlier would not count
    // towards a wait that has not begun.
    co_await clock->waitForSleepers(1);
    EXPECT_EQ(source->reads.load(), 1) << "the first cycle runs at once";
    EXPECT_EQ(clock->sleepers(), 1u) << "one loop";
    // The interval of 0 was raised to 500 ms, so after 499 ms the loop must still sleep, and the
    // next millisecond wakes it.
    clock->advance(499ms);
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(1ms);
    // Both conditions are needed: the read count rises before the loop sleeps again, and advancing
    // in between would miss the new wait.
    EXPECT_TRUE(co_await eventually([&] { return source->reads.load() == 2 && clock->sleepers() == 1; }));

    interval = std::numeric_limits<double>::quiet_NaN();
    clock->advance(500ms);  // this wait was 0.5 s; the next follows the new value
    EXPECT_TRUE(co_await eventually([&] { return source->reads.load() == 3 && clock->sleepers() == 1; }));
    // NaN now gives 2 s, checked from both sides: 1999 ms is too short and one more millisecond is
    // enough.
    clock->advance(1999ms);
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(1ms);
    EXPECT_TRUE(co_await eventually([&] { return source->reads.load() == 4 && clock->sleepers() == 1; }));
    EXPECT_TRUE(co_await observer->isRunning());

    co_await observer->stop();
    EXPECT_FALSE(co_await observer->isRunning());
    EXPECT_EQ(clock->sleepers(), 0u);
    // An hour would cover many waits, so an unchanged count of 4 shows that no loop is left.
    clock->advance(1h);
    EXPECT_EQ(source->reads.load(), 4);
    // Started again, it polls again.
    co_await observer->start();
    EXPECT_TRUE(co_await eventually([&] { return source->reads.load() == 5 && clock->sleepers() == 1; }));
  });
}

TEST_F(CodexObserverTest, StoppingWhileTheIntervalIsAskedStartsNoFurtherCycle) {
  intervalGate.emplace();
  make();
  run([&]() -> Awaitable<void> {
    co_await observer->start();
    EXPECT_TRUE(co_await eventually([&] { return intervalAsked.load() == 1; }));
    // Stopping runs as a task of its own so that the test can open the gate meanwhile. Awaiting
    // stop() here could hang if it waits for a loop that is itself held at the gate.
    auto stopping = kit::spawnTask(io.get_executor(), [this]() -> Awaitable<void> { co_await observer->stop(); });
    intervalGate->set();
    co_await stopping.wait();
    clock->advance(1h);
    // With two threads, the stop may land before or after the interval is answered. Either way
    // there must be only the first read and no sleeper left.
    EXPECT_EQ(source->reads.load(), 1);
    EXPECT_EQ(clock->sleepers(), 0u);
  });
}

TEST_F(CodexObserverTest, ACycleUnderWayFinishesAfterStop) {
  std::promise<void> release;
  {
    // The gate goes in before the loop starts, so the first read is certain to be held.
    std::lock_guard lock(source->mutex);
    source->gate = release.get_future().share();
  }
  source->set([] { return CodexThreadSource::Threads{.tasks = {codexTask(7)}}; });
  make();
  run([&]() -> Awaitable<void> {
    co_await observer->start();
    EXPECT_TRUE(co_await eventually([&] { return source->waiting.load(); }));
    std::atomic<bool> stopped = false;
    auto stopping = kit::spawnTask(io.get_executor(), [this, &stopped]() -> Awaitable<void> {
      co_await observer->stop();
      stopped = true;
    });
    // stop() waits for the read under way.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 20ms);
    // A real pause gives stop() the chance to return too early; virtual time would not let the
    // other threads run.
    co_await pause.async_wait(boost::asio::use_awaitable);
    EXPECT_FALSE(stopped.load());
    release.set_value();
    co_await stopping.wait();
    {
      const Status now = co_await observer->status();
      // The held read still reaches the store and the status after the stop was asked for, so its
      // result is not thrown away.
      EXPECT_EQ(now, (Status{"Codex：1 个任务（7 天内）", 0, 0}));
    }
    EXPECT_EQ(store->visibleTasks().size(), 1u);
    EXPECT_EQ(intervalAsked.load(), 0) << "no wait after a stopped cycle";
    EXPECT_EQ(clock->sleepers(), 0u);
  });
}

TEST_F(CodexObserverTest, TheLoopEndsWhenTheObserverIsReleased) {
  make();
  // Watches the observer without keeping it alive. The fixture then drops its own pointer, so the
  // weak one can expire only if the sleeping loop does not hold the observer for good.
  std::weak_ptr<CodexObserver> weak = observer;
  run([&]() -> Awaitable<void> {
    co_await observer->start();
    co_await clock->waitForSleepers(1);
  });
  observer.reset();
  run([&]() -> Awaitable<void> {
    // Wakes a loop that still sleeps. It must then find the observer gone and end without another
    // read, so the count below stays at 1.
    clock->advance(1h);
    EXPECT_TRUE(co_await eventually([&] { return weak.expired() && clock->sleepers() == 0; }));
  });
  EXPECT_EQ(source->reads.load(), 1);
}

TEST(CodexObserverCreateTest, AStoreAndAnAvailabilityCheckAreRequired) {
  boost::asio::io_context io;
  // Only an executor is given; creation must fail at once with invalid_argument instead of
  // yielding an observer that fails at its first cycle.
  EXPECT_THROW((void)CodexObserver::create(CodexObserver::Options{.executor = io.get_executor()}), std::invalid_argument);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
