// One Codex observer poll over a large history: 200 recent threads of 10,000 items each
// (2,000,000 items, 100 turns per thread) in databases with the pinned Codex's indexes. A poll
// is what the loop does every interval: the availability check (the Codex home listed, the
// reader made), the threads query, two single-row queries per thread, the projects query, and
// the merge into the task store. Reported against the default 2 s interval. The readers share
// one memo of each thread's last agent message, as the host's do, so the steady poll over an
// unchanged history checks each thread's newest item ordinals instead of searching it; the
// first poll, which searches every thread, is reported as first_poll_ms.
//
// The databases take a while to build, so they are kept between runs in
// $TMPDIR/mobrel-bench-codex-history-v1 (delete the folder to rebuild them).
#include "connectors/codex/codex_observer.hpp"
#include "connectors/codex/codex_thread_reader.hpp"

#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "testing/codex_history_fixture.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace mobrel;
using connectors::codex::CodexObserver;
using connectors::codex::CodexPaths;
using connectors::codex::CodexThreadReader;
using connectors::codex::CodexThreadReaderSource;
using testing::CodexHistoryFixture;

constexpr int kThreads = 200;
constexpr int kItemsPerThread = 10000;
constexpr int kItemsPerTurn = 100;

// `variant` "recent": every tenth item is an agent message, the newest among the last ten.
// `variant` "old": only the thread's first item is an agent message, so the newest one is
// 9,999 items back.
fs::path historyHome(const std::string& variant) {
  const fs::path home = fs::temp_directory_path() / "mobrel-bench-codex-history-v1" / variant;
  const fs::path done = home / "complete";
  if (fs::exists(done)) return home;
  fs::remove_all(home);
  fs::create_directories(home);
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    auto state = CodexHistoryFixture::create(home / "state_5.sqlite", CodexHistoryFixture::stateSchema(),
                                             CodexHistoryFixture::Journal::wal);
    state->execute("BEGIN");
    for (int t = 0; t < kThreads; ++t) {
      // Updated within the last hour, so every thread is read; a few days later the
      // window would drop them, so the bench refreshes the times each run (below).
      CodexHistoryFixture::insertThread(
          *state, {.id = kit::SQLiteValue::text("019a" + std::to_string(100000 + t) + "-0000-7000-8000-000000000000"),
                   .cwd = kit::SQLiteValue::text("/home/u/projects/app" + std::to_string(t % 20)),
                   .title = kit::SQLiteValue::text("Thread number " + std::to_string(t)),
                   .createdAtMs = kit::SQLiteValue::integer(nowMs - 3'600'000),
                   .updatedAtMs = kit::SQLiteValue::integer(nowMs - t * 1000),
                   .model = kit::SQLiteValue::text("gpt-5.1-codex"),
                   .reasoningEffort = kit::SQLiteValue::text("medium")});
    }
    for (int p = 0; p < 20; ++p) {
      const std::string id = "project-" + std::to_string(p);
      CodexHistoryFixture::insertProject(*state, id, kit::SQLiteValue::text("app" + std::to_string(p)), nowMs - p);
      CodexHistoryFixture::insertProjectRoot(*state, id, 0, kit::SQLiteValue::text("/home/u/projects/app" + std::to_string(p)));
    }
    state->execute("COMMIT");
  }
  {
    auto history = CodexHistoryFixture::create(home / "thread_history_1.sqlite", CodexHistoryFixture::historySchema(),
                                               CodexHistoryFixture::Journal::wal);
    const std::string agentEvery = variant == "recent" ? "(n % 10) = 9" : "n = 0";
    history->execute("BEGIN");
    for (int t = 0; t < kThreads; ++t) {
      const std::string thread = "019a" + std::to_string(100000 + t) + "-0000-7000-8000-000000000000";
      // Generated in SQL: two million single-row statements would take minutes.
      history->execute(
          "WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM seq WHERE n < " +
          std::to_string(kItemsPerThread - 1) +
          ")\n"
          "INSERT INTO thread_items (thread_id, turn_id, item_id, rollout_ordinal, created_at_ms, item_json, item_type, "
          "updated_at_ordinal)\n"
          "SELECT '" + thread + "', 'turn-' || (n / " + std::to_string(kItemsPerTurn) + "), 'item-' || n, n, " +
          std::to_string(nowMs) + " + n,\n"
          "  CASE WHEN " + agentEvery +
          " THEN '{\"type\":\"agentMessage\",\"id\":\"item-' || n || '\",\"text\":\"Answer number ' || n || ' about the build\"}'\n"
          "       ELSE '{\"type\":\"commandExecution\",\"id\":\"item-' || n || '\",\"command\":\"make test\",\"exitCode\":0,"
          "\"aggregatedOutput\":\"ok\"}' END,\n"
          "  CASE WHEN " + agentEvery + " THEN 'agentMessage' ELSE 'commandExecution' END, n\n"
          "FROM seq");
      history->execute("WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM seq WHERE n < " +
                       std::to_string(kItemsPerThread / kItemsPerTurn - 1) +
                       ")\n"
                       "INSERT INTO thread_turns (thread_id, turn_id, rollout_ordinal, status)\n"
                       "SELECT '" + thread + "', 'turn-' || n, n, 'completed' FROM seq");
    }
    history->execute("COMMIT");
    (void)history->query("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::ofstream(done) << "ok\n";
  return home;
}

// Keeps every thread inside the seven-day window whatever day the databases were built.
void touchThreads(const fs::path& home) {
  kit::SQLiteDatabase state((home / "state_5.sqlite").string(), kit::SQLiteDatabase::Access::readWrite);
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  (void)state.query("UPDATE threads SET updated_at_ms = ? - (rowid * 1000)", {kit::SQLiteValue::integer(nowMs)});
}

void BM_CodexObserverPoll(benchmark::State& state, const std::string& variant) {
  const fs::path home = historyHome(variant);
  touchThreads(home);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto registry = std::make_shared<kit::ConnectorRegistry>(std::vector<kit::ConnectorDescriptor>{kit::ConnectorDescriptor{
      .kind = protocol::ConnectorKind::codex, .displayName = "Codex", .probe = [] {
        return kit::ConnectorProbe{.available = true};
      }}});
  auto store = kit::TaskStore::create(kit::TaskStore::Options{
      .identity = kit::AgentIdentity("agent-1", "Mac", "1"),
      .host = kit::HostIdentity::current(),
      .connectors = registry,
      .outsideProjects = kit::OutsideProjectRule{.homeDirectory = "/home/u"},
      .clock = kit::RealClock::shared(),
      .executor = io.get_executor()});
  auto pool = std::make_shared<kit::BlockingPool>(kit::BlockingPool::Options{2, 2});
  // The host's availability check: a new reader over the newest databases each cycle, all
  // sharing one memo of the last agent messages, as the host's do.
  auto memo = std::make_shared<connectors::codex::CodexAgentMessageMemo>();
  auto observer = CodexObserver::create(CodexObserver::Options{
      .store = store,
      .availability =
          [home, memo] {
            auto reader =
                CodexThreadReader::make(CodexPaths{home}, [] { return std::chrono::system_clock::now(); }, memo);
            if (!reader) return CodexObserver::Availability::unavailable("no databases");
            return CodexObserver::Availability::ready(std::make_shared<CodexThreadReaderSource>(std::move(*reader)));
          },
      .blocking = pool,
      .executor = io.get_executor()});

  auto poll = [&] { boost::asio::co_spawn(io, observer->refresh(), boost::asio::use_future).get(); };
  // The first poll warms the page cache and the store, and finds every thread's last agent
  // message with the memo empty: what a poll costs after every thread has changed.
  const auto firstStarted = std::chrono::steady_clock::now();
  poll();
  const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstStarted).count();
  double total = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    poll();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  const auto status = boost::asio::co_spawn(io, observer->status(), boost::asio::use_future).get();
  if (status.text != "Codex：200 个任务（7 天内）") state.SkipWithError(("unexpected status: " + status.text).c_str());
  const double average = total / static_cast<double>(state.iterations());
  state.counters["percent_of_2s_interval"] = average / CodexObserver::defaultInterval * 100.0;
  state.counters["first_poll_ms"] = first * 1000.0;
  state.counters["items"] = static_cast<double>(kThreads) * kItemsPerThread;

  observer.reset();
  pool->stop();
  work.reset();
  io.stop();
  runner.join();
}

BENCHMARK_CAPTURE(BM_CodexObserverPoll, recent_agent_messages, std::string("recent"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_CodexObserverPoll, agent_message_10000_items_back, std::string("old"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
