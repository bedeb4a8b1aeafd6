// The relay link's event path: taskUpdated events from the task store, sealed and sent as
// `event` frames over a real WebSocket to the loopback test relay, against the raw
// WebSocket send of the same frame bytes over the same kind of link in the same run. Goal:
// the link costs at most twice the raw send (the "x_raw" counter of BM_RelayLinkTaskUpdated,
// which times a batch of each in turn in every iteration).
//
// And the agent's resident memory while it is connected and idle with 1,000 tasks in its
// store: the agent runs as its own process (bench/agent_idle, mobrel-agent's set-up) against
// the test relay in this one, and its VmRSS is read from /proc once the phone has its
// snapshot and the link has been quiet for a while. Goal: under 30 MiB (the "rss_MiB"
// counter of BM_AgentIdleResidentMemory).
#include "bench/road_harness.hpp"
#include "MobrelAgentCore/relay/relay_client.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelConnectorKit/store/worktree_resolver.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/relay_frames.hpp"
#include "testing/relay/test_relay.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
using protocol::TaskRecord;

constexpr int kBatch = 100;  // below the store's 256-event buffer, so nothing is dropped

TaskRecord record(int i) {
  TaskRecord r{};
  r.id = "codex:bench";
  r.source = protocol::TaskSource::codex;
  r.title = "Refactor the relay link";
  r.projectPath = "/home/bench/code/project";
  r.projectName = "project";
  r.status = protocol::TaskStatus::running;
  r.lastMessage = "Working on step " + std::to_string(i) + " of the refactoring, touching several modules";
  r.origin = protocol::TaskOrigin::watch;
  r.controllable = true;
  r.startedAt = "2026-01-01T00:00:00Z";
  r.updatedAt = "2026-01-01T00:00:00Z";
  return r;
}

struct Harness {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::unique_ptr<testing::TestRelay> relay;
  std::shared_ptr<kit::BeastWebSocketTransport> transport;
  std::shared_ptr<kit::TaskStore> store;
  std::shared_ptr<core::RelayClient> client;
  std::shared_ptr<kit::WebSocketConnection> raw;

  Harness() {
    relay = std::make_unique<testing::TestRelay>(io.get_executor(), testing::TestRelay::Options{});
    transport = std::make_shared<kit::BeastWebSocketTransport>(io.get_executor());
    thread = std::thread([this] { io.run(); });
    auto clock = std::make_shared<kit::ManualClock>();
    auto registry = std::make_shared<kit::ConnectorRegistry>(std::vector<kit::ConnectorDescriptor>{kit::ConnectorDescriptor{
        .kind = protocol::ConnectorKind::codex,
        .displayName = "Codex",
        .probe = [] { return kit::ConnectorProbe{.available = true}; }}});
    store = kit::TaskStore::create(kit::TaskStore::Options{
        .identity = kit::AgentIdentity("agent", "Mac", "1.0"),
        .host = kit::HostIdentity::current(),
        .connectors = registry,
        .outsideProjects = kit::OutsideProjectRule{.homeDirectory = "/home/bench"},
        .worktrees = std::make_shared<kit::WorktreeResolver>(std::nullopt, [clock] { return clock->now(); }),
        .clock = clock,
        .executor = io.get_executor(),
    });

    // The link under test.
    auto linked = relay->registerAgent();
    auto credentials = core::RelayCredentials{.relayURL = relay->baseURL(), .agentId = linked.agentId,
                                              .agentToken = linked.agentToken}
                           .withNewOfferKey();
    testing::TestPhone::claim(*relay, linked.code, linked.agentId, credentials.offerPrivateKey()->publicKey());
    core::RelayClient::Options options;
    options.credentials = credentials;
    options.transport = transport;
    auto snapshotStore = store;
    options.snapshotProvider = [snapshotStore]() { return snapshotOf(snapshotStore); };
    options.commandHandler = [](protocol::Command c) { return answer(std::move(c)); };
    options.events = core::RelayClient::taskStoreEvents(store);
    options.executor = io.get_executor();
    client = core::RelayClient::create(std::move(options));
    block(client->start());
    block(expectEvents(1));  // the snapshot

    // The raw link: another paired agent, the same frame bytes.
    auto plain = relay->registerAgent();
    relay->claim(plain.code, std::nullopt);
    std::map<std::string, std::string> headers{{"Authorization", "Bearer " + plain.agentToken},
                                               {"X-Agent-Id", plain.agentId},
                                               {"X-Protocol-Version", "3.9"}};
    raw = block(transport->connect("ws://127.0.0.1:" + std::to_string(relay->port()) + "/agent/ws", headers));
    block(raw->send("{\"type\":\"ready\"}"));
    (void)block(raw->receive());  // hello
  }

  ~Harness() {
    block(client->stop());
    raw->close();
    relay->stop();
    work.reset();
    io.stop();
    thread.join();
  }

  static kit::Awaitable<protocol::Snapshot> snapshotOf(std::shared_ptr<kit::TaskStore> store) { co_return store->snapshot(); }
  static kit::Awaitable<protocol::CommandResult> answer(protocol::Command c) {
    co_return protocol::CommandResult{.commandId = c.id, .ok = true, .finishedAt = "2026-01-01T00:00:00Z"};
  }

  template <class T>
  T block(kit::Awaitable<T> awaitable) {
    return boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future).get();
  }
  void block(kit::Awaitable<void> awaitable) {
    boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future).get();
  }

  kit::Awaitable<void> expectEvents(int count) {
    for (int i = 0; i < count; ++i) (void)co_await relay->nextEvent();
  }

  std::string frameBytes() {
    auto key = protocol::PairKey::generate();
    protocol::PairSealer sealer(key);
    auto task = record(0);
    task.agentId = "agent";
    return protocol::ProtocolJSON::encode(
        protocol::AgentFrame(sealer.sealEvent(protocol::Event::makeTaskUpdated(task), "agent")));
  }
};

double processSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Each iteration sends a batch through the link and then a batch of the same frame bytes
// raw, so that both see the same machine state; the reported time is the link's. "x_raw" is
// the ratio of wall times, "x_raw_cpu" that of this process's CPU time (relay included on
// both sides), which a loaded machine disturbs less.
void BM_RelayLinkTaskUpdated(benchmark::State& state) {
  Harness harness;
  const std::string frame = harness.frameBytes();
  auto raw = harness.raw;
  int i = 0;
  double linkWall = 0, rawWall = 0, linkCPU = 0, rawCPU = 0;
  for (auto _ : state) {
    const double w0 = wallSeconds(), c0 = processSeconds();
    for (int n = 0; n < kBatch; ++n) harness.store->upsertAndPublish(record(++i), false);
    harness.block(harness.expectEvents(kBatch));
    const double w1 = wallSeconds(), c1 = processSeconds();
    auto sendAll = [raw, frame]() -> kit::Awaitable<void> {
      for (int n = 0; n < kBatch; ++n) co_await raw->send(frame);
    };
    harness.block(sendAll());
    harness.block(harness.expectEvents(kBatch));
    const double w2 = wallSeconds(), c2 = processSeconds();
    linkWall += w1 - w0;
    rawWall += w2 - w1;
    linkCPU += c1 - c0;
    rawCPU += c2 - c1;
    state.SetIterationTime(w1 - w0);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["x_raw"] = linkWall / rawWall;
  state.counters["x_raw_cpu"] = linkCPU / rawCPU;
  state.counters["raw_per_s"] = static_cast<double>(state.iterations() * kBatch) / rawWall;
}
BENCHMARK(BM_RelayLinkTaskUpdated)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_RawWebSocketSendOfTheSameFrame(benchmark::State& state) {
  Harness harness;
  const std::string frame = harness.frameBytes();
  auto raw = harness.raw;
  for (auto _ : state) {
    auto sendAll = [raw, frame]() -> kit::Awaitable<void> {
      for (int n = 0; n < kBatch; ++n) co_await raw->send(frame);
    };
    harness.block(sendAll());
    harness.block(harness.expectEvents(kBatch));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawWebSocketSendOfTheSameFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef MOBREL_AGENT_IDLE_EXECUTABLE
// One run per repetition: a fresh relay and pairing, the agent started, its snapshot awaited
// (bounded), a quiet spell, the reading, the agent stopped.
void BM_AgentIdleResidentMemory(benchmark::State& state) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread thread([&io] { io.run(); });
  auto relay = std::make_unique<testing::TestRelay>(io.get_executor(), testing::TestRelay::Options{});
  char pattern[] = "/tmp/mobrel-agent-idle-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  auto finish = [&] {
    relay->stop();
    work.reset();
    io.stop();
    thread.join();
    std::filesystem::remove_all(dir);
  };

  auto linked = relay->registerAgent();
  auto credentials = core::RelayCredentials{.relayURL = relay->baseURL(), .agentId = linked.agentId,
                                            .agentToken = linked.agentToken}
                         .withNewOfferKey();
  auto phone = testing::TestPhone::claim(*relay, linked.code, linked.agentId, credentials.offerPrivateKey()->publicKey());
  const auto credentialsFile = dir / "credentials.json";
  {
    std::ofstream out(credentialsFile);
    out << credentials.toJSONText();
  }
  ::chmod(credentialsFile.c_str(), 0600);
  std::map<std::string, std::string> environment{{"HOME", (dir / "home").string()},
                                                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                 {"XDG_DATA_HOME", (dir / "data").string()},
                                                 {"XDG_CACHE_HOME", (dir / "cache").string()},
                                                 {"XDG_STATE_HOME", (dir / "state").string()},
                                                 {"LANG", "C.UTF-8"}};
  if (const char* path = std::getenv("PATH")) environment["PATH"] = path;
  for (const char* sub : {"home", "config", "data", "cache", "state"}) std::filesystem::create_directories(dir / sub);

  double rss = -1, peak = -1;
  std::size_t shownTasks = 0;
  for (auto _ : state) {
    auto child = kit::spawnProcess(io.get_executor(),
                                   kit::SpawnOptions{.executable = MOBREL_AGENT_IDLE_EXECUTABLE,
                                                     .arguments = {credentialsFile.string()},
                                                     .environment = environment,
                                                     .stdio = {.input = kit::Stdio::null,
                                                               .output = kit::Stdio::null,
                                                               .error = kit::Stdio::null}});
    auto snapshot = boost::asio::co_spawn(io, phone.nextEvent(), boost::asio::use_future);
    if (snapshot.wait_for(60s) != std::future_status::ready) {
      boost::asio::co_spawn(io, child->stop(), boost::asio::use_future).get();
      state.SkipWithError("the agent sent no snapshot within 60 s");
      break;
    }
    const protocol::Event event = snapshot.get();
    if (event.snapshot) shownTasks = event.snapshot->tasks.size();
    // Idle: nothing is sent either way; the device poll and the link's keep-alive go on.
    std::this_thread::sleep_for(3s);
    rss = bench::statusMiB(child->pid(), "VmRSS");
    peak = bench::statusMiB(child->pid(), "VmHWM");
    boost::asio::co_spawn(io, child->stop(), boost::asio::use_future).get();
  }
  state.counters["rss_MiB"] = rss;
  state.counters["peak_MiB"] = peak;
  state.counters["tasks_in_snapshot"] = static_cast<double>(shownTasks);
  finish();
}
BENCHMARK(BM_AgentIdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
