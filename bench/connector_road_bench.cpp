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
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/protocol_version.hpp"
#include "MobrelProtocol/relay_frames.hpp"
#include "testing/phone/phone_client.hpp"
#include "testing/relay/test_relay.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace mobrel;
using kit::Awaitable;
using Clock = std::chrono::steady_clock;
using protocol::ConnectorKind;
using protocol::TaskSource;

constexpr int kCommands = 200;
constexpr std::size_t kTasks = 1000;
constexpr auto kWait = std::chrono::seconds(20);

TaskSource sourceOf(ConnectorKind kind) {
  return protocol::fromRawValue<TaskSource>(protocol::toRawValue(kind)).value();
}

// What every instant agent does with a start: a finished task in the store, at once.
protocol::TaskRecord instantRecord(ConnectorKind kind, std::string taskId, std::string projectPath, std::string prompt,
                                   std::optional<std::string> connectorId) {
  const auto now = protocol::ProtocolJSON::timestamp(std::chrono::system_clock::now());
  return protocol::TaskRecord{
      .id = std::move(taskId),
      .source = sourceOf(kind),
      .title = prompt,
      .projectPath = projectPath,
      .projectName = std::filesystem::path(projectPath).filename().string(),
      .status = protocol::TaskStatus::completed,
      .lastMessage = "done: " + prompt,
      .origin = protocol::TaskOrigin::watch,
      .controllable = true,
      .startedAt = now,
      .updatedAt = now,
      .connectorId = std::move(connectorId),
  };
}

// What an instant agent answers to everything but a start: at once, for the same task.
template <class Base>
class InstantTurns : public Base {
 public:
  Awaitable<kit::ConnectorOutcome> followUp(std::string taskId, std::string, kit::LocalImages) override {
    co_return kit::ConnectorOutcome{.taskId = taskId};
  }
  Awaitable<kit::ConnectorOutcome> approve(std::string taskId, std::string, protocol::CommandApprove::Decision) override {
    co_return kit::ConnectorOutcome{.taskId = taskId};
  }
  Awaitable<kit::ConnectorOutcome> approveWithAnswers(std::string taskId, std::string, protocol::CommandApprove::Decision,
                                                      std::optional<kit::ApprovalAnswers>) override {
    co_return kit::ConnectorOutcome{.taskId = taskId};
  }
  Awaitable<kit::ConnectorOutcome> interrupt(std::string taskId) override { co_return kit::ConnectorOutcome{.taskId = taskId}; }
};

// A scripted agent of one kind that finishes every task the moment it is started.
class InstantAgent final : public InstantTurns<kit::TaskConnector> {
 public:
  InstantAgent(ConnectorKind kind, std::shared_ptr<kit::TaskStore> store) : kind_(kind), store_(std::move(store)) {}
  ConnectorKind kind() const override { return kind_; }
  bool runsAgentLocally() const override { return true; }
  Awaitable<kit::ConnectorOutcome> startTask(std::string projectPath, std::string prompt, kit::LocalImages) override {
    auto id = taskId("s" + std::to_string(++serial_));
    (void)store_->upsertAndPublish(instantRecord(kind_, id, std::move(projectPath), std::move(prompt), std::nullopt), true);
    co_return kit::ConnectorOutcome{.taskId = std::move(id)};
  }

 private:
  ConnectorKind kind_;
  std::shared_ptr<kit::TaskStore> store_;
  std::atomic<int> serial_{0};
};

// The ACP kind fronts several agents, each started by its connector id.
class InstantAcpHub final : public InstantTurns<kit::MultiAgentConnector> {
 public:
  explicit InstantAcpHub(std::shared_ptr<kit::TaskStore> store) : store_(std::move(store)) {}
  ConnectorKind kind() const override { return ConnectorKind::acp; }
  bool runsAgentLocally() const override { return true; }
  Awaitable<void> ensureCanStartTask(std::string) override { co_return; }
  Awaitable<kit::ConnectorOutcome> startTask(std::string connectorId, std::string projectPath, std::string prompt,
                                             kit::LocalImages) override {
    auto id = "acp:" + connectorId + ":s" + std::to_string(++serial_);
    (void)store_->upsertAndPublish(instantRecord(ConnectorKind::acp, id, std::move(projectPath), std::move(prompt), connectorId),
                                   true);
    co_return kit::ConnectorOutcome{.taskId = std::move(id)};
  }
  Awaitable<kit::ConnectorOutcome> startTask(std::string, std::string, kit::LocalImages) override {
    throw std::runtime_error("an ACP start names its agent");
  }

 private:
  std::shared_ptr<kit::TaskStore> store_;
  std::atomic<int> serial_{0};
};

// The agent's files go to a temporary home for the run; the process's own come back after.
struct TemporaryHome {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  explicit TemporaryHome(const std::filesystem::path& root) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "PATH"}) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    // No real agent CLI is found: only the instant agents run.
    ::setenv("PATH", (root / "bin").c_str(), 1);
  }
  ~TemporaryHome() {
    for (const auto& [name, value] : saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
};

std::filesystem::path benchRoot() {
  auto root = std::filesystem::temp_directory_path() / ("mobrel-connector-road-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "project");
  std::filesystem::create_directories(root / "bin");
  return root;
}

double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Harness {
  std::filesystem::path root = benchRoot();
  TemporaryHome temporaryHome{root};
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::unique_ptr<testing::TestRelay> relay;
  std::shared_ptr<core::AgentHost> host;
  std::unique_ptr<phone::PhoneClient> roadPhone;
  std::unique_ptr<phone::PhoneClient> echoPhone;
  std::shared_ptr<kit::BeastWebSocketTransport> transport;
  std::shared_ptr<kit::WebSocketConnection> echoAgent;
  std::optional<protocol::PairSealer> echoSealer;
  std::string echoAgentId;

  template <class T>
  T block(std::function<Awaitable<T>()> body) {
    return boost::asio::co_spawn(io, std::move(body), boost::asio::use_future).get();
  }

  phone::PhonePairing pairAt(const testing::TestRelay::Registration& registration, const protocol::PairKey& key) {
    auto claim = relay->claim(registration.code, std::nullopt);
    return phone::PhonePairing{relay->baseURL(), registration.agentId, claim->pairId, claim->clientToken, key.encode(), 0};
  }

  Harness() {
    kit::MainActor::install(io.get_executor());
    relay = std::make_unique<testing::TestRelay>(io.get_executor(), testing::TestRelay::Options{});
    thread = std::thread([this] { io.run(); });

    const auto key = protocol::PairKey::generate();
    const auto registration = relay->registerAgent();
    const auto pairing = pairAt(registration, key);
    auto credentials = core::RelayCredentials{.relayURL = relay->baseURL(),
                                              .agentId = registration.agentId,
                                              .agentToken = registration.agentToken,
                                              .pairId = pairing.pairId}
                           .withPairKey(key);
    auto settings = std::make_shared<core::AgentSettings>(std::make_shared<core::InMemoryKeyValueStore>());
    // Every kind switched on (OpenClaw is off until the user turns it on).
    settings->setConnectorStates({ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::hermes, ConnectorKind::pi,
                                  ConnectorKind::openclaw, ConnectorKind::dsh});
    host = core::AgentHost::create(
        settings, [credentials]() { return core::CredentialLoad{core::CredentialLoad::Credentials{credentials}}; },
        core::AgentHost::Dependencies::standard(io.get_executor(), nullptr),
        core::AgentHost::Runtime{.executor = io.get_executor()});
    roadPhone = std::make_unique<phone::PhoneClient>(io.get_executor(), pairing);
    block<void>([this]() -> Awaitable<void> {
      co_await host->start();
      co_await roadPhone->connect();
      for (;;) {
        auto event = co_await roadPhone->nextEvent(kWait);
        if (event.kind == protocol::Event::Kind::snapshot) break;
      }
    });
    // The host registers its own connectors as it starts (each finds no agent CLI here); the
    // instant agents take their places once that has settled.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    block<void>([this]() -> Awaitable<void> {
      for (auto kind : {ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::hermes, ConnectorKind::pi,
                        ConnectorKind::openclaw, ConnectorKind::dsh}) {
        std::shared_ptr<kit::TaskConnector> instant = std::make_shared<InstantAgent>(kind, host->store());
        co_await host->dispatcher()->registerConnector(instant);
      }
      std::shared_ptr<kit::TaskConnector> hub = std::make_shared<InstantAcpHub>(host->store());
      co_await host->dispatcher()->registerConnector(hub);
    });

    const auto echoKey = protocol::PairKey::generate();
    const auto echo = relay->registerAgent();
    echoAgentId = echo.agentId;
    echoSealer.emplace(echoKey);
    echoPhone = std::make_unique<phone::PhoneClient>(io.get_executor(), pairAt(echo, echoKey));
    block<void>([this, echo]() -> Awaitable<void> {
      transport = std::make_shared<kit::BeastWebSocketTransport>(io.get_executor());
      std::map<std::string, std::string> headers{
          {"Authorization", "Bearer " + echo.agentToken},
          {"X-Agent-Id", echo.agentId},
          {std::string(protocol::ProtocolVersion::header), std::string(protocol::ProtocolVersion::current)}};
      std::string url = "ws://127.0.0.1:" + std::to_string(relay->port()) + "/agent/ws";
      echoAgent = co_await transport->connect(std::move(url), std::move(headers));
      std::string ready(protocol::AgentReadyFrame::fallbackText);
      co_await echoAgent->send(std::move(ready));
      (void)co_await echoAgent->receive();  // hello
      co_await echoPhone->connect();
    });
    boost::asio::co_spawn(io, echoLoop(echoAgent, *echoSealer, echoAgentId), boost::asio::detached);
  }

  // Opens each command and answers with its result, sealed: the least an agent can do.
  static Awaitable<void> echoLoop(std::shared_ptr<kit::WebSocketConnection> link, protocol::PairSealer sealer,
                                  std::string agentId) {
    for (;;) {
      std::string text;
      try {
        text = co_await link->receive();
      } catch (const std::exception&) {
        co_return;
      }
      auto frame = protocol::decodeRelayFrame<protocol::RelayFrame>(text);
      const auto command = sealer.openCommand(frame.command);
      std::string ack = protocol::ProtocolJSON::encode(protocol::RelayAckFrame({command.id}).toJSON());
      co_await link->send(std::move(ack));
      const auto result = protocol::Event::makeCommandResult(
          protocol::CommandResult{.commandId = command.id, .ok = true, .finishedAt = command.createdAt});
      std::string event = protocol::ProtocolJSON::encode(protocol::AgentFrame(sealer.sealEvent(result, agentId)).toJSON());
      co_await link->send(std::move(event));
    }
  }

  Clock::duration roundTrip(phone::PhoneClient& client, const protocol::Command& command) {
    return block<Clock::duration>([&client, command]() -> Awaitable<Clock::duration> {
      const auto start = Clock::now();
      (void)co_await client.send(command);
      for (;;) {
        auto event = co_await client.nextEvent(kWait);
        if (event.kind == protocol::Event::Kind::commandResult && event.commandResult->commandId == command.id) {
          if (!event.commandResult->ok) throw std::runtime_error(event.commandResult->error.value_or("failed"));
          break;
        }
      }
      co_return Clock::now() - start;
    });
  }

  protocol::Command startTask(phone::PhoneClient& client, ConnectorKind kind, int serial) const {
    protocol::CommandStartTask payload;
    payload.source = sourceOf(kind);
    if (kind == ConnectorKind::acp) payload.connectorId = "scripted";
    payload.projectPath = (root / "project").string();
    payload.prompt = "Refactor the relay link and run the tests, round " + std::to_string(serial);
    return client.command(std::move(payload));
  }

  ~Harness() {
    block<void>([this]() -> Awaitable<void> { co_await host->shutdown(); });
    roadPhone->disconnect();
    echoPhone->disconnect();
    echoAgent->close();
    relay->stop();
    host.reset();
    work.reset();
    io.stop();
    thread.join();
    kit::MainActor::uninstall();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Spread {
  double median = 0;
  double p99 = 0;
};

Spread spread(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return microseconds(samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * (samples.size() - 1) + 0.5))]);
  };
  return Spread{at(0.5), at(0.99)};
}

constexpr std::array kKinds{ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::acp,    ConnectorKind::pi,
                            ConnectorKind::hermes, ConnectorKind::openclaw, ConnectorKind::dsh};

void BM_EveryConnectorStartTaskRoundTrip(benchmark::State& state) {
  Harness harness;
  int serial = 0;
  for (int i = 0; i < 5; ++i) {
    for (auto kind : kKinds) harness.roundTrip(*harness.roadPhone, harness.startTask(*harness.roadPhone, kind, ++serial));
    harness.roundTrip(*harness.echoPhone, harness.startTask(*harness.echoPhone, ConnectorKind::codex, ++serial));
  }
  std::map<ConnectorKind, std::vector<Clock::duration>> road;
  std::vector<Clock::duration> echo;
  for (auto _ : state) {
    for (int i = 0; i < kCommands; ++i) {
      for (auto kind : kKinds) road[kind].push_back(harness.roundTrip(*harness.roadPhone, harness.startTask(*harness.roadPhone, kind, ++serial)));
      echo.push_back(harness.roundTrip(*harness.echoPhone, harness.startTask(*harness.echoPhone, ConnectorKind::codex, ++serial)));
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
    worst = std::max({worst, r.median / e.median, r.p99 / e.p99});
  }
  state.counters["worst_ratio"] = worst;

  // Up to 1,000 tasks in the store, every connector still registered; then the resident set.
  const auto tasks = [&] { return harness.block<std::size_t>([&]() -> Awaitable<std::size_t> {
                             co_return harness.host->store()->visibleTasks().size();
                           }); };
  for (std::size_t i = 0; tasks() < kTasks; ++i) {
    harness.roundTrip(*harness.roadPhone, harness.startTask(*harness.roadPhone, kKinds[i % kKinds.size()], ++serial));
  }
  state.counters["tasks"] = static_cast<double>(tasks());
  state.counters["rss_mib"] = residentMiB();
}
BENCHMARK(BM_EveryConnectorStartTaskRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
