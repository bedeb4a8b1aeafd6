#include "MobrelAgentCore/workspace/workspace_files.hpp"

#include "MobrelProtocol/lexical_path.hpp"

#include "MobrelConnectorKit/agents/media_type.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/trash.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace mobrel::core {

namespace {

using protocol::WorkspaceEntry;
using protocol::WorkspaceError;
using protocol::WorkspaceFailure;
using protocol::WorkspaceFileStamp;
using Code = WorkspaceFailure::Code;

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) noexcept : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() noexcept { return std::exchange(fd, -1); }
};

std::int64_t mtimeOf(const struct stat& st) {
  return WorkspaceFiles::millisecondsOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

WorkspaceFileStamp stampOf(const struct stat& st) {
  return {.mtimeMs = mtimeOf(st), .size = static_cast<std::int64_t>(st.st_size)};
}

// The folder and the last name of a normalised path other than "/".
std::pair<std::string, std::string> splitParent(const std::string& path) {
  const auto slash = path.rfind('/');
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  return {std::move(parent), path.substr(slash + 1)};
}

std::string upperUUID() {
  static thread_local boost::uuids::random_generator generator;
  std::string text = boost::uuids::to_string(generator());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Case-folded, canonically composed form of a name for the listing order.
std::string sortKey(const std::string& name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
  text.toLower(icu::Locale::getRoot());
  std::string lowered;
  text.toUTF8String(lowered);
  return protocol::unicode::nfc(lowered);
}

// Copies every extended attribute that can be read from `from` (not following a final link)
// onto the open file: POSIX ACLs live among them. What cannot be copied is left out.
void copyExtendedAttributes(const std::string& from, int toFd) {
  const ssize_t listSize = ::llistxattr(from.c_str(), nullptr, 0);
  if (listSize <= 0) return;
  std::vector<char> names(static_cast<std::size_t>(listSize));
  const ssize_t got = ::llistxattr(from.c_str(), names.data(), names.size());
  if (got <= 0) return;
  for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    const ssize_t valueSize = ::lgetxattr(from.c_str(), name, nullptr, 0);
    if (valueSize < 0) continue;
    std::vector<char> value(static_cast<std::size_t>(valueSize));
    const ssize_t read = ::lgetxattr(from.c_str(), name, value.data(), value.size());
    if (read < 0) continue;
    (void)::fsetxattr(toFd, name, value.data(), static_cast<std::size_t>(read), 0);
  }
}

bool renameUnsupported(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

int renameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

}  // namespace

WorkspaceOpenFile::~WorkspaceOpenFile() { close(); }

void WorkspaceOpenFile::close() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string WorkspaceOpenFile::read(std::size_t maximum) {
  std::string block(maximum, '\0');
  std::size_t filled = 0;
  while (filled < maximum) {
    const ssize_t n = ::read(fd_, block.data() + filled, maximum - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw WorkspaceFiles::mapped(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  block.resize(filled);
  return block;
}

std::int64_t WorkspaceFiles::millisecondsOf(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, nanoseconds / 1'000'000, &ms)) {
    return seconds < 0 ? INT64_MIN : INT64_MAX;
  }
  return ms;
}

std::string WorkspaceFiles::normalizePath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    throw WorkspaceError(Code::invalid);
  }
  return protocol::lexicallyNormalAbsolute(path);
}

std::optional<WorkspaceFailure> WorkspaceFiles::failureForErrno(int error) {
  switch (error) {
    // Linux has no privacy-consent system behind EPERM: it is an ordinary refusal (immutable
    // files, sticky folders, operations only the owner may do).
    case EPERM:
    case EACCES:
    case EROFS: return WorkspaceFailure{.code = Code::denied};
    case ENOENT: return WorkspaceFailure{.code = Code::notFound};
    case EEXIST:
    case ENOTEMPTY: return WorkspaceFailure{.code = Code::exists};
    case ENOTDIR: return WorkspaceFailure{.code = Code::notDirectory};
    case EINVAL:
    case ENAMETOOLONG: return WorkspaceFailure{.code = Code::invalid};
    case EFBIG: return WorkspaceFailure{.code = Code::tooLarge};
    case ENOSPC: return WorkspaceFailure{.code = Code::failed, .detail = "no space"};
    default: return std::nullopt;
  }
}

WorkspaceError WorkspaceFiles::mapped(int error) {
  if (auto failure = failureForErrno(error)) return WorkspaceError(std::move(*failure));
  return WorkspaceError(Code::failed, "errno " + std::to_string(error));
}

void WorkspaceFiles::requireDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw mapped(errno);
  if (!S_ISDIR(st.st_mode)) throw WorkspaceError(Code::notDirectory);
}

int WorkspaceFiles::writeAll(int fd, std::string_view bytes, std::optional<std::int64_t> offset) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = offset ? ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                                        static_cast<off_t>(*offset + static_cast<std::int64_t>(written)))
                             : ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

void WorkspaceFiles::createExclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw mapped(errno);
  ::close(fd);
}

bool WorkspaceFiles::moveNoReplace(const std::string& from, const std::string& to) {
  const int error = platform::renameWithoutReplacing(from, to);
  if (error == 0) return true;
  if (error == EEXIST) return false;
  throw mapped(error);
}

protocol::WorkspaceListing WorkspaceFiles::list(std::string_view rawPath, bool hidden) const {
  const std::string path = normalizePath(rawPath);
  requireDirectory(path);
  const int dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) throw mapped(errno);
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    const int error = errno;
    ::close(dirFd);
    throw mapped(error);
  }
  struct Keyed {
    std::string key;
    WorkspaceEntry entry;
  };
  std::vector<Keyed> entries;
  int readError = 0;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      readError = errno;
      break;
    }
    const std::string_view raw(d->d_name);
    if (raw == "." || raw == "..") continue;
    const bool isHidden = raw.front() == '.';
    if (isHidden && !hidden) continue;
    WorkspaceEntry entry;
    entry.name = kit::decodeUTF8Lossy(raw);
    if (isHidden) entry.hidden = true;
    if (entry.name != raw) {
      entry.undecodable = true;
    } else {
      struct stat st {};
      if (::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
          entry.link = true;
          struct stat target {};
          if (::fstatat(dirFd, d->d_name, &target, 0) == 0) {
            st = target;
          } else {
            entry.mtimeMs = mtimeOf(st);
            st.st_mode = 0;
          }
        }
        if (st.st_mode != 0) {
          entry.kind = S_ISDIR(st.st_mode) ? WorkspaceEntry::Kind::dir
                       : S_ISREG(st.st_mode) ? WorkspaceEntry::Kind::file
                                             : WorkspaceEntry::Kind::other;
          entry.mtimeMs = mtimeOf(st);
          if (entry.kind == WorkspaceEntry::Kind::file) entry.size = static_cast<std::int64_t>(st.st_size);
        }
      }
    }
    entries.push_back({sortKey(entry.name), std::move(entry)});
  }
  ::closedir(dir);
  if (readError != 0) throw mapped(readError);

  std::sort(entries.begin(), entries.end(), [](const Keyed& a, const Keyed& b) {
    const bool aDir = a.entry.kind == WorkspaceEntry::Kind::dir, bDir = b.entry.kind == WorkspaceEntry::Kind::dir;
    if (aDir != bDir) return aDir;
    if (a.key != b.key) return a.key < b.key;  // UTF-8 byte order is scalar order
    return protocol::unicode::nfc(a.entry.name) < protocol::unicode::nfc(b.entry.name);
  });
  protocol::WorkspaceListing listing{.path = path};
  const auto keep = std::min<std::size_t>(entries.size(), protocol::WorkspaceLimits::maxListEntries);
  if (entries.size() > keep) listing.truncated = true;
  listing.entries.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) listing.entries.push_back(std::move(entries[i].entry));
  return listing;
}

protocol::WorkspaceFileStamp WorkspaceFiles::stamp(std::string_view rawPath) const {
  const std::string path = normalizePath(rawPath);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw mapped(errno);
  return stampOf(st);
}

WorkspaceOpenedRead WorkspaceFiles::openForRead(std::string_view rawPath) const {
  const std::string path = normalizePath(rawPath);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw mapped(errno);
  if (!S_ISREG(st.st_mode)) throw WorkspaceError(Code::failed, "not a regular file");
  // O_NONBLOCK: a swapped-in pipe or device must not hang the open; the fstat below decides
  // on what was actually opened.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.fd < 0) throw mapped(errno);
  if (::fstat(fd.fd, &st) != 0) throw mapped(errno);
  if (!S_ISREG(st.st_mode)) throw WorkspaceError(Code::failed, "not a regular file");
  const int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string resolved = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  return {.file = std::make_shared<WorkspaceOpenFile>(fd.release()),
          .header = {.size = static_cast<std::int64_t>(st.st_size),
                     .mtimeMs = mtimeOf(st),
                     .contentType = workspaceContentType(resolved)}};
}

protocol::WorkspaceFileStamp WorkspaceFiles::write(std::string_view rawPath, std::string_view content,
                                                   const std::optional<WorkspaceFileStamp>& expect) const {
  const std::string path = normalizePath(rawPath);
  if (static_cast<std::int64_t>(content.size()) > protocol::WorkspaceLimits::maxWriteBytes) {
    throw WorkspaceError(Code::tooLarge);
  }
  if (path == "/") throw WorkspaceError(Code::failed, "not a regular file");
  std::string target = path;
  bool existing = true;
  mode_t mode = 0644;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw mapped(errno);
    if (expect) throw WorkspaceError(Code::notFound);
    existing = false;
  } else if (S_ISLNK(st.st_mode)) {
    // The link stays; its target is written.
    if (::stat(path.c_str(), &st) != 0) throw mapped(errno);
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) throw mapped(errno);
    target = real;
    std::free(real);
  }
  if (existing) {
    if (!S_ISREG(st.st_mode)) throw WorkspaceError(Code::failed, "not a regular file");
    if (::access(target.c_str(), W_OK) != 0) throw mapped(errno);
    mode = st.st_mode & 0777;
  }
  const auto [folder, name] = splitParent(target);
  // Everything below happens relative to this one folder, and the last name is never followed:
  // a link swapped in after the checks cannot send the temporary file or the rename elsewhere.
  Fd dirFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.fd < 0) throw mapped(errno);
  if (existing) {
    struct stat now {};
    if (::fstatat(dirFd.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) throw mapped(errno);
    if (!S_ISREG(now.st_mode)) throw WorkspaceError(Code::failed, "not a regular file");
  }
  const std::string tempName = ".mobrel-write-" + upperUUID();
  const int tempFd =
      ::openat(dirFd.fd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, existing ? 0600 : 0644);
  if (tempFd < 0) throw mapped(errno);
  const auto removeTemp = [&] { ::unlinkat(dirFd.fd, tempName.c_str(), 0); };
  {
    Fd temp(tempFd);
    int error = writeAll(temp.fd, content, std::nullopt);
    if (error == 0 && existing && ::fchmod(temp.fd, mode) != 0) error = errno;
    if (error == 0 && existing) copyExtendedAttributes(target, temp.fd);
    if (error == 0 && ::fsync(temp.fd) != 0) error = errno;
    if (error == 0 && ::close(temp.release()) != 0) error = errno;
    if (error != 0) {
      removeTemp();
      throw mapped(error);
    }
  }
  if (expect) {
    struct stat now {};
    if (::fstatat(dirFd.fd, name.c_str(), &now, 0) != 0) {
      const int error = errno;
      removeTemp();
      throw mapped(error);
    }
    const auto current = stampOf(now);
    if (current != *expect) {
      removeTemp();
      throw WorkspaceError(WorkspaceFailure{.code = Code::conflict, .current = current});
    }
  }
  if (::renameat(dirFd.fd, tempName.c_str(), dirFd.fd, name.c_str()) != 0) {
    const int error = errno;
    removeTemp();
    throw mapped(error);
  }
  if (::fstatat(dirFd.fd, name.c_str(), &st, 0) != 0) throw mapped(errno);
  return stampOf(st);
}

void WorkspaceFiles::makeDirectory(std::string_view rawPath) const {
  const std::string path = normalizePath(rawPath);
  if (::mkdir(path.c_str(), 0755) != 0) throw mapped(errno);
}

void WorkspaceFiles::createFile(std::string_view rawPath) const { createExclusive(normalizePath(rawPath)); }

void WorkspaceFiles::rename(std::string_view rawFrom, std::string_view rawTo) const {
  const std::string from = normalizePath(rawFrom);
  const std::string to = normalizePath(rawTo);
  const int error = renameNoReplace(from.c_str(), to.c_str());
  if (error == 0) return;
  if (error == EXDEV) throw WorkspaceError(Code::invalid, "cross-device");
  if (!renameUnsupported(error)) throw mapped(error);
  // A file system without an exclusive rename: only a target that is the source itself (a
  // change of letter case on a case-insensitive volume) may already exist.
  struct stat source {};
  if (::lstat(from.c_str(), &source) != 0) throw mapped(errno);
  struct stat target {};
  if (::lstat(to.c_str(), &target) == 0) {
    const bool same = target.st_dev == source.st_dev && target.st_ino == source.st_ino;
    if (!same || !(S_ISDIR(source.st_mode) || source.st_nlink == 1)) throw WorkspaceError(Code::exists);
  } else if (errno != ENOENT) {
    throw mapped(errno);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno == EXDEV) throw WorkspaceError(Code::invalid, "cross-device");
    throw mapped(errno);
  }
}

void WorkspaceFiles::trash(std::string_view rawPath) const {
  const std::string path = normalizePath(rawPath);
  if (path == "/") throw WorkspaceError(Code::invalid);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw mapped(errno);
  try {
    trasher_(path);
  } catch (const WorkspaceError&) {
    throw;
  } catch (const std::exception& e) {
    throw WorkspaceError(Code::failed, e.what());
  }
}

WorkspaceFiles::Trasher WorkspaceFiles::xdgTrasher(std::string dataHome) {
  return [dataHome = std::move(dataHome)](const std::string& path) {
    try {
      platform::moveToTrash(dataHome, path);
    } catch (const platform::TrashError& error) {
      switch (error.kind()) {
        case platform::TrashError::Kind::otherFileSystem:
          throw WorkspaceError(Code::noTrash, "feature unsupported");
        case platform::TrashError::Kind::collisions:
          throw WorkspaceError(Code::exists, "too many name collisions");
        case platform::TrashError::Kind::system:
          throw mapped(error.error());
      }
      throw;
    }
  };
}

std::string workspaceContentType(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(kit::MediaType::kOctetStream);
  return kit::MediaType::mimeType(name.substr(dot + 1));
}

}  // namespace mobrel::core
