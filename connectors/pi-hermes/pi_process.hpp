// One turn of Pi: the `pi --mode json` argument list and the reader of its JSON-lines output,
// which yields the session id, the last assistant text and how the turn ended.
//
// PiJSONStreamReader is shared by the output callback, the exit callback and the connector:
// one lock guards it, and both callbacks it calls run after the lock is released (so they
// may call back into it). The session-id callback fires at most once, the finished callback
// exactly once (at "agent_settled" or at the process's exit, whichever comes first).
#pragma once

#include "MobrelConnectorKit/agents/agent_tools_injection.hpp"
#include "connectors/pi-hermes/turn_process.hpp"
#include "connectors/pi-hermes/turn_support.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::pi {

using PiLaunchRequest = pihermes::TurnLaunchRequest;
using PiProcessHandle = pihermes::TurnProcessHandle;
using PiProcessLauncher = pihermes::TurnProcessLauncher;

// "--mode", "json", ["--session", <reference>], ["--append-system-prompt", <instructions>],
// then the prompt (with a leading space when it starts with "-" or "@").
std::vector<std::string> piArguments(std::string_view prompt, const std::optional<std::string>& sessionReference,
                                     const std::optional<kit::AgentToolsInjection>& injection);

// Pi's own SIGINT handling kills a `--mode json` run outright, leaving no trace of the turn in
// its session file; SIGTERM makes it write the partial message as aborted and exit. The
// launcher therefore interrupts with SIGTERM.
std::shared_ptr<PiProcessLauncher> makePiSubprocessLauncher(const kit::Executor& executor,
                                                            std::shared_ptr<kit::Clock> clock = nullptr);

class PiJSONStreamReader {
 public:
  static constexpr std::size_t maxPartialLine = 4 * 1024 * 1024;

  struct Result {
    std::optional<std::string> sessionID;
    std::optional<std::string> lastText;
    bool failed = false;
    bool aborted = false;
    std::optional<std::string> errorMessage;
    bool operator==(const Result&) const = default;
  };

  using SessionIDCallback = std::function<void(const std::string&)>;
  using FinishedCallback = std::function<void(const Result&)>;

  // Set before the process starts.
  void setCallbacks(SessionIDCallback onSessionID, FinishedCallback onFinished);
  void feed(std::string_view bytes);
  // With the exit status: the rest of the output is handled as a last line first.
  void finish(std::optional<std::int32_t> exitStatus);
  // The result once the reader has finished (the one the finished callback was given).
  std::optional<Result> finishedResult();

 private:
  void handleLine(std::string_view line);

  std::mutex mutex_;
  pihermes::LineSplitter lines_{maxPartialLine};
  std::optional<std::string> sessionID_;
  std::optional<std::string> lastText_;
  std::optional<std::string> lastStopReason_;
  std::optional<std::string> errorMessage_;
  bool finished_ = false;
  std::optional<Result> result_;
  SessionIDCallback sessionIDCallback_;
  FinishedCallback finishedCallback_;
};

}  // namespace mobrel::connectors::pi
