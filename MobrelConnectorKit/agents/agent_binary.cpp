#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/runtime/stable_sort.hpp"

#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"


#include <algorithm>
#include <climits>
#include <cstdlib>

extern char** environ;

namespace mobrel::kit {
namespace fs = std::filesystem;

namespace {

std::string homePath() {
  try {
    return platform::homeDirectory().string();
  } catch (const std::exception&) {
    return {};
  }
}

bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The path with its last component removed: "/a/b/c" gives "/a/b", "/a" gives "/", "a" gives "".
std::string deletingLastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent);
}

std::string appendingComponent(std::string_view directory, std::string_view name) {
  std::string out(directory);
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace AgentBinary {

const std::vector<std::string>& standardSearchDirectories() {
  static const std::vector<std::string> directories{
      "~/.local/bin",
      "/home/linuxbrew/.linuxbrew/bin",
      "~/.linuxbrew/bin",
      "/usr/local/bin",
      "~/.npm-global/bin",
      "~/.bun/bin",
      "~/.volta/bin",
      "~/.local/share/pnpm",
      "/usr/bin",
  };
  return directories;
}

std::string expandTilde(std::string_view path) {
  if (path == "~" || path.starts_with("~/")) {
    const std::string home = homePath();
    if (home.empty()) return std::string(path);
    if (path == "~") return home;
    return appendingComponent(home, path.substr(2));
  }
  return std::string(path);
}

int compareNumerically(std::string_view a, std::string_view b) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ia = i, jb = j;
      while (i < a.size() && isDigit(a[i])) ++i;
      while (j < b.size() && isDigit(b[j])) ++j;
      std::string_view ra = a.substr(ia, i - ia), rb = b.substr(jb, j - jb);
      while (ra.size() > 1 && ra.front() == '0') ra.remove_prefix(1);
      while (rb.size() > 1 && rb.front() == '0') rb.remove_prefix(1);
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
      if (int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
      continue;
    }
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::vector<std::string> nvmBinDirectories() {
  const std::string root = expandTilde(kNodeVersionsRoot);
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  kit::stableSort(names, [](const std::string& x, const std::string& y) { return compareNumerically(x, y) > 0; });
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(root + "/" + name + "/bin");
  return out;
}

std::vector<std::string> npmPrefixBinDirectories() {
  std::optional<std::string> text;
  try {
    text = platform::readFileIfExists(expandTilde(kNPMConfigFile), 1u << 20);
  } catch (const std::exception&) {
    return {};
  }
  if (!text) return {};
  std::optional<std::string> prefix;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = trimBlanks(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trimBlanks(line.substr(0, eq)) != "prefix") continue;
    std::string_view value = trimBlanks(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    prefix = std::string(value);  // npm reads the last setting
  }
  if (!prefix) return {};
  std::string expanded = expandTilde(*prefix);
  if (expanded.empty() || expanded.front() != '/') return {};
  return {appendingComponent(expanded, "bin")};
}

std::optional<std::string> locate(std::string_view name, const std::vector<std::string>& extraDirectories) {
  if (!isPlainName(name)) return std::nullopt;
  std::vector<std::string> directories = extraDirectories;
  const auto& standard = standardSearchDirectories();
  directories.insert(directories.end(), standard.begin(), standard.end());
  for (auto& d : npmPrefixBinDirectories()) directories.push_back(std::move(d));
  for (auto& d : nvmBinDirectories()) directories.push_back(std::move(d));
  for (const auto& directory : directories) {
    const std::string candidate = appendingComponent(expandTilde(directory), name);
    if (PlatformPath::isExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> locatePi() { return locate("pi"); }
std::optional<std::string> locateHermes() { return locate("hermes"); }
std::optional<std::string> locateOpenClaw() { return locate("openclaw"); }

std::vector<std::string> executableDirectories(std::string_view executablePath) {
  std::vector<std::string> out{deletingLastComponent(executablePath)};
  std::string resolved(executablePath);
  if (char buffer[PATH_MAX]; ::realpath(resolved.c_str(), buffer) != nullptr) resolved = buffer;
  std::string second = deletingLastComponent(resolved);
  if (second != out.front()) out.push_back(std::move(second));
  return out;
}

Environment childEnvironment(std::string_view executablePath, const Environment& extra, const Environment& base) {
  const std::vector<std::string> front = executableDirectories(executablePath);
  const auto basePath = base.find("PATH");
  const std::string_view searchPath =
      basePath != base.end() ? std::string_view(basePath->second) : kFallbackSearchPath;
  std::vector<std::string> entries = front;
  for (auto& entry : PlatformPath::searchDirectories(searchPath)) {
    if (std::find(front.begin(), front.end(), entry) == front.end()) entries.push_back(std::move(entry));
  }
  Environment out = base;
  PlatformPath::setSearchPath(PlatformPath::joinSearchPath(entries), out);
  for (const auto& [key, value] : extra) out[key] = value;
  return out;
}

Environment processEnvironment() {
  Environment out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

}  // namespace AgentBinary

fs::path PiPaths::defaultAgentDirectory() { return fs::path(homePath()) / ".pi" / "agent"; }
bool PiPaths::directoryExists() const { return isDirectory(agentDirectory); }

fs::path HermesPaths::defaultHermesHome() { return fs::path(homePath()) / ".hermes"; }
std::optional<fs::path> HermesPaths::stateDatabase() const {
  fs::path database = hermesHome / "state.db";
  std::error_code ec;
  if (fs::is_regular_file(database, ec)) return database;
  return std::nullopt;
}
bool HermesPaths::directoryExists() const { return isDirectory(hermesHome); }

fs::path OpenClawPaths::defaultStateDirectory() { return fs::path(homePath()) / ".openclaw"; }
bool OpenClawPaths::directoryExists() const { return isDirectory(stateDirectory); }

}  // namespace mobrel::kit
