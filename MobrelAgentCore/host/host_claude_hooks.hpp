// The host's view of Claude Code's hooks: the Claude Code connector probe (executable, the
// ".claude" folder and whether our hooks are installed) and where the hooks live.
#pragma once

#include "MobrelConnectorKit/store/connector_registry.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mobrel::core {

// The Claude home and the hook directory the host installs into: ~/.claude and the agent's
// state directory (where the hook server writes its port and secret files).
std::filesystem::path claudeHooksHome();
std::filesystem::path claudeHooksDirectory();

// Available with `ok` when claude is found and the hooks are installed; degraded with the
// hooks text when they are not; watch-only (available, no new tasks) when only the hooks and
// the ".claude" folder are there; otherwise not available.
kit::ConnectorProbe probeClaudeAgent(const std::function<std::optional<std::string>()>& executable,
                                     const std::filesystem::path& claudeHome,
                                     const std::function<bool()>& hooksInstalled);

}  // namespace mobrel::core
