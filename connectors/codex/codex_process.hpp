// The contracts of a running Codex app-server, and their local implementation: a child
// process on three pipes.
//
// CodexProcessLauncher starts one (synchronously; throws on failure) and hands back a
// CodexProcessHandle, which the app-server client (or the desktop bridge host) reads from,
// writes to, terminates and awaits. The desktop bridge link implements the same contracts.
//
// Despite the names, CodexSubprocessLauncher and CodexSubprocess run any program with any
// arguments; ACP agents are started through them as well.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "connectors/codex/codex_app_server_error.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::kit {
class ChildProcess;
}

namespace mobrel::connectors::codex {

// A running app-server. All operations may be called from any coroutine; awaitables resume
// on the awaiting coroutine's own executor.
class CodexProcessHandle {
 public:
  virtual ~CodexProcessHandle() = default;

  // The next chunk of the server's output (no relation to line boundaries), or nullopt once
  // the output has ended. Read by one consumer at a time.
  virtual kit::Awaitable<std::optional<std::string>> nextChunk() = 0;
  // Writes the bytes to the server's input; returns once they are written. Writes from
  // several callers are kept whole and in call order.
  virtual kit::Awaitable<void> writeStdin(std::string bytes) = 0;
  // Asks the server to end (politely); does not wait. Never throws.
  virtual void terminate() noexcept = 0;
  // Makes the server end for certain (for a child: SIGKILL). Never throws. Used when a
  // server ignores terminate(). The default asks politely again.
  virtual void forceKill() noexcept { terminate(); }
  // How the server ended, once it has. Never throws.
  virtual kit::Awaitable<CodexProcessExit> waitForExit() = 0;
};

class CodexProcessLauncher {
 public:
  virtual ~CodexProcessLauncher() = default;
  // Starts a server whose I/O runs on `executor`. Throws (a CodexAppServerError with reason
  // launchFailed for a child that cannot start; it may carry a FailureDiagnosis).
  virtual std::shared_ptr<CodexProcessHandle> launch(const kit::Executor& executor) = 0;
};

// Whether the child's standard error is captured (its last line becomes the exit reason)
// or goes straight to this process's standard error.
enum class StderrHandling { capture, forward };

// Whom terminate() signals: the child alone, or its whole process group (for programs
// started through wrappers, such as npm's, whose native child would outlive the wrapper).
// Either way, whatever is left of the child's group when the child ends is killed.
enum class TerminateScope { process, group };

class CodexSubprocessLauncher final : public CodexProcessLauncher {
 public:
  std::string executablePath;
  std::vector<std::string> arguments;
  // The child's whole environment; absent: this process's.
  std::optional<std::map<std::string, std::string>> environment;
  std::optional<std::filesystem::path> currentDirectory;
  StderrHandling stderrHandling = StderrHandling::capture;
  TerminateScope terminateScope = TerminateScope::process;

  CodexSubprocessLauncher() = default;
  CodexSubprocessLauncher(std::string executablePath, std::vector<std::string> arguments,
                          std::optional<std::map<std::string, std::string>> environment = std::nullopt,
                          std::optional<std::filesystem::path> currentDirectory = std::nullopt,
                          StderrHandling stderrHandling = StderrHandling::capture)
      : executablePath(std::move(executablePath)),
        arguments(std::move(arguments)),
        environment(std::move(environment)),
        currentDirectory(std::move(currentDirectory)),
        stderrHandling(stderrHandling) {}

  std::shared_ptr<CodexProcessHandle> launch(const kit::Executor& executor) override;

  // The launcher of the local `codex app-server`, or nullopt when no codex is installed.
  // An npm script shim gets an environment whose PATH finds its interpreter.
  static std::optional<CodexSubprocessLauncher> detect(
      const kit::AgentBinary::Environment& base = kit::AgentBinary::processEnvironment());
};

// One child on three pipes (standard error captured or forwarded).
//
// The output stream ends at the end of file on the child's standard output, so the lines
// it wrote just before exiting are still delivered. What is left of the child's process group
// at its exit is killed, pipes and all; if something that left the group (a daemon of a
// grandchild) keeps a pipe open, the stream ends kExitOutputGrace after the exit.
// Dropping the last reference kills a child that is still running (and reaps it).
class CodexSubprocess final : public CodexProcessHandle {
 public:
  static constexpr std::chrono::milliseconds kExitOutputGrace{2000};
  static constexpr std::size_t kStderrTailBytes = 4096;
  static constexpr std::size_t kReasonCharacters = 200;

  // Starts the child. Throws CodexAppServerError (launchFailed, with the diagnosis
  // agentNotInstalled when no executable file is at the path).
  CodexSubprocess(const kit::Executor& executor, const std::string& executablePath,
                  const std::vector<std::string>& arguments,
                  const std::optional<std::map<std::string, std::string>>& environment,
                  const std::optional<std::filesystem::path>& currentDirectory, StderrHandling stderrHandling,
                  TerminateScope terminateScope = TerminateScope::process);
  ~CodexSubprocess() override;

  kit::Awaitable<std::optional<std::string>> nextChunk() override;
  kit::Awaitable<void> writeStdin(std::string bytes) override;
  void terminate() noexcept override;
  void forceKill() noexcept override;
  kit::Awaitable<CodexProcessExit> waitForExit() override;

  int pid() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The exit reason made from captured standard error: the last non-empty line, trimmed, at
// most 200 characters; nullopt when there is none.
std::optional<std::string> stderrSummary(std::string_view tail);

}  // namespace mobrel::connectors::codex
