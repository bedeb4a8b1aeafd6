// The terminal registry as the agent host builds it: with the host's terminal factory, a
// blocking executor of its own (8 jobs at once, 20 s), the default limits, the system clock,
// the user's login shell and the agent's environment for that shell (without the agent's
// MOBREL_ secrets).
#pragma once

#include "MobrelAgentCore/terminals/terminal_sessions.hpp"

#include <memory>

namespace mobrel::core {

std::shared_ptr<TerminalSessions> makeHostTerminalSessions(kit::Executor executor, PseudoTerminalFactory factory);

}  // namespace mobrel::core
