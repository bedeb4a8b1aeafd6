// The host's wiring of Codex's history: the availability check, the observer it starts and
// stops, the status it publishes, and the transcript reader behind fetchMessages.
#include "MobrelAgentCore/host/agent_host.hpp"

#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "testing/codex_history_fixture.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using namespace std::chrono_literals;
using Property = AgentHost::Property;
using connectors::codex::CodexObserver;
using mobrel::testing::CodexHistoryFixture;

class AgentHostCodexHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { kit::MainActor::install(io.get_executor()); }
  void TearDown() override {
    if (host) run([&]() -> kit::Awaitable<void> { co_await host->shutdown(); });
    host.reset();
    run([]() -> kit::Awaitable<void> { co_return; });
    kit::MainActor::uninstall();
  }

  std::shared_ptr<AgentHost> make() {
    auto settings = std::make_shared<AgentSettings>(defaults);
    host = AgentHost::create(settings, [] { return CredentialLoad{CredentialLoad::Unpaired{}}; },
                             AgentHost::Dependencies::standard(io.get_executor(), nullptr),
                             AgentHost::Runtime{.executor = io.get_executor(), .clock = clock});
    host->addObserver([this](Property property) { changes.push_back(property); });
    return host;
  }

  void run(std::function<kit::Awaitable<void>()> body) { mobrel::testing::runCo(io, std::move(body)); }

  // Main-actor state that the observer's posts change.
  // A template, so that the (reference-capturing) condition is never a std::function
  // temporary in a co_await operand, which g++ 12 destroys twice.
  template <class Condition>
  static kit::Awaitable<bool> eventually(Condition condition) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      timer.expires_after(1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
  }

  // The same, moving the manual clock on by one observer interval at each look, so that the
  // observer's cycles go on whatever else sleeps on the clock.
  template <class Condition>
  kit::Awaitable<bool> advancingUntil(Condition condition) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout / 2;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      clock->advance(std::chrono::seconds(2));
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
  }

  kit::testsupport::TempHome temp;
  boost::asio::io_context io;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<KeyValueStore> defaults = std::make_shared<InMemoryKeyValueStore>();
  std::shared_ptr<AgentHost> host;
  std::vector<Property> changes;
};

TEST_F(AgentHostCodexHistoryTest, AvailabilityFollowsTheDatabasesOfTheCodexHome) {
  make();
  const auto home = host->codexHome();
  EXPECT_EQ(home, temp.home() / ".codex");
  const auto missing = host->codexAvailability();
  EXPECT_FALSE(missing.isReady());
  EXPECT_EQ(missing.text, "未找到 Codex 数据库：" + home.string());

  CodexHistoryFixture::create(home / "state_5.sqlite", CodexHistoryFixture::stateSchema());
  EXPECT_FALSE(host->codexAvailability().isReady()) << "no history database yet";
  CodexHistoryFixture::create(home / "thread_history_1.sqlite", CodexHistoryFixture::historySchema());
  EXPECT_TRUE(host->codexAvailability().isReady());
}

TEST_F(AgentHostCodexHistoryTest, StartRunsTheObserverAndShutdownStopsIt) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    auto observer = host->observer();
    EXPECT_TRUE(observer);
    if (!observer) co_return;
    const std::string expected = "未找到 Codex 数据库：" + (temp.home() / ".codex").string();
    EXPECT_TRUE(co_await eventually([&] { return host->codexStatus() == expected; })) << host->codexStatus();
    EXPECT_TRUE(co_await observer->isRunning());

    // Databases appear: the next cycle, one interval later, lists the thread.
    const auto home = temp.home() / ".codex";
    auto state = CodexHistoryFixture::create(home / "state_5.sqlite", CodexHistoryFixture::stateSchema());
    CodexHistoryFixture::create(home / "thread_history_1.sqlite", CodexHistoryFixture::historySchema());
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();
    CodexHistoryFixture::insertThread(*state, {.id = kit::SQLiteValue::text("t1"),
                                               .updatedAtMs = kit::SQLiteValue::integer(nowMs - 1000)});
    // The observer's pause, the host's 15 s refresh and the inbox's daily sweep.
    co_await clock->waitForSleepers(3);
    clock->advance(std::chrono::seconds(2));
    EXPECT_TRUE(co_await eventually([&] { return host->codexStatus() == "Codex：1 个任务（7 天内）"; }))
        << host->codexStatus();
    EXPECT_TRUE(host->store()->task("codex:t1"));

    co_await host->shutdown();
    EXPECT_FALSE(co_await observer->isRunning());
  });
  EXPECT_NE(std::find(changes.begin(), changes.end(), Property::observer), changes.end());
  EXPECT_NE(std::find(changes.begin(), changes.end(), Property::codexStatus), changes.end());
}

// A history database pair in `home` with one thread updated a second ago.
void writeHistory(const std::filesystem::path& home, const std::string& threadId, kit::ManualClock& clock) {
  auto state = CodexHistoryFixture::create(home / "state_5.sqlite", CodexHistoryFixture::stateSchema());
  CodexHistoryFixture::create(home / "thread_history_1.sqlite", CodexHistoryFixture::historySchema());
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  CodexHistoryFixture::insertThread(*state, {.id = kit::SQLiteValue::text(threadId),
                                             .updatedAtMs = kit::SQLiteValue::integer(nowMs - 1000)});
}

TEST_F(AgentHostCodexHistoryTest, ANewCodexHomeIsReadBeforeTheSnapshotGoesOut) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    // The observer's first cycle found nothing and it now waits on the manual clock (beside the
    // host's 15 s refresh and the inbox's daily sweep), which never moves here: only a poll of
    // the host's own can read the new home.
    co_await clock->waitForSleepers(3);
    const auto other = temp.home() / "other-codex";
    writeHistory(other, "t2", *clock);
    auto stream = host->store()->events();
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      host->settings()->setCodexHomePath(other.string());
      host->applyCodexHome();
      co_return;
    });
    std::optional<protocol::Snapshot> snapshot;
    while (!snapshot) {
      auto event = co_await stream->next();
      if (!event) break;
      if (event->kind == protocol::Event::Kind::snapshot) snapshot = *event->snapshot;
    }
    EXPECT_TRUE(snapshot);
    if (!snapshot) co_return;
    const bool listed = std::any_of(snapshot->tasks.begin(), snapshot->tasks.end(),
                                    [](const protocol::TaskRecord& task) { return task.id == "codex:t2"; });
    EXPECT_TRUE(listed) << "the snapshot still shows the old home's tasks";
    co_await host->shutdown();
  });
}

TEST_F(AgentHostCodexHistoryTest, AnAvailabilityRefreshPollsCodexFirst) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await clock->waitForSleepers(3);
    writeHistory(temp.home() / ".codex", "t3", *clock);
    co_await host->refreshConnectorAvailability();
    EXPECT_TRUE(host->store()->task("codex:t3"));
    EXPECT_TRUE(co_await eventually([&] { return host->codexStatus() == "Codex：1 个任务（7 天内）"; }))
        << host->codexStatus();
    co_await host->shutdown();
  });
}

// The Codex entry of the connector list, as the host shows it.
std::optional<protocol::ConnectorInfo> codexEntry(const std::vector<protocol::ConnectorInfo>& infos) {
  for (const auto& info : infos) {
    if (info.kind == protocol::ConnectorKind::codex) return info;
  }
  return std::nullopt;
}

// An installed Codex without history yet is no fault; once it has run, the entry counts its
// tasks.
TEST_F(AgentHostCodexHistoryTest, TheCodexEntryFollowsTheHistory) {
  kit::testsupport::TempHome::writeExecutable(temp.home() / ".local" / "bin" / "codex");
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await clock->waitForSleepers(3);
    const auto before = codexEntry(host->registry()->connectorInfos({}));
    EXPECT_TRUE(before && before->status == protocol::ConnectorInfo::Status::ok && !before->lastError)
        << (before ? before->lastError.value_or("") : "no entry");

    writeHistory(temp.home() / ".codex", "t1", *clock);
    EXPECT_TRUE(co_await advancingUntil([&] {
      const auto entry = codexEntry(host->connectorInfos());
      return entry && entry->taskCount == 1 && entry->status == protocol::ConnectorInfo::Status::ok;
    }));
    co_await host->shutdown();
  });
}

// After a restart with a history database the library cannot read, the phone still sees the
// tasks the state database lists, and Codex is degraded with the reason until the history
// reads again.
TEST_F(AgentHostCodexHistoryTest, AnUnreadableHistoryKeepsTheTasksAndDegradesCodex) {
  kit::testsupport::TempHome::writeExecutable(temp.home() / ".local" / "bin" / "codex");
  const auto home = temp.home() / ".codex";
  writeHistory(home, "t1", *clock);
  const auto historyFile = home / "thread_history_1.sqlite";
  const auto goodHistory = home / "good-history";
  std::filesystem::rename(historyFile, goodHistory);
  kit::testsupport::TempHome::writeFile(historyFile, std::string(4096, 'x'));
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    EXPECT_TRUE(co_await eventually([&] { return host->store()->task("codex:t1").has_value(); }));
    EXPECT_TRUE(co_await advancingUntil([&] {
      const auto entry = codexEntry(host->connectorInfos());
      return entry && entry->status == protocol::ConnectorInfo::Status::degraded &&
             entry->lastError.value_or("").starts_with("读取 Codex 失败：SQLite error 26") && entry->taskCount == 1;
    }));
    const auto snapshot = host->store()->snapshot();
    const auto published = codexEntry(snapshot.agents.at(0).connectors);
    EXPECT_TRUE(published && published->status == protocol::ConnectorInfo::Status::degraded);

    std::filesystem::rename(goodHistory, historyFile);
    EXPECT_TRUE(co_await advancingUntil([&] {
      const auto entry = codexEntry(host->connectorInfos());
      return entry && entry->status == protocol::ConnectorInfo::Status::ok && !entry->lastError;
    }));
    co_await host->shutdown();
  });
}

TEST_F(AgentHostCodexHistoryTest, TheObserverStatusIsPublished) {
  make();
  changes.clear();
  host->handleCodexObserverStatus(CodexObserver::Status{"Codex：4 个任务（7 天内）", 2, 0});
  EXPECT_EQ(host->codexStatus(), "Codex：4 个任务（7 天内）");
  EXPECT_EQ(host->pendingCount(), 2);
  EXPECT_EQ(changes, (std::vector<Property>{Property::codexStatus, Property::pendingCount}));
  host->handleCodexObserverStatus(CodexObserver::Status{"Codex：4 个任务（7 天内）", 2, 1});
  EXPECT_EQ(changes.size(), 2u) << "an unchanged status notifies nothing";
}

// The Codex entry's task count is not known until the history has been read: the host says so
// once the entry holds what that read found, and not before.
TEST_F(AgentHostCodexHistoryTest, TheTaskCountIsKnownOnlyOnceTheEntryHoldsTheFirstRead) {
  kit::testsupport::TempHome::writeExecutable(temp.home() / ".local" / "bin" / "codex");
  writeHistory(temp.home() / ".codex", "t1", *clock);
  make();
  host->store()->setAgentId("agent-1");
  std::optional<std::int64_t> countWhenKnown;
  host->addObserver([&](Property property) {
    if (property != Property::codexTasksCounted) return;
    const auto entry = codexEntry(host->connectorInfos());
    countWhenKnown = entry ? entry->taskCount : -1;
  });
  EXPECT_FALSE(host->codexTasksCounted());
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    EXPECT_TRUE(co_await eventually([&] { return host->codexTasksCounted(); }));
    co_await host->shutdown();
  });
  EXPECT_EQ(countWhenKnown, 1);
}

TEST_F(AgentHostCodexHistoryTest, FetchMessagesOfACodexTaskReadsCodexHistory) {
  make();
  host->store()->setAgentId("agent-1");
  run([&]() -> kit::Awaitable<void> {
    protocol::Command::FetchMessages payload{.taskId = "codex:t1", .limit = 10};
    auto command = protocol::Command::make(std::move(payload), "2026-01-01T00:00:00Z", "c1", "agent-1");
    const auto result = co_await host->dispatcher()->dispatch(std::move(command));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "没找到 Codex 历史库");
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
