#include "connectors/deepseek-harness/dsh_installation.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/agents/version_probe.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/regular_file.hpp"
#include "platform/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

namespace mobrel::connectors::dsh {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string homeFolder() { return kit::AgentBinary::expandTilde("~"); }

bool ownedSafely(const struct stat& info) {
  if (info.st_uid != ::getuid() && info.st_uid != 0) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// At most the first `limit` bytes; nothing unless it is a regular file (opened non-blocking,
// so a FIFO in its place never holds the caller).
std::optional<std::string> readText(const fs::path& path, std::size_t limit = 1 << 20) {
  try {
    return kit::RegularFile::open(path.string(), kit::FinalLink::follow)->readText(0, limit);
  } catch (const kit::RegularFileError&) {
    return std::nullopt;
  }
}

// The string that follows <key>name</key> in an XML property list.
std::optional<std::string> plistString(std::string_view text, std::string_view key) {
  const std::string marker = "<key>" + std::string(key) + "</key>";
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + marker.size());
  const auto first = rest.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  rest = rest.substr(first);
  if (!rest.starts_with("<string>")) return std::nullopt;
  rest.remove_prefix(8);
  const auto end = rest.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, end));
}

}  // namespace

// ---- DshVersion ----

std::optional<DshVersion> DshVersion::parse(std::string_view text) {
  text = text.substr(0, text.find('+'));
  std::string_view core = text;
  std::optional<std::string_view> pre;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3) return std::nullopt;
  DshVersion version;
  auto major = decimal(numbers[0]), minor = decimal(numbers[1]), patch = decimal(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (pre) {
    version.prerelease = split(*pre, '.');
    for (const auto& identifier : version.prerelease) {
      if (identifier.empty()) return std::nullopt;
    }
  }
  return version;
}

bool operator<(const DshVersion& a, const DshVersion& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  if (a.patch != b.patch) return a.patch < b.patch;
  if (a.prerelease.empty()) return false;
  if (b.prerelease.empty()) return true;
  const auto shared = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    if (x == y) continue;
    const auto nx = decimal(x), ny = decimal(y);
    if (nx && ny) return *nx < *ny;
    if (nx) return true;
    if (ny) return false;
    return x < y;
  }
  return a.prerelease.size() < b.prerelease.size();
}

std::string DshVersion::description() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < prerelease.size(); ++i) text += (i == 0 ? "-" : ".") + prerelease[i];
  return text;
}

// ---- DshPaths ----

DshPaths DshPaths::defaultHome() { return DshPaths{fs::path(homeFolder()) / ".dsh"}; }

fs::path DshPaths::npxCacheDirectory() { return fs::path(homeFolder()) / ".npm" / "_npx"; }

bool DshPaths::hasSessionsDirectory() const {
  std::error_code error;
  return fs::is_directory(sessionsDirectory(), error);
}

std::optional<DshPaths::NpxPackage> DshPaths::newestNpxPackage(const fs::path& npxCache) {
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(npxCache, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error && names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  std::optional<NpxPackage> best;
  for (const auto& name : names) {
    const auto directory = npxCache / name / "node_modules" / "@deepseek-ai" / "dsh";
    const auto text = readText(directory / "package.json");
    if (!text) continue;
    kit::JSONValue manifest;
    try {
      manifest = kit::JSONValue::parse(*text);
    } catch (const std::exception&) {
      continue;
    }
    const auto* packageName = manifest["name"];
    const auto* versionText = manifest["version"];
    if (!packageName || !packageName->stringValue() || *packageName->stringValue() != "@deepseek-ai/dsh") continue;
    if (!versionText || !versionText->stringValue()) continue;
    const auto version = DshVersion::parse(*versionText->stringValue());
    if (!version) continue;
    if (!fs::exists(directory / "lib" / "bin.js", error)) continue;
    if (!best || best->version < *version) best = NpxPackage{directory, *version};
  }
  return best;
}

// ---- DshInstallation ----

bool DshInstallation::isTrustedFile(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ownedSafely(info);
}

bool DshInstallation::isTrustedExecutable(const fs::path& path) {
  return isTrustedFile(path) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<fs::path> DshInstallation::appBundleCandidates() {
  return {"/Applications/DeepSeek Harness.app", fs::path(homeFolder()) / "Applications" / "DeepSeek Harness.app"};
}

std::vector<std::string> DshInstallation::nodeCandidates() {
  std::vector<std::string> candidates;
  for (const auto& folder : kit::AgentBinary::standardSearchDirectories()) {
    candidates.push_back(kit::AgentBinary::expandTilde(folder) + "/node");
  }
  for (const auto& folder : kit::AgentBinary::nvmBinDirectories()) {
    candidates.push_back(kit::AgentBinary::expandTilde(folder) + "/node");
  }
  return candidates;
}

std::optional<std::string> DshInstallation::findNode(const std::vector<std::string>& candidates,
                                                     const NodeVersion& nodeVersion) {
  std::set<std::string> tried;
  for (const auto& candidate : candidates) {
    if (!isTrustedExecutable(candidate)) continue;
    std::error_code error;
    const auto resolved = fs::canonical(candidate, error);
    if (error || !tried.insert(resolved.string()).second) continue;
    const auto version = nodeVersion(candidate);
    if (!version || *version < DshVersion::minimumNode()) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<DshVersion> DshInstallation::nodeVersion(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<DshVersion>> cache;
  std::error_code error;
  const auto resolved = fs::canonical(path, error);
  std::string key = (error ? fs::path(path) : resolved).string() + "|";
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    key += std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
  } else {
    key += "0";
  }
  {
    std::lock_guard guard(mutex);
    if (auto found = cache.find(key); found != cache.end()) return found->second;
  }
  auto version = probeNodeVersion(path);
  std::lock_guard guard(mutex);
  cache[key] = version;
  return version;
}

std::optional<DshVersion> DshInstallation::probeNodeVersion(const std::string& path) {
  const auto output = kit::runVersionProbe(path, std::chrono::milliseconds(3000));
  if (!output) return std::nullopt;
  std::string_view text = *output;
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (text.starts_with('v')) text.remove_prefix(1);
  return DshVersion::parse(text);
}

std::optional<DshInstallation> DshInstallation::newestAppBundle(const std::vector<fs::path>& bundles,
                                                                const std::optional<std::string>& node) {
  std::optional<std::pair<DshVersion, DshInstallation>> best;
  for (const auto& bundle : bundles) {
    const auto program = bundle / "Contents" / "Resources" / "runtime" / "cli" / "bin" / "dsh";
    if (!isTrustedExecutable(program)) continue;
    const auto text = readText(bundle / "Contents" / "Info.plist");
    if (!text) continue;
    if (plistString(*text, "CFBundleIdentifier") != std::optional<std::string>("com.deepseek.dsh")) continue;
    const auto versionText = plistString(*text, "CFBundleShortVersionString");
    if (!versionText) continue;
    const auto version = DshVersion::parse(*versionText);
    if (!version) continue;
    if (best && !(best->first < *version)) continue;
    best.emplace(*version, DshInstallation{Kind::binary, program.string(), {}, *versionText, node});
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::optional<DshInstallation> DshInstallation::detect(const DetectOptions& options) {
  auto binaryAt = [&](const std::string& path) {
    std::vector<std::string> nodes;
    for (const auto& folder : kit::AgentBinary::executableDirectories(path)) nodes.push_back(folder + "/node");
    nodes.insert(nodes.end(), options.nodes.begin(), options.nodes.end());
    return DshInstallation{Kind::binary, path, {}, std::nullopt, findNode(nodes, options.nodeVersion)};
  };
  if (options.configured) {
    if (isTrustedExecutable(*options.configured)) return binaryAt(*options.configured);
    platform::log("dsh")->warn("the configured dsh program is not used: it is missing, not executable, or "
                               "writable by another user");
    return std::nullopt;
  }
  if (!options.bundles.empty()) {
    if (auto bundle = newestAppBundle(options.bundles, findNode(options.nodes, options.nodeVersion))) return bundle;
  }
  if (options.lookup) {
    if (auto path = options.lookup("dsh")) {
      if (isTrustedExecutable(*path)) return binaryAt(*path);
      platform::log("dsh")->warn("dsh on the search path is skipped: another user may change it");
    }
  }
  const auto package = DshPaths::newestNpxPackage(options.npxCache);
  if (!package) return std::nullopt;
  const auto script = package->directory / "lib" / "bin.js";
  if (!isTrustedFile(script)) {
    platform::log("dsh")->warn("the npx-cache package of dsh is skipped: another user may change it");
    return std::nullopt;
  }
  const auto node = findNode(options.nodes, options.nodeVersion);
  if (!node) return std::nullopt;
  platform::log("dsh")->info("dsh from the npx cache: {} (version {})", package->directory.string(),
                             package->version.description());
  return DshInstallation{Kind::npxCache, *node, {script.string()}, package->version.description(), *node};
}

std::optional<DshInstallation> DshInstallation::detectDefault(std::optional<std::string> configured) {
  return detect(DetectOptions{
      .configured = std::move(configured),
      .lookup = [](std::string_view name) { return kit::AgentBinary::locate(name); },
      .npxCache = DshPaths::npxCacheDirectory(),
      .bundles = appBundleCandidates(),
      .nodes = nodeCandidates(),
      .nodeVersion = [](const std::string& path) { return nodeVersion(path); },
  });
}

std::vector<std::string> DshInstallation::acpArguments() const {
  auto arguments = leadingArguments;
  arguments.push_back("--profile");
  arguments.push_back("acp");
  return arguments;
}

// ---- DshInstallationProbe ----

std::optional<DshInstallation> DshInstallationProbe::installation() {
  {
    std::lock_guard guard(lock_);
    if (state_ != State::notYet) return cached_;
  }
  return refresh();
}

std::optional<DshInstallation> DshInstallationProbe::refresh() {
  auto found = detect_ ? detect_() : std::nullopt;
  std::lock_guard guard(lock_);
  state_ = found ? State::found : State::nothing;
  cached_ = found;
  return found;
}

std::shared_ptr<DshInstallationProbe> DshInstallationProbe::shared() {
  static const auto probe = std::make_shared<DshInstallationProbe>([] {
    const char* configured = std::getenv(std::string(configuredProgramVariable).c_str());
    return DshInstallation::detectDefault(configured != nullptr && *configured != '\0'
                                              ? std::optional<std::string>(configured)
                                              : std::nullopt);
  });
  return probe;
}

}  // namespace mobrel::connectors::dsh
