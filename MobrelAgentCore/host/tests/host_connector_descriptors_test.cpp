// The built-in connector descriptors and every row of each agent's probe table, over real
// folders and files in a temporary home; the executable lookups are the closures the host
// passes, here answering found or not found.
#include "MobrelAgentCore/host/host_connector_descriptors.hpp"

#include "MobrelAgentCore/host/host_claude_hooks.hpp"
#include "testing/connector_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using Status = protocol::ConnectorInfo::Status;
using protocol::ConnectorKind;

// Checks how each agent's probe turns a home folder and an executable lookup into availability,
// status and message, and how the descriptors bundle those probes for the registry. Most tests
// start from an empty temporary home and add files step by step, probing after each step, so the
// order of the steps is part of what is tested. Expected results are whole ConnectorProbe values
// made by small helpers. The last test passes closures as inputs and follows the descriptors into
// a real registry.
ExecutableLookup found() {
  return [] { return std::optional<std::string>("/usr/bin/agent"); };
}
ExecutableLookup missing() {
  return [] { return std::optional<std::string>(); };
}

// The content is neither a database nor JSON, so an ok row after a touch shows that the probe goes
// by the file's presence and name and does not parse it.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// These helpers leave canStartTask at its default, and whole probes are compared, so a probe that
// changed that field would fail its row as well.
kit::ConnectorProbe okProbe() { return kit::ConnectorProbe{.available = true, .status = Status::ok}; }
// Degraded and available can go together: the agent can be used in part, and the text says what is
// lacking.
kit::ConnectorProbe degradedProbe(bool available, std::string text) {
  return kit::ConnectorProbe{.available = available, .status = Status::degraded, .lastError = std::move(text)};
}
// An agent that is not installed is unavailable, and not reported as an unhealthy one.
kit::ConnectorProbe notInstalledProbe(std::string text) {
  return kit::ConnectorProbe{.available = false, .status = Status::ok, .lastError = std::move(text)};
}

class ProbeTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so no test sees another's files.
  testing::TempDirectory dir{"mobrel-probe"};
  fs::path home() const { return dir.path(); }
};

TEST_F(ProbeTest, CodexRows) {
  const auto codex = home() / ".codex";
  const auto missingText = "本机未检测到 Codex：" + codex.string();
  EXPECT_EQ(probeCodexAgent(codex, missing()), notInstalledProbe(missingText));
  // An installed Codex that has run no thread yet has no history, which is no fault.
  EXPECT_EQ(probeCodexAgent(codex, found()), okProbe());
  // A state database alone reads as no databases.
  touch(codex / "state_5.sqlite");
  // Without an executable, the state database is not enough to count as installed.
  EXPECT_EQ(probeCodexAgent(codex, missing()), notInstalledProbe(missingText));
  EXPECT_EQ(probeCodexAgent(codex, found()), okProbe());
  // The numbers in the two names differ, 5 and 2, so the databases need not carry the same one.
  touch(codex / "thread_history_2.sqlite");
  EXPECT_EQ(probeCodexAgent(codex, found()), okProbe());
  // Both databases are there but no executable: the history can still be shown, so the agent stays
  // available and is marked degraded.
  EXPECT_EQ(probeCodexAgent(codex, missing()), degradedProbe(true, "未找到 codex 可执行文件，只能只读展示"));
}

TEST_F(ProbeTest, CodexHistoryDatabaseIsLookedForOnlyAfterTheStateDatabase) {
  const auto codex = home() / ".codex";
  touch(codex / "thread_history_2.sqlite");
  // The history file is there, yet the answer is the same as for an empty home.
  EXPECT_EQ(probeCodexAgent(codex, missing()), notInstalledProbe("本机未检测到 Codex：" + codex.string()));
}

TEST_F(ProbeTest, ClaudeRows) {
  const auto claude = home() / ".claude";
  bool hooks = false;
  int hookChecks = 0;
  // Captures by reference, so the test can flip the answer between probes and count how often it
  // was asked.
  auto hooksInstalled = [&] {
    ++hookChecks;
    return hooks;
  };
  EXPECT_EQ(probeClaudeAgent(missing(), claude, hooksInstalled), notInstalledProbe("本机未检测到 Claude Code"));
  EXPECT_EQ(hookChecks, 0) << "no .claude folder: the hooks are not looked at";
  fs::create_directories(claude);
  // A bare .claude folder without hooks or executable does not count as an installation.
  EXPECT_EQ(probeClaudeAgent(missing(), claude, hooksInstalled), notInstalledProbe("本机未检测到 Claude Code"));
  // Same folder and still no executable, but installed hooks are enough to make Claude available
  // for viewing.
  hooks = true;
  EXPECT_EQ(probeClaudeAgent(missing(), claude, hooksInstalled),
            degradedProbe(true, "未找到 claude 可执行文件，只能看不能发起新任务"));
  EXPECT_EQ(probeClaudeAgent(found(), claude, hooksInstalled), okProbe());
  hooks = false;
  // The executable alone is not enough for ok: without hooks the sessions at the computer stay
  // unseen.
  EXPECT_EQ(probeClaudeAgent(found(), claude, hooksInstalled),
            degradedProbe(true, "还没安装 hooks，看不到电脑上的 Claude 会话（设置里可一键安装）"));
}

TEST_F(ProbeTest, HermesRows) {
  const auto hermes = home() / ".hermes";
  EXPECT_EQ(probeHermesAgent(hermes, missing()), notInstalledProbe("本机未检测到 Hermes"));
  // Unlike Codex, which is ok before its first thread, Hermes without its state.db is reported as
  // degraded.
  EXPECT_EQ(probeHermesAgent(hermes, found()), degradedProbe(true, "还没有 Hermes 会话记录：" + hermes.string()));
  touch(hermes / "state.db");
  EXPECT_EQ(probeHermesAgent(hermes, found()), okProbe());
  EXPECT_EQ(probeHermesAgent(hermes, missing()), degradedProbe(true, "未找到 hermes 可执行文件，只能只读展示"));
}

TEST_F(ProbeTest, PiRows) {
  const auto agent = home() / ".pi" / "agent";
  EXPECT_EQ(probePiAgent(agent, missing()), notInstalledProbe("本机未检测到 Pi"));
  // An executable is enough for Pi; the agent folder may still be missing.
  EXPECT_EQ(probePiAgent(agent, found()), okProbe());
  fs::create_directories(agent);
  EXPECT_EQ(probePiAgent(agent, missing()), degradedProbe(true, "未找到 pi 可执行文件，只能只读展示"));
  EXPECT_EQ(probePiAgent(agent, found()), okProbe());
}

TEST_F(ProbeTest, OpenClawRows) {
  const auto state = home() / ".openclaw";
  const auto config = state / "openclaw.json";
  EXPECT_EQ(probeOpenClawAgent(state, missing()), notInstalledProbe("本机未检测到 OpenClaw"));
  // An executable without a state folder still looks for the configuration.
  EXPECT_EQ(probeOpenClawAgent(state, found()), degradedProbe(true, "未找到 OpenClaw 配置：" + config.string()));
  fs::create_directories(state);
  // Either the state folder or the executable gets past "not installed"; from there the
  // configuration file decides.
  EXPECT_EQ(probeOpenClawAgent(state, missing()), degradedProbe(true, "未找到 OpenClaw 配置：" + config.string()));
  touch(config);
  // With a configuration present the missing executable is no longer reported, unlike in the
  // Codex, Hermes and Pi rows.
  EXPECT_EQ(probeOpenClawAgent(state, missing()), okProbe());
  EXPECT_EQ(probeOpenClawAgent(state, found()), okProbe());
}

TEST_F(ProbeTest, DshRows) {
  const auto dsh = home() / ".dsh";
  EXPECT_EQ(probeDshAgent(dsh, missing()), notInstalledProbe("本机未检测到 DeepSeek Harness"));
  EXPECT_EQ(probeDshAgent(dsh, found()), okProbe());
  fs::create_directories(dsh / "sessions");
  auto readOnly = degradedProbe(true, "没找到 dsh 可执行文件，只能看电脑上的会话");
  // Sessions on disk can be viewed, but nothing can start a new one, so this row also turns
  // canStartTask off.
  readOnly.canStartTask = false;
  EXPECT_EQ(probeDshAgent(dsh, missing()), readOnly);
  EXPECT_EQ(probeDshAgent(dsh, found()), okProbe());
}

// Places the probe cannot read (a link that loops, a file where a folder belongs, a folder
// without permissions) select the absent rows: no throw, no half answer.
TEST_F(ProbeTest, UnreadablePlacesSelectTheAbsentRows) {
  const auto loop = home() / "loop";
  // The link points to itself, so resolving it fails with an error instead of "not found". The
  // std::filesystem queries that take no error_code would throw here.
  fs::create_symlink(loop, loop);
  EXPECT_EQ(probeCodexAgent(loop, missing()), notInstalledProbe("本机未检测到 Codex：" + loop.string()));
  EXPECT_EQ(probeHermesAgent(loop, missing()), notInstalledProbe("本机未检测到 Hermes"));
  EXPECT_EQ(probeOpenClawAgent(loop, missing()), notInstalledProbe("本机未检测到 OpenClaw"));
  EXPECT_EQ(probeDshAgent(loop, missing()), notInstalledProbe("本机未检测到 DeepSeek Harness"));
  // The path exists but is no folder, so a plain existence check would wrongly pick the rows for
  // an installed agent.
  const auto file = home() / "a-file";
  touch(file);
  EXPECT_EQ(probePiAgent(file, missing()), notInstalledProbe("本机未检测到 Pi"));
  // The hooks closure answers true, so only the folder check keeps this from becoming the degraded
  // row.
  EXPECT_EQ(probeClaudeAgent(missing(), file, [] { return true; }), notInstalledProbe("本机未检测到 Claude Code"));

  if (::geteuid() == 0) return;  // root reads every folder
  // The files are created before the folder is closed, and would make both agents available if
  // they could be seen. The mode goes back to 0700 at the end so that the temporary folder can be
  // removed.
  const auto locked = home() / "locked";
  touch(locked / ".hermes" / "state.db");
  touch(locked / ".codex" / "state_1.sqlite");
  touch(locked / ".codex" / "thread_history_1.sqlite");
  ::chmod(locked.c_str(), 0);
  EXPECT_EQ(probeHermesAgent(locked / ".hermes", missing()), notInstalledProbe("本机未检测到 Hermes"));
  EXPECT_FALSE(probeCodexAgent(locked / ".codex", missing()).available);
  ::chmod(locked.c_str(), 0700);
}

TEST_F(ProbeTest, DescriptorsInKindOrderWithTheirDefaults) {
  // The closure below holds this variable by reference, so assigning to it later changes what the
  // descriptor sees.
  fs::path codexHome = home() / "first";
  int codexLookups = 0;
  BuiltInConnectorInputs inputs;
  inputs.codexHome = [&] { return codexHome; };
  inputs.codexExecutable = [&] {
    ++codexLookups;
    return std::optional<std::string>();
  };
  inputs.claudeHome = [this] { return home() / ".claude"; };
  inputs.claudeExecutable = missing();
  inputs.claudeHooksInstalled = [] { return false; };
  inputs.hermesHome = [this] { return home() / ".hermes"; };
  inputs.hermesExecutable = missing();
  inputs.piAgentDirectory = [this] { return home() / ".pi" / "agent"; };
  inputs.piExecutable = missing();
  inputs.openClawStateDirectory = [this] { return home() / ".openclaw"; };
  inputs.openClawExecutable = missing();
  inputs.dshHome = [this] { return home() / ".dsh"; };
  inputs.dshInstallation = missing();
  const auto descriptors = builtInConnectorDescriptors(inputs);
  // Building the list must stay free of lookups; the closures run when a descriptor is probed.
  EXPECT_EQ(codexLookups, 0) << "nothing is probed while the descriptors are built";
  struct Row {
    ConnectorKind kind;
    std::string name;
    bool defaultEnabled;
    bool reportsWhenUnavailable;
  };
  // The order of the rows is checked too. Only OpenClaw is off by default, and only Codex and
  // Claude Code are reported while unavailable.
  const std::vector<Row> rows = {
      {ConnectorKind::codex, "Codex", true, true},       {ConnectorKind::claude, "Claude Code", true, true},
      {ConnectorKind::hermes, "Hermes", true, false},    {ConnectorKind::pi, "Pi", true, false},
      {ConnectorKind::openclaw, "OpenClaw", false, false}, {ConnectorKind::dsh, "DeepSeek Harness", true, false},
  };
  // Has to be an ASSERT: with fewer descriptors than rows the loop would index past the end.
  ASSERT_EQ(descriptors.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(descriptors[i].kind, rows[i].kind);
    EXPECT_EQ(descriptors[i].displayName, rows[i].name);
    EXPECT_EQ(descriptors[i].defaultEnabled, rows[i].defaultEnabled);
    EXPECT_EQ(descriptors[i].reportsWhenUnavailable, rows[i].reportsWhenUnavailable);
  }
  // The Codex home is read at every run: a changed home shows in the next text.
  EXPECT_EQ(descriptors[0].probe().lastError, "本机未检测到 Codex：" + codexHome.string());
  codexHome = home() / "second";
  EXPECT_EQ(descriptors[0].probe().lastError, "本机未检测到 Codex：" + codexHome.string());
  // One lookup for each of the two probes above, so no result was cached. The count is taken
  // before the registry exists, since listing its connectors can probe again.
  EXPECT_EQ(codexLookups, 2);

  // Through the registry: absent Hermes, Pi, OpenClaw and DeepSeek Harness are not listed,
  // absent Claude Code is; a fresh settings store enables all but OpenClaw.
  kit::ConnectorRegistry registry(descriptors, {}, {});
  std::vector<ConnectorKind> listed;
  for (const auto& info : registry.connectorInfos({})) listed.push_back(info.kind);
  // Both are absent in this home and still listed, because their descriptors set
  // reportsWhenUnavailable.
  EXPECT_EQ(listed, (std::vector<ConnectorKind>{ConnectorKind::codex, ConnectorKind::claude}));
  // Enabled and listed are separate matters: Hermes, Pi and DeepSeek Harness are missing from the
  // list above but count as enabled below.
  EXPECT_FALSE(registry.isEnabled(ConnectorKind::openclaw));
  for (auto kind : {ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::hermes, ConnectorKind::pi,
                    ConnectorKind::dsh}) {
    EXPECT_TRUE(registry.isEnabled(kind));
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
