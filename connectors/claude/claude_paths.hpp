// Where Claude Code lives on this computer: its home folder and its executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::connectors::claude {

struct ClaudePaths {
  // ~/.claude
  static std::filesystem::path defaultClaudeHome();
  // Where the Claude desktop application keeps one record per Claude Code session it runs
  // (~/Library/Application Support/Claude/claude-code-sessions).
  static std::vector<std::filesystem::path> defaultDesktopSessionsDirectories();
  // The given list, else the default one for the default home only: a custom or temporary
  // home never sees the real desktop application's records.
  static std::vector<std::filesystem::path> desktopSessionsDirectories(
      const std::filesystem::path& claudeHome, const std::optional<std::vector<std::filesystem::path>>& given);
  // MOBREL_CLAUDE_BINARY when it names an executable file, else `claude` in the usual
  // installation folders and on PATH; nothing when none is installed.
  static std::optional<std::string> findClaudeExecutable();
};

}  // namespace mobrel::connectors::claude
