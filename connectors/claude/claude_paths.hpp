// Where Claude Code lives on this computer: its home folder (settings, transcripts), the
// folders in which the Claude desktop application records the sessions it runs, and the
// `claude` executable to launch.
//
// Synchronous; findClaudeExecutable may block up to about 3 s per candidate whose version
// has to be asked (`claude --version`, killed after 3 s). Versions of unchanged files are
// cached for the life of the process (a failed probe too).
//
// Beyond the bare lookup: an executable is taken only from a file (after its links are
// resolved) owned by this user or root and not writable by others, so nobody else can put a
// program where the agent will run it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::claude {

using ClaudeVersion = std::vector<int>;

struct ClaudePaths {
  std::filesystem::path claudeHome;
  std::vector<std::filesystem::path> desktopSessionsDirectories;

  // No directory list given: the default one for the default home only, so a custom or
  // temporary home never sees the real desktop application's records.
  explicit ClaudePaths(std::filesystem::path home,
                       std::optional<std::vector<std::filesystem::path>> desktopDirectories = std::nullopt);

  std::filesystem::path projectsDirectory() const { return claudeHome / "projects"; }
  std::filesystem::path settingsFile() const { return claudeHome / "settings.json"; }
  std::filesystem::path settingsBackupFile() const { return claudeHome / "settings.json.mobrel.bak"; }

  // ~/.claude
  static std::filesystem::path defaultClaudeHome();
  // ~/Library/Application Support/Claude/claude-code-sessions
  static std::vector<std::filesystem::path> defaultDesktopSessionsDirectories();
  static std::vector<std::filesystem::path> sessionsDirectoriesFor(
      const std::filesystem::path& claudeHome, const std::optional<std::vector<std::filesystem::path>>& given);
  // The desktop application's own Claude Code copies, one folder per version.
  static std::filesystem::path desktopClaudeCodeDirectory();
  static std::vector<std::filesystem::path> standardExecutableLocations();
  static constexpr std::string_view desktopExecutableRelativePath = "claude.app/Contents/MacOS/claude";

  static bool isExistingDirectory(const std::filesystem::path& path);
  // A regular, executable file (links resolved) owned by this user or root and not writable
  // by others.
  static bool isTrustedExecutable(const std::filesystem::path& path);

  // MOBREL_CLAUDE_BINARY when it names a trusted executable; otherwise the command-line
  // installation and the desktop copy, the newer version winning (the command line on a tie).
  static std::optional<std::string> findClaudeExecutable();
  // The command-line candidate, then the desktop candidate; either may be missing.
  static std::vector<std::string> executableCandidates();
  static std::optional<std::string> newestDesktopExecutable(const std::filesystem::path& directory,
                                                            std::string_view relativePath);
  // Of two candidates, the one findClaudeExecutable takes (versions asked in list order).
  static std::string chooseExecutable(const std::vector<std::string>& candidates);

  static std::optional<ClaudeVersion> claudeExecutableVersion(const std::string& path);
  // A version-named folder among the last six components of a path.
  static std::optional<ClaudeVersion> claudeVersionFromPath(const std::string& path);
  static std::optional<ClaudeVersion> probeClaudeVersion(const std::string& path);
  // "2.1.3 (Claude Code)" gives [2, 1, 3]; anything but three numbers gives nothing.
  static std::optional<ClaudeVersion> parseClaudeVersion(std::string_view text);
};

}  // namespace mobrel::connectors::claude
