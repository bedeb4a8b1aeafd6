/*
 * Makes the folder for a new project, either in a parent the phone chose or under the configured
 * root. A chosen parent goes through validateParent, whose resolved path is what create expects.
 * Nothing is written to disk until the name and target have passed their checks, and each refusal
 * is thrown as a NewProjectFolderError with text for the user.
 */
#include "MobrelConnectorKit/dispatch/new_project_folder.hpp"

#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelProtocol/command.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace mobrel::kit::NewProjectFolder {

namespace {

// Works on the text alone without touching the disk, so links are not resolved; "/a/./b/" becomes
// "/a/b".
std::string standardized(const std::string& path) {
  return PlatformPath::removingTrailingSlashes(std::filesystem::path(path).lexically_normal().string());
}

std::string systemText(int code) { return std::generic_category().message(code); }

[[noreturn]] void fail(const std::string& text) { throw NewProjectFolderError(text); }

// The directory `base`, opened for mkdirat. A chosen parent must still be the very folder
// that was resolved and checked: its last component may not have become a link, and the
// kernel's name for the descriptor must be the checked path.
int openBase(const std::string& base, bool mustBeResolved) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (mustBeResolved) flags |= O_NOFOLLOW;
  const int fd = ::open(base.c_str(), flags);
  if (fd < 0) {
    // Saved at once, since building the message could change errno.
    const int code = errno;
    fail("建不了项目文件夹：" + systemText(code == ELOOP ? ENOTDIR : code));
  }
  if (mustBeResolved) {
    char real[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), real, sizeof real - 1);
    if (length <= 0 || std::string(real, static_cast<std::size_t>(length)) != base) {
      ::close(fd);
      fail("建不了项目文件夹：" + systemText(ENOTDIR));
    }
  }
  return fd;
}

}  // namespace

// Returns the path with links resolved. Pass that result on to create: openBase refuses a parent
// whose real path differs from the text it is given.
std::string validateParent(const std::string& path, bool supported) {
  if (!supported) fail("这台电脑不支持选择新项目的位置");
  if (path.empty() || path.front() != '/') fail("新项目的位置必须是完整路径：" + path);
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) fail("放新项目的文件夹不存在：" + path);
  const std::string resolved(real);
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) fail("放新项目的文件夹不存在：" + path);
  if (!S_ISDIR(info.st_mode)) fail("放新项目的位置不是文件夹：" + path);
  // Making an entry in a directory needs both write and search permission.
  if (::access(resolved.c_str(), W_OK | X_OK) != 0) fail("没有权限在这个文件夹里新建项目：" + path);
  return resolved;
}

std::string create(std::string_view rawName, const std::optional<std::string>& parent,
                   const std::optional<std::string>& projectsRoot, const std::string& home) {
  const std::string name = protocol::unicode::trimmed(rawName);
  if (!protocol::Command::StartTask::isValidNewProjectName(name)) {
    fail("项目名「" + name + "」不能用：只能是一层文件夹名，不能含 / \\ :，也不能以 . 开头");
  }

  std::string base;
  if (parent) {
    base = *parent;
  } else {
    if (!projectsRoot || projectsRoot->empty()) fail("这台电脑没有设置新项目的存放目录");
    base = *projectsRoot;
    // Only the user's own home is expanded: with home "/home/u", "~/Code" becomes "/home/u/Code",
    // while "~other" is left as it is.
    if (base == "~") {
      base = home;
    } else if (base.starts_with("~/")) {
      base = PlatformPath::join(home, base.substr(2));
    }
  }

  const std::string target = PlatformPath::join(base, name);
  const std::string standardBase = standardized(base);
  const std::string standardTarget = standardized(target);
  // The target must lie exactly one level below the base. With base "/p/a", a name of ".." would
  // normalise to "/p", whose parent is not "/p/a".
  if (std::filesystem::path(standardTarget).parent_path().string() != standardBase || standardTarget == standardBase) {
    fail("项目名「" + name + "」不能用");
  }

  const std::string exists = "「" + name + "」已经存在了，请直接从项目列表里选它";
  struct stat info {};
  // lstat looks at the name itself, so even a dangling link counts as existing.
  if (::lstat(target.c_str(), &info) == 0) fail(exists);

  // Only the configured root is created when absent; a chosen parent has to exist already.
  if (!parent) {
    std::error_code error;
    std::filesystem::create_directories(base, error);
    if (error) fail("建不了项目文件夹：" + error.message());
  }
  const int fd = openBase(base, parent.has_value());
  // mkdirat never follows a link at the name and fails on anything already there, so a
  // folder or link planted since the check above is reported, not used.
  const int made = ::mkdirat(fd, name.c_str(), 0777);
  // Read before close, which may overwrite errno.
  const int code = errno;
  ::close(fd);
  if (made != 0) {
    if (code == EEXIST) fail(exists);
    fail("建不了项目文件夹：" + systemText(code));
  }
  return target;
}

}  // namespace mobrel::kit::NewProjectFolder
