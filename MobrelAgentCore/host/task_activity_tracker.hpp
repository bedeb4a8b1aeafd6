// The running totals the shell shows beside the task list: how many tasks run, wait for an
// approval or for an answer, and how many newly completed or failed since the last look.
//
// A plain value folded over successive task lists. A task counts as newly finished only when
// it was present at the previous fold with another status; a task seen finishing again
// within `recentWindow` is not counted twice (agents flip a task back to running briefly),
// and a task that was only idling for input when it completed is not counted at all.
#pragma once

#include "MobrelProtocol/task_record.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mobrel::core {

struct TaskActivityTracker {
  using Time = std::chrono::system_clock::time_point;

  static constexpr std::chrono::seconds recentWindow{30};

  struct Changes {
    std::int64_t completed = 0;
    std::int64_t failed = 0;
    bool operator==(const Changes&) const = default;
  };

  std::int64_t runningCount = 0;
  std::int64_t approvalCount = 0;
  std::int64_t inputCount = 0;  // waiting for input with a question pending
  // Nothing before the first fold.
  std::optional<std::map<std::string, protocol::TaskStatus>> statuses;
  std::set<std::string> idleWaits;  // waiting for input with no question
  std::map<std::string, Time> completedAt;
  std::map<std::string, Time> failedAt;

  // The first fold only records the statuses and reports no changes.
  Changes update(const std::vector<protocol::TaskRecord>& tasks, Time now);

  bool operator==(const TaskActivityTracker&) const = default;
};

}  // namespace mobrel::core
