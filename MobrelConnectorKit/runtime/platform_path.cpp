/*
 * Handles POSIX paths, the executable search path and process ids. Some path functions work on the
 * text alone, while isExecutable(), findExecutable(), canonicalPath() and the two canonical
 * variants ask the file system, so their answers describe the moment of the call.
 * searchDirectories() splits a search path into the list that findExecutable() tries in order.
 */
#include "MobrelConnectorKit/runtime/platform_path.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace mobrel::kit {

namespace PlatformPath {

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because directories usually carry the execute bit too.
bool isExecutable(const std::string& path) {
  if (path.empty()) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool isRoot(std::string_view path) { return path == "/"; }

// Drops one trailing slash from base, so "/" and "a" give "/a". An empty base acts like "/", and a
// leading slash in component is kept.
std::string join(std::string_view base, std::string_view component) {
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out;
  out.reserve(base.size() + 1 + component.size());
  out.append(base);
  out += '/';
  out.append(component);
  return out;
}

// The root survives: "/" and "//" both give "/".
std::string removingTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Empty pieces are skipped, so "/a//b/" gives a and b. The leading slash leaves no trace, and "."
// and ".." stay as ordinary components.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find('/', start);
    const std::size_t stop = end == std::string_view::npos ? path.size() : end;
    if (stop > start) out.emplace_back(path.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Compares text only, resolving neither ".." nor links. The slash added to directory keeps "/ab"
// out of "/a", and means directory must come without a trailing one unless it is "/". "/a/b" in
// "/a" gives "b"; the directory itself gives nothing.
std::optional<std::string> relativePath(std::string_view path, std::string_view directory) {
  const std::string prefix = directory == "/" ? std::string("/") : std::string(directory) + "/";
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(path.substr(prefix.size()));
}

bool isInside(std::string_view path, std::string_view directory) {
  return relativePath(path, directory).has_value();
}

std::optional<std::string> searchPath(const Environment& environment) {
  auto it = environment.find(std::string(searchPathVariable));
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

void setSearchPath(std::string value, Environment& environment) {
  environment[std::string(searchPathVariable)] = std::move(value);
}

// Empty entries are dropped, so "/a::/b" gives two directories; POSIX lookup would read the gap as
// the current directory.
std::vector<std::string> searchDirectories(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = value.find(':', start);
    const std::size_t stop = end == std::string_view::npos ? value.size() : end;
    if (stop > start) out.emplace_back(value.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string joinSearchPath(const std::vector<std::string>& directories) {
  std::string out;
  for (std::size_t i = 0; i < directories.size(); ++i) {
    if (i > 0) out.append(searchPathSeparator);
    out += directories[i];
  }
  return out;
}

std::vector<std::string> executableNames(std::string_view command) { return {std::string(command)}; }

std::optional<std::string> findExecutable(std::string_view command, const std::vector<std::string>& directories) {
  for (const std::string& directory : directories) {
    for (const std::string& name : executableNames(command)) {
      if (name.empty()) continue;
      // One "/" between the two, as path-component joining does; the name is not treated as
      // an absolute path that would replace the directory.
      std::string candidate = directory;
      if (candidate.empty() || candidate.back() != '/') candidate += '/';
      candidate += name.front() == '/' ? name.substr(1) : name;
      if (isExecutable(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> canonicalPath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::path(path), error);
  if (error) return std::nullopt;
  // weakly_canonical leaves a trailing separator on a missing directory name; drop it.
  std::string text = removingTrailingSlashes(resolved.lexically_normal().string());
  // A relative path of which nothing exists can come back still relative, and callers are promised
  // an absolute one.
  if (!isAbsolute(text)) return std::nullopt;
  return text;
}

// Compares whole components after links are resolved, so "/a/b/c" in "/a" gives "b/c" and "/ab"
// does not match. The root has no components, so every other canonical path lies inside it.
std::optional<std::string> relativePathCanonical(std::string_view path, std::string_view directory) {
  const auto canonicalChild = canonicalPath(path);
  const auto canonicalDirectory = canonicalPath(directory);
  if (!canonicalChild || !canonicalDirectory) return std::nullopt;
  const std::vector<std::string> child = components(*canonicalChild);
  const std::vector<std::string> parent = components(*canonicalDirectory);
  if (child.size() <= parent.size()) return std::nullopt;
  for (std::size_t i = 0; i < parent.size(); ++i) {
    if (child[i] != parent[i]) return std::nullopt;
  }
  std::string rest;
  for (std::size_t i = parent.size(); i < child.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += child[i];
  }
  return rest;
}

bool isInsideCanonical(std::string_view path, std::string_view directory) {
  return relativePathCanonical(path, directory).has_value();
}

}  // namespace PlatformPath

namespace PlatformProcess {

pid_t currentPID() noexcept { return ::getpid(); }

pid_t parentPID() noexcept { return ::getppid(); }

// Signal 0 delivers nothing and just runs kill's checks. The pid > 0 test matters because zero and
// negative values address process groups.
bool isAlive(pid_t pid) noexcept { return pid > 0 && ::kill(pid, 0) == 0; }

// Without the guard, 0 would interrupt the caller's own process group. The result is ignored, so a
// process that has already gone is no error.
void interrupt(pid_t pid) noexcept {
  if (pid > 0) (void)::kill(pid, SIGINT);
}

}  // namespace PlatformProcess

}  // namespace mobrel::kit
