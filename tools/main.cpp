// The `mobrel` executable: the agent commands (`mobrel agent ...`) go to their own entry, every
// other argument list to the tools' command-line runner.
#include "platform/subtree_reaper.hpp"
#include "pty-helper/pty_trampoline.hpp"
#include "tools/cli_runner.hpp"

#include <csignal>
#include <string>
#include <vector>

namespace mobrel::tools {
int runAgentSubcommand(const std::vector<std::string>& argsAfterAgent);
}

int main(int argc, char** argv) {
  // A phone terminal's first process: becomes the user's shell and never returns here.
  mobrel::pty::PTYTrampoline::run(argc, argv);
  // A managed dev server's keeper: holds what the server starts below itself and never returns.
  mobrel::platform::SubtreeReaper::run(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments.front() == "agent") {
    return mobrel::tools::runAgentSubcommand(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  }
#ifdef MOBREL_APP_VERSION
  const std::string version = MOBREL_APP_VERSION;
#else
  const std::string version = "0.0.0";
#endif
  return mobrel::tools::CLIRunner::run(arguments, mobrel::tools::CLIContext::live(version, std::nullopt));
}
