// The road of one command: the test phone seals and posts `startTask`, the loopback test
// relay hands it to the agent host over its WebSocket link, the dispatcher runs it on a
// scripted Codex that answers at once, and the sealed `commandResult` comes back to the
// phone through the relay's phone link. Measured against a bare sealed echo through the same
// relay in the same run: a second phone posts a command, a bare agent link opens it and seals
// a result at once, and the phone opens that. 200 commands each, alternating; the median and
// the 99th percentile of both, and their ratio (goal: the road within 3x of the echo). And
// the road against a bare WebSocket ping-pong on a loopback link to the same relay (goal:
// the road within 10x of it), which carries no REST call and no certificate loading. The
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
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/protocol_version.hpp"
#include "MobrelProtocol/relay_frames.hpp"
#include "testing/phone/phone_client.hpp"
#include "testing/relay/test_relay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

using namespace mobrel;
using kit::Awaitable;
using Clock = std::chrono::steady_clock;

constexpr int kCommands = 200;
constexpr auto kWait = std::chrono::seconds(20);

// A Codex that starts every task at once: the dispatcher's whole road with no agent time.
class InstantCodex final : public kit::TaskConnector {
 public:
  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::codex; }
  bool runsAgentLocally() const override { return true; }
  Awaitable<kit::ConnectorOutcome> startTask(std::string, std::string, kit::LocalImages) override {
    co_return kit::ConnectorOutcome{.taskId = taskId("thr_" + std::to_string(++serial_))};
  }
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

 private:
  std::atomic<int> serial_{0};
};

// The agent's files go to a temporary home for the run; the process's own come back after.
struct TemporaryHome {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  explicit TemporaryHome(const std::filesystem::path& root) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  ~TemporaryHome() {
    for (const auto& [name, value] : saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
};

std::filesystem::path benchRoot() {
  auto root = std::filesystem::temp_directory_path() / ("mobrel-road-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "project");
  return root;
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

  // A pair made at the relay directly: the phone's pairing and the agent's credentials.
  phone::PhonePairing pairAt(const testing::TestRelay::Registration& registration, const protocol::PairKey& key) {
    auto claim = relay->claim(registration.code, std::nullopt);
    return phone::PhonePairing{relay->baseURL(), registration.agentId, claim->pairId, claim->clientToken, key.encode(), 0};
  }

  Harness() {
    kit::MainActor::install(io.get_executor());
    relay = std::make_unique<testing::TestRelay>(io.get_executor(), testing::TestRelay::Options{});
    thread = std::thread([this] { io.run(); });

    // The road: the agent host, paired, with the instant Codex in its dispatcher.
    const auto key = protocol::PairKey::generate();
    const auto registration = relay->registerAgent();
    const auto pairing = pairAt(registration, key);
    auto credentials = core::RelayCredentials{.relayURL = relay->baseURL(),
                                              .agentId = registration.agentId,
                                              .agentToken = registration.agentToken,
                                              .pairId = pairing.pairId}
                           .withPairKey(key);
    auto settings = std::make_shared<core::AgentSettings>(std::make_shared<core::InMemoryKeyValueStore>());
    host = core::AgentHost::create(
        settings, [credentials]() { return core::CredentialLoad{core::CredentialLoad::Credentials{credentials}}; },
        core::AgentHost::Dependencies::standard(io.get_executor(), nullptr),
        core::AgentHost::Runtime{.executor = io.get_executor()});
    roadPhone = std::make_unique<phone::PhoneClient>(io.get_executor(), pairing);
    block<void>([this]() -> Awaitable<void> {
      std::shared_ptr<kit::TaskConnector> instant = std::make_shared<InstantCodex>();
      co_await host->dispatcher()->registerConnector(instant);
      co_await host->start();
      co_await roadPhone->connect();
      // Up once the agent's first snapshot has come through.
      for (;;) {
        auto event = co_await roadPhone->nextEvent(kWait);
        if (event.kind == protocol::Event::Kind::snapshot) break;
      }
    });

    // The echo: a bare agent link of a second pair.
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

  // One command from posting to its result on the phone.
  // `posted`, when given, gets the time the REST post took (until the relay's answer).
  Clock::duration roundTrip(phone::PhoneClient& client, const protocol::Command& command,
                            std::vector<Clock::duration>* posted = nullptr) {
    return block<Clock::duration>([&client, command, posted]() -> Awaitable<Clock::duration> {
      const auto start = Clock::now();
      (void)co_await client.send(command);
      if (posted) posted->push_back(Clock::now() - start);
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

  protocol::Command startTask(phone::PhoneClient& client) const {
    protocol::CommandStartTask payload;
    payload.source = protocol::TaskSource::codex;
    payload.projectPath = (root / "project").string();
    payload.prompt = "Refactor the relay link and run the tests";
    return client.command(std::move(payload));
  }

  // The agent's replay journal's append, on its own: one line of an id's size, appended
  // to a file beside it and synced.
  Clock::duration durableWrite() const {
    const auto path = root / "data" / "Mobrel" / "bench-flush.log";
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

void BM_PhoneStartTaskRoundTrip(benchmark::State& state) {
  Harness harness;
  // Warm both paths (first connections, first allocations).
  for (int i = 0; i < 10; ++i) {
    harness.roundTrip(*harness.roadPhone, harness.startTask(*harness.roadPhone));
    harness.roundTrip(*harness.echoPhone, harness.startTask(*harness.echoPhone));
  }
  std::vector<Clock::duration> road;
  std::vector<Clock::duration> echo;
  std::vector<Clock::duration> pings;
  std::vector<Clock::duration> flushes;
  std::vector<Clock::duration> posts;
  for (auto _ : state) {
    posts.clear();
    road.clear();
    echo.clear();
    pings.clear();
    flushes.clear();
    for (int i = 0; i < kCommands; ++i) {
      road.push_back(harness.roundTrip(*harness.roadPhone, harness.startTask(*harness.roadPhone)));
      echo.push_back(harness.roundTrip(*harness.echoPhone, harness.startTask(*harness.echoPhone), &posts));
      pings.push_back(harness.block<Clock::duration>([&harness]() -> Awaitable<Clock::duration> {
        const auto start = Clock::now();
        co_await harness.echoAgent->ping();
        co_return Clock::now() - start;
      }));
      flushes.push_back(harness.durableWrite());
    }
  }
  const auto r = spread(road);
  const auto e = spread(echo);
  const auto p = spread(pings);
  const auto f = spread(flushes);
  state.counters["flush_median_us"] = f.median;
  state.counters["flush_p99_us"] = f.p99;
  // Each command's road less the flush measured right after it, then the median of those.
  std::vector<Clock::duration> rest;
  for (std::size_t i = 0; i < road.size(); ++i) rest.push_back(std::max(Clock::duration::zero(), road[i] - flushes[i]));
  const auto l = spread(rest);
  state.counters["road_less_flush_median_us"] = l.median;
  state.counters["road_less_flush_over_ping"] = l.median / p.median;
  state.counters["ping_median_us"] = p.median;
  state.counters["ping_p99_us"] = p.p99;
  state.counters["road_over_ping"] = r.median / p.median;
  state.counters["road_median_us"] = r.median;
  state.counters["road_p99_us"] = r.p99;
  state.counters["echo_median_us"] = e.median;
  state.counters["echo_p99_us"] = e.p99;
  // The echo's REST post alone (the phone's request until the relay's 202).
  state.counters["echo_post_median_us"] = spread(posts).median;
  state.counters["median_ratio"] = r.median / e.median;
  state.counters["p99_ratio"] = r.p99 / e.p99;
}
BENCHMARK(BM_PhoneStartTaskRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
