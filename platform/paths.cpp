/*
 * Each folder comes from an absolute environment value or, failing that, from the home folder. The
 * functions ending in Path only work out a name, while configDirectory and stateDirectory pass
 * that name to ensurePrivateDirectory before returning it.
 */
#include "platform/paths.hpp"

#include "platform/atomic_file.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace mobrel::platform {
namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all count as absent: XDG_DATA_HOME=data falls back to
// .local/share under the home folder instead of depending on the working directory.
std::optional<fs::path> absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

fs::path homeDirectory() {
  if (auto home = absoluteFromEnvironment("HOME")) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The strings of `entry` point into `buffer`, so pw_dir is copied into a path before the buffer
  // goes.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir == '/') {
    return fs::path(found->pw_dir);
  }
  throw std::runtime_error("cannot find the home folder of this user");
}

fs::path configDirectoryPath() {
  if (auto base = absoluteFromEnvironment("XDG_CONFIG_HOME")) return *base / "mobrel";
  return homeDirectory() / ".config" / "mobrel";
}

fs::path dataHomePath() {
  if (auto base = absoluteFromEnvironment("XDG_DATA_HOME")) return *base;
  return homeDirectory() / ".local" / "share";
}

fs::path stateDirectoryPath() { return dataHomePath() / "Mobrel"; }

fs::path configDirectory() {
  auto path = configDirectoryPath();
  ensurePrivateDirectory(path);
  return path;
}

fs::path stateDirectory() {
  auto path = stateDirectoryPath();
  ensurePrivateDirectory(path);
  return path;
}

}  // namespace mobrel::platform
