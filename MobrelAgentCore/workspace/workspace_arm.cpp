#include "MobrelAgentCore/workspace/workspace_arm.hpp"

namespace mobrel::core {

WorkspaceArm::WorkspaceArm(Now now) : now_(std::move(now)) {}

void WorkspaceArm::set(bool on) {
  std::lock_guard lock(mutex_);
  until_ = on ? now_() + window : Clock::time_point::min();
}

bool WorkspaceArm::checkAndExtend() {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  if (!(now < until_)) return false;
  until_ = now + window;
  return true;
}

bool WorkspaceArm::isArmed() const {
  std::lock_guard lock(mutex_);
  return now_() < until_;
}

std::optional<WorkspaceArm::Clock::time_point> WorkspaceArm::armedUntil() const {
  std::lock_guard lock(mutex_);
  if (now_() < until_) return until_;
  return std::nullopt;
}

}  // namespace mobrel::core
