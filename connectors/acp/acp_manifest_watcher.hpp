// Watches the ACP manifest folder and calls onChange once the folder has been quiet for the
// debounce interval after any change inside it (a trailing debounce: a burst gives one call).
//
// Linux: inotify on the folder. The folder's own removal or move re-creates it and watches
// the new one (and counts as a change); an event-queue overflow counts as a change too.
//
// The watcher runs its own thread; onChange runs on it. start() and stop() may be called from
// any thread, the callback included (stop() from the callback does not wait for itself).
// Destruction stops.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace mobrel::connectors::acp {

class AcpManifestWatcher {
 public:
  AcpManifestWatcher(std::filesystem::path directory, std::chrono::duration<double> debounce, std::function<void()> onChange);
  ~AcpManifestWatcher();
  AcpManifestWatcher(const AcpManifestWatcher&) = delete;
  AcpManifestWatcher& operator=(const AcpManifestWatcher&) = delete;

  // Creates the folder when missing and starts watching. Nothing when already watching.
  void start();
  // Cancels a pending call and stops watching.
  void stop();
  bool isWatching() const;

 private:
  void run(int inotifyFd, int wakeFd);

  const std::filesystem::path directory_;
  const std::chrono::duration<double> debounce_;
  const std::function<void()> onChange_;
  mutable std::mutex mutex_;
  std::thread thread_;
  int wakeWrite_ = -1;
};

}  // namespace mobrel::connectors::acp
