// The relay link's event path: taskUpdated events from the task store, sealed and sent as
// `event` frames over a real WebSocket to the loopback test relay, against the raw
// WebSocket send of the same frame bytes over the same kind of link in the same run. The
// link should cost at most twice the raw send.
#include "MobrelAgentCore/relay/relay_client.hpp"
#include "MobrelConnectorKit/connector_registry.hpp"
#include "MobrelConnectorKit/task_store.hpp"
#include "MobrelConnectorKit/web_socket_transport.hpp"
#include "MobrelConnectorKit/worktree_resolver.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/relay_frames.hpp"
#include "testing/relay/test_relay.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace {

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

void BM_RelayLinkTaskUpdated(benchmark::State& state) {
  Harness harness;
  int i = 0;
  for (auto _ : state) {
    for (int n = 0; n < kBatch; ++n) harness.store->upsertAndPublish(record(++i), false);
    harness.block(harness.expectEvents(kBatch));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RelayLinkTaskUpdated)->Unit(benchmark::kMillisecond)->UseRealTime();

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

}  // namespace
