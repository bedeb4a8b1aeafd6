// The road of one command: the test phone seals and posts `startTask`, the loopback test
// relay hands it to the agent host over its WebSocket link, the dispatcher runs it on a
// scripted Codex that answers at once, and the sealed `commandResult` comes back to the
// phone through the relay's phone link. Measured against a bare sealed echo through the same
// relay in the same run: a second phone posts a command, a bare agent link opens it and seals
// a result at once, and the phone opens that. 200 commands each, alternating; the median and
// the 99th percentile of both, and their ratio (goal: the road within 3x of the echo). And
// the road against a bare WebSocket ping-pong on a loopback link to the same relay (goal:
// the road within 10x of it), which carries no REST call and no certificate loading. That
// ping is the kit's WebSocket link's ping to the same relay, started from the benchmark's
// thread on the io thread (`ping_median_us`); a raw ping-pong on a bare socket to the same
// relay is measured beside it (`raw_ping_median_us`, and `road_over_raw_ping`). The
// echo's REST post is timed on its own as well (`echo_post_median_us`: the phone's request
// until the relay's answer), the largest piece of the echo.
//
// Before a command runs, the agent appends the id it has admitted to a journal in the state
// folder and syncs it (a replayed command must not run again after a restart or a crash).
// That write is measured on its own in the same run, alternating with the rest: a line of
// the same size appended to a file in the same folder and synced (`flush_median_us`), and each
// command's road less the flush measured next to it (`road_less_flush_median_us`, and over
// the ping), which shows what the road costs besides the disk's flush. With
// TMPDIR on a tmpfs the flush costs next to nothing and the road shows without it.
#include "bench/road_harness.hpp"

#include "testing/phone/phone_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
using namespace mobrel::bench;
using protocol::ConnectorKind;


// The agent's replay journal's append, on its own: one line of an id's size, appended to a
// file beside it and synced.
Clock::duration durableWrite(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto path = folder / "bench-flush.log";
  const std::string line(std::string(R"({"id":"","until":1765000000000,"created":1765000000000})").size() + 43, 'x');
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  const auto start = Clock::now();
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fdatasync(fd) == 0;
  const auto elapsed = Clock::now() - start;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot append to " + path.string());
  return elapsed;
}

void BM_PhoneStartTaskRoundTrip(benchmark::State& state) {
  RoadHarness harness({.connectors = [](core::AgentHost&) {
    return std::vector<std::shared_ptr<kit::TaskConnector>>{std::make_shared<InstantAgent>(ConnectorKind::codex, nullptr)};
  }});
  auto& road = harness.roadPhone();
  auto& echo = harness.echoPhone();
  int serial = 0;
  // Warm both paths (first connections, first allocations).
  for (int i = 0; i < 10; ++i) {
    harness.roundTrip(road, harness.startTask(road, ConnectorKind::codex, ++serial));
    harness.roundTrip(echo, harness.startTask(echo, ConnectorKind::codex, ++serial));
  }
  std::vector<Clock::duration> roads, echoes, pings, rawPings, flushes, posts;
  double roadEvents = 0;
  for (auto _ : state) {
    for (int i = 0, count = commandCount(); i < count; ++i) {
      roads.push_back(harness.roundTrip(road, harness.startTask(road, ConnectorKind::codex, ++serial)));
      roadEvents += harness.eventsOfLastRoundTrip();
      echoes.push_back(harness.roundTrip(echo, harness.startTask(echo, ConnectorKind::codex, ++serial), &posts));
      pings.push_back(harness.ping());
      rawPings.push_back(harness.rawPing());
      flushes.push_back(durableWrite(harness.stateFolder()));
    }
  }
  const auto r = spread(roads);
  const auto e = spread(echoes);
  const auto p = spread(pings);
  const auto f = spread(flushes);
  state.counters["flush_median_us"] = f.median;
  state.counters["flush_p99_us"] = f.p99;
  // Each command's road less the flush measured right after it, then the median of those.
  std::vector<Clock::duration> rest;
  for (std::size_t i = 0; i < roads.size(); ++i) rest.push_back(std::max(Clock::duration::zero(), roads[i] - flushes[i]));
  const auto l = spread(rest);
  state.counters["road_less_flush_median_us"] = l.median;
  state.counters["road_less_flush_over_ping"] = l.median / p.median;
  state.counters["ping_median_us"] = p.median;
  state.counters["ping_p99_us"] = p.p99;
  state.counters["road_over_ping"] = r.median / p.median;
  const auto raw = spread(rawPings);
  state.counters["raw_ping_median_us"] = raw.median;
  state.counters["road_over_raw_ping"] = r.median / raw.median;
  state.counters["road_median_us"] = r.median;
  state.counters["road_p99_us"] = r.p99;
  state.counters["echo_median_us"] = e.median;
  state.counters["echo_p99_us"] = e.p99;
  state.counters["echo_over_ping"] = e.median / p.median;
  // The echo's REST post alone (the phone's request until the relay's 202).
  state.counters["echo_post_median_us"] = spread(posts).median;
  state.counters["median_ratio"] = r.median / e.median;
  // Events the phone opened per command on the road, the result included.
  state.counters["road_events"] = roadEvents / static_cast<double>(roads.size());
  state.counters["p99_ratio"] = r.p99 / e.p99;
}
BENCHMARK(BM_PhoneStartTaskRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
