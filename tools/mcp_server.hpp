// The share tools as an MCP server: JSON-RPC 2.0, one message per line on standard input and
// output. Answers initialize, ping, tools/list and tools/call; sends nothing but replies.
//
// Every line is handled on a thread of its own, so a slow share never holds up a ping;
// replies go out in the order they complete, one whole line at a time (LineOutput). The
// server object is immutable once built and the service is safe for concurrent calls.
// At most `maxCallsInFlight` lines are handled at once: a line beyond that (or one whose
// thread cannot be made) is answered on the reading thread, where a tool call is refused with
// an "isError" result instead of being run, so a flood of requests never exhausts threads.
#pragma once

#include "tools/json_value.hpp"
#include "tools/mcp_tool_catalogue.hpp"
#include "tools/tools_client.hpp"
#include "tools/tools_environment.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace mobrel::tools {

class MCPArgumentError : public std::runtime_error {
 public:
  explicit MCPArgumentError(std::string message) : std::runtime_error(message) {}
};

// Writes one reply line at a time.
class LineOutput {
 public:
  explicit LineOutput(std::function<void(const std::string&)> write) : write_(std::move(write)) {}
  void send(const std::string& line) {
    std::lock_guard lock(mutex_);
    write_(line);
  }

 private:
  std::mutex mutex_;
  std::function<void(const std::string&)> write_;
};

// The next input line, or nothing at the end of input. Called from one thread.
using LineSource = std::function<std::optional<std::string>()>;

class MCPServer {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  using Log = std::function<void(const std::string&)>;

  struct Options {
    std::string version;
    std::shared_ptr<ToolsService> service;  // none: every tool call answers unavailableReason
    std::optional<std::string> unavailableReason;
    LocalContext local;
    std::optional<std::string> cliPath;
    Now now;
    Log log;
  };

  explicit MCPServer(Options options);

  // Threads handling lines at once; a tool call beyond them is answered busyText at once.
  static constexpr std::size_t maxCallsInFlight = 32;
  static std::string busyText();

  // Reads lines until the end of input, answering each; returns once every request read has
  // been answered.
  void run(const LineSource& lines, const std::function<void(const std::string&)>& write) const;
  std::optional<std::string> handleLine(const std::string& line) const;
  std::optional<JSONValue> handleMessage(const JSONValue& message) const;

  // The result text of a tool and whether it failed.
  std::pair<std::string, bool> performTool(MCPTool tool, const JSONValue::Object& arguments) const;
  static std::string shareText(const protocol::Artifact& artifact, std::chrono::system_clock::time_point now);
  static std::string listText(const std::vector<protocol::Artifact>& artifacts, std::chrono::system_clock::time_point now);

 private:
  // Whether a tool call may run, or is answered busyText because too many already run.
  enum class Admission { run, refuse };
  std::optional<std::string> handleLine(const std::string& line, Admission admission) const;
  std::optional<JSONValue> handleMessage(const JSONValue& message, Admission admission) const;
  JSONValue callTool(const JSONValue& id, const std::optional<JSONValue>& params, Admission admission) const;

  Options options_;
  std::string unavailableReason_;
};

// Standard input as a line source (reads on the caller's thread; the runner gives it a thread
// named "mobrel.stdin"), and the one-write line writer.
namespace StandardIO {
LineSource lines(int fd = 0);
void write(const std::string& line, int fd);
}  // namespace StandardIO

}  // namespace mobrel::tools
