// Finds out quickly, and without ever blocking its caller, why an agent may not be able to
// work in a folder: it is missing, or access to it is refused, and names the place
// (Desktop, Documents, a network volume, ...) as a FailureDiagnosis the phone can explain.
//
// A listing may hang (a dead network share), so it runs on a blocking pool of its own (a few
// threads, process-wide) and the caller stops waiting after `timeout`; at most one listing of
// the same path text runs in the process at any time, and a path whose listing still hangs
// gives no diagnosis at once. A listing that cannot start (no thread, no free slot before the
// limit) gives no diagnosis either and leaves nothing behind.
//
// A value type; copies share the closures. check() may be awaited from any coroutine; it
// resumes on the caller's executor, never throws, and a cancelled caller gets nullopt at once.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelProtocol/failure_diagnosis.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mobrel::kit {

class DirectoryProbe {
 public:
  enum class Access { readable, missing, denied, unreadable };

  using AccessTest = std::function<std::optional<Access>(const std::string& path)>;
  using FolderTest = std::function<protocol::FailureDiagnosis::Folder(const std::string& path)>;
  using NetworkVolumeTest = std::function<bool(const std::string& volumePath)>;

  static constexpr Clock::Duration defaultTimeout = std::chrono::seconds(2);

  // The default access and folder tests, bound to `home`.
  DirectoryProbe(std::string home, Clock::Duration timeout, std::shared_ptr<Clock> clock);
  // Exactly the given tests (fakes in tests). Both must be callable from any thread.
  DirectoryProbe(Clock::Duration timeout, AccessTest access, FolderTest folder, std::shared_ptr<Clock> clock);

  Awaitable<std::optional<protocol::FailureDiagnosis>> check(std::string path) const;

  Clock::Duration timeout() const noexcept { return timeout_; }

  // Lists the folder; blocking.
  static std::optional<Access> probeAccess(const std::string& path);
  // The access a failed listing's errno stands for; nullopt for errors that say nothing.
  static std::optional<Access> accessFromError(int posixCode);
  static protocol::FailureDiagnosis::Folder classifyFolder(const std::string& path, const std::string& home,
                                                           const NetworkVolumeTest& isNetworkVolume);
  // Whether the file system holding the path is a network file system; false on error.
  static bool isNetworkVolume(const std::string& volumePath);

 private:
  Clock::Duration timeout_;
  AccessTest access_;
  FolderTest folder_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace mobrel::kit
