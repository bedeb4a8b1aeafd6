/*
 * Opens a path once and keeps the descriptor, so the type check, the size, the modification time
 * and later reads concern one and the same file even if the path is renamed or replaced meanwhile.
 * open() turns errno into a reason and passes the descriptor to adopt(), which owns it from then
 * on: it is closed on refusal, otherwise by the destructor of the shared object. Reads give their
 * own position, so concurrent readers do not disturb each other through a shared file offset.
 */
#include "MobrelAgentCore/artifacts/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace mobrel::core {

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

std::shared_ptr<const RegularFile> RegularFile::open(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO with no writer return instead of hanging, so adopt() gets
  // to refuse it. O_NOFOLLOW makes a final link fail with ELOOP; links in earlier components are
  // still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) throw RegularFileError(RegularFileError::Reason::missing, code);
    if (code == ELOOP) throw RegularFileError(RegularFileError::Reason::link, code);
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

protocol::Bytes RegularFile::readUpTo(std::size_t limit) const {
  // One byte beyond the limit is wanted, so a result longer than `limit` tells the caller that the
  // file is too large: with a limit of 10, a file of 11 bytes or more gives 11.
  const std::size_t want = limit + 1;
  // The size seen at open is only a first guess. A 5-byte file gets a 6-byte buffer, and the spare
  // byte lets the second pread return 0 and end the loop without growing it.
  protocol::Bytes bytes(std::min<std::size_t>(want, static_cast<std::size_t>(std::max<std::int64_t>(size_, 0)) + 1));
  std::size_t filled = 0;
  while (filled < want) {
    // Reached when the file has grown since it was opened; the buffer then grows, but not past
    // `want`.
    if (filled == bytes.size()) bytes.resize(std::min(want, bytes.size() * 2 + 4096));
    const auto n = ::pread(fd_, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RegularFileError(RegularFileError::Reason::system, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace mobrel::core
