#include "MobrelAgentCore/host/host_connector_descriptors.hpp"

#include "MobrelAgentCore/host/host_claude_hooks.hpp"
#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "connectors/claude/claude_paths.hpp"
#include "connectors/codex/codex_paths.hpp"
#include "connectors/deepseek-harness/dsh_installation.hpp"
#include "platform/paths.hpp"

#include <system_error>
#include <utility>

namespace mobrel::core {

using protocol::ConnectorKind;
using Status = protocol::ConnectorInfo::Status;

namespace {

bool isFolder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

bool pathExists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

kit::ConnectorProbe ok() {
  kit::ConnectorProbe probe;
  probe.available = true;
  probe.status = Status::ok;
  return probe;
}

// Installed, but not all of it works: the text says what is missing.
kit::ConnectorProbe degraded(std::string text) {
  kit::ConnectorProbe probe;
  probe.available = true;
  probe.status = Status::degraded;
  probe.lastError = std::move(text);
  return probe;
}

// Not installed: unavailable, which says it; its status is no fault of an agent that is not
// there, so the phone does not show it as an unhealthy one.
kit::ConnectorProbe notInstalled(std::string text) {
  kit::ConnectorProbe probe;
  probe.available = false;
  probe.status = Status::ok;
  probe.lastError = std::move(text);
  return probe;
}

}  // namespace

kit::ConnectorProbe probeCodexAgent(const std::filesystem::path& codexHome, const ExecutableLookup& executable) {
  const connectors::codex::CodexPaths paths{codexHome};
  // The history database is looked for only once the state database is there.
  const bool databases = paths.latestStateDatabase().has_value() && paths.latestHistoryDatabase().has_value();
  const bool found = executable().has_value();
  if (databases && found) return ok();
  if (databases) return degraded("未找到 codex 可执行文件，只能只读展示");
  // Codex writes its databases with its first thread: before that there is only no history
  // yet, which is no fault.
  if (found) return ok();
  return notInstalled("本机未检测到 Codex：" + codexHome.string());
}

kit::ConnectorProbe probeHermesAgent(const std::filesystem::path& hermesHome, const ExecutableLookup& executable) {
  const bool found = executable().has_value();
  const bool database = kit::HermesPaths{hermesHome}.stateDatabase().has_value();
  if (database && found) return ok();
  if (database) return degraded("未找到 hermes 可执行文件，只能只读展示");
  if (found) return degraded("还没有 Hermes 会话记录：" + hermesHome.string());
  return notInstalled("本机未检测到 Hermes");
}

kit::ConnectorProbe probePiAgent(const std::filesystem::path& agentDirectory, const ExecutableLookup& executable) {
  const bool found = executable().has_value();
  const bool folder = isFolder(agentDirectory);
  if (found) return ok();
  if (folder) return degraded("未找到 pi 可执行文件，只能只读展示");
  return notInstalled("本机未检测到 Pi");
}

kit::ConnectorProbe probeOpenClawAgent(const std::filesystem::path& stateDirectory,
                                       const ExecutableLookup& executable) {
  if (!executable() && !isFolder(stateDirectory)) return notInstalled("本机未检测到 OpenClaw");
  const auto config = stateDirectory / "openclaw.json";
  if (pathExists(config)) return ok();
  return degraded("未找到 OpenClaw 配置：" + config.string());
}

kit::ConnectorProbe probeDshAgent(const std::filesystem::path& dshHome, const ExecutableLookup& installation) {
  const bool installed = installation().has_value();
  if (installed) return ok();
  if (!isFolder(dshHome / "sessions")) return notInstalled("本机未检测到 DeepSeek Harness");
  // Its sessions can be shown, but nothing can start a new one.
  auto probe = degraded("没找到 dsh 可执行文件，只能看电脑上的会话");
  probe.canStartTask = false;
  return probe;
}

BuiltInConnectorInputs BuiltInConnectorInputs::standard(PathLookup codexHome,
                                                       std::function<bool()> claudeHooksInstalled,
                                                       std::optional<std::filesystem::path> dshHome) {
  BuiltInConnectorInputs inputs;
  inputs.codexHome = std::move(codexHome);
  inputs.codexExecutable = [] { return connectors::codex::CodexPaths::configuredCodexExecutable(); };
  inputs.claudeHome = [] { return claudeHooksHome(); };
  inputs.claudeExecutable = [] { return connectors::claude::ClaudePaths::findClaudeExecutable(); };
  inputs.claudeHooksInstalled = std::move(claudeHooksInstalled);
  inputs.hermesHome = [] { return kit::HermesPaths::defaultHermesHome(); };
  inputs.hermesExecutable = [] { return kit::AgentBinary::locateHermes(); };
  inputs.piAgentDirectory = [] { return kit::PiPaths::defaultAgentDirectory(); };
  inputs.piExecutable = [] { return kit::AgentBinary::locatePi(); };
  inputs.openClawStateDirectory = [] { return kit::OpenClawPaths::defaultStateDirectory(); };
  inputs.openClawExecutable = [] { return kit::AgentBinary::locateOpenClaw(); };
  if (!dshHome) {
    // No DeepSeek Harness home: the shell has switched it off, so nothing is looked for, not
    // even an installation or a ".dsh" folder of the user's.
    inputs.dshHome = [] { return std::filesystem::path("/nonexistent-mobrel-dsh-home"); };
    inputs.dshInstallation = []() -> std::optional<std::string> { return std::nullopt; };
    return inputs;
  }
  inputs.dshHome = [dsh = *dshHome] { return dsh; };
  // Each probe detects afresh, so that the connector sees a new install.
  inputs.dshInstallation = []() -> std::optional<std::string> {
    auto installation = connectors::dsh::DshInstallationProbe::shared()->refresh();
    if (!installation) return std::nullopt;
    return installation->executable;
  };
  return inputs;
}

std::vector<kit::ConnectorDescriptor> builtInConnectorDescriptors(BuiltInConnectorInputs in) {
  std::vector<kit::ConnectorDescriptor> descriptors;
  descriptors.push_back({ConnectorKind::codex, "Codex", true, true,
                         [home = in.codexHome, exe = in.codexExecutable] { return probeCodexAgent(home(), exe); }});
  descriptors.push_back({ConnectorKind::claude, "Claude Code", true, true,
                         [home = in.claudeHome, exe = in.claudeExecutable, hooks = in.claudeHooksInstalled] {
                           return probeClaudeAgent(exe, home(), hooks);
                         }});
  descriptors.push_back({ConnectorKind::hermes, "Hermes", true, false,
                         [home = in.hermesHome, exe = in.hermesExecutable] { return probeHermesAgent(home(), exe); }});
  descriptors.push_back({ConnectorKind::pi, "Pi", true, false,
                         [dir = in.piAgentDirectory, exe = in.piExecutable] { return probePiAgent(dir(), exe); }});
  descriptors.push_back({ConnectorKind::openclaw, "OpenClaw", false, false,
                         [dir = in.openClawStateDirectory, exe = in.openClawExecutable] {
                           return probeOpenClawAgent(dir(), exe);
                         }});
  descriptors.push_back({ConnectorKind::dsh, "DeepSeek Harness", true, false,
                         [home = in.dshHome, found = in.dshInstallation] { return probeDshAgent(home(), found); }});
  return descriptors;
}

}  // namespace mobrel::core
