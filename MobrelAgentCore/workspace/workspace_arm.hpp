// The armed window: the actions that change the computer (remote input, writing, creating,
// renaming, trashing and uploading files, opening terminals) are refused unless the user
// armed remote actions and the window has not run out. Every accepted action pushes the end
// to 600 s after that action, so the window closes 600 s after the last use.
//
// One instance is shared by the remote-control server, the workspace endpoints, the terminal
// attachments and the status builder. Safe from any thread: every operation holds one mutex
// for its whole body, so two actions cannot both see an expired window as armed.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace mobrel::core {

class WorkspaceArm {
 public:
  using Clock = std::chrono::system_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr std::chrono::seconds window{600};

  explicit WorkspaceArm(Now now = [] { return Clock::now(); });

  // On: the window ends 600 s from now. Off: disarmed at once.
  void set(bool on);
  // Whether the arm was armed; when it was, the window is pushed to 600 s from now.
  bool checkAndExtend();
  bool isArmed() const;
  // The end of the window while armed.
  std::optional<Clock::time_point> armedUntil() const;

 private:
  mutable std::mutex mutex_;
  Clock::time_point until_ = Clock::time_point::min();
  Now now_;
};

}  // namespace mobrel::core
