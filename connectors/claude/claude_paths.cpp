#include "connectors/claude/claude_paths.hpp"
#include "MobrelConnectorKit/runtime/stable_sort.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/agents/version_probe.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "connectors/claude/claude_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

extern char** environ;

namespace mobrel::connectors::claude {

namespace fs = std::filesystem;

namespace {

fs::path homeDirectory() {
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : "/");
}

std::optional<int> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (text.front() == '-' || text.front() == '+') return std::nullopt;
  return value;
}

// Every dot-separated part a decimal integer (any number of parts).
std::optional<ClaudeVersion> versionName(std::string_view name) {
  ClaudeVersion version;
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    const auto part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto number = decimal(part);
    if (!number) return std::nullopt;
    version.push_back(*number);
    if (dot == std::string_view::npos) return version;
    start = dot + 1;
  }
}

std::optional<fs::file_time_type> modificationTime(const fs::path& path) {
  std::error_code error;
  auto time = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return time;
}

std::mutex& cacheLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, std::optional<ClaudeVersion>>& versionCache() {
  static std::map<std::string, std::optional<ClaudeVersion>> cache;
  return cache;
}

constexpr auto kProbeTimeout = std::chrono::seconds(3);

}  // namespace

ClaudePaths::ClaudePaths(fs::path home, std::optional<std::vector<fs::path>> desktopDirectories)
    : claudeHome(std::move(home)), desktopSessionsDirectories(sessionsDirectoriesFor(claudeHome, desktopDirectories)) {}

fs::path ClaudePaths::defaultClaudeHome() { return homeDirectory() / ".claude"; }

fs::path ClaudePaths::desktopClaudeCodeDirectory() {
  return homeDirectory() / "Library" / "Application Support" / "Claude" / "claude-code";
}

std::vector<fs::path> ClaudePaths::defaultDesktopSessionsDirectories() {
  return {desktopClaudeCodeDirectory().parent_path() / "claude-code-sessions"};
}

std::vector<fs::path> ClaudePaths::sessionsDirectoriesFor(const fs::path& claudeHome,
                                                          const std::optional<std::vector<fs::path>>& given) {
  if (given) return *given;
  if (claudeHome.lexically_normal() == defaultClaudeHome().lexically_normal()) return defaultDesktopSessionsDirectories();
  return {};
}

std::vector<fs::path> ClaudePaths::standardExecutableLocations() {
  return {homeDirectory() / ".local" / "bin" / "claude", "/opt/homebrew/bin/claude", "/usr/local/bin/claude",
          "/usr/bin/claude"};
}

bool ClaudePaths::isExistingDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool ClaudePaths::isTrustedExecutable(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (info.st_uid != ::getuid() && info.st_uid != 0) return false;
  if ((info.st_mode & S_IWOTH) != 0) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> ClaudePaths::newestDesktopExecutable(const fs::path& directory, std::string_view relativePath) {
  struct Entry {
    std::string name;
    ClaudeVersion version;
  };
  std::vector<Entry> entries;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    auto name = it->path().filename().string();
    if (auto version = versionName(name)) entries.push_back({std::move(name), std::move(*version)});
  }
  kit::stableSort(entries, [](const Entry& a, const Entry& b) { return versionIsGreater(a.version, b.version); });
  for (const auto& entry : entries) {
    const auto own = directory / entry.name / relativePath;
    if (isTrustedExecutable(own)) return own.string();
    std::optional<fs::path> best;
    std::optional<fs::file_time_type> bestTime;
    std::error_code inner;
    for (fs::directory_iterator it(directory / entry.name, inner), end; !inner && it != end; it.increment(inner)) {
      const auto candidate = it->path() / relativePath;
      if (!isTrustedExecutable(candidate)) continue;
      const auto time = modificationTime(candidate).value_or(fs::file_time_type::min());
      if (!best || time > *bestTime) {
        best = candidate;
        bestTime = time;
      }
    }
    if (best) return best->string();
  }
  return std::nullopt;
}

std::vector<std::string> ClaudePaths::executableCandidates() {
  std::vector<std::string> candidates;
  std::optional<std::string> commandLine;
  for (const auto& location : standardExecutableLocations()) {
    if (isTrustedExecutable(location)) {
      commandLine = location.string();
      break;
    }
  }
  if (!commandLine) {
    if (auto found = kit::AgentBinary::locate("claude"); found && isTrustedExecutable(*found)) commandLine = found;
  }
  if (commandLine) candidates.push_back(*commandLine);
  if (auto desktop = newestDesktopExecutable(desktopClaudeCodeDirectory(), desktopExecutableRelativePath))
    candidates.push_back(*desktop);
  return candidates;
}

std::string ClaudePaths::chooseExecutable(const std::vector<std::string>& candidates) {
  if (candidates.size() == 1) return candidates.front();
  const auto first = claudeExecutableVersion(candidates[0]);
  const auto second = claudeExecutableVersion(candidates[1]);
  if (second && (!first || versionIsGreater(*second, *first))) return candidates[1];
  return candidates[0];
}

std::optional<std::string> ClaudePaths::findClaudeExecutable() {
  if (const char* chosen = std::getenv("MOBREL_CLAUDE_BINARY"); chosen != nullptr && *chosen != '\0') {
    if (isTrustedExecutable(chosen)) return std::string(chosen);
  }
  const auto candidates = executableCandidates();
  if (candidates.empty()) return std::nullopt;
  return chooseExecutable(candidates);
}

std::optional<ClaudeVersion> ClaudePaths::parseClaudeVersion(std::string_view text) {
  const auto space = text.find(' ');
  const auto token = text.substr(0, space);
  ClaudeVersion version;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const auto dot = token.find('.', start);
    auto number = decimal(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!number) return std::nullopt;
    version.push_back(*number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (version.size() != 3) return std::nullopt;
  return version;
}

std::optional<ClaudeVersion> ClaudePaths::claudeVersionFromPath(const std::string& path) {
  std::vector<std::string_view> components;
  std::string_view rest = path;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto end = rest.find_first_of("/\\", start);
    const auto piece = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) components.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::size_t first = components.size() > 6 ? components.size() - 6 : 0;
  for (std::size_t i = components.size(); i > first; --i) {
    if (auto version = parseClaudeVersion(components[i - 1])) return version;
  }
  return std::nullopt;
}

std::optional<ClaudeVersion> ClaudePaths::claudeExecutableVersion(const std::string& path) {
  std::error_code error;
  auto resolved = fs::canonical(path, error);
  const std::string real = error ? path : resolved.string();
  if (auto version = claudeVersionFromPath(real)) return version;
  std::string key = real + "|";
  struct stat info {};
  if (::stat(real.c_str(), &info) == 0) {
    key += std::to_string(info.st_size) + "|" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
  } else {
    key += "|";
  }
  {
    std::lock_guard lock(cacheLock());
    if (auto found = versionCache().find(key); found != versionCache().end()) return found->second;
  }
  auto version = probeClaudeVersion(path);
  std::lock_guard lock(cacheLock());
  versionCache()[key] = version;
  return version;
}

std::optional<ClaudeVersion> ClaudePaths::probeClaudeVersion(const std::string& path) {
  const auto output = kit::runVersionProbe(path, kProbeTimeout);
  if (!output) return std::nullopt;
  return parseClaudeVersion(protocol::unicode::trimmed(kit::decodeUTF8Lossy(*output)));
}

}  // namespace mobrel::connectors::claude
