// The host's connector lifecycle: the Pi and Hermes session observers with their switches, and
// the Codex connector between the host's own app-server child and the Codex desktop bridge:
// the readiness probe of a bridge's /status, the hand-off to a real bridge (the executable in
// bridge mode under a stand-in desktop, over the real pinned Codex) and back when the bridge
// ends, a busy connector that refuses, and stale descriptors (a dead pid; a live pid that is
// not the bridge) that never get a connection.
#include "MobrelAgentCore/host/host_connector_manager.hpp"

#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "connectors/codex/codex_connector.hpp"
#include "connectors/codex/codex_process.hpp"
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "MobrelAgentCore/relay/tests/relay_test_support.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using connectors::codex::CodexBridgeDescriptor;
using kit::Awaitable;
using Server = kit::LocalHookServer;

const std::optional<std::string> kPinnedCodex = connectors::codex::testing::peer::pinnedCodex();

// A loopback server that answers /status as the test says and records every path asked for.
struct FakeBridgeEndpoint {
  std::shared_ptr<Server> server;
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> paths = std::make_shared<std::vector<std::string>>();
  std::uint16_t port = 0;

  static Awaitable<FakeBridgeEndpoint> start(kit::Executor executor, std::string statusBody, int status = 200) {
    FakeBridgeEndpoint endpoint;
    auto lock = endpoint.lock;
    auto paths = endpoint.paths;
    endpoint.server = Server::create(executor, Server::Configuration{
        .handler = [lock, paths, statusBody, status](Server::Request request) -> Awaitable<Server::Reply> {
          {
            std::lock_guard guard(*lock);
            paths->push_back(request.path + " " + request.header("authorization").value_or(""));
          }
          if (status != 200) co_return Server::Reply::now(Server::Response::text(status, "no"));
          co_return Server::Reply::now(Server::Response::json(statusBody));
        }});
    endpoint.port = co_await endpoint.server->start();
    co_return endpoint;
  }
  std::vector<std::string> asked() const {
    std::lock_guard guard(*lock);
    return *paths;
  }
};

CodexBridgeDescriptor descriptorAt(std::uint16_t port, std::string instance = "run-1") {
  return CodexBridgeDescriptor{.port = port, .token = std::string(40, 't'), .pid = ::getpid(), .parentPID = 1,
                               .instance = std::move(instance)};
}

class BridgeProbeTest : public ::testing::Test {
 protected:
  void run(std::function<Awaitable<void>()> body) { mobrel::testing::runCo(io, std::move(body)); }
  boost::asio::io_context io;
};

TEST_F(BridgeProbeTest, ReadyOnlyWithTheTokenAndTheDescriptorsOwnInstance) {
  run([&]() -> Awaitable<void> {
    auto good = co_await FakeBridgeEndpoint::start(io.get_executor(), R"({"ready":true,"instance":"run-1"})");
    EXPECT_TRUE(co_await probeCodexBridgeReady(io.get_executor(), descriptorAt(good.port)));
    EXPECT_EQ(good.asked(), std::vector<std::string>{"/status Bearer " + std::string(40, 't')});
    // The same endpoint for a descriptor of another run: not that bridge.
    EXPECT_FALSE(co_await probeCodexBridgeReady(io.get_executor(), descriptorAt(good.port, "run-2")));
    good.server->stop();

    const std::vector<std::pair<std::string, int>> refused = {
        {R"({"ready":"true","instance":"run-1"})", 200}, {R"({"ready":false,"instance":"run-1"})", 200},
        {R"({"ready":true})", 200},                     {R"({"ready":true,"instance":1})", 200},
        {"not json", 200},                              {R"({"ready":true,"instance":"run-1"})", 401},
    };
    for (const auto& [body, status] : refused) {
      auto endpoint = co_await FakeBridgeEndpoint::start(io.get_executor(), body, status);
      EXPECT_FALSE(co_await probeCodexBridgeReady(io.get_executor(), descriptorAt(endpoint.port))) << body << " " << status;
      endpoint.server->stop();
    }
    // Nothing listens there any more: false, within the probe's own second.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await probeCodexBridgeReady(io.get_executor(), descriptorAt(good.port)));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
  });
}

// A paired host with connector management whose bridge directory and wait are the test's.
class ManagedHostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::MainActor::install(io.get_executor());
    bridgeDirectory = home.home() / "bridge";
    CodexBridgeDescriptor::prepareDirectory(bridgeDirectory);
    host = AgentHost::create(std::make_shared<AgentSettings>(std::make_shared<InMemoryKeyValueStore>()),
                             []() { return CredentialLoad{CredentialLoad::Unpaired{}}; },
                             AgentHost::Dependencies::standard(io.get_executor(), nullptr),
                             AgentHost::Runtime{.executor = io.get_executor()});
    host->setCredentials(RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "a", .agentToken = "t"});
  }

  void manage(HostConnectorManager::CodexLauncherLookup lookup, int attempts) {
    auto directory = bridgeDirectory;
    manager = HostConnectorManager::create(
        host, HostConnectorManager::Options{.executor = io.get_executor(),
                                            .codexLauncher = std::move(lookup),
                                            .codexConfiguration = HostConnectorManager::standardCodexConfiguration(),
                                            .claudeBinary = [] { return std::optional<std::string>(); },
                                            .claudeHome = home.home() / ".claude",
                                            .bridgeDescriptor = [directory] { return CodexBridgeDescriptor::read(directory); },
                                            .bridgeWaitAttempts = attempts});
    host->setConnectorManagement(manager);
  }

  void TearDown() override {
    if (!kit::MainActor::isInstalled()) return;
    if (host) run([this]() -> Awaitable<void> { co_await host->shutdown(); });
    manager.reset();
    host.reset();
    io.restart();
    io.run_for(mobrel::testing::kTestTimeout);
    kit::MainActor::uninstall();
  }

  void run(std::function<Awaitable<void>()> body) {
    mobrel::testing::runCo(io, std::move(body), {.timeout = std::chrono::seconds(90), .threads = 2});
  }

  template <class Body>
  Awaitable<void> onMain(Body body) {
    co_await kit::MainActor::run([body]() -> Awaitable<void> { co_await body(); });
  }

  // Management over the pinned Codex as the host's own child, in the folder "project", its
  // model at `modelURL`; the child's environment.
  std::map<std::string, std::string> managePinnedCodex(const std::string& modelURL) {
    const fs::path codexHome = home.home() / ".codex-peer";
    const fs::path project = home.home() / "project";
    fs::create_directories(project);
    connectors::codex::testing::peer::writeFakeModelConfig(codexHome, modelURL);
    const std::map<std::string, std::string> environment = {{"HOME", home.home().string()},
                                                            {"CODEX_HOME", codexHome.string()},
                                                            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                            {"LANG", "C.UTF-8"}};
    manage(
        [environment, project]() -> std::shared_ptr<connectors::codex::CodexProcessLauncher> {
          return std::make_shared<connectors::codex::CodexSubprocessLauncher>(
              *kPinnedCodex, std::vector<std::string>{"app-server"}, environment, project);
        },
        100);
    return environment;
  }

  // Starts Codex on its own child; true once it is ready.
  Awaitable<bool> startOwnChild() {
    co_await onMain([this]() -> Awaitable<void> {
      manager->startCodexConnector(std::nullopt);
      co_return;
    });
    co_return co_await mobrel::testing::eventually([this] { return ready(); });
  }

  // The desktop stand-in: the executable in bridge mode over the pinned Codex, its handshake
  // answered, its descriptor published; what it sends the desktop is drained. Null on failure.
  Awaitable<std::pair<std::shared_ptr<kit::ChildProcess>, kit::SpawnedTask<void>>> startBridge(
      std::map<std::string, std::string> environment) {
#ifdef MOBREL_CODEX_BRIDGE_UNDER_DESKTOP
    environment["MOBREL_CODEX_REAL_CLI"] = *kPinnedCodex;
    environment["MOBREL_CODEX_BRIDGE_DIRECTORY"] = bridgeDirectory.string();
    auto bridge = kit::spawnProcess(io.get_executor(),
                                    kit::SpawnOptions{.executable = MOBREL_CODEX_BRIDGE_UNDER_DESKTOP,
                                                      .arguments = {"app-server"},
                                                      .environment = environment,
                                                      .stdio = {.input = kit::Stdio::pipe,
                                                                .output = kit::Stdio::pipe,
                                                                .error = kit::Stdio::null}});
    // The desktop's handshake; the bridge publishes its descriptor once it is answered.
    const std::string hello =
        "{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"desktop\",\"version\":\"1\"}}}\n";
    co_await boost::asio::async_write(*bridge->standardInput(), boost::asio::buffer(hello), boost::asio::use_awaitable);
    auto output = std::make_shared<kit::ChildProcess::Pipe>(std::move(*bridge->standardOutput()));
    bridge->standardOutput().reset();
    std::string received;
    while (received.find('\n') == std::string::npos) {
      auto chunk = co_await kit::readChunk(*output);
      if (!chunk) co_return std::pair{nullptr, kit::SpawnedTask<void>()};
      received += *chunk;
    }
    const std::string initialized = "{\"method\":\"initialized\"}\n";
    co_await boost::asio::async_write(*bridge->standardInput(), boost::asio::buffer(initialized),
                                      boost::asio::use_awaitable);
    const bool published = co_await mobrel::testing::eventually(
        [&] { return CodexBridgeDescriptor::read(bridgeDirectory).has_value(); });
    if (!published) co_return std::pair{nullptr, kit::SpawnedTask<void>()};
    auto drain = kit::spawnTask(io.get_executor(), [output]() -> Awaitable<void> {
      while (co_await kit::readChunk(*output)) {
      }
    });
    co_return std::pair{bridge, drain};
#else
    co_return std::pair{nullptr, kit::SpawnedTask<void>()};
#endif
  }

  bool ready() const {
    return host->codexServerStatus() && host->codexServerStatus()->phase == AgentHost::CodexServerStatus::Phase::ready;
  }

  kit::testsupport::TempHome home;
  boost::asio::io_context io;
  fs::path bridgeDirectory;
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<HostConnectorManager> manager;
};

// The Pi observer shows the computer's own Pi sessions without a pairing, and follows Pi's
// switch; Hermes, not installed here, gets no observer at all.
TEST_F(ManagedHostFixture, SessionObserversFollowTheirSwitchesPairedOrNot) {
  manage([]() -> std::shared_ptr<connectors::codex::CodexProcessLauncher> { return nullptr; }, 1);
  const auto session = home.home() / ".pi" / "agent" / "sessions" / "--p--" / "2026-12-17T10-00-00-000Z_s1.jsonl";
  fs::create_directories(session.parent_path());
  std::ofstream(session) << R"({"type":"session","id":"s1","cwd":"/home/u/proj"})" "\n"
                         << R"({"type":"message","id":"u","message":{"role":"user","content":"hello pi"}})" "\n";
  run([&]() -> Awaitable<void> {
    co_await onMain([&]() -> Awaitable<void> {
      host->setCredentials(std::nullopt);
      host->registry()->refreshProbes();
      manager->reconcileSessionObservers();
      manager->reconcileSessionObservers();  // a second start of a running observer does nothing
      co_await manager->settle();
    });
    const auto pi = manager->sessionObserver(protocol::TaskSource::pi);
    CO_ASSERT_TRUE(pi != nullptr);
    EXPECT_EQ(manager->sessionObserver(protocol::TaskSource::hermes), nullptr);
    const bool listed = co_await mobrel::testing::eventually([&] { return host->store()->task("pi:s1").has_value(); });
    EXPECT_TRUE(listed) << "the computer's own Pi session is not in the store";
    EXPECT_TRUE(pi->isRunning());

    // Pi switched off: the stop is what a stop control waits for.
    co_await onMain([&]() -> Awaitable<void> {
      host->registry()->setEnabled(protocol::ConnectorKind::pi, false);
      manager->reconcileSessionObservers();
      co_await manager->waitForStop(protocol::ConnectorKind::pi);
    });
    EXPECT_FALSE(pi->isRunning());
    co_await onMain([&]() -> Awaitable<void> {
      host->registry()->setEnabled(protocol::ConnectorKind::pi, true);
      manager->reconcileSessionObservers();
      co_await manager->waitForStop(protocol::ConnectorKind::pi);
    });
    EXPECT_EQ(manager->sessionObserver(protocol::TaskSource::pi), pi) << "the same observer again";
    EXPECT_TRUE(pi->isRunning());
  });
}

// A stale descriptor never gets a connection: its pid is dead (it counts as absent), or its
// pid lives on in a process that is not the bridge (its /status does not answer); the own
// child keeps running, and after the wait the host remembers the descriptor as failed.
TEST_F(ManagedHostFixture, StaleDescriptorsAreNeverConnectedTo) {
  std::atomic<int> launches{0};
  manage(
      [&launches]() -> std::shared_ptr<connectors::codex::CodexProcessLauncher> {
        ++launches;
        return std::make_shared<connectors::codex::CodexSubprocessLauncher>("/nonexistent/codex",
                                                                            std::vector<std::string>{"app-server"});
      },
      3);
  run([&]() -> Awaitable<void> {
    // Someone else listens on the old port: it must see no /connect and no poll.
    auto squatter = co_await FakeBridgeEndpoint::start(io.get_executor(), R"({"ready":false})", 404);
    co_await onMain([&]() -> Awaitable<void> {
      manager->startCodexConnector(std::nullopt);
      co_return;
    });

    auto dead = descriptorAt(squatter.port);
    dead.pid = 999'999'999 % 4'000'000;
    dead.publish(bridgeDirectory);
    co_await onMain([&]() -> Awaitable<void> { co_await manager->checkCodexDesktopBridge(); });
    EXPECT_FALSE(manager->codexUsingDesktopBridge());
    EXPECT_FALSE(host->codexBridgeLaunching());
    EXPECT_TRUE(squatter.asked().empty()) << "a dead bridge's endpoint was asked";

    const auto reused = descriptorAt(squatter.port);  // this test's own pid: alive, not a bridge
    reused.publish(bridgeDirectory);
    // The settings pass offers the live descriptor: it is not trusted, so Codex stays on its child.
    co_await onMain([&]() -> Awaitable<void> {
      manager->stopCodexConnector();
      co_await manager->settle();
      manager->startCodexConnector(reused);
      co_await manager->settle();
    });
    EXPECT_FALSE(manager->codexUsingDesktopBridge());
    co_await onMain([&]() -> Awaitable<void> { co_await manager->checkCodexDesktopBridge(); });
    EXPECT_FALSE(manager->codexUsingDesktopBridge());
    EXPECT_FALSE(host->codexBridgeLaunching());
    EXPECT_TRUE(host->codexBridgeAwaitingDesktop());
    EXPECT_TRUE(host->codexConnectorRunning()) << "no fallback to the own child";
    for (const auto& asked : squatter.asked()) {
      EXPECT_TRUE(asked.starts_with("/status ")) << "the stale bridge's endpoint got " << asked;
    }
    squatter.server->stop();
  });
}

// The real thing: the desktop stand-in starts the executable in bridge mode over the pinned
// Codex; the host moves its idle Codex connector onto the bridge, and back to its own child
// once the bridge has ended.
TEST_F(ManagedHostFixture, HandsCodexToTheDesktopBridgeAndBack) {
#ifndef MOBREL_CODEX_BRIDGE_UNDER_DESKTOP
  GTEST_SKIP() << "built without the desktop stand-in";
#else
  if (!kPinnedCodex) GTEST_SKIP() << "the pinned Codex is not installed: run scripts/setup";
  const auto environment = managePinnedCodex("http://127.0.0.1:9/v1");
  run([&]() -> Awaitable<void> {
    const bool reached1 = co_await startOwnChild();
    CO_ASSERT_TRUE(reached1);
    EXPECT_FALSE(manager->codexUsingDesktopBridge());

    auto [bridge, drain] = co_await startBridge(environment);
    CO_ASSERT_TRUE(bridge != nullptr);
    const auto descriptor = *CodexBridgeDescriptor::read(bridgeDirectory);
    const auto switchStart = std::chrono::steady_clock::now();
    co_await onMain([&]() -> Awaitable<void> { co_await manager->checkCodexDesktopBridge(); });
    EXPECT_LT(std::chrono::steady_clock::now() - switchStart, std::chrono::seconds(21)) << "longer than the wait";
    EXPECT_TRUE(manager->codexUsingDesktopBridge());
    EXPECT_EQ(manager->codexBridgeDescriptor(), std::optional<CodexBridgeDescriptor>(descriptor));
    EXPECT_FALSE(manager->codexFailedBridgeDescriptor());
    EXPECT_FALSE(host->codexBridgeLaunching());
    EXPECT_TRUE(ready());
    // The steady state: a second check changes nothing.
    co_await onMain([&]() -> Awaitable<void> { co_await manager->checkCodexDesktopBridge(); });
    EXPECT_TRUE(manager->codexUsingDesktopBridge());

    // The desktop quits: the bridge ends, and the next check brings Codex home.
    bridge->standardInput().reset();
    co_await bridge->wait();
    co_await onMain([&]() -> Awaitable<void> { co_await manager->checkCodexDesktopBridge(); });
    EXPECT_FALSE(manager->codexUsingDesktopBridge());
    EXPECT_FALSE(manager->codexBridgeDescriptor());
    EXPECT_FALSE(host->codexBridgeAwaitingDesktop());
    EXPECT_TRUE(host->codexConnectorRunning());
    const bool reached3 = co_await mobrel::testing::eventually([&] { return ready(); });
    CO_ASSERT_TRUE(reached3);
    co_await drain.wait();
  });
#endif
}

// A connector driving a live turn is never interrupted: the hand-off is refused, Codex stays
// on its own child, and nothing is remembered as failed (the next check tries again).
TEST_F(ManagedHostFixture, ABusyConnectorIsNotHandedOff) {
#ifndef MOBREL_CODEX_BRIDGE_UNDER_DESKTOP
  GTEST_SKIP() << "built without the desktop stand-in";
#else
  if (!kPinnedCodex) GTEST_SKIP() << "the pinned Codex is not installed: run scripts/setup";
  using mobrel::testing::FakeModelServer;
  auto model = FakeModelServer::start(io.get_executor(), [](const FakeModelServer::Request&, std::size_t) {
    return FakeModelServer::slowAnswer("thinking it over");
  });
  const fs::path project = home.home() / "project";
  const auto environment = managePinnedCodex(model->baseURL());
  run([&]() -> Awaitable<void> {
    const bool started = co_await startOwnChild();
    CO_ASSERT_TRUE(started);
    protocol::Command::StartTask payload{};
    payload.source = protocol::TaskSource::codex;
    payload.projectPath = project.string();
    payload.prompt = "Take your time";
    const auto result = co_await host->dispatcher()->dispatch(protocol::Command::make(
        std::move(payload), "2026-01-01T00:00:00Z", "c1", host->store()->identity().agentId()));
    CO_ASSERT_TRUE(result.ok);
    const auto taskId = *result.taskId;
    const bool running = co_await mobrel::testing::eventually([&]() -> bool {
      auto task = host->store()->task(taskId);
      return task && task->status == protocol::TaskStatus::running;
    });
    CO_ASSERT_TRUE(running);

    auto [bridge, drain] = co_await startBridge(environment);
    CO_ASSERT_TRUE(bridge != nullptr);
    co_await onMain([&]() -> Awaitable<void> { co_await manager->checkCodexDesktopBridge(); });
    EXPECT_FALSE(manager->codexUsingDesktopBridge());
    EXPECT_FALSE(manager->codexBridgeDescriptor());
    EXPECT_FALSE(manager->codexFailedBridgeDescriptor());
    EXPECT_FALSE(host->codexBridgeLaunching());
    EXPECT_TRUE(host->codexConnectorRunning());
    EXPECT_TRUE(ready());
    EXPECT_EQ(host->store()->task(taskId)->status, protocol::TaskStatus::running) << "the turn was cut short";

    model->release();
    co_await host->shutdown();
    bridge->standardInput().reset();
    co_await bridge->wait();
    co_await drain.wait();
    model->stop();
  });
#endif
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
