/*
 * Finds files by probing names and reading one directory listing, and reports a miss as nullopt
 * instead of throwing for file-system errors. The executable look-up goes from the environment
 * override to the application paths, then the search path, and from an npm shim on to the native
 * binary beside it. Checks of candidate executables go through the probe, while the override and
 * the link resolution use the real file system. No state is kept between calls except one constant
 * list.
 */
#include "connectors/codex/codex_paths.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace mobrel::connectors::codex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShimSuffix = "/@openai/codex/bin/codex.js";
// Must stay the end of kShimSuffix: its length is what gets cut off to reach the package
// directory.
constexpr std::string_view kShimTail = "/bin/codex.js";

// The standard integer parser's rule: an optional sign, then decimal digits, all of it.
bool parsesAsInteger(std::string_view text, long long& out) {
  if (text.empty()) return false;
  std::string_view digits = text;
  // from_chars accepts a minus sign but no plus, so the plus is removed by hand. A number too
  // large for long long comes back as an error and is refused.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return error == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

CodexFileProbe CodexFileProbe::system() {
  return CodexFileProbe{
      .isExecutable = [](const std::string& path) { return kit::PlatformPath::isExecutable(path); },
      .locateOnSearchPath = [] { return kit::AgentBinary::locate("codex"); },
      .applicationExecutables = CodexPaths::applicationExecutables(),
  };
}

// Chosen when compiling: any target other than 64-bit ARM gets the x64 pair.
CodexNativePlatform codexNativePlatform() noexcept {
#if defined(__aarch64__)
  return {"linux-arm64", "aarch64-unknown-linux-musl"};
#else
  return {"linux-x64", "x86_64-unknown-linux-musl"};
#endif
}

const std::vector<std::string>& CodexPaths::applicationExecutables() {
  static const std::vector<std::string> paths = {
      "/Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex",
      "/Applications/ChatGPT.app/Contents/Resources/codex",
      "/Applications/Codex.app/Contents/Resources/codex-cli/bin/codex",
      "/Applications/Codex.app/Contents/Resources/codex",
  };
  return paths;
}

std::optional<fs::path> CodexPaths::latestDatabase(std::string_view prefix) const {
  std::error_code error;
  fs::directory_iterator it(codexHome, error);
  if (error) return std::nullopt;
  const std::string head = std::string(prefix) + "_";
  constexpr std::string_view tail = ".sqlite";
  std::optional<std::string> best;
  long long bestValue = 0;
  // A listing that fails midway ends the loop, and the best name seen so far still counts.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    // With prefix "state", "state_12.sqlite" leaves "12". "state_.sqlite" passes here but leaves
    // an empty middle, which the parser refuses.
    if (name.size() < head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) continue;
    const std::string_view middle = std::string_view(name).substr(head.size(), name.size() - head.size() - tail.size());
    long long value = 0;
    if (!parsesAsInteger(middle, value)) continue;
    // Compared as numbers, since as text "state_9" would beat "state_10". The test on best lets a
    // first value of zero or below win too.
    if (!best || value > bestValue) {
      best = name;
      bestValue = value;
    }
  }
  if (!best) return std::nullopt;
  return codexHome / *best;
}

std::optional<std::string> CodexPaths::configuredCodexExecutable() {
  if (const char* given = std::getenv("MOBREL_CODEX_BINARY"); given != nullptr && *given != '\0') {
    if (kit::PlatformPath::isExecutable(given)) return std::string(given);
  }
  return locateCodexExecutable();
}

std::optional<std::string> CodexPaths::locateCodexExecutable(const CodexFileProbe& probe) {
  for (const std::string& candidate : probe.applicationExecutables) {
    if (probe.isExecutable(candidate)) return candidate;
  }
  std::optional<std::string> found = probe.locateOnSearchPath ? probe.locateOnSearchPath() : std::nullopt;
  if (!found) return std::nullopt;
  std::error_code error;
  // A package tool may put only a link on the search path, so the shim shows itself only after
  // links are resolved. If that fails, the path found is returned as it is.
  const fs::path resolved = fs::canonical(*found, error);
  if (!error) {
    const std::string text = resolved.string();
    if (text.ends_with(kShimSuffix)) {
      // "/usr/lib/node_modules/@openai/codex/bin/codex.js" loses its last 13 characters and
      // becomes "/usr/lib/node_modules/@openai/codex".
      const std::string package = text.substr(0, text.size() - kShimTail.size());
      if (auto native = npmVendorExecutable(package, probe)) return native;
    }
  }
  return found;
}

std::optional<std::string> CodexPaths::npmVendorExecutable(std::string_view packageDirectory,
                                                           const CodexFileProbe& probe) {
  const CodexNativePlatform platform = codexNativePlatform();
  const std::string package(packageDirectory);
  const std::string scope = fs::path(package).parent_path().string();
  const std::string platformPackage = "codex-" + std::string(platform.packageSuffix);
  // Older packages carry vendor/<triple>/codex/codex; the current ones vendor/<triple>/bin/codex.
  const std::string vendor = "vendor/" + std::string(platform.triple);
  const std::vector<std::string> tails = {vendor + "/codex/codex", vendor + "/bin/codex"};
  // The platform package may be nested under this package, or installed next to it in the same
  // scope directory; last, the package may carry the vendor directory itself.
  const std::vector<std::string> roots = {
      package + "/node_modules/@openai/" + platformPackage,
      scope + "/" + platformPackage,
      package,
  };
  for (const std::string& root : roots) {
    for (const std::string& tail : tails) {
      const std::string candidate = root + "/" + tail;
      if (probe.isExecutable(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// Same two places and order as in applicationExecutables, for a bundle at any location.
std::optional<std::string> CodexPaths::bundledExecutable(const fs::path& bundle, const CodexFileProbe& probe) {
  for (const char* relative : {"Contents/Resources/codex-cli/bin/codex", "Contents/Resources/codex"}) {
    const std::string candidate = (bundle / relative).string();
    if (probe.isExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace mobrel::connectors::codex
