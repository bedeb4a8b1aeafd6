/*
 * Converts the command payloads, apart from the start-task one, to and from JSON and feeds them to
 * a hasher. Each payload holds only its own fields; the enclosing command decides which one
 * applies. Encoding writes the fields as they are, while decoding reads the members and then
 * applies the rules that go beyond their JSON types: the connector id must fit the connector kind,
 * and the task to delete or project to remove must not be empty. Small helpers keep the connector
 * rule and the taskId object the same across payloads.
 */
#include "MobrelProtocol/command_payloads.hpp"

#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace mobrel::protocol {

namespace json = boost::json;

namespace {

constexpr std::string_view kConnectorIdRule = "connectorId is required for connector acp and only allowed there";

// Many ACP agents run side by side, so kind acp must say which; a built-in kind is one
// connector and an id there would be ignored, which the phone should learn about instead.
void checkConnectorId(const JSONReader& r, ConnectorKind connector, const std::optional<std::string>& connectorId) {
  // The rule cuts both ways. For acp, a missing id, an empty one or one with capitals such as
  // My-Agent is refused; for a built-in kind even a well-formed id is refused. has_value comes
  // first because the id may be dereferenced only once it is known to exist.
  const bool valid = connector == ConnectorKind::acp
                         ? connectorId.has_value() && ConnectorInfo::isValidAcpConnectorId(*connectorId)
                         : !connectorId.has_value();
  if (!valid) r.failAt("connectorId", kConnectorIdRule);
}

json::object taskIdObject(const std::string& taskId) {
  // Returned as an object rather than a finished value, so that FetchMessages and FetchFile can
  // add their own members after taskId.
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("taskId", taskId);
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Approve

json::value CommandApprove::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("taskId", taskId);
  o.emplace("requestId", requestId);
  o.emplace("decision", toRawValue(decision));
  // Absent answers and an empty map stay distinct: the first writes no member, the second an empty
  // object, and decoding restores the same two states.
  if (answers) {
    json::object a(ProtocolJSON::treeStorage());
    // The map iterates in sorted order of the question text, so equal answers are written in the
    // same order however they were inserted.
    for (const auto& [question, labels] : *answers) a.emplace(question, toJSONArray(labels));
    o.emplace("answers", std::move(a));
  }
  return o;
}

CommandApprove CommandApprove::fromJSON(const JSONReader& r) {
  CommandApprove out{
      .taskId = r.string("taskId"),
      .requestId = r.string("requestId"),
      .decision = r.enumeration<Decision>("decision"),
  };
  // Read independently of decision: no decision requires or forbids answers at this point.
  if (const auto a = r.optionalMember("answers")) {
    std::map<std::string, std::vector<std::string>> answers;
    for (const auto& kv : a->object()) {
      // The view only borrows the key from the parsed object, which is why the map entry below
      // takes its own string copy.
      const std::string_view key(kv.key().data(), kv.key().size());
      answers[std::string(key)] = a->strings(key);
    }
    out.answers = std::move(answers);
  }
  return out;
}

void CommandApprove::hashInto(Hasher& h) const {
  h.feed(taskId);
  h.feed(requestId);
  h.feed(decision);
  // The flag separates absent answers from an empty map, and the size tells how many questions
  // follow. Sorted iteration makes equal maps feed the hasher in the same order.
  h.feed(answers.has_value());
  if (answers) {
    h.feed(answers->size());
    for (const auto& [question, labels] : *answers) {
      h.feed(question);
      h.feed(labels);
    }
  }
}
std::size_t CommandApprove::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// Interrupt

json::value CommandInterrupt::toJSON() const { return taskIdObject(taskId); }
CommandInterrupt CommandInterrupt::fromJSON(const JSONReader& r) { return {.taskId = r.string("taskId")}; }
void CommandInterrupt::hashInto(Hasher& h) const { h.feed(taskId); }
std::size_t CommandInterrupt::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// SetConnectorEnabled

ConnectorRef CommandSetConnectorEnabled::connectorRef() const { return ConnectorRef(connector, connectorId); }

// The connector rule is not applied on the way out: acp without an id still encodes, and fromJSON
// then refuses the result.
json::value CommandSetConnectorEnabled::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("connector", toRawValue(connector));
  o.emplace("enabled", enabled);
  setOptional(o, "connectorId", connectorId);
  return o;
}

CommandSetConnectorEnabled CommandSetConnectorEnabled::fromJSON(const JSONReader& r) {
  CommandSetConnectorEnabled out{
      .connector = r.enumeration<ConnectorKind>("connector"),
      .enabled = r.boolean("enabled"),
      .connectorId = r.optionalString("connectorId"),
  };
  // Runs once all members are read, because the rule weighs connector against connectorId. An
  // object with connector acp, enabled true and no connectorId reads field by field and fails only
  // here.
  checkConnectorId(r, out.connector, out.connectorId);
  return out;
}

void CommandSetConnectorEnabled::hashInto(Hasher& h) const {
  h.feed(connector);
  h.feed(enabled);
  h.feed(connectorId);
}
std::size_t CommandSetConnectorEnabled::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// RestartConnector

ConnectorRef CommandRestartConnector::connectorRef() const { return ConnectorRef(connector, connectorId); }

json::value CommandRestartConnector::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("connector", toRawValue(connector));
  setOptional(o, "connectorId", connectorId);
  return o;
}

CommandRestartConnector CommandRestartConnector::fromJSON(const JSONReader& r) {
  CommandRestartConnector out{
      .connector = r.enumeration<ConnectorKind>("connector"),
      .connectorId = r.optionalString("connectorId"),
  };
  // The same check as in SetConnectorEnabled, so both commands address a connector in the same
  // way. For a built-in kind connectorId is empty from here on and the kind alone names the
  // connector.
  checkConnectorId(r, out.connector, out.connectorId);
  return out;
}

void CommandRestartConnector::hashInto(Hasher& h) const {
  h.feed(connector);
  h.feed(connectorId);
}
std::size_t CommandRestartConnector::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// FetchMessages

json::value CommandFetchMessages::toJSON() const {
  json::object o = taskIdObject(taskId);
  setOptional(o, "limit", limit);
  return o;
}

CommandFetchMessages CommandFetchMessages::fromJSON(const JSONReader& r) {
  // An absent limit stays empty instead of becoming a number here, so a consumer can tell it from
  // one the phone gave.
  return {.taskId = r.string("taskId"), .limit = r.optionalInteger("limit")};
}

void CommandFetchMessages::hashInto(Hasher& h) const {
  h.feed(taskId);
  h.feed(limit);
}
std::size_t CommandFetchMessages::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// FetchFile

json::value CommandFetchFile::toJSON() const {
  json::object o = taskIdObject(taskId);
  o.emplace("messageId", messageId);
  o.emplace("path", path);
  return o;
}

CommandFetchFile CommandFetchFile::fromJSON(const JSONReader& r) {
  return {.taskId = r.string("taskId"), .messageId = r.string("messageId"), .path = r.string("path")};
}

void CommandFetchFile::hashInto(Hasher& h) const {
  h.feed(taskId);
  h.feed(messageId);
  h.feed(path);
}
std::size_t CommandFetchFile::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// FetchChanges, MergeWorktree

json::value CommandFetchChanges::toJSON() const { return taskIdObject(taskId); }
CommandFetchChanges CommandFetchChanges::fromJSON(const JSONReader& r) { return {.taskId = r.string("taskId")}; }
void CommandFetchChanges::hashInto(Hasher& h) const { h.feed(taskId); }
std::size_t CommandFetchChanges::hashValue() const { return hashOf(*this); }

// The same shape as FetchChanges, yet a type of its own: Command::make picks its overload, and
// with it the command's kind, by the payload's type. Sharing one type would make the two commands
// indistinguishable there.
json::value CommandMergeWorktree::toJSON() const { return taskIdObject(taskId); }
CommandMergeWorktree CommandMergeWorktree::fromJSON(const JSONReader& r) { return {.taskId = r.string("taskId")}; }
void CommandMergeWorktree::hashInto(Hasher& h) const { h.feed(taskId); }
std::size_t CommandMergeWorktree::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// DeleteTask, RemoveProject: white space counts as content, only the empty text is refused.

json::value CommandDeleteTask::toJSON() const { return taskIdObject(taskId); }

CommandDeleteTask CommandDeleteTask::fromJSON(const JSONReader& r) {
  CommandDeleteTask out{.taskId = r.string("taskId")};
  // Only the decoder tests this; a payload built in memory with an empty taskId still encodes. The
  // failure names the member, so it can be traced to the field that was refused.
  if (out.taskId.empty()) r.failAt("taskId", "taskId must not be empty");
  return out;
}

void CommandDeleteTask::hashInto(Hasher& h) const { h.feed(taskId); }
std::size_t CommandDeleteTask::hashValue() const { return hashOf(*this); }

json::value CommandRemoveProject::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("projectPath", projectPath);
  return o;
}

CommandRemoveProject CommandRemoveProject::fromJSON(const JSONReader& r) {
  CommandRemoveProject out{.projectPath = r.string("projectPath")};
  // r.string has already settled that the member is present and is text, which leaves the empty
  // case to test.
  if (out.projectPath.empty()) r.failAt("projectPath", "projectPath must not be empty");
  return out;
}

void CommandRemoveProject::hashInto(Hasher& h) const { h.feed(projectPath); }
std::size_t CommandRemoveProject::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// RemoteControl

json::value CommandRemoteControl::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("enabled", enabled);
  return o;
}

// The flag is required, so a command that leaves it out fails to decode instead of being read as a
// request to switch off.
CommandRemoteControl CommandRemoteControl::fromJSON(const JSONReader& r) { return {.enabled = r.boolean("enabled")}; }
void CommandRemoteControl::hashInto(Hasher& h) const { h.feed(enabled); }
std::size_t CommandRemoteControl::hashValue() const { return hashOf(*this); }

}  // namespace mobrel::protocol
