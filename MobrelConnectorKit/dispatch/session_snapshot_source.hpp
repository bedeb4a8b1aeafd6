// An agent that keeps its sessions only in its own files or databases (Pi's session files,
// Hermes' database) is read through a SessionSnapshotSource; a session observer polls it.
#pragma once

#include "MobrelProtocol/snapshot.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace mobrel::kit {

// The source cannot be read for a reason the user should see; `what()` is the text shown as
// the observer's status.
class SessionSourceUnavailable : public std::runtime_error {
 public:
  explicit SessionSourceUnavailable(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  bool operator==(const SessionSourceUnavailable& other) const noexcept { return message_ == other.message_; }

 private:
  std::string message_;
};

class SessionSnapshotSource {
 public:
  struct Sessions {
    std::vector<protocol::TaskRecord> tasks;
    std::vector<protocol::Project> projects;
  };

  virtual ~SessionSnapshotSource() = default;
  // The agent's current tasks and projects for `agentId`. Synchronous and may block on files
  // or databases: callers run it off their strand. Throws SessionSourceUnavailable, or any
  // other error for a failed read.
  virtual Sessions readSnapshot(const std::string& agentId) = 0;
};

}  // namespace mobrel::kit
