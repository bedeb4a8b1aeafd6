// How an agent inside a phone task finds the local tool service: the three MOBREL_*
// variables (or the private context pipe that carries them), the one client-side error type
// of the agent tools, and the caller's folders for resolving the paths it passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace mobrel::tools {

class ToolsError : public std::runtime_error {
 public:
  enum class Case { invalidToolsURL, server, unreachable, invalidResponse, missingEnvironment, timedOut };

  static ToolsError invalidToolsURL(std::string url);
  static ToolsError server(int status, std::string message);
  static ToolsError unreachable(std::string detail);
  static ToolsError invalidResponse(std::string detail);
  static ToolsError missingEnvironment();
  // `seconds`: the client's request time-out.
  static ToolsError timedOut(std::int64_t seconds);

  Case kind() const noexcept { return kind_; }
  // The text the command line prints and the MCP server returns.
  const std::string& message() const noexcept { return message_; }
  int status() const noexcept { return status_; }
  const std::string& payload() const noexcept { return payload_; }
  // 2 when the tool is not set up (missing environment, invalid address), else 1.
  int exitCode() const noexcept;
  bool operator==(const ToolsError& other) const {
    return kind_ == other.kind_ && status_ == other.status_ && payload_ == other.payload_;
  }

 private:
  ToolsError(Case kind, int status, std::string payload, std::string message);
  Case kind_;
  int status_;
  std::string payload_;
  std::string message_;
};

inline constexpr std::string_view kMissingEnvironmentText =
    "mobrel 只能在 Mobrel 从手机下发的任务里使用（缺少 MOBREL_TOOLS_URL / MOBREL_TASK_TOKEN）";

struct ToolsURL {
  std::string scheme;  // lower-cased: always "http"
  std::string host;    // without IPv6 brackets
  std::uint16_t port = 0;
  std::string text;    // the address as given (trimmed)
  bool operator==(const ToolsURL&) const = default;
};

struct ToolsEnvironment {
  static constexpr std::string_view toolsURLVariable = "MOBREL_TOOLS_URL";
  static constexpr std::string_view taskTokenVariable = "MOBREL_TASK_TOKEN";
  static constexpr std::string_view cliVariable = "MOBREL_CLI";
  static constexpr std::string_view contextPipeVariable = "MOBREL_CONTEXT_PIPE";

  ToolsURL toolsURL;
  std::string taskToken;
  std::optional<std::string> cliPath;

  // Throws ToolsError (missingEnvironment, invalidToolsURL). The address must name this
  // machine's loopback: the task token is a bearer secret and goes nowhere else. Only "http":
  // the tool service speaks no TLS, so an "https" address is refused rather than spoken to in
  // the clear.
  static ToolsEnvironment fromEnvironment(const std::map<std::string, std::string>& environment);

  // Reads the first line of the private context pipe: a JSON object of strings; keeps only the
  // three variables. Reads until the line feed (the writer may send the line in pieces), for
  // at most `attempts` tries `interval` apart. Every failure is missingEnvironment.
  static std::map<std::string, std::string> readContextPipe(
      const std::string& path, int attempts = 100, std::chrono::milliseconds interval = std::chrono::milliseconds(50));

  bool operator==(const ToolsEnvironment&) const = default;
};

// Reads a variable: trimmed of white space and line breaks; missing or empty is nothing.
std::optional<std::string> readVariable(const std::map<std::string, std::string>& environment, std::string_view name);

struct SharePreviewRequest;

struct LocalContext {
  std::string currentDirectory;
  std::string homeDirectory;
  std::optional<std::string> path;

  // "~" and "~/..." against the home, relative paths against the current directory, "." and
  // ".." folded; the file system is not consulted.
  std::string resolve(std::string_view path) const;
  SharePreviewRequest previewRequest(std::optional<std::int64_t> port, std::optional<std::string> directory,
                                     std::optional<std::string> command, std::optional<std::string> cwd,
                                     std::optional<std::string> title) const;
  bool operator==(const LocalContext&) const = default;
};

}  // namespace mobrel::tools
