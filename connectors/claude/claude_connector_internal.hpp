// Pieces shared by the Claude connector's source files; not part of its interface.
#pragma once

#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"
#include "connectors/claude/claude_connector.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::connectors::claude {

// The last bytes a child wrote to its standard error, for the log.
class StderrTail {
 public:
  explicit StderrTail(std::size_t limit) : limit_(limit) {}
  void append(std::string_view chunk);
  std::string text() const;

 private:
  std::size_t limit_;
  mutable std::mutex mutex_;
  std::string tail_;
};

// Drains `pipe` into `tail` until end of file.
void drainStderr(const kit::Executor& executor, std::shared_ptr<kit::ChildProcess> child,
                 std::shared_ptr<StderrTail> tail);

struct ClaudeConnector::OwnedProcess {
  std::shared_ptr<kit::ChildProcess> child;
  std::shared_ptr<ClaudeControlChannel> channel;
  std::shared_ptr<kit::StreamJSONReader> reader;
  std::shared_ptr<StderrTail> stderrTail;
  std::shared_ptr<kit::MCPConfigFile> mcpConfig;  // kept until the process has ended
  std::string projectPath;
  // Set once the end of the run has been taken in (or, at shutdown, given up on).
  kit::AsyncEvent settled;

  bool running() const { return child && !child->exitStatus().has_value(); }
};

// Runs `executable` with `arguments` and gives its standard output when it exits with 0
// within `timeout`; otherwise kills its process group and gives nothing. Never blocks a thread.
kit::Awaitable<std::optional<std::string>> runClaudeProbe(kit::Executor executor, std::string executable,
                                                          std::vector<std::string> arguments,
                                                          std::map<std::string, std::string> environment,
                                                          std::chrono::milliseconds timeout,
                                                          std::shared_ptr<kit::Clock> clock);

// The executable's path with symbolic links resolved (the path itself when that fails).
std::string resolvedExecutable(const std::string& path);

inline bool isTurnUnderWay(protocol::TaskStatus status) {
  return status == protocol::TaskStatus::running || status == protocol::TaskStatus::waitingApproval;
}

}  // namespace mobrel::connectors::claude
