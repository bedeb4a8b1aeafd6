// `mobrel agent ...`: the ACP agent commands (list, check), run with the live context.
#include "connectors/acp/acp_agent_command.hpp"

#include <string>
#include <vector>

namespace mobrel::tools {

int runAgentSubcommand(const std::vector<std::string>& argsAfterAgent) {
  return connectors::acp::runAcpAgentCommandLine(argsAfterAgent);
}

}  // namespace mobrel::tools
