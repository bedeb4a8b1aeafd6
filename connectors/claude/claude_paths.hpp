// Where Claude Code lives on this computer: its home folder and its executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mobrel::connectors::claude {

struct ClaudePaths {
  // ~/.claude
  static std::filesystem::path defaultClaudeHome();
  // MOBREL_CLAUDE_BINARY when it names an executable file, else `claude` in the usual
  // installation folders and on PATH; nothing when none is installed.
  static std::optional<std::string> findClaudeExecutable();
};

}  // namespace mobrel::connectors::claude
