// One agent process per phone turn (Pi, Hermes): the launch request, the running-process
// handle and the launcher that reports output chunks and, exactly once, the exit status.
//
//   auto handle = launcher->launch(request,
//       [](std::string_view chunk) { ... },        // every non-empty chunk of stdout, in order
//       [](std::int32_t status) { ... });          // once, after the output ended and the child exited
//
// The child runs in a process group of its own, with standard input and standard error on
// the null device; nothing is ever written to it. The exit is reported once both the end of
// its output and its termination have been seen, or `eofGrace` (2 s) after the termination
// when a grandchild still holds the output open; that grandchild's group is then killed, as is
// the group of a child that died of a signal, so no process of the turn outlives it. The
// child is reaped only after the last kill of its group (a stopped turn's one comes after the
// kill grace): until then its pid, the group's id, cannot be given to another process.
//
// Threading: the callbacks run on the executor's threads, never under a lock of the process,
// and never after the exit callback. interrupt() and terminate() may be called from any thread.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::pihermes {

struct TurnLaunchRequest {
  std::string executable;              // absolute path
  std::vector<std::string> arguments;  // without the executable
  std::string workingDirectory;
  std::map<std::string, std::string> environment;  // the child's whole environment

  bool operator==(const TurnLaunchRequest&) const = default;
};

class TurnProcessHandle {
 public:
  virtual ~TurnProcessHandle() = default;
  // Asks a running child to end its turn (the agent's own signal for that); after the kill
  // grace its group is killed (the child, if still there, and whatever it left behind).
  // Nothing once it has exited.
  virtual void interrupt() = 0;
  // SIGTERM to the child's group, SIGKILL to the group after the kill grace. Nothing once it
  // has exited.
  virtual void terminate() = 0;
  // Completes once the exit has been reported (at once when it has).
  virtual kit::Awaitable<void> waitUntilReported() = 0;
};

using TurnOutputCallback = std::function<void(std::string_view chunk)>;
using TurnExitCallback = std::function<void(std::int32_t status)>;

class TurnProcessLauncher {
 public:
  virtual ~TurnProcessLauncher() = default;
  // Starts the child; throws when it cannot be started (no callback is ever called then).
  virtual std::shared_ptr<TurnProcessHandle> launch(const TurnLaunchRequest& request, TurnOutputCallback onOutput,
                                                    TurnExitCallback onExit) = 0;
};

// The child-process launcher.
class TurnSubprocessLauncher final : public TurnProcessLauncher {
 public:
  struct Options {
    kit::Executor executor;
    std::shared_ptr<kit::Clock> clock;  // default: the real clock
    int interruptSignal = 2;            // SIGINT
    kit::Clock::Duration eofGrace = std::chrono::seconds(2);
    kit::Clock::Duration killGrace = std::chrono::seconds(5);
  };

  explicit TurnSubprocessLauncher(Options options);
  std::shared_ptr<TurnProcessHandle> launch(const TurnLaunchRequest& request, TurnOutputCallback onOutput,
                                            TurnExitCallback onExit) override;

  // The text a launch error shows: the system's reason for a spawn failure, else what().
  static std::string describeLaunchError(const std::exception& error);

 private:
  Options options_;
};

}  // namespace mobrel::connectors::pihermes
