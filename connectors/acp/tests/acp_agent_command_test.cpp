// `mobrel agent list` and `mobrel agent check` through an injected context (output captured):
// the scripted agent on the ACP SDK and the pinned codex-acp as real child processes.
#include "connectors/acp/acp_agent_command.hpp"
#include "connectors/acp/tests/acp_peer_support.hpp"

#include "connectors/codex/codex_process.hpp"
#include "testing/fake_model_server.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace mobrel::connectors::acp {
namespace MOBREL_UNITY_ID {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using kit::Awaitable;

class AgentCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk = testing::sdkModule();
    node = testing::nodeBinary();
    codexAcp = testing::codexAcpBinary();
  }

  AcpAgentCommand::Context context() {
    AcpAgentCommand::Context c = AcpAgentCommand::Context::live();
    c.discover = [this] { return AcpDiscoveryResult{agents, problems}; };
    c.enabledOverrides = [this] { return overrides; };
    c.output = [this](const std::string& text) { out.push_back(text); };
    c.error = [this](const std::string& text) { err.push_back(text); };
    return c;
  }

  int run(std::vector<std::string> arguments) {
    int status = -1;
    mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
      status = co_await AcpAgentCommand::run(arguments, context());
    }, {.timeout = std::chrono::seconds(60)});
    return status;
  }

  AcpAgentSpec scripted(std::map<std::string, std::string> extra = {}) {
    AcpAgentSpec s;
    s.id = "scripted";
    s.name = "Scripted";
    s.executable = *node;
    s.arguments = {MOBREL_ACP_SCRIPTED_AGENT};
    s.environment = {{"MOBREL_ACP_SDK", *sdk}};
    for (auto& [k, v] : extra) s.environment[k] = v;
    return s;
  }

  boost::asio::io_context io;
  std::vector<AcpAgentSpec> agents;
  std::vector<AcpManifestProblem> problems;
  std::map<std::string, bool> overrides;
  std::vector<std::string> out, err;
  std::optional<std::string> sdk, node, codexAcp;
};

TEST_F(AgentCommandTest, BadArgumentsPrintTheUsageAndExit2) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"foo"}, {"check"}}) {
    err.clear();
    EXPECT_EQ(run(arguments), 2);
    EXPECT_THAT(err, ElementsAre(std::string(AcpAgentCommand::usage)));
  }
  err.clear();
  EXPECT_EQ(run({"check", "x", "--prompt"}), 2);
  EXPECT_THAT(err, ElementsAre("--prompt 后面要跟一句话"));
  err.clear();
  EXPECT_EQ(run({"check", "--prompt", "hi"}), 1) << "the id is the second word, whatever it is";
  EXPECT_THAT(err, ElementsAre("没有发现 id 为 --prompt 的 agent（先跑 mobrel agent list 看看）"));
}

TEST_F(AgentCommandTest, ListPrintsAgentsTheirSwitchesAndProblems) {
  EXPECT_EQ(run({"list", "ignored"}), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0], ::testing::StartsWith("没有发现 ACP agent。清单放在 "));
  EXPECT_THAT(out[0], ::testing::EndsWith("/.mobrel/agents/<id>.json"));

  out.clear();
  AcpAgentSpec linkOnly{.id = "link", .name = "Link", .origin = AcpAgentSpec::Origin::manifest};
  AcpAgentSpec registryAgent{.id = "droid", .name = "Droid", .executable = "/usr/bin/droid",
                             .arguments = {"exec", "--output-format", "acp-daemon"},
                             .origin = AcpAgentSpec::Origin::registry, .defaultEnabled = false};
  AcpAgentSpec builtin{.id = "opencode", .name = "OpenCode", .executable = "/bin/opencode", .arguments = {"acp"},
                       .origin = AcpAgentSpec::Origin::builtin};
  agents = {registryAgent, linkOnly, builtin};
  problems = {{"/h/.mobrel/agents/bad.json", "name 不能为空"}};
  overrides = {{"opencode", false}, {"droid", true}};
  EXPECT_EQ(run({"list"}), 0);
  EXPECT_THAT(out, ElementsAre("droid\tDroid\t注册表\t已启用\t/usr/bin/droid exec --output-format acp-daemon",
                               "link\tLink\t清单\t已启用\t（没有启动命令，只能经反向扩展接入）",
                               "opencode\tOpenCode\t内置\t已停用\t/bin/opencode acp",
                               "✗ /h/.mobrel/agents/bad.json：name 不能为空"));
}

TEST_F(AgentCommandTest, CheckRefusesAnAgentWithoutACommand) {
  agents = {AcpAgentSpec{.id = "link", .name = "Link"}};
  EXPECT_EQ(run({"check", "link"}), 1);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_THAT(err[0], ::testing::StartsWith("Link 没有启动命令：只能由 agent 自己经反向扩展连 "));
  EXPECT_THAT(err[0], ::testing::EndsWith("/.mobrel/run/acp.sock"));
}

TEST_F(AgentCommandTest, AnAgentThatCannotStartOrExitsAtOnceFails) {
  agents = {AcpAgentSpec{.id = "gone", .name = "Gone", .executable = "/nonexistent/agent"},
            AcpAgentSpec{.id = "quits", .name = "Quits", .executable = "/bin/true"}};
  EXPECT_EQ(run({"check", "gone"}), 1);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_THAT(err[0], ::testing::StartsWith("起不来："));
  err.clear();
  EXPECT_EQ(run({"check", "quits"}), 1);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0], "失败：agent 进程退出了（退出码 0）");
}

TEST_F(AgentCommandTest, CheckWithoutPromptPrintsFiveCapabilityLinesOfCodexAcp) {
  if (!codexAcp) GTEST_SKIP() << "the pinned @zed-industries/codex-acp@0.16.0 is missing: run scripts/setup";
  mobrel::testing::TempDirectory home{"acp-check-codex"};
  agents = {AcpAgentSpec{.id = "codex-agent", .name = "Codex ACP", .executable = *codexAcp,
                         .environment = {{"CODEX_HOME", home.path().string()}}}};
  EXPECT_EQ(run({"check", "codex-agent"}), 0) << ::testing::PrintToString(err);
  ASSERT_EQ(out.size(), 5u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0], "ACP 协议版本: 1");
  EXPECT_THAT(out[1], ::testing::StartsWith("loadSession: "));
  EXPECT_THAT(out[2], ::testing::StartsWith("图片: "));
  EXPECT_THAT(out[3], ::testing::StartsWith("session/list: "));
  EXPECT_THAT(out[4], ::testing::MatchesRegex("登录方式: [0-9]+ 种"));
}

// One real turn of codex-acp in the scratch folder, against the loopback Responses fake.
TEST_F(AgentCommandTest, APromptedCheckOfCodexAcpPrintsItsAnswer) {
  if (!codexAcp) GTEST_SKIP() << "the pinned @zed-industries/codex-acp@0.16.0 is missing: run scripts/setup";
  mobrel::testing::TempDirectory home{"acp-check-codex-turn"};
  auto model = mobrel::testing::FakeModelServer::start(io.get_executor(), [](const auto&, std::size_t) {
    return mobrel::testing::FakeModelServer::textAnswer("the check's answer");
  });
  testing::writeCodexAcpConfig(home.path() / ".codex", model->baseURL());
  agents = {AcpAgentSpec{.id = "codex-agent", .name = "Codex ACP", .executable = *codexAcp,
                         .environment = {{"HOME", home.path().string()},
                                         {"CODEX_HOME", (home.path() / ".codex").string()}}}};
  EXPECT_EQ(run({"check", "codex-agent", "--prompt", "say something"}), 0) << ::testing::PrintToString(err);
  EXPECT_THAT(out, ::testing::Contains(::testing::StartsWith("会话: ")));
  std::string said;
  for (const auto& line : out) {
    if (line.starts_with("agent: ")) said += line.substr(7);
  }
  EXPECT_EQ(said, "the check's answer");
  EXPECT_EQ(out.back(), "结束原因: end_turn");
  model->stop();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
}

TEST_F(AgentCommandTest, APromptedCheckRunsOneTurnAndPrintsWhatTheAgentSays) {
  if (!sdk || !node) GTEST_SKIP() << "the pinned @agentclientprotocol/sdk@2.12.1 or node is missing: run scripts/setup";
  agents = {scripted()};
  EXPECT_EQ(run({"check", "scripted", "--prompt", "text hello from check"}), 0) << ::testing::PrintToString(err);
  ASSERT_GE(out.size(), 8u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0], "ACP 协议版本: 1");
  EXPECT_THAT(out[5], ::testing::StartsWith("会话: "));
  EXPECT_EQ(out[6], "agent: hello from check");
  EXPECT_EQ(out.back(), "结束原因: end_turn");
}

TEST_F(AgentCommandTest, APermissionRequestIsAnsweredCancelled) {
  if (!sdk || !node) GTEST_SKIP() << "the pinned @agentclientprotocol/sdk@2.12.1 or node is missing: run scripts/setup";
  agents = {scripted()};
  EXPECT_EQ(run({"check", "scripted", "--prompt", "ask"}), 0) << ::testing::PrintToString(err);
  EXPECT_THAT(out, ::testing::Contains("（agent 请求审批；check 模式一律回 cancelled）"));
  EXPECT_THAT(out, ::testing::Contains(::testing::StartsWith("工具: ")));
  EXPECT_EQ(out.back(), "结束原因: cancelled");
}

TEST_F(AgentCommandTest, AStuckTurnGivesUpWithTheAgentsName) {
  if (!sdk || !node) GTEST_SKIP() << "the pinned @agentclientprotocol/sdk@2.12.1 or node is missing: run scripts/setup";
  agents = {scripted()};
  auto c = context();
  c.turnTimeout = std::chrono::milliseconds(500);
  int status = -1;
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    status = co_await AcpAgentCommand::run({"check", "scripted", "--prompt", "hold"}, c);
  });
  EXPECT_EQ(status, 1);
  EXPECT_THAT(err, ElementsAre("失败：等 Scripted 回应超过 0 秒，可能是卡住了"));
}

// The entry the command-line tool calls: its own io_context, the live context, the status.
TEST(AgentCommandLineTest, TheLiveEntryReturnsTheExitStatus) {
  EXPECT_EQ(runAcpAgentCommandLine({"foo"}), 2);
  EXPECT_EQ(runAcpAgentCommandLine({"check", "no-such-agent-here"}), 1);
  EXPECT_EQ(runAcpAgentCommandLine({"list"}), 0);
}

// The real table over the pinned peers' bin folder: OpenCode is found there as the built-in
// agent, every other row is absent; a manifest's codex-acp lists beside it.
TEST_F(AgentCommandTest, ListFindsThePinnedOpenCodeAndAManifestAgent) {
  const auto opencode = testing::openCodeBinary();
  if (!opencode || !codexAcp) GTEST_SKIP() << "the pinned opencode-ai or codex-acp is missing: run scripts/setup";
  const auto bin = std::filesystem::path(*testing::peersDirectory(testing::kOpenCode)) / "node_modules" / ".bin";
  mobrel::testing::TempDirectory home{"acp-list-real"};
  const auto folder = home.path() / "agents";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  std::ofstream(folder / "codex-agent.json") << "{\"id\":\"codex-agent\",\"name\":\"Codex ACP\",\"command\":\"" << *codexAcp << "\"}";
  std::filesystem::permissions(folder / "codex-agent.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto c = context();
  c.discover = [folder, bin] {
    auto resolve = [bin](const std::string& name) -> std::optional<std::string> {
      const auto candidate = bin / name;
      if (kit::PlatformPath::isExecutable(candidate.string())) return candidate.string();
      return std::nullopt;
    };
    return AcpDiscovery::discover(folder, AcpRegistrySnapshot::entries(), resolve, AcpDiscovery::FileManager::standard());
  };
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> { EXPECT_EQ(co_await AcpAgentCommand::run({"list"}, c), 0); });
  EXPECT_THAT(out, ElementsAre("codex-agent\tCodex ACP\t清单\t已启用\t" + *codexAcp,
                               "opencode\tOpenCode\t内置\t已启用\t" + (bin / "opencode").string() + " acp"));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::acp
