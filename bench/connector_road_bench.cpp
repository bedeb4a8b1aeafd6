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
// (`rss_mib`). The process holds the relay and the two phones as well, so the figure is an
// upper bound of the host's own; BM_EveryConnectorAgentProcessMemory runs the same road with
// the agent in a process of its own and reads that process's (`agent_rss_mib`, goal: under
// 60 MiB).
#include "bench/road_harness.hpp"

#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "testing/phone/phone_client.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
using namespace mobrel::bench;
using kit::Awaitable;
using protocol::ConnectorKind;

constexpr std::size_t kTasks = 1000;
constexpr auto& kKinds = kEveryKind;

// 200 `startTask` round trips per kind interleaved with 200 echoes (after a short warm-up),
// and the road's counters. `serial` numbers the commands; gives the number of starts made on
// the road (each one a task of its own).
std::size_t runRoad(benchmark::State& state, RoadHarness& harness, int& serial) {
  auto& roadPhone = harness.roadPhone();
  auto& echoPhone = harness.echoPhone();
  std::size_t starts = 0;
  for (int i = 0; i < 5; ++i) {
    for (auto kind : kKinds) {
      harness.roundTrip(roadPhone, harness.startTask(roadPhone, kind, ++serial));
      ++starts;
    }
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
        ++starts;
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
  return starts;
}

void BM_EveryConnectorStartTaskRoundTrip(benchmark::State& state) {
  RoadHarness harness({
      .enabledKinds = switchableKinds(),
      .connectors = [](core::AgentHost& host) { return everyInstantAgent(host.store()); },
  });
  int serial = 0;
  runRoad(state, harness, serial);
  auto& roadPhone = harness.roadPhone();

  // Up to 1,000 tasks in the store, every connector still registered; then the resident set.
  const auto tasks = [&] {
    return harness.block<std::size_t>([&]() -> Awaitable<std::size_t> { co_return harness.host().store()->visibleTasks().size(); });
  };
  for (std::size_t i = 0; tasks() < kTasks; ++i) {
    harness.roundTrip(roadPhone, harness.startTask(roadPhone, kKinds[i % kKinds.size()], ++serial));
  }
  state.counters["tasks"] = static_cast<double>(tasks());
  state.counters["rss_mib"] = statusMiB(::getpid(), "VmRSS");
  state.counters["anon_mib"] = statusMiB(::getpid(), "RssAnon");
  state.counters["relay_record_mib"] = harness.relayRecordMiB();
}
BENCHMARK(BM_EveryConnectorStartTaskRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef MOBREL_AGENT_IDLE_EXECUTABLE
// The same road with the agent in a process of its own (mobrel_agent_idle with every kind's
// scripted agent), then starts on to 1,000 tasks, a quiet spell, and the agent's own resident
// set (`agent_rss_mib`, goal: under 60 MiB) and peak (`agent_hwm_mib`); `rss_mib` is this
// process's (the relay and the two phones) for comparison.
void BM_EveryConnectorAgentProcessMemory(benchmark::State& state) {
  RoadHarness harness({.agentExecutable = MOBREL_AGENT_IDLE_EXECUTABLE});
  int serial = 0;
  std::size_t starts = runRoad(state, harness, serial);
  auto& roadPhone = harness.roadPhone();
  // Each start records a task of its own: the starts are the tasks in the agent's store.
  for (std::size_t i = 0; starts < kTasks; ++i, ++starts) {
    harness.roundTrip(roadPhone, harness.startTask(roadPhone, kKinds[i % kKinds.size()], ++serial));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  state.counters["tasks"] = static_cast<double>(starts);
  state.counters["agent_rss_mib"] = statusMiB(harness.agentPid(), "VmRSS");
  state.counters["agent_hwm_mib"] = statusMiB(harness.agentPid(), "VmHWM");
  // Of the resident set: the heap and other private memory, and the pages of the program and
  // its libraries.
  state.counters["agent_anon_mib"] = statusMiB(harness.agentPid(), "RssAnon");
  state.counters["agent_file_mib"] = statusMiB(harness.agentPid(), "RssFile");
  state.counters["rss_mib"] = statusMiB(::getpid(), "VmRSS");
  state.counters["anon_mib"] = statusMiB(::getpid(), "RssAnon");
  state.counters["relay_record_mib"] = harness.relayRecordMiB();
}
BENCHMARK(BM_EveryConnectorAgentProcessMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
