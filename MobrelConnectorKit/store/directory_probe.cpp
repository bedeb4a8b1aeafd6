#include "MobrelConnectorKit/store/directory_probe.hpp"

#include "MobrelConnectorKit/runtime/blocking_pool.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <dirent.h>
#include <sys/vfs.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

namespace mobrel::kit {

using protocol::FailureDiagnosis;

namespace {

// Paths whose listing runs right now, process-wide.
struct InFlightPaths {
  std::mutex mutex;
  std::set<std::string> paths;

  static InFlightPaths& shared() {
    static auto* registry = new InFlightPaths();  // never released: listings may outlive main
    return *registry;
  }
};

// Marks one path as listing until released (by the listing when it returns, or by the
// caller when the listing never started).
class InFlightClaim {
 public:
  explicit InFlightClaim(std::string path) : path_(std::move(path)) {}
  InFlightClaim(const InFlightClaim&) = delete;
  InFlightClaim& operator=(const InFlightClaim&) = delete;
  ~InFlightClaim() {
    auto& inFlight = InFlightPaths::shared();
    std::lock_guard lock(inFlight.mutex);
    inFlight.paths.erase(path_);
  }

 private:
  std::string path_;
};

// The threads listings run on, made on first use and never released: a listing of a dead
// network share may never return, and must not hold up the end of the process. Its slots
// bound the threads that hanging listings can take; a check that finds none free gives up
// at its limit like one whose listing hangs.
BlockingPool* listingPool() {
  static BlockingPool* pool = new BlockingPool(BlockingPool::Options{.threads = 4, .maxInFlight = 4});
  return pool;
}

std::string standardized(const std::string& path, const std::string& home) {
  std::string text = path;
  if (!home.empty() && (text == "~" || text.starts_with("~/"))) text = home + text.substr(1);
  if (text.empty()) return text;
  std::string out = std::filesystem::path(text).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool isAtOrBelow(const std::string& p, const std::string& folder) {
  return p == folder || p.starts_with(folder + "/");
}

}  // namespace

DirectoryProbe::DirectoryProbe(std::string home, Clock::Duration timeout, std::shared_ptr<Clock> clock)
    : timeout_(timeout),
      access_(&DirectoryProbe::probeAccess),
      folder_([home = std::move(home)](const std::string& path) {
        return classifyFolder(path, home, &DirectoryProbe::isNetworkVolume);
      }),
      clock_(std::move(clock)) {}

DirectoryProbe::DirectoryProbe(Clock::Duration timeout, AccessTest access, FolderTest folder,
                               std::shared_ptr<Clock> clock)
    : timeout_(timeout), access_(std::move(access)), folder_(std::move(folder)), clock_(std::move(clock)) {}

Awaitable<std::optional<FailureDiagnosis>> DirectoryProbe::check(std::string path) const {
  using namespace boost::asio::experimental::awaitable_operators;
  if (path.empty()) co_return std::nullopt;
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;

  auto& inFlight = InFlightPaths::shared();
  {
    std::lock_guard lock(inFlight.mutex);
    if (!inFlight.paths.insert(path).second) co_return std::nullopt;
  }
  // From here the claim owns the path's place in the set: the listing keeps it while it runs;
  // a listing that never starts (no thread, no free slot, the caller gone) gives it back as it
  // is dropped.
  auto claim = std::make_unique<InFlightClaim>(path);
  auto listing = [access = access_, path, claim = std::move(claim)]() mutable -> std::optional<Access> {
    std::optional<Access> answer;
    try {
      answer = access(path);
    } catch (...) {
    }
    claim.reset();
    return answer;
  };

  std::optional<Access> delivered;
  try {
    BlockingPool* pool = listingPool();  // throws when no thread can be started
    auto outcome = co_await (pool->run(std::move(listing)) || clock_->sleep(timeout_));
    if (outcome.index() == 0) delivered = std::get<0>(outcome);
  } catch (const std::exception&) {
    delivered.reset();  // no thread, cancelled while waiting, or the pool gone
  }

  if (!delivered) co_return std::nullopt;
  switch (*delivered) {
    case Access::readable:
      co_return std::nullopt;
    case Access::missing:
      co_return FailureDiagnosis::projectMissing();
    case Access::denied:
      co_return FailureDiagnosis::folderAccessDenied(folder_(path));
    case Access::unreadable:
      co_return FailureDiagnosis{.kind = FailureDiagnosis::Kind::folderAccessDenied};
  }
  co_return std::nullopt;
}

std::optional<DirectoryProbe::Access> DirectoryProbe::probeAccess(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return accessFromError(errno);
  errno = 0;
  (void)::readdir(dir);
  const int readError = errno;
  ::closedir(dir);
  if (readError != 0) return accessFromError(readError);
  return Access::readable;
}

std::optional<DirectoryProbe::Access> DirectoryProbe::accessFromError(int code) {
  if (code == EPERM) return Access::denied;
  if (code == EACCES) return Access::unreadable;
  if (code == ENOENT || code == ENOTDIR) return Access::missing;
  return std::nullopt;
}

FailureDiagnosis::Folder DirectoryProbe::classifyFolder(const std::string& path, const std::string& home,
                                                        const NetworkVolumeTest& isNetworkVolume) {
  const std::string p = standardized(path, home);
  const std::string h = standardized(home, home);
  if (!h.empty()) {
    if (isAtOrBelow(p, h + "/Desktop")) return FailureDiagnosis::Folder::desktop;
    if (isAtOrBelow(p, h + "/Documents")) return FailureDiagnosis::Folder::documents;
    if (isAtOrBelow(p, h + "/Downloads")) return FailureDiagnosis::Folder::downloads;
    if (isAtOrBelow(p, h + "/Library/Mobile Documents")) return FailureDiagnosis::Folder::iCloudDrive;
  }
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    auto next = p.find('/', i);
    if (next == std::string::npos) next = p.size();
    if (next > i) parts.push_back(p.substr(i, next - i));
    i = next + 1;
  }
  if (parts.size() >= 2 && parts[0] == "Volumes") {
    const std::string volume = "/Volumes/" + parts[1];
    return isNetworkVolume && isNetworkVolume(volume) ? FailureDiagnosis::Folder::networkVolume
                                                      : FailureDiagnosis::Folder::removableVolume;
  }
  return FailureDiagnosis::Folder::other;
}

bool DirectoryProbe::isNetworkVolume(const std::string& volumePath) {
  struct statfs info {};
  if (::statfs(volumePath.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x5346414FUL:  // AFS
    case 0x01021997UL:  // 9P
    case 0x73757245UL:  // Coda
      return true;
    default:
      return false;
  }
}

}  // namespace mobrel::kit
