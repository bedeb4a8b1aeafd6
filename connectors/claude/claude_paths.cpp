#include "connectors/claude/claude_paths.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"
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
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return versionIsGreater(a.version, b.version); });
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
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string argument0 = path;
  std::string argument1 = "--version";
  char* argv[] = {argument0.data(), argument1.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return std::nullopt;
  }
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd poller{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&poller, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 64 * 1024) output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  // The child closed its output (or was killed): it ends now; wait for it, bounded again.
  const auto reapDeadline = std::chrono::steady_clock::now() + kProbeTimeout;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > reapDeadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    ::usleep(5000);
  }
  if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return parseClaudeVersion(protocol::unicode::trimmed(kit::decodeUTF8Lossy(output)));
}

}  // namespace mobrel::connectors::claude
