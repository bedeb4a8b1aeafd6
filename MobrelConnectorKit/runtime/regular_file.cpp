#include "MobrelConnectorKit/runtime/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace mobrel::kit {

namespace {

const char* describe(RegularFileError::Reason reason) {
  switch (reason) {
    case RegularFileError::Reason::missing: return "no such file";
    case RegularFileError::Reason::link: return "the last path component is a symbolic link";
    case RegularFileError::Reason::notRegular: return "not a regular file";
    case RegularFileError::Reason::system: break;
  }
  return "file error";
}

std::int64_t millisecondsOf(const struct stat& status) {
  const long double ms = static_cast<long double>(status.st_mtim.tv_sec) * 1000.0L +
                         static_cast<long double>(status.st_mtim.tv_nsec) / 1'000'000.0L;
  return static_cast<std::int64_t>(std::llround(ms));
}

}  // namespace

RegularFileError::RegularFileError(Reason reason, int code)
    : std::runtime_error(reason == Reason::system ? std::strerror(code) : describe(reason)),
      reason_(reason),
      code_(code) {}

std::shared_ptr<const RegularFile> RegularFile::open(const std::string& path, FinalLink link) {
  // Non-blocking, so that opening a FIFO returns at once (and is then refused by its type).
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (link == FinalLink::refuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) throw RegularFileError(RegularFileError::Reason::missing, code);
    if (code == ELOOP && link == FinalLink::refuse) throw RegularFileError(RegularFileError::Reason::link, code);
    // A FIFO opened for writing without a reader, or a device that is not there.
    if (code == ENXIO) throw RegularFileError(RegularFileError::Reason::notRegular, code);
    throw RegularFileError(RegularFileError::Reason::system, code);
  }
  return adopt(fd, path);
}

std::shared_ptr<const RegularFile> RegularFile::adopt(int descriptor, std::string path) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    const int code = errno;
    ::close(descriptor);
    throw RegularFileError(RegularFileError::Reason::notRegular, code);
  }
  return std::shared_ptr<const RegularFile>(
      new RegularFile(descriptor, std::move(path), static_cast<std::int64_t>(status.st_size), millisecondsOf(status)));
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RegularFile::name() const { return std::filesystem::path(path_).filename().string(); }

namespace {

// Reads up to `want` bytes from `offset` into `out` (sized to what the file is expected to
// hold, grown if it has grown since) and cuts it to what was read.
template <class Buffer>
void readAt(int fd, std::int64_t offset, std::size_t want, Buffer& out) {
  std::size_t filled = 0;
  while (filled < want) {
    if (filled == out.size()) out.resize(std::min(want, out.size() * 2 + 4096));
    const auto n = ::pread(fd, out.data() + filled, out.size() - filled, static_cast<off_t>(offset) + static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RegularFileError(RegularFileError::Reason::system, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
}

}  // namespace

protocol::Bytes RegularFile::readUpTo(std::size_t limit) const {
  const std::size_t want = limit + 1;
  protocol::Bytes bytes(std::min<std::size_t>(want, static_cast<std::size_t>(std::max<std::int64_t>(size_, 0)) + 1));
  readAt(fd_, 0, want, bytes);
  return bytes;
}

std::string RegularFile::readText(std::int64_t offset, std::size_t length) const {
  // Sized by what the file held when opened (plus one byte to see an end that moved), grown if
  // it has grown since.
  const auto held = static_cast<std::size_t>(std::max<std::int64_t>(size_ - offset, 0));
  std::string text(std::min(length, held + 1), '\0');
  readAt(fd_, offset, length, text);
  return text;
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t limit, FinalLink link) {
  try {
    const auto file = RegularFile::open(path.string(), link);
    // Read straight into the text that is returned (no copy left behind: it may be a secret),
    // one byte past the limit to see a larger file.
    std::string text(std::min<std::size_t>(limit, static_cast<std::size_t>(std::max<std::int64_t>(file->size(), 0))) + 1, '\0');
    std::size_t filled = 0;
    while (true) {
      if (filled == text.size()) {
        if (text.size() > limit) return std::nullopt;
        text.resize(std::min(limit + 1, text.size() * 2));
      }
      const auto n = ::pread(file->descriptor(), text.data() + filled, text.size() - filled, static_cast<off_t>(filled));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    return text;
  } catch (const RegularFileError&) {
    return std::nullopt;
  }
}

bool isRegularFile(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace mobrel::kit
