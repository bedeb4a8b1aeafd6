// The `mobrel` command line: reads the task's tool credentials from the private context pipe
// when one is announced, parses the arguments, answers --help and --version, runs the MCP
// server for `mcp`, and otherwise makes one tool service call and prints its outcome (for a
// person, or with --json as the raw artifact JSON). Exit statuses: 0 success, 1 the service
// refused or could not be reached, 2 a usage error or not inside a phone task.
#pragma once

#include "tools/mcp_server.hpp"
#include "tools/tools_client.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::tools {

struct CLIContext {
  std::map<std::string, std::string> environment;
  std::string currentDirectory;
  std::string homeDirectory;
  std::string version;
  std::optional<std::string> build;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::shared_ptr<ToolsService>(const ToolsEnvironment&)> makeService;
  std::function<void(const std::string&)> standardOutput;
  std::function<void(const std::string&)> standardError;
  std::function<LineSource()> standardInputLines;
  // Around the MCP server's run, for the process that runs it (may be empty): called before
  // the first line is read, and once the last reply is written.
  std::function<void()> serverStarts;
  std::function<void()> serverEnds;

  // The process's environment, folders, clock and standard streams; a ToolsClient over the
  // default transport; a server that leaves its process group as it ends (GroupExit).
  static CLIContext live(std::string version, std::optional<std::string> build);
};

namespace CLIRunner {
extern const std::string_view helpText;
// Never throws.
std::int32_t run(const std::vector<std::string>& arguments, CLIContext context);
}  // namespace CLIRunner

}  // namespace mobrel::tools
