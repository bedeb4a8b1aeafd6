// Where Codex keeps things on this computer: the real `codex` executable (inside a desktop
// application, or installed by npm or another package tool) and the newest of Codex's own
// SQLite databases in its home. Pure look-ups; nothing is created or changed. Safe from any
// thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::codex {

// The file-system probes the look-ups use, replaceable in tests.
struct CodexFileProbe {
  // An executable regular file (links followed).
  std::function<bool(const std::string&)> isExecutable;
  // The `codex` found on the agents' search directories.
  std::function<std::optional<std::string>()> locateOnSearchPath;
  // Executables inside desktop applications, tried in order.
  std::vector<std::string> applicationExecutables;

  static CodexFileProbe system();
};

// The npm platform package and target triple whose native executable an npm installation
// of Codex carries on this build.
struct CodexNativePlatform {
  std::string_view packageSuffix;  // "linux-x64": @openai/codex-linux-x64
  std::string_view triple;         // "x86_64-unknown-linux-musl"
};
CodexNativePlatform codexNativePlatform() noexcept;

struct CodexPaths {
  std::filesystem::path codexHome;

  // The newest "<prefix>_<integer>.sqlite" in codexHome (greatest integer; among equal
  // integers the first listed), or nullopt.
  std::optional<std::filesystem::path> latestDatabase(std::string_view prefix) const;
  std::optional<std::filesystem::path> latestStateDatabase() const { return latestDatabase("state"); }
  std::optional<std::filesystem::path> latestHistoryDatabase() const { return latestDatabase("thread_history"); }

  // The four executables inside the ChatGPT and Codex desktop applications, in order.
  static const std::vector<std::string>& applicationExecutables();

  // The real codex: a desktop application's, else the one on the search path, with an npm
  // shim (".../@openai/codex/bin/codex.js") replaced by its native executable when present.
  static std::optional<std::string> locateCodexExecutable(const CodexFileProbe& probe = CodexFileProbe::system());
  // The codex this computer runs: MOBREL_CODEX_BINARY when it names an executable, else the
  // located one. What runs and what the status and resume lines name must be the same file.
  static std::optional<std::string> configuredCodexExecutable();
  // The native executable of an npm package directory ending in "/@openai/codex".
  static std::optional<std::string> npmVendorExecutable(std::string_view packageDirectory,
                                                        const CodexFileProbe& probe = CodexFileProbe::system());
  // The first of "Contents/Resources/codex-cli/bin/codex" and "Contents/Resources/codex"
  // inside an application bundle.
  static std::optional<std::string> bundledExecutable(const std::filesystem::path& bundle,
                                                      const CodexFileProbe& probe = CodexFileProbe::system());
};

}  // namespace mobrel::connectors::codex
