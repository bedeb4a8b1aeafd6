// One copy of the agent per computer.
//
// Holding the lock means holding an IPv4 TCP socket bound to a fixed port on 127.0.0.1: a
// second copy (of any user: the loopback port is shared by the whole computer) cannot bind
// the same port, and when a copy exits for whatever reason the system closes its socket, so
// a crash leaves nothing stale behind. The socket never listens and accepts nothing; it is
// close-on-exec, so agents and other children never inherit the lock.
//
// The port is one per computer, but what a copy must have to itself are its folders: the state
// folder (it ends whatever a killed run left there at its start) and the config folder (one set
// of credentials and settings, one agent). For each lock file named, the copy also holds an
// exclusive lock on that file, so a copy started with another port and one of the same folders
// is refused as well. release() (and the destructor) unlocks the files at once, whatever
// children still hold a descriptor of them; without it the system lets go once the process and
// every copy of it made by fork have ended.
//
// The owner (the desktop shell) takes the lock at start and keeps the object while it runs,
// from one thread; the object does no locking of its own. Construction throws
// AgentInstanceLock::Failure, whose what() is the text to show the user: a refusal names the
// running copy's process where a held folder tells it (the system's list of file locks names
// the process that took each), and says how to stop it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

namespace mobrel::core {

class AgentInstanceLock final {
 public:
  class Failure : public std::runtime_error {
   public:
    enum class Kind { system, alreadyRunning };

    // Refused on `port` (0: on a folder); `holder`: the process that holds the folder, when known.
    static Failure alreadyRunning(std::uint16_t port = 0, std::optional<pid_t> holder = std::nullopt);
    static Failure system(std::int32_t errorNumber);

    Kind kind() const noexcept { return kind_; }
    // The running copy's process (its keeper), where the lock tells it.
    std::optional<pid_t> holder() const noexcept { return holder_; }
    // The failed call's errno (0 for alreadyRunning).
    std::int32_t errorNumber() const noexcept { return errorNumber_; }
    // The text for the user (the error number is not part of it).
    std::string errorDescription() const { return what(); }

    // Both alreadyRunning, or both system with the same number.
    bool operator==(const Failure& other) const noexcept {
      return kind_ == other.kind_ && (kind_ == Kind::alreadyRunning || errorNumber_ == other.errorNumber_);
    }

   private:
    Failure(Kind kind, std::int32_t errorNumber, const std::string& text, std::optional<pid_t> holder);
    Kind kind_;
    std::int32_t errorNumber_;
    std::optional<pid_t> holder_;
  };

  // Takes the lock on `port` (0: the system picks a free port; port() tells which) and on each
  // of `folderLockFiles` (created with mode 0600 when missing; their folders must exist).
  explicit AgentInstanceLock(std::uint16_t port, const std::vector<std::filesystem::path>& folderLockFiles = {});
  ~AgentInstanceLock();

  AgentInstanceLock(const AgentInstanceLock&) = delete;
  AgentInstanceLock& operator=(const AgentInstanceLock&) = delete;

  // The port actually bound.
  std::uint16_t port() const noexcept { return port_; }
  // The socket, or -1 once released.
  std::int32_t descriptor() const noexcept { return descriptor_; }
  // Closes the socket (and the lock files) if still open; later calls do nothing.
  void release() noexcept;

 private:
  void closeFolderLocks() noexcept;

  std::uint16_t port_ = 0;
  std::int32_t descriptor_ = -1;
  pid_t owner_ = 0;  // the process that took the lock
  std::vector<std::int32_t> folderDescriptors_;
};

}  // namespace mobrel::core
