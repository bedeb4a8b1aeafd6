// Where agents' command-line programs live, and the environment a child agent runs under.
//
// The search list is fixed: the host process's own PATH is never consulted, so what is found
// does not depend on how the host was started. The directories are those that the usual
// installers use on Linux (a personal bin folder, Linuxbrew, /usr/local, npm's global prefix,
// bun, volta, pnpm, the system folder) and nvm's node versions, newest first.
//
// Everything here is synchronous, takes no locks and may be called from any thread; it reads
// the file system and $HOME when called. Nothing throws: a missing program is nullopt.
#pragma once

#include "MobrelConnectorKit/runtime/platform_path.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {

namespace AgentBinary {

using Environment = PlatformPath::Environment;

// Searched in this order; a leading "~" is expanded at lookup time.
const std::vector<std::string>& standardSearchDirectories();

inline constexpr std::string_view kNodeVersionsRoot = "~/.nvm/versions/node";
inline constexpr std::string_view kFallbackSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::string_view kNPMConfigFile = "~/.npmrc";

// The first executable regular file named `name` in `extraDirectories` (in order), then the
// standard directories, then the bin folder of the npm prefix that ~/.npmrc sets, then the nvm
// node versions. A name that is empty, "." or "..", or holds "/" or NUL is never found: it
// could point outside the directories searched.
std::optional<std::string> locate(std::string_view name, const std::vector<std::string>& extraDirectories = {});
std::optional<std::string> locatePi();
std::optional<std::string> locateHermes();
std::optional<std::string> locateOpenClaw();

// "<root>/<version>/bin" for every entry of the nvm node-versions root, highest version first
// (digit runs compare as numbers, so v20.11.1 precedes v9.11.2). Empty when the root cannot
// be listed. Entries are not checked to be folders.
std::vector<std::string> nvmBinDirectories();

// "<prefix>/bin" when ~/.npmrc sets an absolute (or "~/"-relative) "prefix"; else empty.
std::vector<std::string> npmPrefixBinDirectories();

// The executable's folder, then the folder of its link-resolved path when that differs.
std::vector<std::string> executableDirectories(std::string_view executablePath);

// `base` with PATH set to the executable's folders followed by base's PATH entries (or the
// fallback search path when base has no PATH), empty entries and the executable's folders
// removed from the rest; then `extra` merged over it (so a PATH in `extra` wins).
Environment childEnvironment(std::string_view executablePath, const Environment& extra, const Environment& base);

// The host process's environment as a map (the usual `base`).
Environment processEnvironment();

// "~" and a leading "~/" become the home folder; every other path is returned unchanged.
std::string expandTilde(std::string_view path);

// Orders texts as version numbers read: digit runs compare by value, everything else by
// code unit. Negative, zero or positive like strcmp.
int compareNumerically(std::string_view a, std::string_view b);

}  // namespace AgentBinary

// Where Pi keeps its state.
struct PiPaths {
  static std::filesystem::path defaultAgentDirectory();  // ~/.pi/agent

  std::filesystem::path agentDirectory = defaultAgentDirectory();

  std::filesystem::path sessionsDirectory() const { return agentDirectory / "sessions"; }
  bool directoryExists() const;
  bool operator==(const PiPaths&) const = default;
};

// Where Hermes keeps its state.
struct HermesPaths {
  static std::filesystem::path defaultHermesHome();  // ~/.hermes

  std::filesystem::path hermesHome = defaultHermesHome();

  // hermesHome/state.db, only while it exists as a regular file.
  std::optional<std::filesystem::path> stateDatabase() const;
  bool directoryExists() const;
  bool operator==(const HermesPaths&) const = default;
};

// Where OpenClaw keeps its state.
struct OpenClawPaths {
  static std::filesystem::path defaultStateDirectory();  // ~/.openclaw
  // The gateway port when the configuration names none.
  static constexpr int defaultGatewayPort = 18789;

  std::filesystem::path stateDirectory = defaultStateDirectory();

  std::filesystem::path configFile() const { return stateDirectory / "openclaw.json"; }
  bool directoryExists() const;
  bool operator==(const OpenClawPaths&) const = default;
};

}  // namespace mobrel::kit
