// Task store costs: `upsert` of 1,000 and 10,000 records the store has not seen, the same
// records again unchanged (the steady republish), and `snapshot()` of 10,000 tasks while 1,000
// projects are dismissed. Goals: the per-record cost of a new record at 10,000 stays within 2x
// of that at 1,000 (no quadratic path: compare the items_per_second of BM_UpsertNew/1000 and
// /10000), and an unchanged republish is at least 5x cheaper per record than a new one
// (BM_UpsertUnchanged against BM_UpsertNew at the same count). BM_UpsertNewBesideDismissals
// repeats BM_UpsertNew while 1,000 other projects are dismissed: every upsert reconciles the
// dismissals, and its per-record cost must not grow with their number.
#include "MobrelConnectorKit/store/task_store.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
using namespace mobrel::kit;
using protocol::TaskRecord;

TaskStore::Options storeOptions(boost::asio::io_context& io, std::shared_ptr<ManualClock> clock) {
  auto registry = std::make_shared<ConnectorRegistry>(std::vector<ConnectorDescriptor>{ConnectorDescriptor{
      .kind = protocol::ConnectorKind::codex,
      .displayName = "Codex",
      .probe = [] { return ConnectorProbe{.available = true}; }}});
  auto worktrees = std::make_shared<WorktreeResolver>(std::nullopt, [clock] { return clock->now(); });
  return TaskStore::Options{
      .identity = AgentIdentity("agent", "Mac", "1.0"),
      .host = HostIdentity::current(),
      .connectors = registry,
      .outsideProjects = OutsideProjectRule{.homeDirectory = "/home/bench"},
      .worktrees = worktrees,
      .clock = clock,
      .executor = io.get_executor(),
  };
}

std::shared_ptr<TaskStore> makeStore(boost::asio::io_context& io, std::shared_ptr<ManualClock> clock) {
  return TaskStore::create(storeOptions(io, clock));
}

std::vector<TaskRecord> records(std::size_t count) {
  std::vector<TaskRecord> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    TaskRecord r{};
    r.id = "codex:" + std::to_string(i);
    r.source = protocol::TaskSource::codex;
    r.title = "Task number " + std::to_string(i);
    r.projectPath = "/home/bench/code/project-" + std::to_string(i % 200);
    r.projectName = "project";
    r.status = protocol::TaskStatus::completed;
    r.lastMessage = "Finished the refactoring of module " + std::to_string(i);
    r.origin = protocol::TaskOrigin::desktop;
    r.controllable = true;
    r.startedAt = "2026-01-01T00:00:00Z";
    r.updatedAt = "2026-01-01T00:00:00Z";
    out.push_back(std::move(r));
  }
  return out;
}

// Per-record cost of applying records the store has not seen.
void BM_UpsertNew(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto input = records(count);
  boost::asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = makeStore(io, clock);
    state.ResumeTiming();
    for (const auto& r : input) benchmark::DoNotOptimize(store->upsert(r, true));
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_UpsertNew)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Per-record cost of republishing the same records unchanged.
void BM_UpsertUnchanged(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto input = records(count);
  boost::asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  auto store = makeStore(io, clock);
  for (const auto& r : input) store->upsert(r, true);
  for (auto _ : state) {
    for (const auto& r : input) benchmark::DoNotOptimize(store->upsert(r, true));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_UpsertUnchanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A state folder whose "removed-projects.json" removes the projects
// "/home/bench/code/removed-0" ... "removed-<count - 1>" of the agent "agent". Their cutoff lies
// after every record's times, so tasks in those projects stay hidden (a task that starts or
// updates at or after the cutoff is new activity and brings its project back).
struct DismissalFolder {
  std::filesystem::path dir;
  explicit DismissalFolder(std::size_t count) {
    char pattern[] = "/tmp/mobrel-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::string dismissals = R"({"projects":[)";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) dismissals += ",";
      dismissals += R"({"activities":{},"agentId":"agent","cutoff":"2026-02-01T00:00:00Z","path":"/home/bench/code/removed-)" +
                    std::to_string(i) + R"("})";
    }
    dismissals += R"(],"sessions":[]})";
    std::ofstream(dir / "removed-projects.json") << dismissals;
  }
  ~DismissalFolder() { std::filesystem::remove_all(dir); }
  TaskStore::Options options(boost::asio::io_context& io, std::shared_ptr<ManualClock> clock) const {
    auto out = storeOptions(io, clock);
    out.hiddenTasksURL = dir / "hidden-tasks.json";
    return out;
  }
};

// As BM_UpsertNew, with 1,000 removed projects that none of the records belongs to.
void BM_UpsertNewBesideDismissals(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto input = records(count);
  const DismissalFolder folder(1000);
  boost::asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  std::size_t shown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = TaskStore::create(folder.options(io, clock));
    state.ResumeTiming();
    for (const auto& r : input) benchmark::DoNotOptimize(store->upsert(r, true));
    state.PauseTiming();
    shown = store->visibleTasks().size();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["shown"] = static_cast<double>(shown);
}
BENCHMARK(BM_UpsertNewBesideDismissals)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A snapshot of 10,000 tasks while the user has removed 1,000 projects from the lists
// (loaded from a real "removed-projects.json"); 1,000 of the tasks lie in those projects and
// are left out ("shown" counts the rest).
void BM_Snapshot(benchmark::State& state) {
  boost::asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  const DismissalFolder folder(1000);
  auto store = TaskStore::create(folder.options(io, clock));
  auto input = records(10000);
  for (std::size_t i = 0; i < 1000; ++i) input[i].projectPath = "/home/bench/code/removed-" + std::to_string(i);
  store->replaceTasks(protocol::TaskSource::codex, input, {});
  const std::size_t shown = store->visibleTasks().size();
  if (shown != 9000) state.SkipWithError(("expected 9000 tasks shown, got " + std::to_string(shown)).c_str());
  for (auto _ : state) benchmark::DoNotOptimize(store->snapshot());
  state.counters["shown"] = static_cast<double>(shown);
  store.reset();
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

}  // namespace
