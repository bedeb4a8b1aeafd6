// Handing a phone's Claude Code session over to the Claude desktop application: the link that
// names the session ("claude://resume?session=<id>"), the version gate of the application,
// and whether the application already keeps a local record of the session. Pure functions
// (hasLocalSession lists folders); total: bad input gives nothing or false, never an error.
// The desktop application does not exist on Linux: its folders are absent here and these
// answer nothing.
#pragma once

#include "MobrelProtocol/task_record.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::core {

struct ClaudeDesktopResume {
  static constexpr std::string_view bundleIdentifier = "com.anthropic.claudefordesktop";
  static constexpr std::string_view minimumVersion = "1.1.9669";
  // ~/Library/Application Support/Claude/claude-code-sessions
  static std::filesystem::path defaultSessionsDirectory();

  // The text after "claude:" when it is a UUID (as written); otherwise nothing.
  static std::optional<std::string> sessionID(std::string_view taskId);
  // Only for a Claude task whose id names a session.
  static std::optional<std::string> resumeURL(const protocol::TaskRecord& task);
  // Up to three leading numbers ("1.2" gives [1, 2, 0]); nothing without a digit.
  static std::optional<std::vector<int>> parseVersion(std::string_view text);
  static bool supportsResume(std::string_view version);
  // Whether "local_<session>.json" lies in an account folder of `sessionsDirectory`; nothing
  // when the task names no session or the folder cannot be listed.
  static std::optional<bool> hasLocalSession(std::string_view taskId, const std::filesystem::path& sessionsDirectory);
};

}  // namespace mobrel::core
