// The host's connector management: the Codex connector over the real, pinned Codex (offline,
// against the loopback fake model server), started, driven by a phone command through the
// host's dispatcher, reported in codexServerStatus, and stopped; and what the host shows when
// the app-server cannot start or no codex is installed at all.
#include "MobrelAgentCore/host/host_connector_manager.hpp"

#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "connectors/acp/tests/acp_peer_support.hpp"
#include "connectors/claude/claude_connector.hpp"
#include "connectors/codex/codex_connector.hpp"
#include "connectors/codex/tests/codex_connector_support.hpp"
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "connectors/codex/tests/in_memory_codex_process.hpp"
#include "platform/log.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using connectors::codex::testing::eventually;
using mobrel::testing::FakeModelServer;
using protocol::TaskStatus;

// Found before any fixture points HOME at a temporary folder.
const std::optional<std::string> kPinnedCodex = connectors::codex::testing::peer::pinnedCodex();

// A host with connector management over the given Codex launcher lookup.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::MainActor::install(io.get_executor());
    auto d = AgentHost::Dependencies::standard(io.get_executor(), nullptr);
    host = AgentHost::create(std::make_shared<AgentSettings>(std::make_shared<InMemoryKeyValueStore>()),
                             []() { return CredentialLoad{CredentialLoad::Unpaired{}}; }, std::move(d),
                             AgentHost::Runtime{.executor = io.get_executor()});
  }

  void TearDown() override {
    if (!kit::MainActor::isInstalled()) return;
    if (host) run([this]() -> kit::Awaitable<void> { co_await host->shutdown(); });
    if (model) model->stop();
    manager.reset();
    host.reset();
    io.restart();
    io.run_for(mobrel::testing::kTestTimeout);
    kit::MainActor::uninstall();
  }

  void manage(HostConnectorManager::CodexLauncherLookup lookup, std::shared_ptr<kit::Clock> clock = nullptr) {
    manager = HostConnectorManager::create(
        host, HostConnectorManager::Options{.executor = io.get_executor(),
                                            .clock = std::move(clock),
                                            .codexLauncher = std::move(lookup),
                                            .codexConfiguration = HostConnectorManager::standardCodexConfiguration(),
                                            // No claude here: the connector runs, its launches fail.
                                            .claudeBinary = [] { return std::optional<std::string>(); },
                                            .claudeHome = home.home() / ".claude"});
    host->setConnectorManagement(manager);
  }

  // Paired, so that the Codex connector counts as active and its status lines show.
  void pair() {
    host->setCredentials(RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "a", .agentToken = "t"});
  }

  void run(std::function<kit::Awaitable<void>()> body) {
    mobrel::testing::runCo(io, std::move(body), {.timeout = std::chrono::seconds(60), .threads = 2});
  }

  kit::testsupport::TempHome home;
  boost::asio::io_context io;
  std::shared_ptr<FakeModelServer> model;
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<HostConnectorManager> manager;
};

class HostConnectorManagerTest : public ManagerFixture {
 protected:
  void SetUp() override {
    if (!kPinnedCodex) {
      GTEST_SKIP() << "the pinned Codex (@openai/codex@0.169.0) is not installed: run scripts/setup, or set "
                      "MOBREL_CODEX_BINARY";
    }
    ManagerFixture::SetUp();
    project = home.home() / "project";
    fs::create_directories(project);
    model = FakeModelServer::start(io.get_executor(), [slow = slowAnswers](const FakeModelServer::Request&, std::size_t) {
      if (slow->load()) return FakeModelServer::slowAnswer("still going");
      return FakeModelServer::textAnswer("Hello through the host");
    });
    const fs::path codexHome = home.home() / ".codex-peer";
    connectors::codex::testing::peer::writeFakeModelConfig(codexHome, model->baseURL());
    environment = {{"HOME", home.home().string()},
                   {"CODEX_HOME", codexHome.string()},
                   {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                   {"LANG", "C.UTF-8"}};
    auto environmentCopy = environment;
    auto dir = project;
    manage([environmentCopy, dir]() -> std::shared_ptr<connectors::codex::CodexProcessLauncher> {
      return std::make_shared<connectors::codex::CodexSubprocessLauncher>(
          *kPinnedCodex, std::vector<std::string>{"app-server"}, environmentCopy, dir);
    });
  }

  fs::path project;
  std::map<std::string, std::string> environment;
  std::shared_ptr<std::atomic<bool>> slowAnswers = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(HostConnectorManagerTest, APhoneDrivesCodexThroughTheHost) {
  run([&]() -> kit::Awaitable<void> {
    auto startIt = [&]() -> kit::Awaitable<void> {
      pair();  // only an active Codex connector starts
      manager->startCodexConnector(std::nullopt);
      manager->startCodexConnector(std::nullopt);  // already running: nothing more
      co_return;
    };
    co_await kit::MainActor::run(startIt);
    EXPECT_TRUE(host->codexConnectorRunning());
    auto ready = [&] { return host->codexServerStatus() && host->codexServerStatus()->text == "app-server：运行中"; };
    co_await eventually(ready, "the running status");

    protocol::Command::StartTask payload{};
    payload.source = protocol::TaskSource::codex;
    payload.projectPath = project.string();
    payload.prompt = "Say hello";
    const std::string agent = host->store()->identity().agentId();
    auto command = protocol::Command::make(std::move(payload), "2026-01-01T00:00:00Z", "c1", agent);
    const auto result = co_await host->dispatcher()->dispatch(std::move(command));
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    if (!result.ok) co_return;
    const std::string id = *result.taskId;
    auto done = [&] {
      auto t = host->store()->task(id);
      return t && t->status == TaskStatus::completed;
    };
    co_await eventually(done, "the completed task");
    EXPECT_EQ(host->store()->task(id)->lastMessage, "Hello through the host");

    auto stopIt = [&]() -> kit::Awaitable<void> {
      manager->stopCodexConnector();
      co_await manager->settle();
    };
    co_await kit::MainActor::run(stopIt);
    EXPECT_FALSE(host->codexConnectorRunning());
    auto stopped = [&] {
      return host->codexServerStatus() == AgentHost::CodexServerStatus{AgentHost::CodexServerStatus::Phase::stopped,
                                                                        "app-server：未运行"};
    };
    co_await eventually(stopped, "the stopped status");
    // The observer's line is its own: the app-server never wrote into it.
    EXPECT_EQ(host->codexStatus(), AgentHost::codexNotReadText);
    // The dispatcher no longer routes Codex commands to it.
    protocol::Command::Interrupt interrupt{};
    interrupt.taskId = id;
    auto second = protocol::Command::make(std::move(interrupt), "2026-01-01T00:00:00Z", "c2", agent);
    EXPECT_FALSE((co_await host->dispatcher()->dispatch(std::move(second))).ok);
  });
}

// A restart from the phone while a Codex turn streams: the control returns once the
// connector has been stopped and started again, and Codex is ready for the next command.
TEST_F(HostConnectorManagerTest, ARestartWhileATurnRunsEndsWithCodexReadyAgain) {
  slowAnswers->store(true);
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      pair();
      host->applyConnectorSettings();
      co_return;
    });
    auto ready = [&] { return host->codexServerStatus() && host->codexServerStatus()->text == "app-server：运行中"; };
    co_await eventually(ready, "the running status");
    protocol::Command::StartTask payload{};
    payload.source = protocol::TaskSource::codex;
    payload.projectPath = project.string();
    payload.prompt = "A long answer";
    const std::string agent = host->store()->identity().agentId();
    const auto result = co_await host->dispatcher()->dispatch(
        protocol::Command::make(std::move(payload), "2026-01-01T00:00:00Z", "c1", agent));
    if (!result.ok) {
      ADD_FAILURE() << result.error.value_or("");
      co_return;
    }
    auto streaming = [&] {
      auto t = host->store()->task(*result.taskId);
      return t && t->status == TaskStatus::running;
    };
    co_await eventually(streaming, "the running turn");

    const auto restarted = co_await host->dispatcher()->dispatch(protocol::Command::make(
        protocol::CommandRestartConnector{.connector = protocol::ConnectorKind::codex}, "2026-01-01T00:00:01Z", "c2",
        agent));
    EXPECT_TRUE(restarted.ok) << restarted.error.value_or("");
    EXPECT_TRUE(host->connectorControlsInProgress().empty());
    EXPECT_TRUE(host->registry()->isEnabled(protocol::ConnectorKind::codex));
    co_await eventually(ready, "the running status after the restart");
    EXPECT_TRUE(host->codexConnectorRunning());
  });
}

// Captures the lines of every logger.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l|%v");
    platform::addLogSink(sink_);
  }
  ~LogCapture() { platform::removeLogSink(sink_); }
  // How many lines hold `text`.
  std::size_t count(std::string_view text) {
    sink_->flush();
    const std::string all = out_.str();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

using HostConnectorManagerStatusTest = ManagerFixture;

TEST_F(HostConnectorManagerStatusTest, TheAppServerStatusHasItsOwnFieldApartFromTheObserversLine) {
  // An app-server that cannot start: the connector reports starting, then a restart that the
  // manual clock holds back.
  manage(
      [] {
        return std::make_shared<connectors::codex::CodexSubprocessLauncher>("/nonexistent/codex",
                                                                            std::vector<std::string>{"app-server"});
      },
      std::make_shared<kit::ManualClock>());
  run([&]() -> kit::Awaitable<void> {
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      pair();
      manager->startCodexConnector(std::nullopt);
      co_return;
    });
    auto restarting = [&] {
      return host->codexServerStatus() &&
             host->codexServerStatus()->phase == AgentHost::CodexServerStatus::Phase::restarting;
    };
    co_await eventually(restarting, "the restarting status");
    EXPECT_THAT(host->codexServerStatus()->text, ::testing::StartsWith("app-server：已退出，3 秒后重启"));
    EXPECT_EQ(host->codexStatusText(), host->codexServerStatus()->text);
    EXPECT_TRUE(host->codexNeedsAttention());
    EXPECT_EQ(host->codexStatus(), AgentHost::codexNotReadText);

    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      manager->stopCodexConnector();
      co_await manager->settle();
    });
    auto stopped = [&] {
      return host->codexServerStatus() &&
             host->codexServerStatus()->phase == AgentHost::CodexServerStatus::Phase::stopped;
    };
    co_await eventually(stopped, "the stopped status");
    EXPECT_EQ(host->codexStatusText(), std::optional<std::string>("app-server：未运行"));
    EXPECT_EQ(host->codexStatus(), AgentHost::codexNotReadText);
  });
}

// A stop that overtakes a start still waiting for the previous stop: the start neither
// registers nor starts the connector, so its app-server never starts.
TEST_F(HostConnectorManagerStatusTest, AStopRightAfterAStartStartsNothing) {
  std::atomic<int> made{0};
  manage(
      [&made] {
        ++made;
        return std::make_shared<connectors::codex::CodexSubprocessLauncher>("/nonexistent/codex",
                                                                            std::vector<std::string>{"app-server"});
      },
      std::make_shared<kit::ManualClock>());
  std::vector<AgentHost::CodexServerStatus::Phase> phases;
  host->addObserver([&](AgentHost::Property property) {
    if (property == AgentHost::Property::codexServerStatus && host->codexServerStatus()) {
      phases.push_back(host->codexServerStatus()->phase);
    }
  });
  run([&]() -> kit::Awaitable<void> {
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      pair();
      manager->startCodexConnector(std::nullopt);
      manager->stopCodexConnector();
      co_await manager->settle();
    });
    EXPECT_EQ(made.load(), 1);
    EXPECT_FALSE(host->codexConnectorRunning());
    EXPECT_EQ(std::count(phases.begin(), phases.end(), AgentHost::CodexServerStatus::Phase::starting), 0)
        << "the overtaken start still started the connector";
  });
}

TEST_F(HostConnectorManagerStatusTest, WithoutCodexOnlyHistoryIsShownAndTheMissingExecutableIsToldOnce) {
  LogCapture log;
  auto installed = std::make_shared<bool>(false);
  manage(
      [installed]() -> std::shared_ptr<connectors::codex::CodexProcessLauncher> {
        if (!*installed) return nullptr;
        return std::make_shared<connectors::codex::CodexSubprocessLauncher>("/nonexistent/codex",
                                                                            std::vector<std::string>{"app-server"});
      },
      std::make_shared<kit::ManualClock>());
  host->store()->setAgentId("a");
  run([&]() -> kit::Awaitable<void> {
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      pair();
      manager->startCodexConnector(std::nullopt);
      manager->startCodexConnector(std::nullopt);  // every relay state change asks again
      host->applyConnectorSettings();
      co_return;
    });
    EXPECT_FALSE(host->codexConnectorRunning());
    EXPECT_EQ(manager->codexConnector(), nullptr);
    EXPECT_TRUE(host->codexBinaryMissing());
    EXPECT_EQ(host->codexStatusText(), std::optional<std::string>("app-server：未找到 codex 可执行文件，只能只读展示"));
    EXPECT_TRUE(host->codexNeedsAttention());
    EXPECT_EQ(log.count("info|未找到 codex 可执行文件，无法执行命令，只能只读展示"), 1u);

    // The history stays readable: the transcript reader answers, not a missing connector.
    protocol::Command::FetchMessages payload{.taskId = "codex:t1", .limit = 10};
    auto command = protocol::Command::make(std::move(payload), "2026-01-01T00:00:00Z", "c1", "a");
    const auto result = co_await host->dispatcher()->dispatch(std::move(command));
    EXPECT_EQ(result.error, std::optional<std::string>("没找到 Codex 历史库"));

    // Codex appears: the next start makes the connector and the flag falls.
    *installed = true;
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      manager->startCodexConnector(std::nullopt);
      co_return;
    });
    EXPECT_TRUE(host->codexConnectorRunning());
    EXPECT_FALSE(host->codexBinaryMissing());
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

// Pi and Hermes serve the phone only while the computer is paired and their switch is on, and
// they go with the host's shutdown.
TEST_F(HostConnectorManagerStatusTest, ThePiAndHermesConnectorsFollowThePairingAndTheirSwitches) {
  manage([]() -> std::shared_ptr<connectors::codex::CodexProcessLauncher> { return nullptr; },
         std::make_shared<kit::ManualClock>());
  host->store()->setAgentId("a");
  run([&]() -> kit::Awaitable<void> {
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      host->applyConnectorSettings();
      co_await manager->settle();
      EXPECT_EQ(manager->piConnector(), nullptr) << "not paired";
      EXPECT_EQ(manager->hermesConnector(), nullptr);
      pair();
      host->applyConnectorSettings();
      co_await manager->settle();
      EXPECT_NE(manager->piConnector(), nullptr);
      EXPECT_NE(manager->hermesConnector(), nullptr);
    });

    // Registered: a follow-up reaches the Pi connector, which finds no session file.
    protocol::TaskRecord record{};
    record.id = "pi:nothing";
    record.source = protocol::TaskSource::pi;
    record.title = "t";
    record.projectPath = (home.home() / "project").string();
    record.status = TaskStatus::completed;
    record.origin = protocol::TaskOrigin::watch;
    record.startedAt = record.updatedAt = "2026-01-01T00:00:00Z";
    (void)host->store()->upsertAndPublish(record, false);
    protocol::Command::FollowUp payload{};
    payload.taskId = "pi:nothing";
    payload.prompt = "again";
    auto first = co_await host->dispatcher()->dispatch(protocol::Command::make(payload, "2026-01-01T00:00:00Z", "c1", "a"));
    EXPECT_EQ(first.error, std::optional<std::string>("找不到这个 Pi 会话的记录文件"));

    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      host->store()->setConnectorEnabledAndPublish(protocol::ConnectorKind::pi, false);
      host->applyConnectorSettings();
      co_await manager->settle();
      EXPECT_EQ(manager->piConnector(), nullptr) << "switched off";
      EXPECT_NE(manager->hermesConnector(), nullptr);
    });
    auto second = co_await host->dispatcher()->dispatch(protocol::Command::make(payload, "2026-01-01T00:00:00Z", "c2", "a"));
    EXPECT_EQ(second.error, std::optional<std::string>("本机没有 pi 连接器"));

    co_await host->shutdown();
    EXPECT_EQ(manager->hermesConnector(), nullptr) << "gone with the shutdown";
  });
  host.reset();
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

// Found before any fixture points HOME at a temporary folder.
const std::optional<std::string> kAcpSdk = connectors::acp::testing::sdkModule();
const std::optional<std::string> kNode = connectors::acp::testing::nodeBinary();

// Manifests added, changed and removed while the host runs reach the connector list after the
// folder's quiet time; a rejected one is listed among the problems and hides no valid agent.
TEST_F(HostConnectorManagerStatusTest, ManifestChangesWhileRunningAreRediscovered) {
  const fs::path manifests = home.home() / ".mobrel" / "agents";
  fs::create_directories(manifests);
  fs::permissions(home.home() / ".mobrel", fs::perms::owner_all);
  fs::permissions(manifests, fs::perms::owner_all);
  auto write = [&](const std::string& id, const std::string& name) {
    const auto file = manifests / (id + ".json");
    std::ofstream(file) << kit::JSONValue::object({{"id", id}, {"name", name}}).jsonText();
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  };
  write("first", "First");
  manager = HostConnectorManager::create(
      host, HostConnectorManager::Options{
                .executor = io.get_executor(),
                .codexLauncher = []() -> std::shared_ptr<connectors::codex::CodexProcessLauncher> { return nullptr; },
                .acpManifestDirectory = manifests,
                .acpSocketPath = (home.home() / ".mobrel" / "run" / "acp.sock").string(),
                .acpDebounce = std::chrono::milliseconds(100),
            });
  host->setConnectorManagement(manager);
  auto registry = host->store()->connectorRegistry();
  auto ids = [&] { return registry->acpEntryIds(); };
  run([&]() -> kit::Awaitable<void> {
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      host->applyConnectorSettings();
      co_await manager->settleAcpDiscovery();
    });
    EXPECT_EQ(ids(), std::vector<std::string>{"first"});

    write("second", "Second");
    co_await eventually([&] { return ids() == std::vector<std::string>{"first", "second"}; }, "the added manifest");
    write("second", "Renamed");
    co_await eventually([&] { return registry->acpDisplayName("second") == std::optional<std::string>("Renamed"); },
                        "the changed manifest");
    std::ofstream(manifests / "Bad.json") << R"({"id":"bad","name":"Bad"})";
    fs::permissions(manifests / "Bad.json", fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(manifests / "first.json");
    co_await eventually([&] { return ids() == std::vector<std::string>{"second"}; }, "the removed manifest");
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      co_await manager->settleAcpDiscovery();
      CO_REQUIRE(manager->acpProblems().size() == 1u);
      EXPECT_EQ(manager->acpProblems()[0].reason, "文件名必须是 bad.json");
    });
  });
}

// An ACP agent declared by a manifest serves the phone only while the computer is paired and
// the agent is switched on; switched off or at the host's shutdown its process group ends.
TEST_F(HostConnectorManagerStatusTest, AManifestAcpAgentFollowsThePairingAndItsSwitch) {
  if (!kAcpSdk || !kNode) GTEST_SKIP() << "the pinned @agentclientprotocol/sdk@2.12.1 or node is missing: run scripts/setup";
  const fs::path project = home.home() / "project";
  fs::create_directories(project);
  const fs::path agentLog = home.home() / "acp-agent.jsonl";
  const fs::path manifests = home.home() / ".mobrel" / "agents";
  fs::create_directories(manifests);
  fs::permissions(home.home() / ".mobrel", fs::perms::owner_all);
  fs::permissions(manifests, fs::perms::owner_all);
  kit::JSONValue manifest = kit::JSONValue::object({
      {"id", "scripted"},
      {"name", "Scripted"},
      {"command", *kNode},
      {"args", kit::JSONValue::array({MOBREL_ACP_SCRIPTED_AGENT})},
      {"env", kit::JSONValue::object({{"MOBREL_ACP_SDK", *kAcpSdk}, {"MOBREL_ACP_LOG", agentLog.string()}})},
  });
  std::ofstream(manifests / "scripted.json") << manifest.jsonText();
  fs::permissions(manifests / "scripted.json", fs::perms::owner_read | fs::perms::owner_write);
  manager = HostConnectorManager::create(
      host, HostConnectorManager::Options{
                .executor = io.get_executor(),
                .codexLauncher = []() -> std::shared_ptr<connectors::codex::CodexProcessLauncher> { return nullptr; },
                .acpManifestDirectory = manifests,
                .acpSocketPath = (home.home() / ".mobrel" / "run" / "acp.sock").string(),
            });
  host->setConnectorManagement(manager);
  host->store()->setAgentId("a");
  auto startTask = [&](std::string prompt, std::string id) -> kit::Awaitable<protocol::CommandResult> {
    protocol::Command::StartTask payload{};
    payload.source = protocol::TaskSource::acp;
    payload.connectorId = "scripted";
    payload.projectPath = project.string();
    payload.prompt = std::move(prompt);
    co_return co_await host->dispatcher()->dispatch(
        protocol::Command::make(std::move(payload), "2026-01-01T00:00:00Z", std::move(id), "a"));
  };
  auto switchTo = [&](bool enabled) -> kit::Awaitable<void> {
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      host->store()->setAcpEnabledAndPublish("scripted", enabled);
      manager->acpSwitchesChanged();
      co_await manager->settle();
    });
  };
  auto spawnedChild = [&] {
    int pid = 0;
    for (const auto& entry : connectors::acp::testing::readJsonLines(agentLog)) {
      if (const auto* m = entry["method"]; m && m->stringValue() && *m->stringValue() == "spawned") {
        pid = static_cast<int>(*(*entry["params"])["pid"]->int64Value());
      }
    }
    return pid;
  };
  run([&]() -> kit::Awaitable<void> {
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      host->applyConnectorSettings();
      co_await manager->settleAcpDiscovery();
      co_await manager->settle();
      EXPECT_NE(manager->acpHub(), nullptr) << "the hub exists unpaired";
      EXPECT_FALSE(manager->acpRegistered()) << "not paired";
      pair();
      host->applyConnectorSettings();
      co_await manager->settle();
      EXPECT_TRUE(manager->acpRegistered());
    });
    EXPECT_EQ(host->store()->connectorRegistry()->acpEntryIds(), std::vector<std::string>{"scripted"});

    // Registered: a phone task runs on the agent and ends completed.
    const auto first = co_await startTask("text hello through the host", "c1");
    EXPECT_TRUE(first.ok) << first.error.value_or("");
    if (!first.ok) co_return;
    EXPECT_THAT(*first.taskId, ::testing::StartsWith("acp:scripted:"));
    auto completed = [&](const std::string& id) {
      auto t = host->store()->task(id);
      return t && t->status == TaskStatus::completed;
    };
    co_await eventually([&] { return completed(*first.taskId); }, "the completed ACP task");
    EXPECT_EQ(host->store()->task(*first.taskId)->lastMessage, "hello through the host");

    // Switched off: the agent's process group is ended and starts are refused by name.
    const auto second = co_await startTask("spawn", "c2");
    CO_REQUIRE(second.ok);
    co_await eventually([&] { return completed(*second.taskId); }, "the spawning turn");
    int grandchild = spawnedChild();
    CO_REQUIRE(grandchild > 0);
    co_await switchTo(false);
    co_await eventually([&] { return connectors::acp::testing::processGone(grandchild); },
                        "the agent's child to end with the switch");
    const auto refused = co_await startTask("text again", "c3");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.value_or(""), "Scripted 已停用");

    // Back on, then the host's shutdown ends it.
    co_await switchTo(true);
    const auto third = co_await startTask("spawn", "c4");
    CO_REQUIRE(third.ok);
    co_await eventually([&] { return completed(*third.taskId); }, "the second spawning turn");
    grandchild = spawnedChild();
    CO_REQUIRE(grandchild > 0);
    co_await host->shutdown();
    co_await eventually([&] { return connectors::acp::testing::processGone(grandchild); },
                        "the agent's child to end with the shutdown");
  });
  host.reset();
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

// The Claude Code connector serves the phone while the computer is paired and its switch is
// on; switched off it leaves the dispatcher, and it goes with the host's shutdown.
TEST_F(HostConnectorManagerStatusTest, TheClaudeConnectorFollowsThePairingAndItsSwitch) {
  manage([]() -> std::shared_ptr<connectors::codex::CodexProcessLauncher> { return nullptr; },
         std::make_shared<kit::ManualClock>());
  host->store()->setAgentId("a");
  const std::string session = "0b7c8a62-4d51-4f7e-9a63-2f1e5d6c7b8a";
  // A session of the computer, in Claude Code's transcripts from an hour ago.
  const std::string earlier = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
  const auto transcript = home.home() / ".claude" / "projects" / "-work" / (earlier + ".jsonl");
  std::filesystem::create_directories(transcript.parent_path());
  std::ofstream(transcript) << R"({"type":"user","cwd":"/work","message":{"content":"an earlier job"}})" "\n";
  std::filesystem::last_write_time(transcript, std::chrono::file_clock::from_sys(kit::ManualClock::defaultStart() -
                                                                                  std::chrono::hours(1)));
  run([&]() -> kit::Awaitable<void> {
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      host->applyConnectorSettings();
      co_await manager->settle();
      EXPECT_EQ(manager->claudeConnector(), nullptr) << "not paired";
      EXPECT_FALSE(host->claudeConnectorRunning());
      pair();
      host->applyConnectorSettings();
      host->applyConnectorSettings();  // asked again while running: still one connector
      co_await manager->settle();
      EXPECT_NE(manager->claudeConnector(), nullptr);
      EXPECT_TRUE(host->claudeConnectorRunning());
    });
    // Its start-up scan took the computer's session in.
    auto scanned = host->store()->task("claude:" + earlier);
    EXPECT_TRUE(scanned && scanned->status == TaskStatus::completed && scanned->title == "an earlier job");

    // Registered: a follow-up of a session the connector has never seen reaches it, and it
    // refuses to guess the project folder.
    protocol::TaskRecord record{};
    record.id = "claude:" + session;
    record.source = protocol::TaskSource::claude;
    record.title = "t";
    record.projectPath = (home.home() / "project").string();
    record.status = TaskStatus::completed;
    record.origin = protocol::TaskOrigin::watch;
    record.startedAt = record.updatedAt = "2026-01-01T00:00:00Z";
    (void)host->store()->upsertAndPublish(record, false);
    protocol::Command::FollowUp payload{};
    payload.taskId = record.id;
    payload.prompt = "again";
    auto first = co_await host->dispatcher()->dispatch(protocol::Command::make(payload, "2026-01-01T00:00:00Z", "c1", "a"));
    EXPECT_EQ(first.error, std::optional<std::string>("找不到这个会话的项目目录，不能继续"));

    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      host->store()->setConnectorEnabledAndPublish(protocol::ConnectorKind::claude, false);
      host->applyConnectorSettings();
      co_await manager->waitForStop(protocol::ConnectorKind::claude);
      EXPECT_EQ(manager->claudeConnector(), nullptr) << "switched off";
      EXPECT_FALSE(host->claudeConnectorRunning());
    });
    auto second = co_await host->dispatcher()->dispatch(protocol::Command::make(payload, "2026-01-01T00:00:00Z", "c2", "a"));
    EXPECT_EQ(second.error, std::optional<std::string>("本机没有 claude 连接器"));

    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      host->store()->setConnectorEnabledAndPublish(protocol::ConnectorKind::claude, true);
      host->applyConnectorSettings();
      co_await manager->settle();
      EXPECT_NE(manager->claudeConnector(), nullptr) << "switched on again";
    });
    co_await host->shutdown();
    EXPECT_EQ(manager->claudeConnector(), nullptr) << "gone with the shutdown";
  });
  host.reset();
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using Control = AgentHost::ConnectorControl;

// A control's refusal, or nothing when it was carried out.
kit::Awaitable<std::optional<kit::ConnectorControlRefusal::Reason>> control(std::shared_ptr<AgentHost> host,
                                                                           protocol::ConnectorRef ref, Control what) {
  try {
    co_await host->controlConnector(ref, what);
  } catch (const kit::ConnectorControlRefusal& refusal) {
    co_return refusal.reason();
  }
  co_return std::nullopt;
}

// A phone's start of a task for `kind` that is refused right after its connector was found (a
// model choice, automatic approval outside a project), so that no agent runs.
protocol::Command startTaskFor(protocol::ConnectorKind kind, std::string id) {
  protocol::CommandStartTask payload;
  payload.source = *protocol::fromRawValue<protocol::TaskSource>(protocol::toRawValue(kind));
  payload.projectPath = "/nonexistent/mobrel-control-project";
  payload.prompt = "hello";
  payload.model = "mobrel-test-model";  // none of them lists models here
  payload.autoApprove = true;
  return protocol::Command::make(std::move(payload), "2026-01-01T00:00:00Z", std::move(id), "a");
}

// Connector control over the real connector management: a stop of Codex returns once its
// app-server has ended, a second control of it meanwhile is refused as busy, and after a
// restart every kind serves the phone again, after a stop none does.
TEST_F(HostConnectorManagerStatusTest, ControlsWaitForTheRealConnectorsOwnStopAndStart) {
  auto launcher = std::make_shared<connectors::codex::testing::InMemoryLauncher>();
  manage([launcher] { return launcher; }, std::make_shared<kit::ManualClock>());
  host->store()->setAgentId("a");
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      host->store()->setConnectorEnabledAndPublish(protocol::ConnectorKind::openclaw, true);  // off by default
      pair();
      host->applyConnectorSettings();
      co_await manager->settle();
    });
    co_await eventually([&] { return launcher->process(0) != nullptr; }, "the first app-server");
    auto first = launcher->process(0);
    first->exitsOnTerminate = false;  // it ends when the test says so

    const protocol::ConnectorRef codex(protocol::ConnectorKind::codex, std::nullopt);
    auto stopping = kit::spawnTask(io.get_executor(), [&]() { return control(host, codex, Control::stop); });
    co_await eventually([&] { return first->terminations.load() > 0; }, "the app-server asked to end");
    const auto second = co_await control(host, codex, Control::stop);
    EXPECT_EQ(second, kit::ConnectorControlRefusal::Reason::busy);
    // The stop is not answered while the old app-server runs. (The store's read count is no
    // sign of it: other work of the host reads the store meanwhile on a busy machine.)
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(boost::asio::use_awaitable);
    EXPECT_FALSE(stopping.done()) << "the stop was answered while the old app-server still ran";
    first->end({15, std::nullopt});
    EXPECT_EQ(co_await stopping.wait(), std::nullopt);
    EXPECT_FALSE(host->registry()->isEnabled(protocol::ConnectorKind::codex));

    // Restarted, each kind serves the phone again.
    for (const auto kind : {protocol::ConnectorKind::codex, protocol::ConnectorKind::claude,
                            protocol::ConnectorKind::pi, protocol::ConnectorKind::hermes,
                            protocol::ConnectorKind::openclaw, protocol::ConnectorKind::dsh}) {
      const std::string name(protocol::toRawValue(kind));
      const auto restarted = co_await control(host, protocol::ConnectorRef(kind, std::nullopt), Control::restart);
      EXPECT_EQ(restarted, std::nullopt) << name;
      EXPECT_TRUE(host->registry()->isEnabled(kind)) << name;
      // As the relay link hands a phone command over: waiting for a start still under way.
      const auto command = startTaskFor(kind, "restart-" + name);
      co_await host->awaitConnectorFor(command);
      const auto result = co_await host->dispatcher()->dispatch(command);
      const auto error = result.error.value_or("");
      EXPECT_TRUE(error.find("手机选模型") != std::string::npos || error.find("自动批准") != std::string::npos)
          << name << ": " << error;
    }
    EXPECT_EQ(launcher->launches, 2) << "one new app-server for the restart";

    // Stopped, each kind leaves the phone's reach.
    for (const auto kind : {protocol::ConnectorKind::claude, protocol::ConnectorKind::pi,
                            protocol::ConnectorKind::hermes, protocol::ConnectorKind::openclaw,
                            protocol::ConnectorKind::dsh}) {
      const std::string name(protocol::toRawValue(kind));
      const auto stopped = co_await control(host, protocol::ConnectorRef(kind, std::nullopt), Control::stop);
      EXPECT_EQ(stopped, std::nullopt) << name;
      const auto result = co_await host->dispatcher()->dispatch(startTaskFor(kind, "stop-" + name));
      const auto error = result.error.value_or("");
      EXPECT_FALSE(result.ok) << name;
      EXPECT_TRUE(error.find("本机没有") != std::string::npos || error.find("已停用") != std::string::npos)
          << name << ": " << error;
    }
    EXPECT_EQ(manager->claudeConnector(), nullptr);
    EXPECT_EQ(manager->piConnector(), nullptr);
    EXPECT_EQ(manager->hermesConnector(), nullptr);
    EXPECT_EQ(manager->openClawConnector(), nullptr);
    EXPECT_FALSE(host->dshRunning());
    co_await host->shutdown();
  });
  host.reset();
}

// A shutdown while a Codex start waits for the stop before it: the start is awaited first (it
// finds the host going and starts nothing), then the connector is stopped.
TEST_F(HostConnectorManagerStatusTest, ShutdownWhileACodexStartIsPendingAwaitsItFirst) {
  auto launcher = std::make_shared<connectors::codex::testing::InMemoryLauncher>();
  manage([launcher] { return launcher; }, std::make_shared<kit::ManualClock>());
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      pair();
      manager->startCodexConnector(std::nullopt);
      co_await manager->settle();
    });
    co_await eventually([&] { return launcher->process(0) != nullptr; }, "the first app-server");
    auto first = launcher->process(0);
    first->exitsOnTerminate = false;
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      manager->stopCodexConnector();
      manager->startCodexConnector(std::nullopt);  // waits for that stop
      co_return;
    });
    co_await eventually([&] { return first->terminations.load() > 0; }, "the app-server asked to end");
    auto shuttingDown = kit::spawnTask(io.get_executor(), [&]() { return host->shutdown(); });
    co_await eventually([&] { return host->isShuttingDown(); }, "the shutdown under way");
    EXPECT_FALSE(shuttingDown.done());
    first->end({15, std::nullopt});
    co_await shuttingDown.wait();
    EXPECT_EQ(launcher->launches, 1) << "the pending start launched an app-server during the shutdown";
    EXPECT_EQ(manager->codexConnector(), nullptr);
  });
  host.reset();
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
