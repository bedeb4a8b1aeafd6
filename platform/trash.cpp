/*
 * Moves an item into the trash by first reserving a name with an exclusively created information
 * file, then renaming the item to the same name under files/. If the rename fails, the reservation
 * is deleted again, and a taken name leads to the next numbered one. The advance check shares the
 * folder setup and file system test with the move, and restoring runs the rename backwards.
 * Nothing is kept in memory between calls; the folders on disk are the only state.
 */
#include "platform/trash.hpp"
#include "platform/atomic_file.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mobrel::platform {

namespace {

// Gives 0 or the errno. A short write drops the bytes already taken and goes on with the rest; an
// interrupted one is tried again.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

std::string trashInfo(const std::string& path) {
  // Path= holds the original path percent-encoded; DeletionDate the local time.
  std::string encoded;
  // The bytes must be unsigned: isalnum is undefined for negative values other than EOF, and %02X
  // would print a sign-extended number. "/a b" becomes "/a%20b".
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the terminating null.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + encoded + "\nDeletionDate=" + date + "\n";
}

[[noreturn]] void fail(int error, const char* what) { throw TrashError(TrashError::Kind::system, error, what); }

}  // namespace

int renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  // These errors mean that the exclusive flag is not supported here, so the fallback below is
  // tried. Any other error, EEXIST included, is the answer itself.
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
  struct stat st {};
  // lstat also finds a link whose target is gone, which a plain rename would replace. Only ENOENT
  // counts as a free name.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

// The trash's folders, made when missing, and the item's status once it is known to be on the
// trash's file system.
struct stat trashable(const std::string& trash, const std::string& path) {
  // Private whatever the umask, as the trash's rules ask; a failure shows in the moves below.
  for (const char* part : {"/files", "/info"}) {
    try {
      createMissingPrivateFolders(trash + part);
    } catch (const FileError&) {
    }
  }
  struct stat item {}, home {};
  // The item is examined without following a link, while a linked trash folder is followed to the
  // volume it really lies on. A rename works only within one file system, hence the device
  // comparison.
  if (::lstat(path.c_str(), &item) != 0) fail(errno, "the item is not there");
  if (::stat(trash.c_str(), &home) != 0 || home.st_dev != item.st_dev) {
    throw TrashError(TrashError::Kind::otherFileSystem, EXDEV, "feature unsupported");
  }
  return item;
}

std::string parentOf(const std::string& path) {
  // "/a/b" gives "/a", and "/a" gives "/" instead of an empty text.
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

}  // namespace

void checkMovableToTrash(const std::filesystem::path& dataHome, const std::string& path) {
  const std::string trash = (dataHome / "Trash").string();
  const auto item = trashable(trash, path);
  std::vector<std::string> written{parentOf(path), trash + "/files", trash + "/info"};
  // A link to a folder is not a folder here, because the status came from lstat.
  if (S_ISDIR(item.st_mode)) written.push_back(path);
  for (const auto& folder : written) {
    // Changing a folder's entries takes both write and search permission. AT_EACCESS tests the
    // effective user, the one the rename is judged by.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      fail(errno, "a folder the move changes cannot be written");
    }
  }
}

int restoreFromTrash(const std::filesystem::path& dataHome, const std::string& name, const std::string& path) {
  const std::string trash = (dataHome / "Trash").string();
  const int moved = renameWithoutReplacing(trash + "/files/" + name, path);
  // Dropped only after the item is back; on failure the item and its information stay together in
  // the trash.
  if (moved == 0) ::unlink((trash + "/info/" + name + ".trashinfo").c_str());
  return moved;
}

std::string moveToTrash(const std::filesystem::path& dataHome, const std::string& path, const std::string& name) {
  const std::string trash = (dataHome / "Trash").string();
  // Called for its checks and the folders it makes; the status it returns is not needed here.
  trashable(trash, path);
  const std::string info = trashInfo(path);
  const auto slash = path.rfind('/');
  // Without a given name, "/a/b.txt" goes in as "b.txt"; on collisions the loop tries "b.txt.2" up
  // to "b.txt.1000".
  const std::string base = !name.empty() ? name : slash == std::string::npos ? path : path.substr(slash + 1);
  for (int n = 1; n <= 1000; ++n) {
    const std::string given = n == 1 ? base : base + "." + std::to_string(n);
    const std::string infoPath = trash + "/info/" + given + ".trashinfo";
    // O_EXCL makes creating the file a claim on the name: of two callers wanting the same one, one
    // gets EEXIST and moves on.
    const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      fail(errno, "the trash information cannot be written");
    }
    const int error = writeAll(fd, info);
    ::close(fd);
    if (error != 0) {
      ::unlink(infoPath.c_str());
      fail(error, "the trash information cannot be written");
    }
    const int moved = renameWithoutReplacing(path, trash + "/files/" + given);
    if (moved == 0) return given;
    ::unlink(infoPath.c_str());
    // EEXIST means that files/ holds this name without a matching information file. The claim was
    // just dropped, so the loop tries the next number.
    if (moved != EEXIST) fail(moved, "the item cannot be moved to the trash");
  }
  throw TrashError(TrashError::Kind::collisions, EEXIST, "too many name collisions");
}

}  // namespace mobrel::platform
