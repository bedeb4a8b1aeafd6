// The pseudo-terminal on this system: the helper executable's "__pty-exec" mode is spawned as
// a new session leader on the slave side, makes it its controlling terminal and executes the
// program. The helper is started by spawnProcess like every other child: it dies with the
// agent, and its session's group is recorded while it runs. Per terminal: a read thread
// "mobrel.agent.pty-read", a wait thread "mobrel.agent.pty-wait" and a serial write thread
// "mobrel.agent.pty-write"; a hang-up adds one detached sweep thread. The threads hold the
// shared state until they finish, so dropping the terminal releases only its output stream.
#pragma once

#include "MobrelAgentCore/terminals/pseudo_terminal.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace mobrel::core {

class POSIXPseudoTerminal final : public PseudoTerminal {
 public:
  // How long the hang-up's sweep lets the session's processes end on SIGHUP before it kills
  // what is left. Only live processes hold it: an ended one (a zombie) is not waited for.
  static constexpr std::chrono::milliseconds kSweepGrace{2000};

  // Blocks while it spawns; throws PseudoTerminalError naming the failed step.
  static std::shared_ptr<POSIXPseudoTerminal> spawn(const PseudoTerminalLaunch& launch, const std::string& helperPath,
                                                    std::chrono::milliseconds sweepGrace = kSweepGrace);

  ~POSIXPseudoTerminal() override;
  std::int32_t pid() const override;
  PseudoTerminalOutput& output() override;
  bool write(const TerminalBytes& bytes) override;
  void resize(std::uint16_t cols, std::uint16_t rows) override;
  void hangUp() override;
  void terminate() override;
  kit::Awaitable<void> waitSwept() override;
  kit::Awaitable<std::int32_t> waitExit() override;

  struct State;
  explicit POSIXPseudoTerminal(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mobrel::core
