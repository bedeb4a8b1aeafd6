// Claude Code hooks for the sessions the user starts at the computer: a small shell script in
// the agent's state directory ("mobrel-claude-hook.sh") that forwards each hook payload to the
// agent's loopback hook server, and one command entry per hook event in Claude Code's user
// settings file ("settings.json" in the Claude home).
//
// Every operation is synchronous, takes the Claude home and the hook directory (the hook
// server's state directory: the script reads the port file and the secret file from its own
// folder), and runs on the caller's thread. The three that change files throw; isInstalled
// never does.
//
// The settings file is the user's: only its "hooks" member is touched, the user's own groups
// stay first in every list, and a rewrite keeps the file's mode (it may hold API keys). A
// settings file that does not parse, or is not an object, is left untouched and the failure
// is thrown. The one-time backup "settings.json.mobrel.bak" is a byte copy with the same mode.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mobrel::connectors::claude {

struct ClaudeHookInstaller {
  static constexpr std::string_view marker = "mobrel-claude-hook";
  static constexpr std::string_view scriptFileName = "mobrel-claude-hook.sh";
  static constexpr int scriptVersion = 2;
  static constexpr int permissionRequestTimeout = 1810;

  class Failure : public std::runtime_error {
   public:
    enum class Kind { settingsNotJSONObject, settingsNotJSON };
    // "<path> 不是一个 JSON 对象，没敢改它"
    static Failure settingsNotJSONObject(const std::filesystem::path& settings);
    static Failure settingsNotJSON(const std::filesystem::path& settings, const std::string& parserMessage);
    Kind kind() const noexcept { return kind_; }

   private:
    Failure(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
  };

  // The exact script (29 lines, no final line feed).
  static const std::string& scriptText();
  static std::filesystem::path scriptURL(const std::filesystem::path& hookDirectory);
  // The script's path in shell single quotes, as the settings entries carry it.
  static std::string quotedCommand(const std::filesystem::path& scriptPath);

  // Writes the script (0755), then merges one group of ours per event into the settings
  // file, after a one-time backup of an existing file.
  static void install(const std::filesystem::path& claudeHome, const std::filesystem::path& hookDirectory);
  // Removes every handler of ours from the settings file and deletes the script.
  static void uninstall(const std::filesystem::path& claudeHome, const std::filesystem::path& hookDirectory);
  // Every event has a handler whose command is exactly this script's quoted path.
  static bool isInstalled(const std::filesystem::path& claudeHome, const std::filesystem::path& hookDirectory) noexcept;
  // After an update: reinstalls incomplete or outdated entries, or rewrites a changed script,
  // when any entry of ours is present; true when something was written.
  static bool refreshIfInstalled(const std::filesystem::path& claudeHome, const std::filesystem::path& hookDirectory);

  // Whether the script file's bytes are the current text.
  static bool scriptIsCurrent(const std::filesystem::path& hookDirectory);
};

}  // namespace mobrel::connectors::claude
