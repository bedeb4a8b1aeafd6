// The agent-tools credentials of one phone task, for a dsh session that runs in the web host
// (a process this system did not start, so its environment cannot carry them): a named pipe
// that keeps offering one JSON line {"MOBREL_CLI", "MOBREL_TASK_TOKEN", "MOBREL_TOOLS_URL"},
// and the prompt block that tells the agent to run `mobrel` with MOBREL_CONTEXT_PIPE set to it.
// The credentials never appear in the prompt, the session log or on the phone.
//
// The pipe is a 0600 FIFO in a fresh 0700 folder under the temporary folder. A worker task
// on the given executor refills it within a quarter second after each read and, once closed
// (close(), or dropping the last reference), closes both ends and removes the folder.
//
// make() throws kit::ConnectorError with the user's texts. The object is used by one owner;
// close() resumes on the caller's executor once the folder is gone.
#pragma once

#include "MobrelConnectorKit/agents/agent_tools_injection.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace mobrel::connectors::dsh {

class DshToolsContext {
 public:
  static constexpr std::chrono::milliseconds pollInterval{250};

  static std::shared_ptr<DshToolsContext> make(kit::Executor executor, kit::AgentToolsConfiguration configuration,
                                               std::string token,
                                               std::filesystem::path temporaryFolder = std::filesystem::temp_directory_path());
  ~DshToolsContext();
  DshToolsContext(const DshToolsContext&) = delete;
  DshToolsContext& operator=(const DshToolsContext&) = delete;

  const std::string& path() const noexcept { return path_; }
  const kit::AgentToolsConfiguration& configuration() const noexcept { return configuration_; }
  const std::string& token() const noexcept { return token_; }

  // The prompt with the tools block appended.
  std::string promptBlock(std::string_view prompt) const;
  // Stops the worker and waits until the pipe and its folder are gone.
  kit::Awaitable<void> close();

  // The payload: the three variables as one compact JSON object and a line feed.
  static std::string payload(const kit::AgentToolsConfiguration& configuration, const std::string& token);

 private:
  DshToolsContext(std::string path, kit::AgentToolsConfiguration configuration, std::string token)
      : path_(std::move(path)), configuration_(std::move(configuration)), token_(std::move(token)) {}

  std::string path_;
  kit::AgentToolsConfiguration configuration_;
  std::string token_;
  kit::SpawnedTask<void> worker_;
};

}  // namespace mobrel::connectors::dsh
