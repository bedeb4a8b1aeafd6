#include "MobrelAgentCore/host/task_activity_tracker.hpp"

namespace mobrel::core {

using protocol::TaskStatus;

TaskActivityTracker::Changes TaskActivityTracker::update(const std::vector<protocol::TaskRecord>& tasks, Time now) {
  std::int64_t running = 0;
  std::int64_t approval = 0;
  std::int64_t input = 0;
  std::set<std::string> idle;
  std::map<std::string, TaskStatus> current;
  for (const auto& task : tasks) {
    // A list holding one id twice: its first record speaks for it.
    current.emplace(task.id, task.status);
    switch (task.status) {
      case TaskStatus::running:
        ++running;
        break;
      case TaskStatus::waitingApproval:
        ++approval;
        break;
      case TaskStatus::waitingInput:
        if (task.pendingRequest) {
          ++input;
        } else {
          idle.insert(task.id);
        }
        break;
      default:
        break;
    }
  }
  runningCount = running;
  approvalCount = approval;
  inputCount = input;

  Changes changes;
  if (!statuses) {
    statuses = std::move(current);
    idleWaits = std::move(idle);
    return changes;
  }

  const auto expired = [now](std::map<std::string, Time>& times) {
    for (auto it = times.begin(); it != times.end();) {
      if (now - it->second >= recentWindow) {
        it = times.erase(it);
      } else {
        ++it;
      }
    }
  };
  expired(completedAt);
  expired(failedAt);

  const auto isFailure = [](TaskStatus status) {
    return status == TaskStatus::failed || status == TaskStatus::interrupted;
  };
  for (const auto& [id, status] : current) {
    const auto previous = statuses->find(id);
    if (previous == statuses->end()) continue;
    const auto was = previous->second;
    if (status == TaskStatus::completed && was != TaskStatus::completed && !idleWaits.count(id) &&
        !completedAt.count(id)) {
      completedAt[id] = now;
      ++changes.completed;
    }
    if (isFailure(status) && !isFailure(was) && !failedAt.count(id)) {
      failedAt[id] = now;
      ++changes.failed;
    }
  }
  statuses = std::move(current);
  idleWaits = std::move(idle);
  return changes;
}

}  // namespace mobrel::core
