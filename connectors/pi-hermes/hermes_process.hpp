// One turn of Hermes: the `hermes chat -q` argument list and the reader of its stream-JSON
// output (a "system" init line with the session id, "text", "tool_use", "tool_result" and a
// closing "result" line), which yields the session id, the last text and the outcome.
//
// HermesStreamReader is a plain value; HermesStreamParserBox shares one between a run's output
// and exit callbacks, which touch it only under the box's lock.
#pragma once

#include "connectors/pi-hermes/turn_process.hpp"
#include "connectors/pi-hermes/turn_support.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
}

namespace mobrel::connectors::hermes {

using HermesLaunchRequest = pihermes::TurnLaunchRequest;
using HermesRunningProcess = pihermes::TurnProcessHandle;
using HermesProcessLauncher = pihermes::TurnProcessLauncher;

// "chat", "-q", prompt, "--format", "stream-json", "--in", directory, ["--resume", session].
// A prompt that begins with "-" or "@" gets one leading space, so that it stays the value of
// "-q" and never reads as an option of its own.
std::vector<std::string> hermesArguments(std::string_view prompt, std::string_view directory,
                                         const std::optional<std::string>& resumeSession);

// Hermes is interrupted with SIGINT.
std::shared_ptr<HermesProcessLauncher> makeHermesSubprocessLauncher(const kit::Executor& executor,
                                                                    std::shared_ptr<kit::Clock> clock = nullptr);

class HermesStreamReader {
 public:
  static constexpr std::size_t maxPartialLine = 8 * 1024 * 1024;

  struct Result {
    std::optional<std::string> sessionID;
    std::optional<std::string> lastText;
    bool failed = false;
    std::optional<std::string> errorMessage;
    bool operator==(const Result&) const = default;
  };

  // The session id when this chunk made it known for the first time.
  std::optional<std::string> feed(std::string_view chunk);
  std::optional<std::string> handleLine(std::string_view line);
  Result finish(std::int32_t exitStatus);

  static std::optional<std::int64_t> exitCode(const boost::json::value* value);
  static std::optional<std::string> errorText(const boost::json::value* value);

 private:
  pihermes::LineSplitter lines_{maxPartialLine};
  std::optional<std::string> sessionID_;
  std::string streamedText_;
  std::optional<std::string> resultText_;
  bool sawResult_ = false;
  bool resultFailed_ = false;
  std::optional<std::string> errorMessage_;
  bool finished_ = false;
};

struct HermesStreamParserBox {
  std::mutex lock;
  HermesStreamReader reader;
};

}  // namespace mobrel::connectors::hermes
