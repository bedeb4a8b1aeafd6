// The payloads of the phone's commands other than start-task and follow-up. `Command`
// names them as `Command::Approve`, `Command::Interrupt`, and so on.
//
// Decoding reads the members in declaration order and then applies the record's own rule
// (connector ids for acp only, non-empty task ids and project paths where a command would
// otherwise act on nothing). Encoding writes what it is given and checks nothing.
#pragma once

#include "MobrelProtocol/connector_kind.hpp"
#include "MobrelProtocol/raw_value.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::protocol {

class JSONReader;
class Hasher;

// The answer to a task's pending request.
struct CommandApprove {
  enum class Decision { allow, deny };

  std::string taskId;
  std::string requestId;  // the pending request's id
  Decision decision = Decision::deny;
  // For requests that ask questions: question id to the labels of the chosen options.
  std::optional<std::map<std::string, std::vector<std::string>>> answers;

  boost::json::value toJSON() const;
  static CommandApprove fromJSON(const JSONReader& reader);
  bool operator==(const CommandApprove&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

template <>
struct RawValueTraits<CommandApprove::Decision> {
  static constexpr std::string_view typeName = "Command.Approve.Decision";
  static constexpr std::array cases{
      RawCase<CommandApprove::Decision>{CommandApprove::Decision::allow, "allow"},
      RawCase<CommandApprove::Decision>{CommandApprove::Decision::deny, "deny"},
  };
};

// Stop the task's current run.
struct CommandInterrupt {
  std::string taskId;

  boost::json::value toJSON() const;
  static CommandInterrupt fromJSON(const JSONReader& reader);
  bool operator==(const CommandInterrupt&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// Switch a connector on or off. Decoding requires a valid `connectorId` for kind acp and
// refuses one for every other kind.
struct CommandSetConnectorEnabled {
  ConnectorKind connector = ConnectorKind::codex;
  bool enabled = false;  // written whether true or false
  std::optional<std::string> connectorId;

  // The targeted connector; the id counts for kind acp only, whatever `connectorId` holds.
  ConnectorRef connectorRef() const;

  boost::json::value toJSON() const;
  static CommandSetConnectorEnabled fromJSON(const JSONReader& reader);
  bool operator==(const CommandSetConnectorEnabled&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// Restart a connector; the same connector-id rule as CommandSetConnectorEnabled.
struct CommandRestartConnector {
  ConnectorKind connector = ConnectorKind::codex;
  std::optional<std::string> connectorId;

  ConnectorRef connectorRef() const;

  boost::json::value toJSON() const;
  static CommandRestartConnector fromJSON(const JSONReader& reader);
  bool operator==(const CommandRestartConnector&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// Send a task's recent transcript messages again. `limit` is unbounded here; the
// dispatcher bounds it.
struct CommandFetchMessages {
  std::string taskId;
  std::optional<std::int64_t> limit;

  boost::json::value toJSON() const;
  static CommandFetchMessages fromJSON(const JSONReader& reader);
  bool operator==(const CommandFetchMessages&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// Fetch a file that a transcript message mentions.
struct CommandFetchFile {
  std::string taskId;
  std::string messageId;
  std::string path;  // as the message gives it

  boost::json::value toJSON() const;
  static CommandFetchFile fromJSON(const JSONReader& reader);
  bool operator==(const CommandFetchFile&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// Fetch the working changes of the task's project.
struct CommandFetchChanges {
  std::string taskId;

  boost::json::value toJSON() const;
  static CommandFetchChanges fromJSON(const JSONReader& reader);
  bool operator==(const CommandFetchChanges&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// Merge the task's worktree back into its repository.
struct CommandMergeWorktree {
  std::string taskId;

  boost::json::value toJSON() const;
  static CommandMergeWorktree fromJSON(const JSONReader& reader);
  bool operator==(const CommandMergeWorktree&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// Delete the task's session on the computer. Decoding refuses an empty `taskId`.
struct CommandDeleteTask {
  std::string taskId;

  boost::json::value toJSON() const;
  static CommandDeleteTask fromJSON(const JSONReader& reader);
  bool operator==(const CommandDeleteTask&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// Remove a project from the phone's list. Decoding refuses an empty `projectPath`.
struct CommandRemoveProject {
  std::string projectPath;  // the Project's path

  boost::json::value toJSON() const;
  static CommandRemoveProject fromJSON(const JSONReader& reader);
  bool operator==(const CommandRemoveProject&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// Switch remote control of the computer on or off.
struct CommandRemoteControl {
  bool enabled = false;

  boost::json::value toJSON() const;
  static CommandRemoteControl fromJSON(const JSONReader& reader);
  bool operator==(const CommandRemoteControl&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

}  // namespace mobrel::protocol
