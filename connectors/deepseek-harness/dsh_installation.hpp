// Where DeepSeek Harness keeps its state (DshPaths) and how to run it (DshInstallation): its
// desktop application's program, a `dsh` on the search path, or the npm package that `npx`
// left in its cache (run under `node`), found in that order unless a configured program is
// given, which then wins over the search.
//
// Only a program that its owner (this user or root) alone may change is ever taken: a `dsh`,
// `node` or package script that another user could rewrite would run that user's code as us.
//
// Synchronous; detection touches the file system and may run `node --version` (3 s limit,
// remembered per file and modification time). DshInstallationProbe is safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::dsh {

struct DshVersion {
  std::int64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;

  static std::optional<DshVersion> parse(std::string_view text);
  static DshVersion minimumNode() { return {22, 15, 0, {}}; }
  std::string description() const;
  bool operator==(const DshVersion&) const = default;
  friend bool operator<(const DshVersion& a, const DshVersion& b);
  friend bool operator>(const DshVersion& a, const DshVersion& b) { return b < a; }
  friend bool operator<=(const DshVersion& a, const DshVersion& b) { return !(b < a); }
  friend bool operator>=(const DshVersion& a, const DshVersion& b) { return !(a < b); }
};

struct DshPaths {
  std::filesystem::path home;

  static DshPaths defaultHome();
  static std::filesystem::path npxCacheDirectory();

  std::filesystem::path sessionsDirectory() const { return home / "sessions"; }
  std::filesystem::path credentialsFile() const { return home / ".credentials.yaml"; }
  std::filesystem::path projectionCacheDirectory() const { return home / "storages/session_projcache/sessions"; }
  std::filesystem::path projectionCacheFile(std::string_view sessionId) const {
    return projectionCacheDirectory() / (std::string(sessionId) + ".json");
  }
  std::map<std::string, std::string> childEnvironment() const { return {{"DSH_HOME", home.string()}}; }
  bool hasSessionsDirectory() const;

  struct NpxPackage {
    std::filesystem::path directory;
    DshVersion version;
    bool operator==(const NpxPackage&) const = default;
  };
  static std::optional<NpxPackage> newestNpxPackage(const std::filesystem::path& npxCache);

  bool operator==(const DshPaths&) const = default;
};

struct DshInstallation {
  enum class Kind { binary, npxCache };
  Kind kind = Kind::binary;
  std::string executable;
  std::vector<std::string> leadingArguments;
  std::optional<std::string> version;
  std::optional<std::string> node;

  using Lookup = std::function<std::optional<std::string>(std::string_view)>;
  using NodeVersion = std::function<std::optional<DshVersion>(const std::string&)>;

  struct DetectOptions {
    // A program the user configured: taken (with a usable node beside it) instead of the search.
    std::optional<std::string> configured;
    Lookup lookup;
    std::filesystem::path npxCache;
    std::vector<std::filesystem::path> bundles;
    std::vector<std::string> nodes;
    NodeVersion nodeVersion;
  };

  static std::vector<std::filesystem::path> appBundleCandidates();
  static std::vector<std::string> nodeCandidates();
  static std::optional<std::string> findNode(const std::vector<std::string>& candidates, const NodeVersion& nodeVersion);
  static std::optional<DshVersion> nodeVersion(const std::string& path);
  static std::optional<DshVersion> probeNodeVersion(const std::string& path);
  static std::optional<DshInstallation> newestAppBundle(const std::vector<std::filesystem::path>& bundles,
                                                        const std::optional<std::string>& node);
  static std::optional<DshInstallation> detect(const DetectOptions& options);
  // The composition the host uses: the search path, the npx cache, the bundles, the node
  // candidates and the cached node probe, with `configured` in front of them.
  static std::optional<DshInstallation> detectDefault(std::optional<std::string> configured = std::nullopt);

  // An executable regular file (links followed) owned by this user or root that neither its
  // group nor other users may write.
  static bool isTrustedExecutable(const std::filesystem::path& path);
  // The same ownership rule for a file that another program runs (a package's script).
  static bool isTrustedFile(const std::filesystem::path& path);

  std::vector<std::string> acpArguments() const;
  bool operator==(const DshInstallation&) const = default;
};

class DshInstallationProbe {
 public:
  // The environment variable that names the user's own dsh program (the shared probe's
  // configured program).
  static constexpr std::string_view configuredProgramVariable = "MOBREL_DSH_PATH";
  using Detect = std::function<std::optional<DshInstallation>()>;
  explicit DshInstallationProbe(Detect detect) : detect_(std::move(detect)) {}

  std::optional<DshInstallation> installation();
  std::optional<DshInstallation> refresh();
  static std::shared_ptr<DshInstallationProbe> shared();

 private:
  enum class State { notYet, nothing, found };
  std::mutex lock_;
  State state_ = State::notYet;
  std::optional<DshInstallation> cached_;
  Detect detect_;
};

}  // namespace mobrel::connectors::dsh
