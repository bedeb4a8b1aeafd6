// What a connector hands an agent of a phone task so that it can show its work: the `mobrel`
// tools (command-line program and MCP server), the task token that identifies the task to
// the local tools API, and the system-prompt wording that explains them.
//
// The token is a bearer secret: it reaches the agent through its environment, a private
// file or a JSON-RPC request, never through a command line (which every local user can read
// in the process list). Claude Code therefore gets its MCP configuration as a 0600 file
// (MCPConfigFile) whose path goes on the command line.
//
// Everything except `prepare` (which hops onto the registry's actor) is synchronous and pure
// apart from the availability test and the file.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {

class TaskContextRegistry;

struct AgentToolsConfiguration {
  std::string cliPath;   // absolute path of the `mobrel` program
  std::string toolsURL;  // base URL of the local tools API

  // Both non-empty and an executable file at cliPath (the tools API is not contacted).
  static bool isAvailable(std::string_view cliPath, std::string_view toolsURL);
  bool isAvailable() const { return isAvailable(cliPath, toolsURL); }
  // The command-line wording of the prompt for this cliPath.
  std::string cliInstructions() const;

  bool operator==(const AgentToolsConfiguration&) const = default;
  std::size_t hashValue() const;
};

namespace AgentToolsInstructions {
// The MCP wording when `mcp` is true, else the command-line wording.
std::string prompt(std::string_view cliPath, bool mcp);
}  // namespace AgentToolsInstructions

class MCPConfigFile;

struct AgentToolsInjection {
  static constexpr std::string_view mcpServerName = "mobrel";
  static constexpr std::string_view toolsURLVariable = "MOBREL_TOOLS_URL";
  static constexpr std::string_view taskTokenVariable = "MOBREL_TASK_TOKEN";
  static constexpr std::string_view cliVariable = "MOBREL_CLI";
  static constexpr std::string_view mcpServerArgument = "mcp";
  static constexpr std::string_view codexToolsApprovalMode = "approve";
  // Longer than the tool service takes to answer (its hold).
  static constexpr double codexToolTimeoutSeconds = 170.0;

  AgentToolsConfiguration configuration;
  std::string token;

  // Nothing when there is no configuration or it is not available. Otherwise the task's
  // token when the registry has one for `taskId`, else a fresh unbound token (binding it is
  // the connector's job once it knows the task id).
  static Awaitable<std::optional<AgentToolsInjection>> prepare(std::optional<AgentToolsConfiguration> configuration,
                                                               std::shared_ptr<TaskContextRegistry> registry,
                                                               std::optional<std::string> taskId);

  // MOBREL_TOOLS_URL, MOBREL_TASK_TOKEN and MOBREL_CLI.
  std::map<std::string, std::string> environment() const;
  // The MCP wording of the prompt.
  std::string instructions() const;
  // {"mcpServers":{"mobrel":{"args":["mcp"],"command":cliPath,"env":environment}}}, compact,
  // keys sorted, "/" unescaped; empty when it cannot be written. Holds the token.
  std::string mcpConfigJSON() const;
  // The Claude Code arguments: the prompt, the MCP configuration file's path, and the
  // permission for the mobrel tools. Six strings.
  std::vector<std::string> claudeArguments(const MCPConfigFile& mcpConfig) const;
  // Dotted Codex configuration keys: the MCP server entry (its tools approved, their calls
  // given the tool service's time) and the shell environment.
  JSONValue codexConfigOverrides() const;

  bool operator==(const AgentToolsInjection&) const = default;
  std::size_t hashValue() const;
};

// The MCP configuration of one injection in a file only this user can read (created 0600
// from the first byte, in a 0700 folder), removed when the object is destroyed. Keep it alive
// until the agent that reads it has exited.
class MCPConfigFile {
 public:
  // Writes the file in `directory` (created 0700 when missing). Throws platform::FileError
  // when the folder or the file cannot be made, or when the configuration cannot be written.
  static MCPConfigFile write(const AgentToolsInjection& injection, const std::filesystem::path& directory);
  // The folder for these files: "agent-tools" in the state folder.
  static std::filesystem::path defaultDirectory();
  // Removes files an earlier run left behind (their tokens died with it). Never throws.
  static void removeLeftovers(const std::filesystem::path& directory);

  MCPConfigFile(MCPConfigFile&& other) noexcept;
  MCPConfigFile& operator=(MCPConfigFile&& other) noexcept;
  MCPConfigFile(const MCPConfigFile&) = delete;
  MCPConfigFile& operator=(const MCPConfigFile&) = delete;
  ~MCPConfigFile();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit MCPConfigFile(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace mobrel::kit
