// Installing, removing and upgrading Claude Code's hooks for the desktop shell, and the
// probe that tells the phone whether they are in place.
#include "MobrelAgentCore/host/host_claude_hooks.hpp"

#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "connectors/claude/claude_hook_installer.hpp"
#include "connectors/claude/claude_paths.hpp"

#include <spdlog/spdlog.h>

#include <system_error>

namespace mobrel::core {

using connectors::claude::ClaudeHookInstaller;
using connectors::claude::ClaudePaths;

std::filesystem::path claudeHooksHome() { return ClaudePaths::defaultClaudeHome(); }
std::filesystem::path claudeHooksDirectory() { return kit::LocalHookServer::defaultSupportDirectory(); }

kit::ConnectorProbe probeClaudeAgent(const std::function<std::optional<std::string>()>& executable,
                                     const std::filesystem::path& claudeHome,
                                     const std::function<bool()>& hooksInstalled) {
  using Status = protocol::ConnectorInfo::Status;
  kit::ConnectorProbe probe;
  if (executable()) {
    probe.available = true;
    if (hooksInstalled()) {
      probe.status = Status::ok;
    } else {
      probe.status = Status::degraded;
      probe.lastError = "还没安装 hooks，看不到电脑上的 Claude 会话（设置里可一键安装）";
    }
    return probe;
  }
  std::error_code error;
  if (std::filesystem::is_directory(claudeHome, error) && hooksInstalled()) {
    // Watch-only, but the phone may still ask: the connector answers why it cannot start.
    probe.available = true;
    probe.status = Status::degraded;
    probe.lastError = "未找到 claude 可执行文件，只能看不能发起新任务";
  } else {
    // Not installed: unavailable says so, and no unhealthy status goes with it.
    probe.status = Status::ok;
    probe.lastError = "本机未检测到 Claude Code";
  }
  return probe;
}

bool AgentHost::claudeHooksInstalled() const {
  return ClaudeHookInstaller::isInstalled(claudeHooksHome(), claudeHooksDirectory());
}

bool AgentHost::setClaudeHooksInstalled(bool installed) {
  if (!isReady_) return false;
  bool succeeded = true;
  try {
    if (installed) {
      ClaudeHookInstaller::install(claudeHooksHome(), claudeHooksDirectory());
    } else {
      ClaudeHookInstaller::uninstall(claudeHooksHome(), claudeHooksDirectory());
    }
    if (lastError_) setLastError(std::nullopt);
  } catch (const std::exception& error) {
    succeeded = false;
    setLastError(std::string(installed ? "安装 Claude hooks 失败：" : "卸载 Claude hooks 失败：") + error.what());
    log_->error("claude hooks {} failed: {}", installed ? "install" : "uninstall", error.what());
  }
  refreshProbesAfterHooksChange();
  return succeeded;
}

void AgentHost::upgradeClaudeHooks() {
  bool changed = false;
  try {
    changed = ClaudeHookInstaller::refreshIfInstalled(claudeHooksHome(), claudeHooksDirectory());
  } catch (const std::exception& error) {
    log_->error("claude hooks upgrade failed: {}", error.what());
    return;
  }
  if (!changed) return;
  log_->info("Claude hooks 已按当前版本补齐");
  refreshProbesAfterHooksChange();
}

void AgentHost::refreshProbesAfterHooksChange() {
  registry_->refreshProbes();
  // The probes put back what is installed; OpenClaw and DeepSeek Harness then report how they
  // actually fare. The phone sees the new Claude Code row in a fresh snapshot.
  spawnOnMain([self = shared_from_this()]() -> kit::Awaitable<void> {
    if (auto management = self->connectorManagement_) co_await management->republishConnectorHealth();
    co_await self->refreshOnMain();
    self->store_->publishSnapshot();
  });
}

}  // namespace mobrel::core
