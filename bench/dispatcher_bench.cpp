// Command dispatch overhead with a connector that answers at once: one command at a time,
// and 1,000 copies of one command id in flight together (one run, 1,000 shared answers).
// No pass mark: the figures are for comparison between builds.
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/command.hpp"
#include "platform/log.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
using namespace mobrel::kit;
using protocol::Command;
using protocol::ConnectorKind;

// Each method is a coroutine that finishes without awaiting anything, so the time measured is the
// dispatcher's own and not an agent's. Methods given a task id hand it straight back; `startTask`
// has none to return and answers with a fixed one. The benchmarks here send only interrupts.
class InstantConnector : public TaskConnector {
 public:
  ConnectorKind kind() const override { return ConnectorKind::codex; }
  bool runsAgentLocally() const override { return true; }
  Awaitable<ConnectorOutcome> startTask(std::string, std::string, LocalImages) override {
    co_return ConnectorOutcome{.taskId = "codex:new"};
  }
  Awaitable<ConnectorOutcome> followUp(std::string taskId, std::string, LocalImages) override {
    co_return ConnectorOutcome{.taskId = taskId};
  }
  Awaitable<ConnectorOutcome> approve(std::string taskId, std::string, protocol::CommandApprove::Decision) override {
    co_return ConnectorOutcome{.taskId = taskId};
  }
  Awaitable<ConnectorOutcome> approveWithAnswers(std::string taskId, std::string, protocol::CommandApprove::Decision,
                                                 std::optional<ApprovalAnswers>) override {
    co_return ConnectorOutcome{.taskId = taskId};
  }
  Awaitable<ConnectorOutcome> interrupt(std::string taskId) override { co_return ConnectorOutcome{.taskId = taskId}; }
};

// No thread runs the loop in the background: work on `io` advances only inside `run`. `io` is
// declared first and so destroyed last, after the store and dispatcher that were given its
// executor.
struct Bench {
  boost::asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<CommandDispatcher> dispatcher;

  Bench() {
    // The repeat line is logged once per duplicate; the benchmark measures dispatch, not
    // the log sink.
    platform::setLogLevel(spdlog::level::off);
    auto registry = std::make_shared<ConnectorRegistry>(std::vector<ConnectorDescriptor>{ConnectorDescriptor{
        .kind = ConnectorKind::codex, .displayName = "Codex", .probe = [] { return ConnectorProbe{.available = true}; }}});
    // The callback captures `this`, so a Bench must stay at one address while the resolver can
    // still call it; both benchmarks keep it as a local.
    auto worktrees = std::make_shared<WorktreeResolver>(std::nullopt, [this] { return clock->now(); });
    store = TaskStore::create(TaskStore::Options{
        .identity = AgentIdentity("agent", "Mac", "1.0"),
        .host = HostIdentity::current(),
        .connectors = registry,
        .outsideProjects = OutsideProjectRule{.homeDirectory = "/home/bench"},
        .worktrees = worktrees,
        .clock = clock,
        .executor = io.get_executor(),
    });
    // The one task in the store; its id must stay the same as the one `interrupt` names.
    protocol::TaskRecord r{};
    r.id = "codex:t1";
    r.source = protocol::TaskSource::codex;
    r.title = "t";
    r.projectPath = "/work/app";
    r.projectName = "app";
    r.status = protocol::TaskStatus::completed;
    r.origin = protocol::TaskOrigin::desktop;
    r.controllable = true;
    r.startedAt = r.updatedAt = "2026-01-01T00:00:00Z";
    store->upsertAndPublish(r, false);
    dispatcher = CommandDispatcher::create(CommandDispatcher::Options{
        .store = store,
        .connectors = {std::make_shared<InstantConnector>()},
        .clock = clock,
        .executor = io.get_executor(),
    });
  }

  // Only the command id varies between calls. Copies with the same id count as one command, so a
  // caller that wants a new run must pass a new id.
  Command interrupt(std::string id) {
    return Command::make(Command::Interrupt{.taskId = "codex:t1"}, "2026-01-01T00:00:00Z", std::move(id), "agent");
  }

  // Dispatches `copies` copies of `command` together and runs the loop until all answered.
  void run(const Command& command, int copies) {
    auto answered = std::make_shared<int>(0);
    for (int i = 0; i < copies; ++i) {
      // Nobody is in the loop yet, so this only queues the coroutine, and all copies are waiting
      // before the first starts. The lambda is passed uncalled so that `co_spawn` keeps its
      // captures alive until the coroutine ends.
      boost::asio::co_spawn(
          io,
          [d = dispatcher, command, answered]() -> Awaitable<void> {
            auto result = co_await d->dispatch(command);
            benchmark::DoNotOptimize(result);
            ++*answered;
          },
          boost::asio::detached);
    }
    // `run` leaves the context stopped once it is out of work; without the restart, the next call
    // would return at once with nothing dispatched.
    io.restart();
    io.run();
    // `detached` drops exceptions, and `run` also returns when a coroutine is left suspended with
    // no pending work, so a short count is the only sign of either.
    if (*answered != copies) throw std::runtime_error("not every dispatch answered");
  }
};

void BM_DispatchOne(benchmark::State& state) {
  Bench bench;
  std::int64_t n = 0;
  for (auto _ : state) bench.run(bench.interrupt("c" + std::to_string(n++)), 1);
  state.counters["commands/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DispatchOne);

void BM_DispatchThousandDuplicates(benchmark::State& state) {
  Bench bench;
  std::int64_t n = 0;
  for (auto _ : state) bench.run(bench.interrupt("dup" + std::to_string(n++)), 1000);
  // `n` counts batches, so 3 iterations send dup0, dup1 and dup2 and report 3,000 commands over
  // the measured time.
  state.counters["commands/s"] = benchmark::Counter(static_cast<double>(n * 1000), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DispatchThousandDuplicates)->Unit(benchmark::kMillisecond);

}  // namespace
