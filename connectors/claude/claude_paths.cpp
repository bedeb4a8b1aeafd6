#include "connectors/claude/claude_paths.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"

#include <unistd.h>

#include <cstdlib>

namespace mobrel::connectors::claude {

std::filesystem::path ClaudePaths::defaultClaudeHome() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".claude";
}

std::vector<std::filesystem::path> ClaudePaths::defaultDesktopSessionsDirectories() {
  const char* home = std::getenv("HOME");
  const auto desktopClaudeCode = std::filesystem::path(home != nullptr ? home : "/") / "Library" /
                                 "Application Support" / "Claude" / "claude-code";
  return {desktopClaudeCode.parent_path() / "claude-code-sessions"};
}

std::vector<std::filesystem::path> ClaudePaths::desktopSessionsDirectories(
    const std::filesystem::path& claudeHome, const std::optional<std::vector<std::filesystem::path>>& given) {
  if (given) return *given;
  if (claudeHome.lexically_normal() == defaultClaudeHome().lexically_normal()) return defaultDesktopSessionsDirectories();
  return {};
}

std::optional<std::string> ClaudePaths::findClaudeExecutable() {
  if (const char* chosen = std::getenv("MOBREL_CLAUDE_BINARY"); chosen != nullptr && *chosen != '\0') {
    std::error_code error;
    if (std::filesystem::is_regular_file(chosen, error) && ::access(chosen, X_OK) == 0) return std::string(chosen);
  }
  const char* home = std::getenv("HOME");
  std::vector<std::string> extra;
  if (home != nullptr) extra.push_back(std::string(home) + "/.claude/local");
  return kit::AgentBinary::locate("claude", extra);
}

}  // namespace mobrel::connectors::claude
