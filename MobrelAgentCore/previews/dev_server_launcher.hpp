// Managed dev servers: a command line run as its DevServerCommand settled it (its program, held
// open, or the user's shell without its login files) in a process group of its own, in a
// working folder, until the port it was given accepts connections on loopback.
// Stopping ends the whole group and everything else the server started, in whatever group,
// session or PID namespace: the server runs below a child subreaper of its own, which ends what
// is below it, and each server's tree carries a mark of its own in its environment as a second
// net (for what a process of the tree took from below the reaper by killing it): SIGTERM,
// then, after a grace period, what is left is stopped and killed. The program is started
// by spawnProcess like every other child: it dies with the agent, and its group is recorded
// while it runs, so that the next start ends what a killed agent's server left.
#pragma once

#include "MobrelAgentCore/previews/dev_server_command.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace mobrel::core {

class DevServerHandle {
 public:
  virtual ~DevServerHandle() = default;
  virtual int processGroup() const = 0;
  // Ends the group and what the server started elsewhere, and returns once they are gone;
  // never fails; every call waits for the same end.
  virtual kit::Awaitable<void> stop() = 0;
};

class DevServerLaunching {
 public:
  virtual ~DevServerLaunching() = default;
  // What the command would run with this launcher's shell (DevServerCommand::prepare).
  virtual std::shared_ptr<const DevServerCommand> prepare(const std::string& commandLine, const std::filesystem::path& cwd,
                                                          const std::optional<std::string>& path) const = 0;
  // Starts exactly what `command` holds. Throws PreviewError with a message for the user (the
  // command's last output quoted when it exited or never listened; the held program written
  // since it was settled), or the cancellation.
  virtual kit::Awaitable<std::shared_ptr<DevServerHandle>> launch(std::shared_ptr<const DevServerCommand> command, int port) = 0;
};

}  // namespace mobrel::core
