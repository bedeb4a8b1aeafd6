/*
 * Converts worktree records to and from JSON, hashes them, and opens files for upload under sole
 * ownership of the descriptor. A file is opened first and then judged through its descriptor, so
 * later changes to the path cannot swap in another file.
 */
#include "MobrelConnectorKit/dispatch/host_services.hpp"

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <utility>

namespace mobrel::kit {

namespace json = boost::json;

json::value ManagedWorktree::toJSON() const {
  json::object o(protocol::ProtocolJSON::treeStorage());
  o.reserve(5);
  o.emplace("path", path);
  o.emplace("repository", repository);
  o.emplace("branch", branch);
  o.emplace("baseBranch", baseBranch);
  o.emplace("baseCommit", baseCommit);
  return o;
}

// mergedHead and mergedInto come back unset, so a record that had them does not compare equal
// after a round trip.
ManagedWorktree ManagedWorktree::fromJSON(const protocol::JSONReader& r) {
  ManagedWorktree w;
  w.path = r.string("path");
  w.repository = r.string("repository");
  w.branch = r.string("branch");
  w.baseBranch = r.string("baseBranch");
  w.baseCommit = r.string("baseCommit");
  return w;
}

// The merge fields take part in equality but not here: equal records still hash alike, and records
// differing only there merely collide.
std::size_t ManagedWorktree::hashValue() const {
  protocol::Hasher h;
  h.feed(path);
  h.feed(repository);
  h.feed(branch);
  h.feed(baseBranch);
  h.feed(baseCommit);
  return h.value();
}

ConnectorControlRefusal::ConnectorControlRefusal(Reason reason)
    : std::runtime_error(reason == Reason::busy ? "connector busy" : "host unavailable"), reason_(reason) {}

std::optional<OpenedFile> OpenedFile::openRegular(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // O_NONBLOCK keeps the open from hanging on a pipe with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; both kinds are then refused by the regular-file test.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // A directory above the file may have been swapped for a link since the path was
  // checked; the kernel's name for the open descriptor tells where the file really is.
  char real[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator, so the length bounds the text. The comparison is exact: "/a//b"
  // is refused because the kernel names that file "/a/b".
  const ssize_t length = ::readlink(link.c_str(), real, sizeof real - 1);
  if (length <= 0 || std::string(real, static_cast<std::size_t>(length)) != path) {
    ::close(fd);
    return std::nullopt;
  }
  // Back to blocking reads for the uploader.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return OpenedFile(fd, path, static_cast<std::int64_t>(info.st_size));
}

// The source is left with -1, so just one object closes the descriptor.
OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

int OpenedFile::release() noexcept { return std::exchange(fd_, -1); }

}  // namespace mobrel::kit
