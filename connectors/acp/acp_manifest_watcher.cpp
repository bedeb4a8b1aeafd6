/*
 * Runs a background thread that sleeps in poll on two descriptors: an inotify one for folder
 * events and the read end of a pipe that stop() writes to. Each batch of events moves a deadline
 * to one debounce from now, and onChange_ runs on that thread once the deadline passes. start()
 * makes the descriptors and hands these two to run(), which closes them, while the pipe's write
 * end is left for stop(). mutex_ guards thread_ and wakeWrite_, and a joinable thread_ is what
 * counts as watching.
 */
#include "connectors/acp/acp_manifest_watcher.hpp"
#include "platform/atomic_file.hpp"

#include "platform/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <optional>
#include <system_error>

namespace mobrel::connectors::acp {

namespace {

// The two SELF flags tell run() that the folder itself went away. IN_ONLYDIR makes the watch fail
// when the path is not a directory.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

int addWatch(int fd, const std::filesystem::path& directory) {
  try {
    platform::createMissingPrivateFolders(directory.parent_path());  // exists already: fine
  } catch (const platform::FileError&) {
    // The watch below fails and says so.
  }
  // A folder made here is private from the start: discovery trusts no folder others can write.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    platform::log("acp")->warn("acp manifest watcher: cannot make the folder: {}", std::strerror(errno));
  }
  return ::inotify_add_watch(fd, directory.c_str(), kWatchMask);
}

}  // namespace

AcpManifestWatcher::AcpManifestWatcher(std::filesystem::path directory, std::chrono::duration<double> debounce,
                                       std::function<void()> onChange)
    : directory_(std::move(directory)), debounce_(debounce), onChange_(std::move(onChange)) {}

AcpManifestWatcher::~AcpManifestWatcher() { stop(); }

bool AcpManifestWatcher::isWatching() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

void AcpManifestWatcher::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    platform::log("acp")->warn("acp manifest watcher: inotify_init1 failed: {}", std::strerror(errno));
    return;
  }
  int pipes[2];
  if (::pipe2(pipes, O_NONBLOCK | O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  if (addWatch(fd, directory_) < 0) {
    platform::log("acp")->warn("acp manifest watcher: cannot watch the folder: {}", std::strerror(errno));
  }
  wakeWrite_ = pipes[1];
  // The lock is still held, so a callback that calls stop() at once waits until thread_ is set.
  thread_ = std::thread([this, fd, wake = pipes[0]] { run(fd, wake); });
}

void AcpManifestWatcher::stop() {
  std::thread thread;
  int wake = -1;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    // Taking the thread out under the lock gives it one owner: a second stop() finds nothing
    // joinable and returns. The join comes after unlocking, so a callback that needs mutex_ can
    // still finish.
    thread = std::move(thread_);
    wake = std::exchange(wakeWrite_, -1);
  }
  const char byte = 1;
  (void)!::write(wake, &byte, 1);
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // the callback stopped its own watcher; the loop ends when it returns
  } else {
    thread.join();
  }
  ::close(wake);
}

void AcpManifestWatcher::run(int fd, int wakeFd) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> due;
  alignas(inotify_event) char buffer[16 * 1024];
  bool stopping = false;
  while (!stopping) {
    int timeout = -1;
    if (due) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()).count();
      // The cast cuts to whole milliseconds, so one is added: with 0.4 ms left the timeout is 1,
      // not 0, and the loop does not spin until the deadline.
      timeout = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    bool changed = false;
    bool rootGone = false;
    if (fds[0].revents & POLLIN) {
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // The descriptor is non-blocking, so a drained queue ends the loop with an error instead
        // of a wait.
        if (n <= 0) break;
        changed = true;  // every batch counts, an empty one or an overflow as well
        for (ssize_t offset = 0; offset < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
          if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) rootGone = true;
          // Records vary in length: len counts the name bytes that follow the fixed part.
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }
    if (rootGone) {
      // Forget every watch (the old one may still point at the moved folder) and watch anew.
      ::close(fd);
      fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd < 0) break;
      if (addWatch(fd, directory_) < 0) {
        platform::log("acp")->warn("acp manifest watcher: cannot watch the folder again: {}", std::strerror(errno));
      }
    }
    // Overwrites an earlier deadline. With a 0.5 s debounce, changes at 0.0 s and 0.3 s give one
    // call at about 0.8 s.
    if (changed) due = Clock::now() + std::chrono::duration_cast<Clock::duration>(debounce_);
    if (due && Clock::now() >= *due) {
      due.reset();
      // A stop that arrived meanwhile wins over the pending call.
      pollfd wake{wakeFd, POLLIN, 0};
      if (::poll(&wake, 1, 0) > 0) break;
      if (onChange_) onChange_();
    }
  }
  if (fd >= 0) ::close(fd);
  ::close(wakeFd);
}

}  // namespace mobrel::connectors::acp
