// `mobrel agent ...`: the ACP agent commands. Until they are linked in, the usage is printed and
// the run ends as a usage error.
#include "tools/mcp_server.hpp"

#include <unistd.h>

#include <string>
#include <vector>

namespace mobrel::tools {

int runAgentSubcommand(const std::vector<std::string>& argsAfterAgent) {
  (void)argsAfterAgent;
  StandardIO::write(
      "用法：\n"
      "  mobrel agent list                       列出 Mobrel 发现到的 ACP agent\n"
      "  mobrel agent check <id> [--prompt 文字]  自查一个 ACP agent 能不能接入",
      STDERR_FILENO);
  return 2;
}

}  // namespace mobrel::tools
