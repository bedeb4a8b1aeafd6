// The hub over real connectors: the scripted agent on the ACP SDK as a child process, a task
// store with its connector registry, and reverse links as JSON-RPC peers of their own.
#include "connectors/acp/acp_hub.hpp"
#include "connectors/acp/tests/acp_peer_support.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>

namespace mobrel::connectors::acp {
namespace MOBREL_UNITY_ID {

using codex::testing::eventually;
using codex::testing::failureText;
using kit::Awaitable;
using protocol::TaskStatus;

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk = testing::sdkModule();
    node = testing::nodeBinary();
    if (!sdk || !node) GTEST_SKIP() << "the pinned @agentclientprotocol/sdk@2.12.1 or node is missing: run scripts/setup";
    project = dir.path() / "proj";
    std::filesystem::create_directories(project);
    registry = std::make_shared<kit::ConnectorRegistry>(std::vector<kit::ConnectorDescriptor>{});
    store = codex::testing::makeStore(io.get_executor(), clock, registry, dir.path() / "home");
    hub = AcpHub::create(
        io.get_executor(), store,
        [this](const AcpAgentSpec& spec, AcpConnector::HealthCallback onHealth, AcpConnector::TasksChangedCallback onTasks) {
          ++made;
          return AcpConnector::create(AcpConnector::Options{
              .spec = spec,
              .store = store,
              .registry = contexts,
              .archive = std::make_shared<AcpSessionArchive>(std::nullopt, [] { return std::chrono::system_clock::now(); }),
              .clock = clock,
              .onHealth = std::move(onHealth),
              .onTasksChanged = std::move(onTasks),
              .executor = io.get_executor(),
          });
        },
        clock);
  }

  void TearDown() override {
    if (hub) mobrel::testing::runCo(io, [this]() -> Awaitable<void> { co_await hub->shutdown(); });
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }

  AcpAgentSpec scripted(std::string id = "scripted", std::string name = "Scripted") {
    AcpAgentSpec s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.executable = *node;
    s.arguments = {MOBREL_ACP_SCRIPTED_AGENT};
    s.environment = {{"MOBREL_ACP_SDK", *sdk}};
    return s;
  }

  // An agent whose process ends at once: its first start fails.
  AcpAgentSpec failing(std::string id, AcpAgentSpec::Origin origin) {
    AcpAgentSpec s;
    s.id = id;
    s.name = id;
    s.executable = "/bin/false";
    s.origin = origin;
    return s;
  }

  std::vector<std::string> entryIds() const { return registry->acpEntryIds(); }

  void run(std::function<Awaitable<void>()> body) { mobrel::testing::runCo(io, std::move(body)); }

  // Until the agent has answered a session list once.
  static Awaitable<void> untilListed(std::shared_ptr<AcpConnector> connector, std::string what) {
    const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
    while (!co_await connector->sessionListReady()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out waiting for " + what);
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

  boost::asio::io_context io;
  mobrel::testing::TempDirectory dir{"acp-hub"};
  std::shared_ptr<kit::Clock> clock = kit::RealClock::shared();
  std::shared_ptr<kit::ConnectorRegistry> registry;
  std::shared_ptr<kit::TaskStore> store;
  std::shared_ptr<kit::TaskContextRegistry> contexts = kit::TaskContextRegistry::make(io.get_executor());
  std::shared_ptr<AcpHub> hub;
  int made = 0;
  std::optional<std::string> sdk, node;
  std::filesystem::path project;
};

TEST_F(HubTest, ReconcileKeepsConnectorsAcrossEqualListsAndForgetsRemovedAgents) {
  run([&]() -> Awaitable<void> {
    co_await hub->reconcile({scripted(), scripted("other", "Other")});
    EXPECT_EQ(made, 2);
    EXPECT_EQ(entryIds(), (std::vector<std::string>{"other", "scripted"}));
    auto first = co_await hub->connectorFor("scripted");
    co_await hub->reconcile({scripted(), scripted("other", "Other"), scripted("scripted", "Duplicate")});
    EXPECT_EQ(made, 2) << "the same list makes no connector, the first spec of an id wins";
    EXPECT_EQ(co_await hub->connectorFor("scripted"), first);

    // A name change keeps the connector and its verified mark.
    auto outcome = co_await hub->startTask("scripted", project.string(), "hold", {});
    CO_REQUIRE(co_await first->isRunning());
    EXPECT_TRUE(co_await hub->isVerified("scripted")) << "its first start verified it";
    co_await hub->reconcile({scripted("scripted", "Renamed"), scripted("other", "Other")});
    EXPECT_EQ(co_await hub->connectorFor("scripted"), first);
    EXPECT_TRUE(co_await hub->isVerified("scripted"));
    EXPECT_EQ(registry->acpDisplayName("scripted"), "Renamed");
    EXPECT_TRUE(co_await first->isRunning()) << "a new name leaves the process alone";

    // New arguments: probation again, the running process is ended.
    auto changed = scripted("scripted", "Renamed");
    changed.arguments.push_back("--extra");
    co_await hub->reconcile({changed, scripted("other", "Other")});
    EXPECT_FALSE(co_await hub->isVerified("scripted"));
    EXPECT_FALSE(co_await hub->lastListRefresh("scripted"));
    EXPECT_FALSE(co_await first->isRunning());

    // Gone from the list: no entry, no connector.
    co_await hub->reconcile({scripted("other", "Other")});
    EXPECT_EQ(entryIds(), std::vector<std::string>{"other"});
    EXPECT_EQ(co_await hub->connectorFor("scripted"), nullptr);
  });
}

TEST_F(HubTest, ARegistryAgentThatFailsItsFirstStartIsHiddenAManifestOneShowsTheError) {
  run([&]() -> Awaitable<void> {
    co_await hub->reconcile({failing("reg", AcpAgentSpec::Origin::registry), failing("man", AcpAgentSpec::Origin::manifest)});
    // Registry rows of the table start off; the user has switched this one on.
    registry->setAcpEnabled(true, "reg");
    co_await hub->refreshSessionLists(clock->steadyNow());
    co_await eventually([&] { return entryIds() == std::vector<std::string>{"man"}; }, "the registry agent hidden");
    EXPECT_TRUE(co_await hub->isHidden("reg"));
    const auto health = co_await hub->health("man");
    CO_REQUIRE(health.has_value());
    EXPECT_EQ(health->status, AcpHub::Status::error);
    EXPECT_TRUE(health->message.has_value());
    EXPECT_EQ(co_await failureText(hub->ensureCanStartTask("reg")), "本机没有这个 ACP agent：reg");
    // A report of an old connector's token changes nothing.
    co_await hub->applyHealthReport("man", "not-the-token", AcpHub::Status::ok, std::nullopt, false);
    EXPECT_EQ((co_await hub->health("man"))->status, AcpHub::Status::error);
  });
}

// A hello proves that the agent runs: a hidden registry agent comes back into the list; the
// hub's refusals come in their order.
TEST_F(HubTest, AHelloUnhidesARegistryAgentAndIsJudgedInOrder) {
  run([&]() -> Awaitable<void> {
    co_await hub->reconcile({failing("reg", AcpAgentSpec::Origin::registry)});
    registry->setAcpEnabled(true, "reg");
    co_await hub->refreshSessionLists(clock->steadyNow());
    co_await eventually([&] { return entryIds().empty(); }, "the registry agent hidden");
    auto peer = kit::JSONRPCPeer::create(io.get_executor(), [](std::string) -> Awaitable<void> { co_return; });
    auto hello = [](std::string id, std::int64_t version) {
      return JSONValue::object({{"id", std::move(id)}, {"version", version}});
    };
    auto reason = [](const JSONValue& reply) { return *reply["reason"]->stringValue(); };
    EXPECT_EQ(co_await failureText(hub->acceptHello("l0", JSONValue::object({{"id", "reg"}}), peer, [] {})),
              "_mobrel/hello 缺少 id 或 version");
    EXPECT_EQ(reason(co_await hub->acceptHello("l1", hello("reg", 2), peer, [] {})), "Mobrel 只支持扩展版本 1");
    EXPECT_TRUE(co_await hub->isHidden("reg")) << "a wrong version proves nothing";
    // The hello unhides it: it is listed again (enabled by its default) and the link accepted.
    EXPECT_EQ(co_await hub->acceptHello("l3", hello("reg", 1), peer, [] {}), JSONValue::object({{"accepted", true}}));
    EXPECT_FALSE(co_await hub->isHidden("reg"));
    EXPECT_TRUE(co_await hub->isVerified("reg"));
    EXPECT_EQ(entryIds(), std::vector<std::string>{"reg"});
    EXPECT_EQ(reason(co_await hub->acceptHello("l3", hello("reg", 1), peer, [] {})), "这条连接已经握过手了");
    EXPECT_EQ(reason(co_await hub->acceptHello("l4", hello("nobody", 1), peer, [] {})),
              "Mobrel 没有发现 id 为 nobody 的 agent（清单放进 ~/.mobrel/agents/ 了吗？）");
    registry->setAcpEnabled(false, "reg");
    EXPECT_EQ(reason(co_await hub->acceptHello("l5", hello("reg", 1), peer, [] {})), "用户在 Mobrel 里停用了这个 agent");
    EXPECT_EQ(co_await failureText(hub->handleLinkRequest("l9", "session/new", JSONValue::object())), "请先发 _mobrel/hello");
    co_await hub->linkClosed("l9");  // never accepted: nothing changes
    EXPECT_EQ(co_await hub->reverseLinkCount(), 1u);
    co_await hub->linkClosed("l3");
    EXPECT_EQ(co_await hub->reverseLinkCount(), 0u);
  });
}

TEST_F(HubTest, PhoneCommandsAreRoutedByConnectorIdAndTaskId) {
  run([&]() -> Awaitable<void> {
    AcpAgentSpec linkOnly;
    linkOnly.id = "link-only";
    linkOnly.name = "Link only";
    co_await hub->reconcile({scripted(), linkOnly});
    auto outcome = co_await hub->startTask("scripted", project.string(), "text routed to the agent", {});
    EXPECT_THAT(outcome.taskId, ::testing::StartsWith("acp:scripted:"));
    co_await eventually([&] {
      auto t = store->task(outcome.taskId);
      return t && t->status == TaskStatus::completed && t->lastMessage == "routed to the agent";
    }, "the routed turn");
    auto page = co_await hub->readMessages(outcome.taskId, 10);
    EXPECT_EQ(page.entries.size(), 2u);

    EXPECT_EQ(co_await failureText(hub->ensureCanStartTask("nobody")), "本机没有这个 ACP agent：nobody");
    EXPECT_EQ(co_await failureText(hub->ensureCanStartTask("link-only")), "这个 Agent 只能在电脑上发起任务");
    EXPECT_EQ(co_await failureText(hub->followUp("acp:scripted", "x", {})), "无法识别的任务 id：acp:scripted");
    EXPECT_EQ(co_await failureText(hub->interrupt("codex:abc")), "无法识别的任务 id：codex:abc");
    EXPECT_EQ(co_await failureText(hub->startTask(project.string(), "x", {})),
              "缺少 connectorId：ACP 任务要指明发给哪个 agent");
    EXPECT_EQ(co_await failureText(hub->startTaskWithModel(project.string(), "x", {}, kit::ModelSelection{.model = "m"})),
              "这个 agent 不能从手机选模型");
    EXPECT_EQ(co_await failureText(hub->followUpWithModel(outcome.taskId, "x", {}, kit::ModelSelection{.effort = "high"})),
              "这个 agent 不能从手机换模型");
    EXPECT_EQ(co_await failureText(hub->deleteTask(outcome.taskId)), "这个 Agent 不支持删除电脑端会话");

    registry->setAcpEnabled(false, "scripted");
    EXPECT_EQ(co_await failureText(hub->followUp(outcome.taskId, "text again", {})), "Scripted 已停用");

    co_await hub->shutdown();
    EXPECT_EQ(co_await failureText(hub->followUp("acp:other:x", "x", {})), "Mobrel 正在退出");
    EXPECT_TRUE((co_await hub->runningAgentIDs()).empty());
  });
}

TEST_F(HubTest, TheEnablePassStopsOnlyTheSwitchedOffAgentAndListsItAgainAtOnce) {
  run([&]() -> Awaitable<void> {
    co_await hub->reconcile({scripted(), scripted("other", "Other")});
    auto first = co_await hub->connectorFor("scripted");
    auto second = co_await hub->connectorFor("other");
    // The first pass lists both (which starts them); it stamps the time before asking.
    const auto start = clock->steadyNow();
    co_await hub->refreshSessionLists(start);
    const auto listedAt = co_await hub->lastListRefresh("other");
    EXPECT_EQ(listedAt, start);
    EXPECT_TRUE(co_await second->sessionListReady());
    co_await hub->refreshSessionLists(start + std::chrono::seconds(599));
    EXPECT_EQ(co_await hub->lastListRefresh("other"), listedAt) << "a stopped agent is not listed again before 600 s";
    co_await hub->refreshSessionLists(start + std::chrono::seconds(600));
    EXPECT_EQ(co_await hub->lastListRefresh("other"), start + std::chrono::seconds(600));

    // Both busy in a turn, so both processes run.
    (void)co_await hub->startTask("scripted", project.string(), "hold", {});
    (void)co_await hub->startTask("other", project.string(), "hold", {});
    EXPECT_EQ(co_await hub->runningAgentIDs(), (std::set<std::string>{"other", "scripted"}));
    co_await hub->refreshSessionLists(start + std::chrono::seconds(659));
    EXPECT_EQ(co_await hub->lastListRefresh("other"), start + std::chrono::seconds(600));
    co_await hub->refreshSessionLists(start + std::chrono::seconds(660));
    EXPECT_EQ(co_await hub->lastListRefresh("other"), start + std::chrono::seconds(660)) << "a running agent after 60 s";

    registry->setAcpEnabled(false, "other");
    co_await hub->refresh();
    EXPECT_FALSE(co_await second->isRunning());
    EXPECT_TRUE(co_await first->isRunning()) << "only the switched-off agent stops";
    EXPECT_EQ(co_await hub->runningAgentIDs(), std::set<std::string>{"scripted"});
    co_await hub->refresh();
    EXPECT_TRUE(co_await first->isRunning()) << "a second pass stops nothing new";

    registry->setAcpEnabled(true, "other");
    const auto before = clock->steadyNow();
    co_await hub->refresh();
    const auto stamp = co_await hub->lastListRefresh("other");
    CO_REQUIRE(stamp.has_value());
    EXPECT_GE(*stamp, before) << "listed at once, without waiting for the loop";
    co_await untilListed(second, "the switched-on agent listed again");
  });
}

TEST_F(HubTest, TheRefreshLoopStartsOnceAndNotAfterShutdown) {
  run([&]() -> Awaitable<void> {
    co_await hub->reconcile({scripted()});
    hub->startRefreshLoop();
    hub->startRefreshLoop();
    EXPECT_TRUE(co_await hub->isRefreshLoopRunning());
    auto connector = co_await hub->connectorFor("scripted");
    co_await untilListed(connector, "the loop's first pass to list the agent");
    co_await hub->shutdown();
    EXPECT_FALSE(co_await hub->isRefreshLoopRunning());
    hub->startRefreshLoop();
    EXPECT_FALSE(co_await hub->isRefreshLoopRunning());
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::acp
