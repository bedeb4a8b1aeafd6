/*
 * Implements whole-file replacement, capped reading, setting damaged files aside and keeping
 * folders private, directly on POSIX calls whose errno ends up in FileError. A write builds a
 * uniquely named twin beside its target and renames it into place. That name carries the writer's
 * pid, which the later cleanup parses back to tell abandoned twins from live ones, so the code
 * that builds the name and the code that parses it must change together. The name counter is the
 * only state kept between calls.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

namespace mobrel::platform {
namespace fs = std::filesystem;

// The base class is initialised before the members, so the message is built from `path` before it
// is moved into path_. A zero code leaves out the strerror text.
FileError::FileError(std::string what, fs::path path, int code)
    : std::runtime_error(what + " " + path.string() + (code ? std::string(": ") + std::strerror(code) : std::string())),
      path_(std::move(path)),
      code_(code) {}

namespace {

// Sole owner of one file descriptor. It cannot be copied, because two owners would close the same
// number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close (a delayed write error) can be reported.
  int close() {
    const int rc = ::close(fd_);
    // Cleared even when close failed: Linux has released the number by then, and a second close
    // from the destructor could hit a file opened since by another thread.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Staying in the target's folder keeps the rename within one file system. For "/d/a" written first
// by pid 42 the result is "/d/.a.tmp.42.0.<stamp>"; the counter separates threads, and the stamp
// helps when a pid is reused.
fs::path temporarySibling(const fs::path& path) {
  static std::atomic<unsigned long> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return path.parent_path() / ("." + path.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                               std::to_string(counter.fetch_add(1)) + "." + std::to_string(stamp & 0xffffff));
}

// The pid of the writer, when `name` is one of temporarySibling's names.
std::optional<pid_t> temporaryWriter(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  // Searched from the right because the target's own name may contain ".tmp.". An index of 0 or 1
  // would mean an empty target name. In ".a.tmp.42.0.7" the index is 2 and the rest is "42.0.7".
  const auto at = name.rfind(".tmp.");
  if (at == std::string_view::npos || at <= 1) return std::nullopt;
  std::string_view rest = name.substr(at + 5);
  unsigned long long fields[3] = {};
  for (int i = 0; i < 3; ++i) {
    const auto end = i < 2 ? rest.find('.') : rest.size();
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    const auto* first = rest.data();
    const auto [next, error] = std::from_chars(first, first + end, fields[i]);
    // The whole field must be digits, so "7x" or a fourth field after the stamp rejects the name.
    if (error != std::errc() || next != first + end) return std::nullopt;
    rest.remove_prefix(i < 2 ? end + 1 : end);
  }
  // Zero would make kill() address the caller's process group, and a value above pid_t's range
  // would change when narrowed.
  if (fields[0] == 0 || fields[0] > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(fields[0]);
}

void syncDirectory(const fs::path& directory) {
  // Best effort: some file systems refuse fsync on a folder; the rename already happened.
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode, Durability durability) {
  // A path ending in a slash has no file name to replace.
  if (path.filename().empty()) throw FileError("cannot write", path, EISDIR);
  mode &= 07777;

  fs::path temporary;
  int fd = -1;
  // Only a name collision is retried; any other failure to create ends the write at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = temporarySibling(path);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) throw FileError("cannot create", temporary, errno);
  }
  if (fd < 0) throw FileError("cannot create", temporary, EEXIST);
  Descriptor file(fd);

  auto fail = [&](const char* what) {
    // Saved first, since unlink may overwrite errno.
    const int code = errno;
    ::unlink(temporary.c_str());
    throw FileError(what, path, code);
  };

  // The umask can only have removed bits from `mode`; put back exactly what was asked for
  // before any byte is written.
  if (::fchmod(file.get(), mode) != 0) fail("cannot set the mode of");
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // A write may take fewer bytes than offered: if 4 of 10 are accepted, the next round starts 4
  // further on with 6 left.
  while (left > 0) {
    const ssize_t n = ::write(file.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // The bytes must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (durability == Durability::crashSafe && ::fsync(file.get()) != 0) fail("cannot sync");
  // Closed before the rename, so an error reported only now still leaves the old file in place.
  if (file.close() != 0) fail("cannot write");
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot replace");
  if (durability == Durability::crashSafe) syncDirectory(path.parent_path());
}

void ensurePrivateDirectory(const fs::path& path) {
  if (path.empty()) throw FileError("cannot create folder", path, ENOENT);
  // Normalised by text alone ("a/x/../b" becomes "a/b"); a relative path stays relative.
  const fs::path absolute = path.lexically_normal();
  createMissingPrivateFolders(absolute);

  struct stat info {};
  if (::stat(absolute.c_str(), &info) != 0) throw FileError("cannot inspect", absolute, errno);
  if (!S_ISDIR(info.st_mode)) throw FileError("not a folder:", absolute, ENOTDIR);
  if (info.st_uid != ::geteuid()) throw FileError("folder belongs to another user:", absolute, EPERM);
  if ((info.st_mode & 07777) != 0700 && ::chmod(absolute.c_str(), 0700) != 0) {
    throw FileError("cannot set the mode of", absolute, errno);
  }
}

std::optional<std::string> readFileIfExists(const fs::path& path, std::size_t maxBytes) {
  // Non-blocking, and refused unless a regular file: a FIFO in its place (a file of another
  // program, or a prank in our own folder) would otherwise hold the caller for good.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FileError("cannot open", path, errno);
  }
  Descriptor file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw FileError("cannot read", path, errno);
  // Checked on the open descriptor, so the file inspected is the one read even if the path is
  // replaced meanwhile.
  if (!S_ISREG(info.st_mode)) throw FileError("not a regular file:", path, EINVAL);
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("cannot read", path, errno);
    }
    if (n == 0) break;
    // Counts bytes actually read, so a file that grows during the read is still capped. A file of
    // exactly maxBytes passes.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) throw FileError("file too large:", path, EFBIG);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool setAsideCorruptFile(const fs::path& path) {
  fs::path aside = path;
  aside += ".corrupt";
  if (::rename(path.c_str(), aside.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw FileError("cannot set aside", path, errno);
}

std::optional<fs::path> setAsideDamagedFile(const fs::path& path) {
  for (unsigned attempt = 1; attempt < 10000; ++attempt) {
    fs::path aside = path;
    aside += attempt == 1 ? std::string(".damaged") : ".damaged." + std::to_string(attempt);
    // RENAME_NOREPLACE makes the check for a free name and the move a single step; a taken name
    // gives EEXIST and the next number is tried.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      syncDirectory(path.parent_path());
      return aside;
    }
    if (errno == ENOENT) {
      struct stat info {};
      // lstat does not follow links, so a dangling link at `path` still counts as present and ends
      // in the exception.
      if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
      throw FileError("cannot set aside", path, ENOENT);
    }
    if (errno != EEXIST) throw FileError("cannot set aside", path, errno);
  }
  throw FileError("cannot set aside", path, EEXIST);
}

void createMissingPrivateFolders(const fs::path& path) {
  if (path.empty()) return;
  fs::path prefix;
  // Walks from the top down: "/a/b" is tried as "/", "/a" and "/a/b", so each parent exists before
  // its child is made.
  for (const auto& part : path.lexically_normal()) {
    prefix /= part;
    if (part.empty() || part == "/") continue;
    struct stat info {};
    if (::stat(prefix.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) throw FileError("not a folder:", prefix, ENOTDIR);
      continue;
    }
    if (errno != ENOENT) throw FileError("cannot inspect", prefix, errno);
    // EEXIST here means the name appeared after the stat above; the walk goes on and leaves its
    // mode alone.
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken the owner's bits; a folder we made is exactly 0700.
      if (::chmod(prefix.c_str(), 0700) != 0) throw FileError("cannot set the mode of", prefix, errno);
    } else if (errno != EEXIST) {
      throw FileError("cannot create folder", prefix, errno);
    }
  }
}

std::optional<std::string> mendOwnFolder(const fs::path& path) {
  // Followed, as every use of the folder follows it: what counts is the folder a link names.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FileError("cannot inspect", path, errno);
  }
  if (!S_ISDIR(info.st_mode)) throw FileError("not a folder:", path, ENOTDIR);
  if (info.st_uid != ::geteuid()) throw FileError("folder belongs to another user:", path, EPERM);
  const mode_t mode = info.st_mode & 07777;
  // Only write access for group or others matters: 0755 passes untouched, while 0775 is narrowed
  // and reported as writable by its group.
  if ((mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  if (::chmod(path.c_str(), 0700) != 0) throw FileError("cannot set the mode of", path, errno);
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  return path.string() + " was writable by " + ((mode & S_IWOTH) ? "every user" : "its group") + " (mode " + octal +
         "); it is now 0700, this user's alone";
}

std::size_t removeLeftTemporaries(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto writer = temporaryWriter(it->path().filename().native());
    // Kept apart from `error`, which ends the walk, so trouble with one file only skips that file.
    std::error_code fileError;
    if (!writer || !it->is_regular_file(fileError)) continue;
    // A running writer (or a pid taken again since) keeps its file: it may be about to rename it.
    if (*writer == ::getpid() || ::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    if (fs::remove(it->path(), fileError)) ++removed;
  }
  return removed;
}

}  // namespace mobrel::platform
