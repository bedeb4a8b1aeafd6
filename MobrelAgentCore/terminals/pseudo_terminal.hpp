// A phone terminal's child process on a pseudo-terminal, as the rest of the terminal code
// sees it: its pid, its output as a stream of byte chunks, queued input, resizing, hanging up
// (which ends the terminal and sweeps every process group left in the child's session) and
// its exit code.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mobrel::core {

using TerminalBytes = std::vector<std::uint8_t>;

struct PseudoTerminalLaunch {
  std::string executable;              // absolute path the trampoline executes
  std::vector<std::string> arguments;  // the program's whole argv, its own argv[0] first
  std::string directory;
  std::map<std::string, std::string> environment;  // complete: nothing is inherited
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;

  bool operator==(const PseudoTerminalLaunch&) const = default;
};

// A failed spawn: which step failed and its errno (or the failing call's result). The text is
// step, ": " and the system's message for the code.
class PseudoTerminalError : public std::runtime_error {
 public:
  PseudoTerminalError(std::string step, int code);
  const std::string& step() const noexcept { return step_; }
  int code() const noexcept { return code_; }

 private:
  std::string step_;
  int code_;
};

namespace PseudoTerminalLimits {
inline constexpr std::size_t pendingInput = 1'048'576;
}

// A one-time result several tasks can wait for; the first set() wins. Safe from any thread;
// value() resumes on the awaiting coroutine's own executor.
class PseudoTerminalExit {
 public:
  void set(std::int32_t code);
  std::optional<std::int32_t> peek() const;
  kit::Awaitable<std::int32_t> value() const;

 private:
  mutable std::mutex lock_;
  std::optional<std::int32_t> code_;
  kit::AsyncEvent event_;
};

// Output chunks; the stream is unbounded and finishes when the terminal closes.
using PseudoTerminalOutput = kit::AsyncQueue<TerminalBytes>;

// Implementations are shared between tasks and threads; every member may be called from any.
class PseudoTerminal {
 public:
  virtual ~PseudoTerminal() = default;
  virtual std::int32_t pid() const = 0;
  virtual PseudoTerminalOutput& output() = 0;
  // Queues input; false when it would push the waiting input over the 1 MiB backlog (nothing
  // is queued then). Empty input, and input after the terminal began closing, count as taken.
  virtual bool write(const TerminalBytes& bytes) = 0;
  virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Ends the terminal and starts the sweep of the child's session, once; returns at once.
  virtual void hangUp() = 0;
  // The terminal ends for good (the agent stops, or its pairing ends): hung up, and every
  // process group of its session also gets SIGTERM (with SIGCONT), so that a job that ignores
  // the hang-up (`nohup`) ends now rather than at the sweep's kill after its grace.
  virtual void terminate() { hangUp(); }
  virtual kit::Awaitable<void> waitSwept() = 0;
  virtual kit::Awaitable<std::int32_t> waitExit() = 0;
};

using PseudoTerminalFactory = std::function<std::shared_ptr<PseudoTerminal>(const PseudoTerminalLaunch&)>;

namespace PseudoTerminals {
// A factory that spawns through the helper executable's trampoline mode, or nothing when this
// system cannot make session leaders or the helper is not an executable file. The factory
// blocks (it spawns) and throws PseudoTerminalError.
std::optional<PseudoTerminalFactory> posixFactory(const std::string& helperPath);
}  // namespace PseudoTerminals

}  // namespace mobrel::core
