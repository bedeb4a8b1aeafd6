// The host's connector management: the Codex connector over the real, pinned Codex (offline,
// against the loopback fake model server), started, driven by a phone command through the
// host's dispatcher, reported in codexStatus, and stopped.
#include "MobrelAgentCore/host/host_connector_manager.hpp"

#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "connectors/codex/codex_connector.hpp"
#include "connectors/codex/tests/codex_connector_support.hpp"
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace mobrel::core {
namespace {

namespace fs = std::filesystem;
using connectors::codex::testing::eventually;
using mobrel::testing::FakeModelServer;
using protocol::TaskStatus;

// Found before any fixture points HOME at a temporary folder.
const std::optional<std::string> kPinnedCodex = connectors::codex::testing::peer::pinnedCodex();

class HostConnectorManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPinnedCodex) {
      GTEST_SKIP() << "the pinned Codex (@openai/codex@0.169.0) is not installed: run scripts/setup, or set "
                      "MOBREL_CODEX_BINARY";
    }
    kit::MainActor::install(io.get_executor());
    project = home.home() / "project";
    fs::create_directories(project);
    model = FakeModelServer::start(io.get_executor(), [](const FakeModelServer::Request&, std::size_t) {
      return FakeModelServer::textAnswer("Hello through the host");
    });
    const fs::path codexHome = home.home() / ".codex-peer";
    connectors::codex::testing::peer::writeFakeModelConfig(codexHome, model->baseURL());
    environment = {{"HOME", home.home().string()},
                   {"CODEX_HOME", codexHome.string()},
                   {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                   {"LANG", "C.UTF-8"}};
    auto d = AgentHost::Dependencies::standard(io.get_executor(), nullptr);
    host = AgentHost::create(std::make_shared<AgentSettings>(std::make_shared<InMemoryKeyValueStore>()),
                             []() { return CredentialLoad{CredentialLoad::Unpaired{}}; }, std::move(d),
                             AgentHost::Runtime{.executor = io.get_executor()});
    auto environmentCopy = environment;
    auto dir = project;
    manager = HostConnectorManager::create(
        host, HostConnectorManager::Options{
                  .executor = io.get_executor(),
                  .codexLauncher =
                      [environmentCopy, dir]() -> std::shared_ptr<connectors::codex::CodexProcessLauncher> {
                    return std::make_shared<connectors::codex::CodexSubprocessLauncher>(
                        *kPinnedCodex, std::vector<std::string>{"app-server"}, environmentCopy, dir);
                  },
                  .codexConfiguration = HostConnectorManager::standardCodexConfiguration()});
    host->setConnectorManagement(manager);
  }

  void TearDown() override {
    if (!kPinnedCodex) return;
    if (host) run([this]() -> kit::Awaitable<void> { co_await host->shutdown(); });
    if (model) model->stop();
    manager.reset();
    host.reset();
    io.restart();
    io.run_for(mobrel::testing::kTestTimeout);
    kit::MainActor::uninstall();
  }

  void run(std::function<kit::Awaitable<void>()> body) {
    mobrel::testing::runCo(io, std::move(body), {.timeout = std::chrono::seconds(60), .threads = 2});
  }

  kit::testsupport::TempHome home;
  boost::asio::io_context io;
  fs::path project;
  std::map<std::string, std::string> environment;
  std::shared_ptr<FakeModelServer> model;
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<HostConnectorManager> manager;
};

TEST_F(HostConnectorManagerTest, APhoneDrivesCodexThroughTheHost) {
  run([&]() -> kit::Awaitable<void> {
    auto startIt = [&]() -> kit::Awaitable<void> {
      manager->startCodexConnector(std::nullopt);
      manager->startCodexConnector(std::nullopt);  // already running: nothing more
      co_return;
    };
    co_await kit::MainActor::run(startIt);
    EXPECT_TRUE(host->codexConnectorRunning());
    auto ready = [&] { return host->codexStatus() == "app-server：运行中"; };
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
    auto stopped = [&] { return host->codexStatus() == "app-server：未运行"; };
    co_await eventually(stopped, "the stopped status");
    // The dispatcher no longer routes Codex commands to it.
    protocol::Command::Interrupt interrupt{};
    interrupt.taskId = id;
    auto second = protocol::Command::make(std::move(interrupt), "2026-01-01T00:00:00Z", "c2", agent);
    EXPECT_FALSE((co_await host->dispatcher()->dispatch(std::move(second))).ok);
  });
}

TEST_F(HostConnectorManagerTest, WithoutCodexNothingStarts) {
  auto none = HostConnectorManager::create(
      host, HostConnectorManager::Options{.executor = io.get_executor(), .codexLauncher = [] {
        return std::shared_ptr<connectors::codex::CodexProcessLauncher>();
      }});
  host->setConnectorManagement(none);
  run([&]() -> kit::Awaitable<void> {
    auto startIt = [&]() -> kit::Awaitable<void> {
      none->startCodexConnector(std::nullopt);
      co_return;
    };
    co_await kit::MainActor::run(startIt);
    EXPECT_FALSE(host->codexConnectorRunning());
    EXPECT_EQ(none->codexConnector(), nullptr);
  });
}

}  // namespace
}  // namespace mobrel::core
