// The road of `startTask` for every connector kind at once: the test phone seals and posts a
// start, the loopback test relay hands it to the agent host, the dispatcher runs it on a
// scripted instant agent of that kind (it records the task in the host's task store, as a
// connector does, and answers at once), and the sealed `commandResult` comes back to the
// phone. Beside it, in the same run and through the same relay, the bare sealed echo: a second
// phone posts a command, a bare agent link opens it and seals a result at once. 200 commands
// per kind, interleaved with the echo; the median and 99th percentile of each kind, and each
// kind's median and p99 over the echo's (goal: every kind within 3x).
//
// Then the host's memory: with every kind's connector registered and running, the store is
// filled to 1,000 tasks (the starts above count) and the process's resident set is read
// (`rss_mib`, goal: under 60 MiB). The process holds the relay and the two phones as well, so
// the figure is an upper bound of the host's own.
#include "bench/road_harness.hpp"

#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "testing/phone/phone_client.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <map>

namespace {

using namespace mobrel;
using namespace mobrel::bench;
using kit::Awaitable;
using protocol::ConnectorKind;

constexpr std::size_t kTasks = 1000;

// The ACP kind fronts several agents, each started by its connector id; like the others it
// finishes every task the moment it is started.
class InstantAcpHub final : public InstantTurns<kit::MultiAgentConnector> {
 public:
  // Its one agent, "scripted", is listed as the hub lists its agents, so that its tasks are
  // shown like every other kind's (the store drops a task of an ACP agent it does not know).
  explicit InstantAcpHub(std::shared_ptr<kit::TaskStore> store) : store_(std::move(store)) {
    store_->connectorRegistry()->setAcpEntries({{.id = "scripted", .displayName = "Scripted"}});
  }
  ConnectorKind kind() const override { return ConnectorKind::acp; }
  bool runsAgentLocally() const override { return true; }
  Awaitable<void> ensureCanStartTask(std::string) override { co_return; }
  Awaitable<kit::ConnectorOutcome> startTask(std::string connectorId, std::string projectPath, std::string prompt,
                                             kit::LocalImages) override {
    auto id = "acp:" + connectorId + ":s" + std::to_string(++serial_);
    (void)store_->upsertAndPublish(finishedTask(ConnectorKind::acp, id, projectPath, prompt, connectorId), true);
    co_return kit::ConnectorOutcome{.taskId = std::move(id)};
  }
  Awaitable<kit::ConnectorOutcome> startTask(std::string, std::string, kit::LocalImages) override {
    throw std::runtime_error("an ACP start names its agent");
  }

 private:
  std::shared_ptr<kit::TaskStore> store_;
  std::atomic<int> serial_{0};
};

double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

constexpr std::array kKinds{ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::acp,    ConnectorKind::pi,
                            ConnectorKind::hermes, ConnectorKind::openclaw, ConnectorKind::dsh};

void BM_EveryConnectorStartTaskRoundTrip(benchmark::State& state) {
  RoadHarness harness({
      // Every kind switched on (OpenClaw is off until the user turns it on).
      .enabledKinds = {ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::hermes, ConnectorKind::pi,
                       ConnectorKind::openclaw, ConnectorKind::dsh},
      .connectors =
          [](core::AgentHost& host) {
            std::vector<std::shared_ptr<kit::TaskConnector>> connectors;
            for (auto kind : kKinds) {
              if (kind != ConnectorKind::acp) connectors.push_back(std::make_shared<InstantAgent>(kind, host.store()));
            }
            connectors.push_back(std::make_shared<InstantAcpHub>(host.store()));
            return connectors;
          },
  });
  auto& roadPhone = harness.roadPhone();
  auto& echoPhone = harness.echoPhone();
  int serial = 0;
  for (int i = 0; i < 5; ++i) {
    for (auto kind : kKinds) harness.roundTrip(roadPhone, harness.startTask(roadPhone, kind, ++serial));
    harness.roundTrip(echoPhone, harness.startTask(echoPhone, ConnectorKind::codex, ++serial));
  }
  std::map<ConnectorKind, std::vector<Clock::duration>> road;
  std::map<ConnectorKind, double> events;
  std::vector<Clock::duration> echo;
  for (auto _ : state) {
    for (int i = 0, count = commandCount(); i < count; ++i) {
      for (auto kind : kKinds) {
        road[kind].push_back(harness.roundTrip(roadPhone, harness.startTask(roadPhone, kind, ++serial)));
        events[kind] += harness.eventsOfLastRoundTrip();
      }
      echo.push_back(harness.roundTrip(echoPhone, harness.startTask(echoPhone, ConnectorKind::codex, ++serial)));
    }
  }
  const auto e = spread(echo);
  state.counters["echo_median_us"] = e.median;
  state.counters["echo_p99_us"] = e.p99;
  double worst = 0;
  for (auto kind : kKinds) {
    const auto r = spread(road[kind]);
    const std::string name(protocol::toRawValue(kind));
    state.counters[name + "_median_us"] = r.median;
    state.counters[name + "_p99_us"] = r.p99;
    state.counters[name + "_median_ratio"] = r.median / e.median;
    state.counters[name + "_p99_ratio"] = r.p99 / e.p99;
    // Events the phone opened per start, the result included.
    state.counters[name + "_events"] = events[kind] / static_cast<double>(road[kind].size());
    worst = std::max({worst, r.median / e.median, r.p99 / e.p99});
  }
  state.counters["worst_ratio"] = worst;

  // Up to 1,000 tasks in the store, every connector still registered; then the resident set.
  const auto tasks = [&] {
    return harness.block<std::size_t>([&]() -> Awaitable<std::size_t> { co_return harness.host().store()->visibleTasks().size(); });
  };
  for (std::size_t i = 0; tasks() < kTasks; ++i) {
    harness.roundTrip(roadPhone, harness.startTask(roadPhone, kKinds[i % kKinds.size()], ++serial));
  }
  state.counters["tasks"] = static_cast<double>(tasks());
  state.counters["rss_mib"] = residentMiB();
}
BENCHMARK(BM_EveryConnectorStartTaskRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
