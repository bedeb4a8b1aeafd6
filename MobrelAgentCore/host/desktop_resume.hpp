// How to continue a task's agent session by hand in a terminal on this computer: the agent's
// executable, its arguments, the folder to run in and the folders to put on the search path,
// and the whole as one line of shell text. Pure apart from the executable lookups and Pi's
// session-file search; starts nothing; safe from any thread.
//
// Every word of the line is single-quoted, and the session id taken from the task id must be
// a plain id (letters, digits and ._:@+=/-, not starting with "-") before it becomes an
// argument: anything else gives no command.
#pragma once

#include "MobrelProtocol/task_record.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::core {

struct DesktopResumeCommand {
  std::string executable;
  std::vector<std::string> arguments;
  std::string workingDirectory;
  std::vector<std::string> pathDirectories;  // put before the user's own search path

  // cd '<dir>' && [PATH='<a>:<b>':"$PATH" ]'<executable>' '<arg>'...
  std::string shellCommand() const;
  bool operator==(const DesktopResumeCommand&) const = default;
};

namespace DesktopResume {

// The word in single quotes, each ' written as '\''.
std::string quoted(std::string_view word);
// Whether a session id may become an argument of an agent's command line.
bool isPlainSessionID(std::string_view id);
// Locates the task's agent (and, for Pi, its session file) and builds the command; nothing
// when the agent is not installed or the task cannot be resumed by hand.
std::optional<DesktopResumeCommand> command(const protocol::TaskRecord& task);
std::optional<DesktopResumeCommand> makeCommand(const protocol::TaskRecord& task, const std::string& executable,
                                                const std::optional<std::string>& piSessionFile);

}  // namespace DesktopResume

}  // namespace mobrel::core
