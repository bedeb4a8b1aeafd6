// The executable's entry: it stands in for the Codex command-line tool. Started by the Codex
// desktop application as `codex app-server` it runs the desktop bridge; started by anything
// else (or with other arguments) it runs the real codex with the same arguments, standard
// streams and environment (less the wrapper's own variables) and ends with its status.
#pragma once

#include "platform/running_applications.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::codex {

namespace CodexBridgeInvocation {

inline constexpr std::string_view desktopBundleIdentifier = "com.openai.codex";

// Whether the first argument that is not a global option is exactly "app-server".
bool isAppServer(const std::vector<std::string>& arguments);
// Started by the desktop application (exact bundle identifier) as `codex app-server`.
bool shouldBridge(const std::vector<std::string>& arguments, const std::optional<std::string>& parentBundleIdentifier);

}  // namespace CodexBridgeInvocation

struct CodexBridgeEntry {
  static constexpr int kUnavailableStatus = 69;
  static constexpr int kCannotStartStatus = 70;
  static constexpr std::string_view kUnavailableText = "Mobrel: Codex executable unavailable\n";
  static constexpr std::string_view kCannotStartText = "Mobrel: Codex executable could not start\n";
  static constexpr std::string_view kBridgeCannotStartText = "Mobrel: Codex desktop bridge could not start\n";

  // The process's arguments without the program path, and its environment.
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  // Who the parent process is.
  std::shared_ptr<platform::RunningApplications> applications = platform::RunningApplications::system();

  // Runs the wrapper to its end and returns the status the process must exit with. Writes
  // only the texts above to standard error.
  int run() const;

  static std::map<std::string, std::string> processEnvironment();
};

}  // namespace mobrel::connectors::codex
