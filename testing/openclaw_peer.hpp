// The real OpenClaw gateway as a test peer (openclaw, pinned in scripts/setup, on the Node
// installed beside it), run offline on loopback against the loopback fake chat-completions
// model: a temporary HOME with "~/.openclaw/openclaw.json" (local mode, a free port, a token,
// no update check, no catalog refresh, every exec asking for approval, the fake provider), the
// gateway in a process group of its own, stopped by that group.
//
// The gateway takes 30-40 s (more on a loaded machine) before it answers its first hello-ok and
// about 800 MB of memory: start one per test binary, not per test. start() returns once a
// connect has been accepted (or throws after `startupTimeout`).
#pragma once

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "testing/fake_model_server.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

namespace mobrel::testing {

class OpenClawPeer {
 public:
  struct Options {
    std::string token = "test-token-123";
    std::chrono::seconds startupTimeout{240};
  };

  // The openclaw executable, or nullopt when setup has not installed it.
  static std::optional<std::filesystem::path> executable();
  static std::optional<std::filesystem::path> nodeBinDirectory();

  // The fake model that the gateway's provider points at: answers the title request at once,
  // "slow" prompts with a held stream, "run exec <command>" prompts with an exec tool call, the
  // round after a tool result with "exec done: <output>", anything else with "Hello from the fake model".
  static std::shared_ptr<FakeModelServer> startFakeModel(const kit::Executor& executor);
  // The same, and "run call <name>" prompts with an exec tool call whose arguments are the
  // JSON text `calls` holds under that name (control characters, lone surrogates, ... as the
  // model would write them).
  using Calls = std::map<std::string, std::string>;
  static std::shared_ptr<FakeModelServer> startFakeModel(const kit::Executor& executor, Calls calls);
  // The output of the tool call the model made last, when the request carries it (OpenClaw
  // adds a context message after it, so it is not always the last message).
  static std::optional<std::string> toolOutputAfterLastCall(const kit::JSONValue& body);

  OpenClawPeer(std::filesystem::path home, unsigned short modelPort, Options options);
  ~OpenClawPeer();
  OpenClawPeer(const OpenClawPeer&) = delete;
  OpenClawPeer& operator=(const OpenClawPeer&) = delete;

  // Launches the gateway and waits for its first hello-ok. Throws on failure (with the log's tail).
  void start();
  // SIGTERM to the process group, SIGKILL after 30 s; waits for the gateway's exit.
  void stop();
  // SIGKILL to the process group at once (a crash).
  void kill();
  bool running() const { return pid_ > 0; }
  pid_t pid() const noexcept { return pid_; }

  int port() const noexcept { return port_; }
  const std::string& token() const noexcept { return options_.token; }
  const std::filesystem::path& home() const noexcept { return home_; }
  std::filesystem::path stateDirectory() const { return home_ / ".openclaw"; }
  std::filesystem::path workspace() const { return home_ / ".openclaw" / "workspace"; }
  std::string logTail() const;

 private:
  void writeConfig(unsigned short modelPort);
  void waitForHello();
  void reap(std::chrono::seconds grace);

  std::filesystem::path home_;
  Options options_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace mobrel::testing
