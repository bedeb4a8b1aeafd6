#include "MobrelAgentCore/terminals/terminal_registry.hpp"

#include "MobrelAgentCore/terminals/terminal_shell.hpp"
#include "MobrelAgentCore/workspace/workspace_blocking_executor.hpp"

namespace mobrel::core {

std::shared_ptr<TerminalSessions> makeHostTerminalSessions(kit::Executor executor, PseudoTerminalFactory factory) {
  return std::make_shared<TerminalSessions>(
      std::move(executor), std::move(factory), std::make_shared<WorkspaceBlockingExecutor>(),
      TerminalSessions::Configuration{}, [] { return std::chrono::system_clock::now(); },
      [] { return TerminalShell::loginShell(); },
      [](const std::string& shellPath) {
        return TerminalShell::environment(TerminalShell::processEnvironment(), shellPath, TerminalShell::Flavor::posix);
      });
}

}  // namespace mobrel::core
