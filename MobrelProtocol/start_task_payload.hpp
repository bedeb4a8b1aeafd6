// The payloads of the phone's start-task and follow-up commands (`Command::StartTask`,
// `Command::FollowUp`). Both validate themselves while they are decoded, so the dispatcher
// only ever sees well-formed payloads; encoding writes what it is given.
#pragma once

#include "MobrelProtocol/message.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::protocol {

class JSONReader;
class Hasher;

// Start a new task (agent session) in a project folder, optionally in a new folder the
// computer creates first, optionally in a fresh git worktree.
struct CommandStartTask {
  // Characters (user-perceived) of a new project folder name, after trimming.
  static constexpr std::size_t maxNewProjectNameLength = 80;
  // Characters of `newProjectParent`, untrimmed.
  static constexpr std::size_t maxNewProjectParentLength = 1024;

  TaskSource source = TaskSource::codex;
  std::string projectPath;
  std::string prompt;
  std::optional<std::string> newProject;  // name of a new project folder to create
  std::optional<std::vector<MessageAttachment>> attachments;
  std::optional<std::string> connectorId;  // source acp only, and required there
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<bool> autoApprove;  // switches the project's automatic approval on or off
  std::optional<bool> worktree;     // decodes only as true
  std::optional<std::string> newProjectParent;  // only with newProject

  // Whether `name`, trimmed of white space and line breaks, is acceptable as a new project
  // folder name: not empty, at most 80 characters, not starting with a lone ".", and free
  // of "/", "\", ":" and control and format characters. The folder is created under the
  // trimmed name.
  static bool isValidNewProjectName(std::string_view name);

  boost::json::value toJSON() const;
  static CommandStartTask fromJSON(const JSONReader& reader);
  bool operator==(const CommandStartTask&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// A further prompt, with optional images, for an existing task.
struct CommandFollowUp {
  std::string taskId;
  std::string prompt;
  std::optional<std::vector<MessageAttachment>> attachments;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<bool> autoApprove;

  boost::json::value toJSON() const;
  static CommandFollowUp fromJSON(const JSONReader& reader);
  bool operator==(const CommandFollowUp&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

}  // namespace mobrel::protocol
