// The `mobrel` command line's arguments (after the program name) to exactly one command, or a
// usage error with a Chinese message. No input or output; values stay exactly as typed.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace mobrel::tools {

struct PreviewTarget {
  struct Port {
    std::int64_t port = 0;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    bool operator==(const Port&) const = default;
  };
  struct Directory {
    std::string directory;
    bool operator==(const Directory&) const = default;
  };
  std::variant<Port, Directory> value;
  bool operator==(const PreviewTarget&) const = default;
};

struct CLICommand {
  struct Share { std::string path; std::optional<std::string> title; bool json = false; bool operator==(const Share&) const = default; };
  struct Link { std::string url; std::optional<std::string> title; bool json = false; bool operator==(const Link&) const = default; };
  struct Preview { PreviewTarget target; std::optional<std::string> title; bool json = false; bool operator==(const Preview&) const = default; };
  struct Stop { std::string id; bool json = false; bool operator==(const Stop&) const = default; };
  struct List { bool json = false; bool operator==(const List&) const = default; };
  struct MCP { bool operator==(const MCP&) const = default; };
  struct Help { bool operator==(const Help&) const = default; };
  struct Version { bool operator==(const Version&) const = default; };
  std::variant<Share, Link, Preview, Stop, List, MCP, Help, Version> value;
  bool operator==(const CLICommand&) const = default;
};

class CLIUsageError : public std::runtime_error {
 public:
  explicit CLIUsageError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

namespace CLIParser {
// Throws CLIUsageError.
CLICommand parse(const std::vector<std::string>& arguments);
}  // namespace CLIParser

}  // namespace mobrel::tools
