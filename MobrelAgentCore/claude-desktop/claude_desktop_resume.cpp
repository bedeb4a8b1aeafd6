/*
 * Links a Claude task to its session in the desktop application, without keeping any state.
 * sessionID() is the gate: resumeURL() and hasLocalSession() both go through it, so only UUID text
 * reaches the link and the file name. supportsResume() is separate and compares versions parsed by
 * parseVersion().
 */
#include "MobrelAgentCore/claude-desktop/claude_desktop_resume.hpp"

#include "connectors/claude/claude_support.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace mobrel::core {

namespace fs = std::filesystem;

fs::path ClaudeDesktopResume::defaultSessionsDirectory() {
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : "/") / "Library" / "Application Support" / "Claude" /
         "claude-code-sessions";
}

std::optional<std::string> ClaudeDesktopResume::sessionID(std::string_view taskId) {
  constexpr std::string_view prefix = "claude:";
  if (!taskId.starts_with(prefix)) return std::nullopt;
  const auto rest = taskId.substr(prefix.size());
  if (!connectors::claude::isClaudeSessionUUID(rest)) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> ClaudeDesktopResume::resumeURL(const protocol::TaskRecord& task) {
  if (task.source != protocol::TaskSource::claude) return std::nullopt;
  const auto session = sessionID(task.id);
  if (!session) return std::nullopt;
  // A UUID needs no escaping in a query value.
  return "claude://resume?session=" + *session;
}

// Skips to the first digit, then reads up to three dotted numbers: "Claude 1.1.9669-beta" gives
// [1, 1, 9669]. A piece that does not start with a digit or overflows int ends the reading, and
// the rest is filled with zeros, so "1.x" gives [1, 0, 0].
std::optional<std::vector<int>> ClaudeDesktopResume::parseVersion(std::string_view text) {
  const auto digit = text.find_first_of("0123456789");
  if (digit == std::string_view::npos) return std::nullopt;
  text.remove_prefix(digit);
  std::vector<int> numbers;
  std::size_t start = 0;
  for (int piece = 0; piece < 3; ++piece) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::size_t run = 0;
    while (run < part.size() && part[run] >= '0' && part[run] <= '9') ++run;
    if (run == 0) break;
    int value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + run, value);
    if (error != std::errc() || end != part.data() + run) break;
    numbers.push_back(value);
    // A suffix after the digits ends the version, even if more dots follow.
    if (run < part.size() || dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (numbers.empty()) return std::nullopt;
  numbers.resize(3, 0);
  return numbers;
}

bool ClaudeDesktopResume::supportsResume(std::string_view version) {
  const auto given = parseVersion(version);
  const auto minimum = parseVersion(minimumVersion);
  if (!given || !minimum) return false;
  // Asks whether the minimum is greater, so a version equal to it passes.
  return !connectors::claude::versionIsGreater(*minimum, *given);
}

std::optional<bool> ClaudeDesktopResume::hasLocalSession(std::string_view taskId, const fs::path& sessionsDirectory) {
  const auto session = sessionID(taskId);
  if (!session) return std::nullopt;
  const std::string file = "local_" + *session + ".json";
  std::error_code error;
  fs::directory_iterator top(sessionsDirectory, error);
  if (error) return std::nullopt;
  for (const auto& first : top) {
    std::error_code inner;
    // Looks two folder levels down, as in <first>/<second>/local_<session>.json. A first-level
    // entry that cannot be listed, such as a plain file, sets `inner` and is skipped without
    // failing the search.
    for (fs::directory_iterator it(first.path(), inner), end; !inner && it != end; it.increment(inner)) {
      std::error_code exists;
      // symlink_status does not follow links, so a link with this name counts even when its target
      // is gone.
      if (fs::exists(fs::symlink_status(it->path() / file, exists))) return true;
    }
  }
  return false;
}

}  // namespace mobrel::core
