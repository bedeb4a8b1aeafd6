// OpenClaw events from the gateway to the task store. A scripted fake gateway sends "chat"
// events for one mirrored session as fast as the socket takes them:
// - BM_OpenClawChatDeltasToConnector: "delta" events (decoded by the gateway client, handed
//   through the event stream to the connector, applied to the session; a delta for a running
//   session publishes nothing);
// - BM_OpenClawChatFinalsToStore: "final" events with a new text each, so every event becomes
//   a store update;
// - BM_OpenClawRawWebSocketRead: the same frames read from a plain WebSocket connection and
//   nothing else, the floor.
// Goal: the connector paths stay within 2x of the raw read (items per second).
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "connectors/openclaw/openclaw_connector.hpp"
#include "connectors/openclaw/openclaw_gateway.hpp"
#include "testing/connector_test_support.hpp"
#include "testing/fake_openclaw_gateway.hpp"
#include "testing/run_co.hpp"
#include "testing/test_websocket_server.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace MOBREL_UNITY_ID {

using mobrel::kit::Awaitable;
using mobrel::kit::JSONValue;
namespace openclaw = mobrel::connectors::openclaw;
namespace testing = mobrel::testing;

// Pushes batches of 2,000 chat frames through a loopback WebSocket and times how long the
// receiving side takes to finish each one. ConnectorRig joins a fake gateway, a real connector and
// a task store on one io_context, and a batch counts as done when its last text shows up in the
// store. The raw read sends the same mix of frames to a bare client, so the difference between the
// two is the cost of the connector path. Frame numbers run on from round to round, which lets a
// batch tell its own last message from older ones.
constexpr int kBatch = 2000;
// The frames, the fake session list and the store lookup must agree on this key, or batch() would
// wait for a text that does not reach the record it looks up.
const std::string kKey = "agent:main:dashboard:bench";

// `n` goes into both seq fields and both texts, so each frame differs from the last: n = 5 carries
// "answer 5", the string batch() looks for.
std::string chatFrame(const std::string& state, int n) {
  auto payload = JSONValue::object({{"sessionKey", kKey},
                                    {"runId", "run-1"},
                                    {"seq", n},
                                    {"state", state},
                                    {"deltaText", "some streamed text " + std::to_string(n)},
                                    {"message", JSONValue::object({{"role", "assistant"},
                                                                   {"content", JSONValue::array({JSONValue::object(
                                                                                   {{"type", "text"},
                                                                                    {"text", "answer " + std::to_string(n)}})})}})}});
  return JSONValue::object({{"type", "event"}, {"event", "chat"}, {"payload", payload}, {"seq", n}}).jsonText();
}

// Member order matters: the store and the fake take their executor from `io`, so it is declared
// first and destroyed last. Callbacks hold `this`, so a rig must stay where it was built.
struct ConnectorRig {
  boost::asio::io_context io;
  testing::TempDirectory home{"openclaw-bench"};
  std::shared_ptr<mobrel::kit::TaskStore> store = testing::makeTestStore(
      io.get_executor(), mobrel::kit::RealClock::shared(),
      testing::singleConnectorRegistry(mobrel::protocol::ConnectorKind::openclaw, "OpenClaw"), home.path());
  testing::FakeOpenClawGateway fake{io.get_executor(), {}};
  std::shared_ptr<openclaw::OpenClawConnector> connector;
  bool ok = false;

  ConnectorRig() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    auto list = JSONValue::object({{"sessions", JSONValue::array({JSONValue::object(
                                                    {{"key", kKey}, {"updatedAt", now}, {"status", "running"}})})}});
    // The replies are registered before the connector starts, so they are in place when it asks.
    // The list holds the benchmark's one session, marked as running.
    fake.on("sessions.subscribe", [list](const JSONValue&) {
      return testing::FakeOpenClawGateway::ok(JSONValue::object({{"list", list}}));
    });
    fake.on("exec.approval.list", [](const JSONValue&) { return testing::FakeOpenClawGateway::ok(JSONValue::array()); });
    openclaw::OpenClawConnector::Options options;
    options.store = store;
    const int port = fake.port();
    // Copies the port, since the provider outlives the constructor's locals.
    options.configProvider = [port] {
      openclaw::OpenClawConfig config;
      config.port = port;
      return config;
    };
    options.transport = openclaw::makeOpenClawWebSocketTransport(io.get_executor());
    options.onHealth = [this](openclaw::OpenClawConnector::Status status, std::optional<std::string>) -> Awaitable<void> {
      ok = status == openclaw::OpenClawConnector::Status::ok;
      co_return;
    };
    options.timing.pingInterval = 0;
    options.executor = io.get_executor();
    connector = openclaw::OpenClawConnector::create(std::move(options));
    testing::runCo(io, [this]() -> Awaitable<void> {
      co_await connector->start();
      // Waits until the connector reports ok and the fake sees a connection, so the first batch is
      // not sent to a link that is still being set up.
      co_await testing::eventually([this] { return ok && fake.connected(); }, "connected");
    });
  }
  ~ConnectorRig() {
    // The connector shuts down while the fake can still answer it. The last run gives leftover
    // handlers up to 200 ms to finish while the members they may use still exist.
    testing::runCo(io, [this]() -> Awaitable<void> { co_await connector->shutdown(); });
    fake.stop();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }
  // Sends the batch and waits until the connector has applied its closing "final".
  void batch(const std::string& state, int round) {
    testing::runCo(io, [&]() -> Awaitable<void> {
      // Sends all but one frame in the requested state. Round 1 sends 2000 to 3998 here and 3999
      // as the closing "final", which is needed because deltas leave nothing in the store to wait
      // for.
      for (int i = 0; i < kBatch - 1; ++i) co_await fake.sendRaw(chatFrame(state, round * kBatch + i));
      const int last = round * kBatch + kBatch - 1;
      co_await fake.sendRaw(chatFrame("final", last));
      const std::string expected = "answer " + std::to_string(last);
      co_await testing::eventually([&] {
        // The record may not exist before the first "final" is applied, so it is checked before
        // its text is compared. The number in the text is new in each round, so an earlier batch
        // cannot satisfy the wait.
        auto record = store->task("openclaw:" + kKey);
        return record && record->lastMessage == expected;
      }, "the batch");
      if (state == "delta") co_return;
    });
  }
};

void BM_OpenClawChatDeltasToConnector(benchmark::State& state) {
  // Built outside the loop, so connecting and subscribing are not timed. The session and its store
  // record carry over between iterations.
  ConnectorRig rig;
  int round = 0;
  for (auto _ : state) rig.batch("delta", round++);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_OpenClawChatDeltasToConnector)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenClawChatFinalsToStore(benchmark::State& state) {
  ConnectorRig rig;
  int round = 0;
  // With "final" as the state, the closing frame is no different from the others, and all 2,000
  // carry a new text.
  for (auto _ : state) rig.batch("final", round++);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_OpenClawChatFinalsToStore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenClawRawWebSocketRead(benchmark::State& state) {
  boost::asio::io_context io;
  testing::TestWebSocketServer server(io.get_executor(), {});
  mobrel::kit::WebSocketTransportConfiguration configuration;
  configuration.checkRelayProtocol = false;
  // Uses the gateway client's own size limit, so the floor is measured under the same setting.
  configuration.maximumMessageSize = openclaw::OpenClawGateway::maximumMessageSize;
  auto transport = std::make_shared<mobrel::kit::BeastWebSocketTransport>(io.get_executor(), configuration);
  std::shared_ptr<mobrel::kit::WebSocketConnection> client;
  std::shared_ptr<testing::TestWebSocketServer::Peer> peer;
  // Opens both ends before timing: `client` is the reading side, `peer` the server's handle for
  // sending to it.
  testing::runCo(io, [&]() -> Awaitable<void> {
    client = co_await transport->connect("ws://127.0.0.1:" + std::to_string(server.port()), {});
    peer = co_await server.nextPeer();
  });
  int round = 0;
  for (auto _ : state) {
    testing::runCo(io, [&]() -> Awaitable<void> {
      // The reader starts before the sends, since with nobody reading, a full socket buffer could
      // stall them. It expects exactly 2,000 messages, so the two loops must keep the same count.
      auto reader = mobrel::kit::spawnTask(io.get_executor(), [&]() -> Awaitable<void> {
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(co_await client->receive());
      });
      for (int i = 0; i < kBatch; ++i) {
        // Ends each batch with a "final", as batch("delta") does, so both paths carry the same
        // frames.
        co_await peer->sendText(chatFrame(i + 1 == kBatch ? "final" : "delta", round * kBatch + i));
      }
      // Ends the iteration at the last frame received, not the last one sent, and keeps the
      // variables the reader refers to alive until it is done.
      co_await reader.wait();
    });
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  client->close();
  server.stop();
  // Lets the handlers left by the two closes run while the server and transport still exist.
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
}
BENCHMARK(BM_OpenClawRawWebSocketRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
