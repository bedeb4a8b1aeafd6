#include "MobrelAgentCore/artifacts/attachment_inbox.hpp"
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/host/host_connector_manager.hpp"
#include "connectors/codex/tests/in_memory_codex_process.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"

#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "testing/co_assert.hpp"
#include "testing/relay/test_relay.hpp"
#include "platform/log.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using Kind = RelayConnectionState::Kind;
using Property = AgentHost::Property;
using protocol::ConnectorKind;
using protocol::Event;
using protocol::TaskStatus;
using namespace std::chrono_literals;

protocol::TaskRecord record(std::string id, TaskStatus status, std::string updatedAt = "2026-01-01T00:00:00Z") {
  protocol::TaskRecord r{};
  r.id = std::move(id);
  r.source = protocol::TaskSource::codex;
  r.title = "task " + r.id;
  r.projectPath = "/home/user/project";
  r.projectName = "project";
  r.status = status;
  r.origin = protocol::TaskOrigin::desktop;  // a phone-started task is marked on purpose
  r.controllable = true;
  r.startedAt = "2026-01-01T00:00:00Z";
  r.updatedAt = std::move(updatedAt);
  return r;
}

// Records the connector decisions the host hands to connector management.
class RecordingManagement final : public HostConnectorManagement {
 public:
  void startCodexConnector(std::optional<connectors::codex::CodexBridgeDescriptor> bridge) override {
    calls.push_back(bridge ? "startCodex(bridge " + std::to_string(bridge->pid) + ")" : "startCodex");
  }
  void stopCodexConnector() override { calls.push_back("stopCodex"); }
  void startClaudeConnector() override { calls.push_back("startClaude"); }
  void stopClaudeConnector() override { calls.push_back("stopClaude"); }
  void reconcileSessionObservers() override { calls.push_back("observers"); }
  void reconcileSessionConnectors() override { calls.push_back("sessions"); }
  std::vector<std::string> calls;
};

class AgentHostTest : public ::testing::Test {
 public:
  void SetUp() override { kit::MainActor::install(io.get_executor()); }
  void TearDown() override {
    host.reset();
    if (relay) relay->stop();
    kit::MainActor::uninstall();
  }

  AgentHost::Dependencies dependencies() {
    auto d = AgentHost::Dependencies::standard(io.get_executor(), nullptr);
    d.codexBridgeDescriptor = [this]() { return bridge; };
    return d;
  }

  std::shared_ptr<AgentHost> make(AgentHost::Dependencies d) {
    settings = std::make_shared<AgentSettings>(defaults);
    auto load = this->load;
    host = AgentHost::create(settings, [load]() { return *load; }, std::move(d),
                             AgentHost::Runtime{.executor = io.get_executor(), .clock = clock, .blocking = blocking});
    host->addObserver([this](Property property) {
      changes.push_back(property);
      if (property == Property::connectionState) states->tryPush(host->connectionState());
    });
    return host;
  }
  std::shared_ptr<AgentHost> make() { return make(dependencies()); }

  // A relay with this computer registered and a phone that claimed its code.
  RelayCredentials pairWithTestRelay() {
    relay = std::make_unique<testing::TestRelay>(io.get_executor(), testing::TestRelay::Options{});
    registration = relay->registerAgent();
    auto credentials = RelayCredentials{.relayURL = relay->baseURL(), .agentId = registration.agentId,
                                        .agentToken = registration.agentToken}
                           .withNewOfferKey();
    phone.emplace(testing::TestPhone::claim(*relay, registration.code, registration.agentId,
                                            credentials.offerPrivateKey()->publicKey()));
    *load = CredentialLoad{CredentialLoad::Credentials{credentials}};
    return credentials;
  }

  kit::Awaitable<RelayConnectionState> nextState() { co_return (co_await states->pop()).value(); }

  kit::Awaitable<void> connected() {
    for (;;) {
      const auto state = co_await nextState();
      if (state.kind() == Kind::connected) co_return;
    }
  }

  // Lets posted main-actor work run.
  static kit::Awaitable<void> settle() {
    auto executor = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 50; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }

  std::size_t count(Property property) const { return std::count(changes.begin(), changes.end(), property); }

  void run(std::function<kit::Awaitable<void>()> body) { testing::runCo(io, std::move(body)); }

  kit::testsupport::TempHome home;
  boost::asio::io_context io;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<kit::BlockingPool> blocking;  // the host makes its own when absent
  std::shared_ptr<KeyValueStore> defaults = std::make_shared<InMemoryKeyValueStore>();
  std::shared_ptr<AgentSettings> settings;
  std::shared_ptr<CredentialLoad> load = std::make_shared<CredentialLoad>(CredentialLoad{CredentialLoad::Unpaired{}});
  std::optional<connectors::codex::CodexBridgeDescriptor> bridge;
  std::shared_ptr<AgentHost> host;
  std::vector<Property> changes;
  std::shared_ptr<kit::AsyncQueue<RelayConnectionState>> states =
      std::make_shared<kit::AsyncQueue<RelayConnectionState>>(1024);
  std::unique_ptr<testing::TestRelay> relay;
  testing::TestRelay::Registration registration;
  std::optional<testing::TestPhone> phone;
};

TEST_F(AgentHostTest, StandardDependenciesPlaceEveryStateFileUnderTheTemporaryHome) {
  const auto d = dependencies();
  const auto state = home.home() / ".local" / "share" / "Mobrel";
  EXPECT_EQ(d.artifactsURL, state / "artifacts.json");
  EXPECT_EQ(d.phoneTasksURL, state / "phone-tasks.json");
  EXPECT_EQ(d.hiddenTasksURL, state / "hidden-tasks.json");
  EXPECT_EQ(d.attachmentIndexURL, state / "attachment-index.json");
  EXPECT_EQ(d.fileFetchIndexURL, state / "fetch-index.json");
  EXPECT_EQ(d.worktreesURL, state / "worktrees.json");
  EXPECT_EQ(d.acpManifestDirectory, home.home() / ".mobrel" / "agents");
  EXPECT_EQ(d.acpSocketPath, (home.home() / ".mobrel" / "run" / "acp.sock").string());
  EXPECT_EQ(d.dshHome, home.home() / ".dsh");
  EXPECT_EQ(d.commandReplayURL, state / "recent-commands.json");
  EXPECT_EQ(d.commandOutboxURL, state / "relay-outbox.json");
  EXPECT_EQ(d.host, kit::HostIdentity::current());
}

TEST_F(AgentHostTest, ANewHostIsIdleUntilStarted) {
  make();
  EXPECT_EQ(host->connectionState(), RelayConnectionState::disconnected());
  EXPECT_EQ(host->codexStatus(), "尚未读取 Codex");
  EXPECT_FALSE(host->isPaired());
  EXPECT_FALSE(host->started());
  EXPECT_FALSE(host->isReady());
  EXPECT_EQ(host->relay(), nullptr);
  EXPECT_FALSE(host->hasDevicePoll());
  EXPECT_EQ(host->relayGeneration(), 0);
  EXPECT_EQ(host->pendingCount(), 0);
  EXPECT_TRUE(host->phoneTasks().empty());
  EXPECT_FALSE(host->toolsConfiguration());
  EXPECT_EQ(host->connectorInfos(), host->registry()->connectorInfos({}));
  EXPECT_EQ(host->codexHome(), home.home() / ".codex");
  EXPECT_EQ(host->store()->identity().agentId(), "");
}

TEST_F(AgentHostTest, EachCredentialLoadOutcomeEndsStartUpAsTheShellExpects) {
  struct Case {
    const char* name;
    CredentialLoad load;
    bool ready;
    bool started;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"unpaired", CredentialLoad{CredentialLoad::Unpaired{}}, true, true, std::nullopt},
      {"older protocol", CredentialLoad{CredentialLoad::ProtocolUpgraded{}}, true, true,
       std::string("协议已升级，请重新配对")},
      {"keychain unreadable", CredentialLoad{CredentialLoad::Failed{"secret reason"}}, false, false,
       std::string(AgentHost::keychainUnreadableText) + "secret reason"},
  };
  for (const auto& c : cases) {
    *load = c.load;
    make();
    run([&]() -> kit::Awaitable<void> {
      co_await host->start();
      EXPECT_EQ(host->isReady(), c.ready) << c.name;
      EXPECT_EQ(host->started(), c.started) << c.name;
      EXPECT_EQ(host->lastError(), c.error) << c.name;
      EXPECT_FALSE(host->isPaired()) << c.name;
      EXPECT_EQ(host->relay(), nullptr) << c.name;
      EXPECT_FALSE(host->hasDevicePoll()) << c.name;
      co_await host->shutdown();
    });
    host.reset();
  }
}

TEST_F(AgentHostTest, AFailedKeychainReadCanBeRetriedAndASecondStartChangesNothing) {
  *load = CredentialLoad{CredentialLoad::Failed{"denied"}};
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    EXPECT_FALSE(host->started());
    *load = CredentialLoad{CredentialLoad::Unpaired{}};
    co_await host->start();
    EXPECT_TRUE(host->isReady());
    // What a start writes (ACP discovery, begun by the start, may still refresh the lists).
    const auto written = [&] {
      return count(Property::started) + count(Property::isReady) + count(Property::lastError) +
             count(Property::credentials) + count(Property::relayGeneration) + count(Property::devicePollTask);
    };
    const auto before = written();
    co_await host->start();  // already started: nothing happens
    EXPECT_EQ(written(), before);
    co_await host->shutdown();
  });
}

TEST_F(AgentHostTest, AShutDownHostNeverStartsAgain) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->shutdown();
    EXPECT_TRUE(host->isShuttingDown());
    EXPECT_EQ(host->relayGeneration(), 1);
    EXPECT_EQ(host->pairingGeneration(), 1);
    co_await host->start();
    EXPECT_FALSE(host->started());
    EXPECT_FALSE(host->isReady());
    host->connectRelay(RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "a", .agentToken = "t"});
    EXPECT_EQ(host->relay(), nullptr);
    EXPECT_EQ(host->relayGeneration(), 1);
  });
}

TEST_F(AgentHostTest, ShutdownDuringTheCredentialLoadAdoptsNothing) {
  // The loader blocks until shutdown has begun.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  const auto credentials = RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "a", .agentToken = "t"};
  settings = std::make_shared<AgentSettings>(defaults);
  host = AgentHost::create(
      settings,
      [gate, entered, credentials]() {
        entered->store(true);
        while (!gate->load()) std::this_thread::sleep_for(1ms);
        return CredentialLoad{CredentialLoad::Credentials{credentials}};
      },
      dependencies(), AgentHost::Runtime{.executor = io.get_executor(), .clock = clock, .blocking = blocking});
  run([&]() -> kit::Awaitable<void> {
    auto starting = kit::spawnTask(io.get_executor(), [h = host]() { return h->start(); });
    boost::asio::steady_timer timer(io);
    while (!entered->load()) {
      timer.expires_after(1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    auto stopping = kit::spawnTask(io.get_executor(), [h = host]() { return h->shutdown(); });
    co_await settle();
    gate->store(true);
    co_await stopping.wait();
    co_await starting.wait();
    EXPECT_FALSE(host->isPaired());
    EXPECT_EQ(host->relay(), nullptr);
    EXPECT_FALSE(host->isReady());
    EXPECT_EQ(host->store()->identity().agentId(), "");
  });
}

// The pool the host made for itself is stopped by the shutdown: a job still running there
// (here a credential load that nobody waits for any more) has ended when the shutdown
// returns, instead of going on behind a host that has stopped.
TEST_F(AgentHostTest, ShutdownStopsThePoolTheHostMadeAndWaitsForItsJobs) {
  ASSERT_EQ(blocking, nullptr);  // the host makes its own
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  settings = std::make_shared<AgentSettings>(defaults);
  host = AgentHost::create(
      settings,
      [entered, ended]() {
        entered->store(true);
        std::this_thread::sleep_for(300ms);
        ended->store(true);
        return CredentialLoad{CredentialLoad::Unpaired{}};
      },
      dependencies(), AgentHost::Runtime{.executor = io.get_executor(), .clock = clock, .blocking = nullptr});
  run([&]() -> kit::Awaitable<void> {
    auto starting = kit::spawnTask(io.get_executor(), [h = host]() { return h->start(); });
    boost::asio::steady_timer timer(io);
    while (!entered->load()) {
      timer.expires_after(1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_await host->shutdown();
    EXPECT_TRUE(ended->load()) << "the shutdown returned while a job of the host's pool still ran";
    co_await starting.wait();
    EXPECT_FALSE(host->isPaired());
  });
}

TEST_F(AgentHostTest, StoredCredentialsConnectTheRelayAndThePhoneSeesTheSnapshotFirst) {
  const auto credentials = pairWithTestRelay();
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    EXPECT_TRUE(host->isReady());
    EXPECT_EQ(host->credentials(), credentials);
    EXPECT_EQ(host->relayGeneration(), 1);
    EXPECT_TRUE(host->hasDevicePoll());
    EXPECT_EQ(host->store()->identity().agentId(), registration.agentId);
    co_await connected();
    const auto first = co_await phone->nextEvent();
    CO_ASSERT_TRUE(first.kind == Event::Kind::snapshot);
    CO_ASSERT_TRUE(!first.snapshot->agents.empty());
    EXPECT_EQ(first.snapshot->agents.front().agentId, registration.agentId);

    // The group key from the hello replaced the offer key, in memory and in the keychain.
    co_await settle();
    CO_ASSERT_TRUE(host->credentials().has_value());
    EXPECT_EQ(host->credentials()->pairKey, phone->key().encode());
    EXPECT_FALSE(host->credentials()->offerKey);
    EXPECT_EQ(host->credentials()->pairId, phone->pairing().pairId);
    const auto stored = AgentHost::Dependencies::defaultCredentialStore()->load();
    CO_ASSERT_TRUE(stored.credentials() != nullptr);
    EXPECT_EQ(*stored.credentials(), *host->credentials());

    // What the store publishes reaches the phone through the link.
    host->store()->upsertAndPublish(record("codex:live", TaskStatus::running), false);
    const auto update = co_await phone->nextEvent();
    CO_ASSERT_TRUE(update.kind == Event::Kind::taskUpdated);
    EXPECT_EQ(update.task->id, "codex:live");

    co_await host->shutdown();
    EXPECT_EQ(host->relay(), nullptr);
    EXPECT_FALSE(host->isReady());
    // The stopping client's last state report is stale.
    co_await settle();
    EXPECT_EQ(host->connectionState(), RelayConnectionState::connected());
  });
}

// The status line of a link opened at the start goes from connecting to connected: the link
// was never lost, so "lost, retrying" must not show first. A real loss still says so.
TEST_F(AgentHostTest, TheStatusLineOfALinkOpenedAtTheStartBeginsWithConnecting) {
  pairWithTestRelay();
  make();
  std::vector<std::string> shown;
  host->addObserver([&](Property property) {
    if (property != Property::credentials && property != Property::connectionState) return;
    const auto text = host->relayStatusText();
    if (shown.empty() || shown.back() != text) shown.push_back(text);
  });
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await connected();
    EXPECT_EQ(shown, (std::vector<std::string>{"正在连接 Relay…", "已连接 Relay"}));
    relay->goDown();
    for (;;) {
      const auto state = co_await nextState();
      if (state.kind() == Kind::disconnected) break;
    }
    EXPECT_EQ(shown.back(), "Relay 已断开，稍后重试");
    relay->comeBack();
    co_await host->shutdown();
  });
}

// Writes an ACP agent manifest into the standard folder under the (temporary) home.
void writeManifest(const std::filesystem::path& home, const std::string& id, std::string name = {}) {
  if (name.empty()) name = "Agent " + id;
  const auto manifests = home / ".mobrel" / "agents";
  std::filesystem::create_directories(manifests);
  std::filesystem::permissions(home / ".mobrel", std::filesystem::perms::owner_all);
  std::filesystem::permissions(manifests, std::filesystem::perms::owner_all);
  const auto file = manifests / (id + ".json");
  std::ofstream(file) << R"({"id":")" << id << R"(","name":")" << name << R"("})";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A phone that starts a task the instant the link is up (its commands waited at the relay)
// reaches every connector kind that is switched on, even one whose start is still under way:
// the command waits for it instead of hearing that this computer has no such connector.
TEST_F(AgentHostTest, AStartTaskSentAsTheLinkComesUpReachesEveryConnectorKind) {
  pairWithTestRelay();
  auto d = dependencies();
  d.dshHome = home.home() / ".dsh";
  make(std::move(d));
  // An ACP agent of the computer's own, by manifest.
  writeManifest(home.home(), "helper", "Helper");
  // A claude whose start-up probe takes until the test lets it go.
  const auto gate = home.home() / "claude-may-answer";
  const auto claude = home.home() / "bin" / "claude";
  std::filesystem::create_directories(claude.parent_path());
  std::ofstream(claude) << "#!/bin/sh\nwhile [ ! -e '" << gate.string() << "' ]; do sleep 0.02; done\necho 'Usage: claude'\n";
  std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
  auto launcher = std::make_shared<connectors::codex::testing::InMemoryLauncher>();
  host->setConnectorManagement(HostConnectorManager::create(
      host, HostConnectorManager::Options{.executor = io.get_executor(),
                                          .clock = clock,
                                          .codexLauncher = [launcher] { return launcher; },
                                          .codexConfiguration = HostConnectorManager::standardCodexConfiguration(),
                                          .claudeBinary = [claude] { return std::optional<std::string>(claude.string()); },
                                          .claudeHome = home.home() / ".claude"}));
  host->store()->setConnectorEnabledAndPublish(ConnectorKind::openclaw, true);  // off by default

  // Refused right after the connector was found (a model choice, automatic approval outside a
  // project): nothing runs.
  auto startTask = [&](protocol::TaskSource source, const std::string& id) {
    protocol::CommandStartTask payload;
    payload.source = source;
    payload.projectPath = "/nonexistent/mobrel-link-up-project";
    payload.prompt = "hello";
    payload.model = "mobrel-test-model";  // none of them lists models here
    payload.autoApprove = true;
    if (source == protocol::TaskSource::acp) payload.connectorId = "helper";
    return protocol::Command::make(std::move(payload), protocol::ProtocolJSON::timestamp(clock->now()), id,
                                   registration.agentId);
  };
  const std::vector<protocol::TaskSource> sources = {protocol::TaskSource::codex,    protocol::TaskSource::acp,
                                                     protocol::TaskSource::pi,       protocol::TaskSource::hermes,
                                                     protocol::TaskSource::openclaw, protocol::TaskSource::dsh,
                                                     protocol::TaskSource::claude};
  for (const auto source : sources) phone->send(startTask(source, std::string(protocol::toRawValue(source))));

  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    std::map<std::string, protocol::CommandResult> results;
    bool released = false;
    while (results.size() < sources.size()) {
      const auto event = co_await phone->nextEvent();
      if (event.kind != Event::Kind::commandResult) continue;
      results.emplace(event.commandResult->commandId, *event.commandResult);
      // Claude's start ends only once every other kind has answered (or Claude itself has).
      if (!released && (results.size() == sources.size() - 1 || results.contains("claude"))) {
        released = true;
        std::ofstream(gate) << "go";
      }
    }
    for (const auto& [id, result] : results) {
      EXPECT_FALSE(result.ok) << id;
      const auto error = result.error.value_or("");
      EXPECT_EQ(error.find("本机没有"), std::string::npos) << id << ": " << error;
      EXPECT_EQ(error.find("已停用"), std::string::npos) << id << ": " << error;
      // The manifest names no command: the hub found the agent, which can start nothing.
      if (id == "acp") {
        EXPECT_NE(error.find("只能在电脑上发起任务"), std::string::npos) << id << ": " << error;
      } else {
        EXPECT_TRUE(error.find("手机选模型") != std::string::npos || error.find("自动批准") != std::string::npos)
            << id << ": " << error;
      }
    }
    co_await host->shutdown();
  });
}

// Reading a transcript needs the connector's reader as much as a follow-up needs its session:
// a fetch sent while the connector starts, or while a restart of it runs, waits for it
// instead of hearing that this computer cannot read that agent's conversations.
TEST_F(AgentHostTest, AFetchSentWhileItsConnectorStartsOrRestartsWaitsForItsReader) {
  pairWithTestRelay();
  auto d = dependencies();
  d.dshHome = home.home() / ".dsh";
  make(std::move(d));
  writeManifest(home.home(), "helper", "Helper");
  auto launcher = std::make_shared<connectors::codex::testing::InMemoryLauncher>();
  host->setConnectorManagement(HostConnectorManager::create(
      host, HostConnectorManager::Options{.executor = io.get_executor(),
                                          .clock = clock,
                                          .codexLauncher = [launcher] { return launcher; },
                                          .codexConfiguration = HostConnectorManager::standardCodexConfiguration(),
                                          .claudeBinary = [] { return std::optional<std::string>(); },
                                          .claudeHome = home.home() / ".claude"}));
  host->store()->setConnectorEnabledAndPublish(ConnectorKind::openclaw, true);  // off by default

  // Each reader's own answer for a conversation it cannot find (no gateway runs, no session
  // files, an agent without a command).
  const std::map<std::string, std::string> answers = {
      {"openclaw:agent:main:s1", "连不上 OpenClaw Gateway"},
      {"dsh:s1", "没找到这个 DeepSeek Harness 会话的记录"},
      {"acp:helper:s1", "Helper 没有配置启动命令，读不到对话记录"}};
  const std::vector<std::string> taskIds = {"openclaw:agent:main:s1", "dsh:s1", "acp:helper:s1"};
  auto fetch = [&](const std::string& taskId, const std::string& id) {
    return protocol::Command::make(protocol::CommandFetchMessages{.taskId = taskId},
                                   protocol::ProtocolJSON::timestamp(clock->now()), id, registration.agentId);
  };
  auto expectReached = [&](const std::string& taskId, const std::string& id, const protocol::CommandResult& result) {
    EXPECT_FALSE(result.ok) << id;
    EXPECT_NE(result.error.value_or("").find(answers.at(taskId)), std::string::npos) << id << ": " << result.error.value_or("");
  };
  // What the host does with each phone command: the wait, then the dispatcher.
  auto carryOut = [&](const protocol::Command& command) -> kit::Awaitable<protocol::CommandResult> {
    co_await host->awaitConnectorFor(command);
    co_return co_await host->dispatcher()->dispatch(command);
  };

  run([&]() -> kit::Awaitable<void> {
    // Right as the host has started, its connectors' starts still under way.
    co_await host->start();
    for (const auto& taskId : taskIds) {
      const auto command = fetch(taskId, "start " + taskId);
      expectReached(taskId, command.id, co_await carryOut(command));
    }

    // While a restart of each connector runs.
    const std::vector<std::pair<protocol::ConnectorRef, std::string>> restarts = {
        {protocol::ConnectorRef(ConnectorKind::openclaw, std::nullopt), taskIds[0]},
        {protocol::ConnectorRef(ConnectorKind::dsh, std::nullopt), taskIds[1]},
        {protocol::ConnectorRef::acp("helper"), taskIds[2]}};
    for (const auto& [ref, taskId] : restarts) {
      auto restart = kit::spawnTask(io.get_executor(), [&, ref]() -> kit::Awaitable<void> {
        co_await host->controlConnector(ref, AgentHost::ConnectorControl::restart);
      });
      const auto executor = co_await boost::asio::this_coro::executor;
      while (!host->connectorControlsInProgress().contains(ref) && !restart.done()) {
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
      }
      CO_ASSERT_TRUE(!restart.done());
      const auto command = fetch(taskId, "restart " + taskId);
      expectReached(taskId, command.id, co_await carryOut(command));
      co_await restart.wait();
    }
    co_await host->shutdown();
  });
}

// The phone learns from the first snapshot that this computer offers files, terminals and
// its screen: the host builds the workspace at its start.
TEST_F(AgentHostTest, TheSnapshotOffersTheWorkspaceTheHostBuilt) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    EXPECT_TRUE(host->workspace());
    const auto snapshot = host->store()->snapshot();
    CO_ASSERT_TRUE(!snapshot.agents.empty());
    EXPECT_EQ(snapshot.agents.front().workspace, std::optional<bool>(true));
    co_await host->shutdown();
  });
}

// ACP does not wait for a pairing: an unpaired host lists the manifest folder's agents, follows
// the folder, and listens for agents started elsewhere.
TEST_F(AgentHostTest, AnUnpairedHostRunsAcpWithItsWatcherSocketAndDiscovery) {
  writeManifest(home.home(), "first");
  make();
  auto registry = [this] { return host->store()->connectorRegistry(); };
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    EXPECT_FALSE(host->isPaired());
    EXPECT_TRUE(std::filesystem::is_socket(home.home() / ".mobrel" / "run" / "acp.sock"));
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return registry()->acpEntryIds() == std::vector<std::string>{"first"}; }));
    writeManifest(home.home(), "second");
    CO_ASSERT_TRUE(co_await testing::eventually(
        [&] { return registry()->acpEntryIds() == std::vector<std::string>{"first", "second"}; }));
    co_await host->shutdown();
  });
}

// Without a DeepSeek Harness home the shell has switched that connector off: its probe looks
// at nothing (not even the user's own ~/.dsh) and no connector is made, paired or not.
TEST_F(AgentHostTest, WithoutADeepSeekHarnessHomeThatConnectorIsOff) {
  std::filesystem::create_directories(home.home() / ".dsh" / "sessions");
  auto d = dependencies();
  d.dshHome.reset();
  make(std::move(d));
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      host->setCredentials(RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "a", .agentToken = "t"});
      host->applyConnectorSettings();
      EXPECT_FALSE(host->dshRunning());
      co_return;
    });
    // Not offered to the phone (an absent agent other than Codex and Claude Code is not listed).
    const auto infos = host->store()->snapshot().agents.front().connectors;
    EXPECT_TRUE(std::none_of(infos.begin(), infos.end(), [](const protocol::ConnectorInfo& info) {
      return info.kind == ConnectorKind::dsh && info.available;
    }));
    co_await host->shutdown();
  });
}

// The steps of the start and of the shutdown run in the order the host's design gives them,
// as their debug log lines record it.
TEST_F(AgentHostTest, StartAndShutdownRunTheirStepsInOrder) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%v");
  platform::addLogSink(sink);
  platform::setLogLevel(spdlog::level::debug);
  pairWithTestRelay();
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await connected();
    co_await host->shutdown();
  });
  platform::setLogLevel(spdlog::level::info);
  platform::removeLogSink(sink);
  std::vector<std::string> started;
  std::vector<std::string> stopped;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("start step: ")) started.push_back(line.substr(12));
    if (line.starts_with("shutdown step: ")) stopped.push_back(line.substr(15));
  }
  EXPECT_EQ(started, (std::vector<std::string>{"local services", "preview refresh", "inbox cleanup", "codex observer",
                                               "acp", "workspace", "credentials", "permission inspection",
                                               "remote-control auto start", "relay", "device poll",
                                               "connector settings", "ready"}));
  EXPECT_EQ(stopped,
            (std::vector<std::string>{"remote-control commands", "permission inspection", "remote-control auto start",
                                      "ready flag", "pairing", "relay callbacks", "preview refresh", "inbox cleanup",
                                      "previews", "workspace", "tool server", "pending connector work", "claude",
                                      "codex", "pi and hermes", "acp", "openclaw", "deepseek harness",
                                      "session observers", "codex observer", "device poll", "relay", "archives"}));
}

TEST_F(AgentHostTest, StartThenShutdownLeavesNoTaskOrTimerBehind) {
  pairWithTestRelay();
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await connected();
    host->startDevicePolling();  // a replaced poll is awaited too
    co_await host->shutdown();
  });
  EXPECT_EQ(clock->sleepers(), 0u);
  relay->stop();
  relay.reset();
  host.reset();
  // Nothing the host started is still queued or waiting on the io_context.
  const auto begun = std::chrono::steady_clock::now();
  io.restart();
  io.run_for(testing::kTestTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, testing::kTestTimeout);
}

TEST_F(AgentHostTest, ACommandThatRanIsNotRunAgainByANewRelayClientOrTheNextHost) {
  pairWithTestRelay();
  make();
  // The first result the phone sees from here on.
  auto nextResult = [this]() -> kit::Awaitable<std::string> {
    for (;;) {
      const auto event = co_await phone->nextEvent();
      if (event.kind == Event::Kind::commandResult) co_return event.commandResult->commandId;
    }
  };
  auto switchCommand = [this](std::string id, bool enabled) {
    return protocol::Command::make(protocol::CommandSetConnectorEnabled{.connector = ConnectorKind::claude, .enabled = enabled},
                                   protocol::ProtocolJSON::timestamp(clock->now()), std::move(id), registration.agentId);
  };
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await connected();
    const auto once = phone->seal(switchCommand("cmd-once", false));
    relay->deliverCommand(once);
    EXPECT_EQ(co_await nextResult(), "cmd-once");

    // A new client of the same host (a relay client made again, as a new pairing does).
    co_await kit::MainActor::run([this]() -> kit::Awaitable<void> {
      host->connectRelay(*host->credentials());
      co_return;
    });
    co_await connected();
    relay->deliverCommand(once);
    phone->send(switchCommand("cmd-second", true));
    EXPECT_EQ(co_await nextResult(), "cmd-second");
    co_await host->shutdown();

    // The next run of the agent: a new host over the same state folder.
    make();
    co_await host->start();
    co_await connected();
    relay->deliverCommand(once);
    phone->send(switchCommand("cmd-third", true));
    EXPECT_EQ(co_await nextResult(), "cmd-third");
    // The acknowledgements go out on a task of their own, after the result: waited for.
    EXPECT_TRUE(co_await testing::eventually([&] { return relay->unacknowledged(registration.agentId) == 0; }))
        << relay->unacknowledged(registration.agentId) << " commands stayed unacknowledged at the relay";
    co_await host->shutdown();
  });
}

TEST_F(AgentHostTest, AConnectorSwitchFromThePhoneIsSavedBeforeItsResultReturns) {
  pairWithTestRelay();
  make();
  auto management = std::make_shared<RecordingManagement>();
  host->setConnectorManagement(management);
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await connected();
    EXPECT_EQ((co_await phone->nextEvent()).kind, Event::Kind::snapshot);
    const auto before = host->storeReadSequence();
    management->calls.clear();
    const auto command = protocol::Command::make(
        protocol::CommandSetConnectorEnabled{.connector = ConnectorKind::claude, .enabled = false},
        protocol::ProtocolJSON::timestamp(clock->now()), "cmd-switch", registration.agentId);
    phone->send(command);
    for (;;) {
      const auto event = co_await phone->nextEvent();
      if (event.kind != Event::Kind::commandResult) continue;
      EXPECT_EQ(event.commandResult->commandId, "cmd-switch");
      EXPECT_TRUE(event.commandResult->ok);
      break;
    }
    // Saved in the settings and their store, refreshed, and the connectors re-applied.
    EXPECT_EQ(settings->connectorStates().at(ConnectorKind::claude), false);
    EXPECT_TRUE(defaults->objectForKey(AgentSettings::kConnectorEnabledKey).has_value());
    EXPECT_GT(host->storeReadSequence(), before);
    EXPECT_NE(std::find(management->calls.begin(), management->calls.end(), "stopClaude"), management->calls.end());
    co_await host->shutdown();
  });
}

// Connector management whose first listing of every kind hangs until the test lets it go.
class HangingListingManagement final : public HostConnectorManagement {
 public:
  void startCodexConnector(std::optional<connectors::codex::CodexBridgeDescriptor>) override {}
  void stopCodexConnector() override {}
  void startClaudeConnector() override {}
  void stopClaudeConnector() override {}
  void reconcileSessionObservers() override {}
  void reconcileSessionConnectors() override {}
  kit::Awaitable<void> waitForFirstListing(ConnectorKind) override {
    ++waits;
    co_await listed.wait();
  }
  kit::AsyncEvent listed;
  int waits = 0;
};

// A first listing that hangs holds up the first snapshot of the run by the limit, and no
// later one: the phone that links up again after an outage gets its snapshot at once.
TEST_F(AgentHostTest, AFirstListingThatHangsHoldsUpOnlyTheFirstSnapshotOfARun) {
  pairWithTestRelay();
  make();
  auto management = std::make_shared<HangingListingManagement>();
  host->setConnectorManagement(management);
  // Moves the host's clock on in small steps (real time passing between them, so that what
  // wakes can go to sleep again) until `done`; returns how far it moved.
  auto advanceUntil = [this](std::function<bool()> done) -> kit::Awaitable<kit::Clock::Duration> {
    const auto from = clock->steadyNow();
    auto executor = co_await boost::asio::this_coro::executor;
    for (int step = 0; step < 400 && !done(); ++step) {
      clock->advance(250ms);
      boost::asio::steady_timer pause(executor, 10ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return clock->steadyNow() - from;
  };
  auto linkUp = [this] { return host->connectionState().kind() == Kind::connected; };
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await connected();
    const auto held = co_await advanceUntil([this] { return relay->queuedEvents() > 0; });
    CO_ASSERT_TRUE(relay->queuedEvents() > 0);
    EXPECT_GE(held, AgentHost::snapshotStartWaitLimit) << "the first snapshot did not wait for the listing";
    EXPECT_EQ((co_await phone->nextEvent()).kind, Event::Kind::snapshot);
    CO_ASSERT_TRUE(management->waits > 0);

    // The relay drops the link; the client links up again after its back-off (at most 1.5 s).
    CO_ASSERT_TRUE(relay->closeLink(registration.agentId, 1000));
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return !linkUp(); }));
    const auto backoff = co_await advanceUntil(linkUp);
    CO_ASSERT_TRUE(linkUp());
    EXPECT_LT(backoff, AgentHost::snapshotStartWaitLimit);
    // The clock stands still from here: a snapshot that waited for the listing again never comes.
    EXPECT_TRUE(co_await testing::eventually([this] { return relay->queuedEvents() > 0; }))
        << "the snapshot after the reconnect waited for the hanging listing again";
    if (relay->queuedEvents() == 0) clock->advance(AgentHost::snapshotStartWaitLimit);
    EXPECT_EQ((co_await phone->nextEvent()).kind, Event::Kind::snapshot);
    management->listed.set();
    co_await host->shutdown();
  }, {.timeout = 3 * testing::kTestTimeout});
}

TEST_F(AgentHostTest, ANewRelayClientMakesTheOldOnesCallbacksStale) {
  make();
  run([&]() -> kit::Awaitable<void> {
    auto body = [this]() -> kit::Awaitable<void> {
      const auto credentials = RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "a", .agentToken = "t"};
      host->setCredentials(credentials);
      host->connectRelay(credentials);
      const auto first = host->relay();
      host->connectRelay(credentials);
      EXPECT_EQ(host->relayGeneration(), 2);
      EXPECT_NE(host->relay(), first);
      EXPECT_EQ(count(Property::relay), 2u);
      host->handleRelayState(RelayConnectionState::replaced(), 1);
      EXPECT_EQ(host->connectionState(), RelayConnectionState::disconnected());
      host->handlePairId("stale-pair", credentials, 1);
      EXPECT_FALSE(host->credentials()->pairId);
      host->handleRelayState(RelayConnectionState::awaitingClaim(), 2);
      EXPECT_EQ(host->connectionState(), RelayConnectionState::awaitingClaim());
      // A callback for credentials the host no longer holds is ignored too.
      host->handlePairId("other", RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "b", .agentToken = "t"},
                         2);
      EXPECT_FALSE(host->credentials()->pairId);
      co_return;
    };
    co_await kit::MainActor::run(std::move(body));
    co_await host->shutdown();
  });
}

TEST_F(AgentHostTest, AClientThatCannotBeMadeLeavesNoStoppedClientCurrent) {
  auto d = dependencies();
  auto made = std::make_shared<int>(0);
  d.transport = [standard = d.transport, made]() -> std::shared_ptr<kit::WebSocketTransport> {
    return (*made)++ == 0 ? standard() : nullptr;  // the second relay client gets no transport
  };
  make(std::move(d));
  run([&]() -> kit::Awaitable<void> {
    auto body = [this]() -> kit::Awaitable<void> {
      const auto credentials = RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "a", .agentToken = "t"};
      host->setCredentials(credentials);
      host->connectRelay(credentials);
      EXPECT_TRUE(host->relay());
      host->handleRelayState(RelayConnectionState::connecting(), host->relayGeneration());
      host->connectRelay(credentials);
      EXPECT_EQ(host->relay(), nullptr) << "the host still points at the client it sent to stop";
      EXPECT_EQ(host->relayGeneration(), 2);
      EXPECT_EQ(host->connectionState(), RelayConnectionState::disconnected());
      co_return;
    };
    co_await kit::MainActor::run(std::move(body));
    co_await host->shutdown();
  });
}

TEST_F(AgentHostTest, TheRelayStateIsLoggedOncePerChange) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%v");
  platform::addLogSink(sink);
  make();
  std::string logged;
  run([&]() -> kit::Awaitable<void> {
    auto body = [&]() -> kit::Awaitable<void> {
      const auto credentials = RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "a", .agentToken = "t"};
      host->setCredentials(credentials);
      host->connectRelay(credentials);
      const auto generation = host->relayGeneration();
      for (const auto& state : {RelayConnectionState::connecting(), RelayConnectionState::connecting(),
                                RelayConnectionState::disconnected(), RelayConnectionState::disconnected(),
                                RelayConnectionState::connecting()}) {
        host->handleRelayState(state, generation);
      }
      // Read before the client's own reports (posted behind this body) come in.
      logged = out.str();
      co_return;
    };
    co_await kit::MainActor::run(std::move(body));
    co_await host->shutdown();
  });
  platform::removeLogSink(sink);
  std::vector<std::string> lines;
  std::istringstream in(logged);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("relay state:")) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"relay state: connecting", "relay state: disconnected",
                                             "relay state: connecting"}));
}

TEST_F(AgentHostTest, ARevokedPairingForgetsTheCredentials) {
  make();
  run([&]() -> kit::Awaitable<void> {
    auto body = [this]() -> kit::Awaitable<void> {
      const auto credentials = RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "a", .agentToken = "t"};
      host->setCredentials(credentials);
      host->connectRelay(credentials);
      host->startDevicePolling();
      host->handleRelayState(RelayConnectionState::revoked(), host->relayGeneration());
      EXPECT_FALSE(host->isPaired());
      EXPECT_EQ(host->lastError(), std::optional<std::string>("配对已被撤销，请重新配对"));
      co_return;
    };
    co_await kit::MainActor::run(std::move(body));
    co_await host->shutdown();
  });
}

TEST_F(AgentHostTest, ConnectorSettingsFollowPairingLinkStateAndTheCodexBridge) {
  make();
  auto management = std::make_shared<RecordingManagement>();
  host->setConnectorManagement(management);
  using Calls = std::vector<std::string>;
  run([&]() -> kit::Awaitable<void> {
    auto body = [&, management]() -> kit::Awaitable<void> {
      host->applyConnectorSettings();  // not paired: everything stops
      EXPECT_EQ(management->calls, (Calls{"stopCodex", "stopClaude", "observers", "sessions"}));

      host->setCredentials(RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "a", .agentToken = "t"});
      // A published bridge whose process is gone is not adopted; a live one is.
      bridge = connectors::codex::CodexBridgeDescriptor{.port = 1, .token = "t", .pid = 0x7ffffff0};
      management->calls.clear();
      host->applyConnectorSettings();
      EXPECT_EQ(management->calls, (Calls{"startCodex", "startClaude", "observers", "sessions"}));
      bridge->pid = static_cast<std::int32_t>(::getpid());
      management->calls.clear();
      host->applyConnectorSettings();
      EXPECT_EQ(management->calls.front(), "startCodex(bridge " + std::to_string(::getpid()) + ")");

      // While a bridge is being launched the Codex connector is left alone.
      host->setCodexBridgeLaunching(true);
      management->calls.clear();
      host->applyConnectorSettings();
      EXPECT_EQ(management->calls, (Calls{"startClaude", "observers", "sessions"}));
      host->setCodexBridgeLaunching(false);

      // Replaced by another link of this computer: both stop.
      host->connectRelay(*host->credentials());
      management->calls.clear();
      host->handleRelayState(RelayConnectionState::replaced(), host->relayGeneration());
      EXPECT_EQ(management->calls, (Calls{"stopCodex", "stopClaude", "observers", "sessions"}));
      co_return;
    };
    co_await kit::MainActor::run(std::move(body));
    co_await host->shutdown();
    management->calls.clear();
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      host->applyConnectorSettings();
      co_return;
    });
    EXPECT_EQ(management->calls, (Calls{"stopCodex", "stopClaude", "observers", "sessions"}));
  });
}

TEST_F(AgentHostTest, RefreshCopiesTheStoresListsAndCounts) {
  make();
  auto& store = *host->store();
  store.upsertAndPublish(record("codex:run", TaskStatus::running), false);
  store.upsertAndPublish(record("codex:approve", TaskStatus::waitingApproval, "2026-01-01T00:00:01Z"), false);
  store.upsertAndPublish(record("codex:idle", TaskStatus::waitingInput, "2026-01-01T00:00:03Z"), false);
  store.upsertAndPublish(record("codex:done", TaskStatus::completed), false);
  store.markPhoneStarted("codex:run");
  run([&]() -> kit::Awaitable<void> {
    co_await host->refreshFromStore();
    EXPECT_EQ(host->runningTaskCount(), 1);
    EXPECT_EQ(host->approvalTaskCount(), 1);
    EXPECT_EQ(host->inputTaskCount(), 0);  // an idle wait is no question
    EXPECT_EQ(host->pendingCount(), 2);
    CO_ASSERT_TRUE(host->pendingTasks().size() == 2u);
    EXPECT_EQ(host->pendingTasks()[0].id, "codex:idle");  // newest first
    EXPECT_EQ(host->pendingTasks()[1].id, "codex:approve");
    CO_ASSERT_TRUE(host->phoneTasks().size() == 1u);
    EXPECT_EQ(host->phoneTasks()[0].id, "codex:run");
    EXPECT_EQ(host->completedTaskCount(), 0);  // the first refresh only records
    EXPECT_FALSE(host->dshWebPort());
    EXPECT_TRUE(host->runningAcpConnectors().empty());

    host->store()->upsertAndPublish(record("codex:run", TaskStatus::completed, "2026-01-01T00:01:00Z"), false);
    host->store()->upsertAndPublish(record("codex:idle", TaskStatus::completed, "2026-01-01T00:01:00Z"), false);
    host->store()->upsertAndPublish(record("codex:approve", TaskStatus::interrupted, "2026-01-01T00:01:00Z"), false);
    co_await host->refreshFromStore();
    EXPECT_EQ(host->completedTaskCount(), 1);  // the idle wait's completion does not count
    EXPECT_EQ(host->failedTaskCount(), 1);
    EXPECT_EQ(host->runningTaskCount(), 0);
    EXPECT_EQ(host->pendingCount(), 0);
    // Marking a phone task scheduled a delayed archive save, asleep on the manual clock and
    // holding that clock: only a shutdown (which writes it and cancels the wait) and a turn
    // of the loop for the cancellation end it; a host merely dropped leaves it asleep.
    co_await host->shutdown();
    co_await settle();
    EXPECT_EQ(clock->sleepers(), 0u);
  });
}

TEST_F(AgentHostTest, AnOvertakenRefreshAppliesNothing) {
  // One pool thread, held shut until both refreshes have begun, so the first one's read
  // always comes back after the second has started.
  blocking = std::make_shared<kit::BlockingPool>(kit::BlockingPool::Options{.threads = 1, .maxInFlight = 1});
  make();
  host->store()->upsertAndPublish(record("codex:run", TaskStatus::running), false);
  run([&]() -> kit::Awaitable<void> {
    std::promise<void> open;
    auto opened = open.get_future().share();
    auto gate = kit::spawnTask(io.get_executor(), [pool = blocking, opened]() {
      return pool->run([opened]() { opened.wait(); });
    });
    while (blocking->inFlight() == 0) co_await settle();
    auto first = kit::spawnTask(io.get_executor(), [h = host]() { return h->refreshFromStore(); });
    auto second = kit::spawnTask(io.get_executor(), [h = host]() { return h->refreshFromStore(); });
    while (host->storeReadSequence() < 2) co_await settle();
    open.set_value();
    co_await gate.wait();
    co_await first.wait();
    co_await second.wait();
    EXPECT_EQ(host->storeReadSequence(), 2);
    EXPECT_EQ(count(Property::taskTracker), 1u);  // folded once
    EXPECT_EQ(host->runningTaskCount(), 1);
  });
}

TEST_F(AgentHostTest, ObserversHearOnlyRealChanges) {
  make();
  run([&]() -> kit::Awaitable<void> {
    auto body = [this]() -> kit::Awaitable<void> {
      const auto credentials = RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "a", .agentToken = "t"};
      host->setCredentials(credentials);
      host->setCredentials(credentials);
      EXPECT_EQ(count(Property::credentials), 1u);
      host->setCredentials(std::nullopt);
      EXPECT_EQ(count(Property::credentials), 2u);
      co_return;
    };
    co_await kit::MainActor::run(std::move(body));
    co_await host->refreshFromStore();
    const auto infos = count(Property::connectorInfos);
    co_await host->refreshFromStore();
    EXPECT_EQ(count(Property::connectorInfos), infos);  // an equal list tells nobody
  });
}

TEST_F(AgentHostTest, StartPublishesTheToolServerAndShutdownWithdrawsIt) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return host->toolsConfiguration().has_value(); }));
    const auto configuration = *host->toolsConfiguration();
    const auto port = host->toolServer()->port();
    CO_ASSERT_TRUE(port.has_value());
    EXPECT_EQ(configuration.toolsURL, "http://127.0.0.1:" + std::to_string(*port));
    EXPECT_EQ(configuration.cliPath, host->toolsCLIPath());
    EXPECT_TRUE(host->artifactService());
    co_await host->shutdown();
    EXPECT_FALSE(host->toolsConfiguration());
    EXPECT_FALSE(host->toolServer());
  });
}

TEST_F(AgentHostTest, StartSweepsThePhoneImagesAtOnceAndThenOnceADay) {
  auto d = dependencies();
  const auto inbox = *d.attachmentInboxRoot;
  const auto age = [&](const std::string& name, std::chrono::hours hours) {
    std::filesystem::create_directories(inbox / name);
    const auto when = std::chrono::system_clock::to_time_t(clock->now() - hours);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (inbox / name).c_str(), times, 0), 0);
  };
  age("eight-days", std::chrono::hours(24 * 8));
  age("six-days", std::chrono::hours(24 * 6));
  make(d);
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return !std::filesystem::exists(inbox / "eight-days"); }));
    EXPECT_TRUE(std::filesystem::exists(inbox / "six-days"));
    EXPECT_TRUE(host->hasInboxCleanup());
    // The cleanup sleeps only once its first sweep is over, a moment after the removal above
    // shows, while other parts of the host may already sleep on the clock: time moves on an hour
    // at a time until a later sweep takes the folder, now past its week.
    CO_ASSERT_TRUE(co_await testing::eventually([&] {
      clock->advance(std::chrono::hours(1));
      return !std::filesystem::exists(inbox / "six-days");
    }));
    EXPECT_GE(clock->now() - kit::ManualClock::defaultStart(), std::chrono::hours(24));
    co_await host->shutdown();
    EXPECT_FALSE(host->hasInboxCleanup());
  });
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(AgentHostTest, WithoutAnInboxFolderNoCleanupRuns) {
  auto d = dependencies();
  d.attachmentInboxRoot.reset();
  make(d);
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    EXPECT_FALSE(host->hasInboxCleanup());
    EXPECT_FALSE(host->inbox());
    co_await host->shutdown();
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
