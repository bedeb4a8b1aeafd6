/*
 * Converts a task and the questions pending on it to and from JSON, feeds them to the hasher, and
 * builds and splits the ids of acp tasks. The records nest: a task may hold one pending request,
 * that request a list of questions, and each question its options. Only the task checks its fields
 * against each other after reading; the nested records are returned as read. The rule that a
 * connectorId belongs to source acp alone shows up twice, as a check when decoding and as a choice
 * in connectorRef.
 */
#include "MobrelProtocol/task_record.hpp"

#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace mobrel::protocol {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------
// Pending requests

json::value PendingOption::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(2);
  setOptional(o, "description", description);
  o.emplace("label", label);
  return o;
}

PendingOption PendingOption::fromJSON(const JSONReader& r) {
  return PendingOption{.label = r.string("label"), .description = r.optionalString("description")};
}

void PendingOption::hashInto(Hasher& h) const {
  h.feed(label);
  h.feed(description);
}

// A false multiSelect is stored as absent, not as false. The two are different optional values, so
// a question that carries an explicit false does not match one made here with false.
PendingQuestion PendingQuestion::make(std::string id, std::string question, std::optional<std::string> header,
                                      bool multiSelect, std::vector<PendingOption> options) {
  return PendingQuestion{.id = std::move(id),
                         .question = std::move(question),
                         .header = std::move(header),
                         .multiSelect = multiSelect ? std::optional<bool>(true) : std::nullopt,
                         .options = std::move(options)};
}

json::value PendingQuestion::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(5);
  setOptional(o, "header", header);
  o.emplace("id", id);
  setOptional(o, "multiSelect", multiSelect);
  o.emplace("options", toJSONArray(options));
  o.emplace("question", question);
  return o;
}

PendingQuestion PendingQuestion::fromJSON(const JSONReader& r) {
  return PendingQuestion{
      .id = r.string("id"),
      .question = r.string("question"),
      .header = r.optionalString("header"),
      .multiSelect = r.optionalBoolean("multiSelect"),
      .options = r.records<PendingOption>("options"),
  };
}

void PendingQuestion::hashInto(Hasher& h) const {
  h.feed(id);
  h.feed(question);
  h.feed(header);
  h.feed(multiSelect);
  h.feed(options);
}

json::value PendingRequest::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(6);
  setOptional(o, "detail", detail);
  o.emplace("id", id);
  o.emplace("kind", toRawValue(kind));
  setOptional(o, "question", question);
  setOptional(o, "questions", questions);
  o.emplace("summary", summary);
  return o;
}

// The summary and detail are taken as they come; shaping them for display is left to the rule in
// shown_text.hpp. Nor is question compared with questions: either, both or neither may be present.
PendingRequest PendingRequest::fromJSON(const JSONReader& r) {
  return PendingRequest{
      .id = r.string("id"),
      .kind = r.enumeration<Kind>("kind"),
      .summary = r.string("summary"),
      .detail = r.optionalString("detail"),
      .question = r.optionalString("question"),
      .questions = r.optionalRecords<PendingQuestion>("questions"),
  };
}

void PendingRequest::hashInto(Hasher& h) const {
  h.feed(id);
  h.feed(kind);
  h.feed(summary);
  h.feed(detail);
  h.feed(question);
  h.feed(questions);
}

std::size_t PendingRequest::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// TaskRecord

ConnectorRef TaskRecord::connectorRef() const {
  // Every source has the kind of the same raw value.
  const ConnectorKind kind = *fromRawValue<ConnectorKind>(toRawValue(source));
  // A connectorId set on a record of another source is dropped here, since code can fill a record
  // without passing the checks of fromJSON. The kind above is dereferenced without a test, so a
  // new TaskSource needs a ConnectorKind with the same raw value.
  return ConnectorRef(kind, kind == ConnectorKind::acp ? connectorId : std::nullopt);
}

json::value TaskRecord::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  // This is the number of keys below when every optional one is present; raise it when adding a
  // key, to keep to a single allocation.
  o.reserve(22);
  o.emplace("agentId", agentId);
  setOptional(o, "artifacts", artifacts);
  setOptional(o, "autoApprove", autoApprove);
  setOptional(o, "connectorId", connectorId);
  o.emplace("controllable", controllable);
  setOptional(o, "diagnosis", diagnosis);
  setOptional(o, "effort", effort);
  o.emplace("id", id);
  setOptional(o, "lastMessage", lastMessage);
  setOptional(o, "model", model);
  o.emplace("origin", toRawValue(origin));
  setOptional(o, "outsideProject", outsideProject);
  setOptional(o, "pendingRequest", pendingRequest);
  o.emplace("projectName", projectName);
  o.emplace("projectPath", projectPath);
  o.emplace("source", toRawValue(source));
  o.emplace("startedAt", startedAt);
  o.emplace("status", toRawValue(status));
  setOptional(o, "systemPermission", systemPermission);
  o.emplace("title", title);
  o.emplace("updatedAt", updatedAt);
  setOptional(o, "worktreePath", worktreePath);
  return o;
}

// The record is built first and checked afterwards, since the connector rule needs source and
// connectorId together. As no branch returns early, the checks rely on failAt not coming back.
TaskRecord TaskRecord::fromJSON(const JSONReader& r) {
  TaskRecord t{
      .id = r.string("id"),
      .agentId = r.string("agentId"),
      .source = r.enumeration<TaskSource>("source"),
      .title = r.string("title"),
      .projectPath = r.string("projectPath"),
      .projectName = r.string("projectName"),
      .status = r.enumeration<TaskStatus>("status"),
      .lastMessage = r.optionalString("lastMessage"),
      .pendingRequest = r.optionalRecord<PendingRequest>("pendingRequest"),
      .origin = r.enumeration<TaskOrigin>("origin"),
      .controllable = r.boolean("controllable"),
      .startedAt = r.string("startedAt"),
      .updatedAt = r.string("updatedAt"),
      .artifacts = r.optionalRecords<Artifact>("artifacts"),
      .outsideProject = r.optionalBoolean("outsideProject"),
      .worktreePath = r.optionalString("worktreePath"),
      .systemPermission = r.optionalRecord<SystemPermissionNotice>("systemPermission"),
      .connectorId = r.optionalString("connectorId"),
      .model = r.optionalString("model"),
      .effort = r.optionalString("effort"),
      .autoApprove = r.optionalBoolean("autoApprove"),
      .diagnosis = r.optionalRecord<FailureDiagnosis>("diagnosis"),
  };
  // An absent model or effort passes; a present one must be valid. These are the same two tests a
  // start or follow-up payload goes through.
  if (t.model && !ModelOption::isValidModelId(*t.model)) r.failAt("model", "invalid model id");
  if (t.effort && !ModelOption::isValidEffort(*t.effort)) r.failAt("effort", "invalid effort");
  if (t.source == TaskSource::acp) {
    if (!t.connectorId || !ConnectorInfo::isValidAcpConnectorId(*t.connectorId)) {
      r.failAt("connectorId", "source acp needs a valid connectorId");
    }
  } else if (t.connectorId) {
    // Presence alone is the error here: an id that would be valid for acp is refused too, and so
    // is an empty string.
    r.failAt("connectorId", "connectorId is only allowed for source acp");
  }
  return t;
}

// The order of the feeds is part of the result, so reordering them changes the hash of every task.
// Equal tasks must feed equal input, so only values that equality also compares belong here.
void TaskRecord::hashInto(Hasher& h) const {
  h.feed(id);
  h.feed(agentId);
  h.feed(source);
  h.feed(title);
  h.feed(projectPath);
  h.feed(projectName);
  h.feed(status);
  h.feed(lastMessage);
  h.feed(pendingRequest);
  h.feed(origin);
  h.feed(controllable);
  h.feed(startedAt);
  h.feed(updatedAt);
  h.feed(artifacts);
  h.feed(outsideProject);
  h.feed(worktreePath);
  h.feed(systemPermission);
  h.feed(connectorId);
  h.feed(model);
  h.feed(effort);
  h.feed(autoApprove);
  h.feed(diagnosis);
}

std::size_t TaskRecord::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// AcpTaskID

namespace {
// Held without its colon: make appends the colon itself, and parse compares only the text before
// the first one.
constexpr std::string_view kAcpPrefix = "acp";
}

// Joins the parts without checking them. With "foo" and "s1" it gives "acp:foo:s1", 3 + 3 + 2
// characters and two colons. parse gives the same parts back only if the connector id is valid and
// holds no colon, and the session id is not empty.
std::string AcpTaskID::make(std::string_view connectorId, std::string_view sessionId) {
  std::string out;
  out.reserve(kAcpPrefix.size() + connectorId.size() + sessionId.size() + 2);
  out.append(kAcpPrefix).append(":").append(connectorId).append(":").append(sessionId);
  return out;
}

// Splits at the first two colons only, so a session id may hold more of them. "acp:foo:a:b" has
// first = 3 and second = 7, which gives connector "foo" and session "a:b". An id of another form
// yields nullopt, so a caller can use this to tell whether a task id is an acp one.
std::optional<AcpTaskID::Parts> AcpTaskID::parse(std::string_view taskId) {
  const auto first = taskId.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  // For "acp:" the search starts at the end of the text, which find allows; it returns npos.
  const auto second = taskId.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The comparison is exact, so "ACP:foo:s1" is refused.
  if (taskId.substr(0, first) != kAcpPrefix) return std::nullopt;
  // The length leaves out both colons: 7 - 3 - 1 = 3 for "foo". For "acp::s1" it is 0, and the
  // validity check gets an empty id.
  const auto connectorId = taskId.substr(first + 1, second - first - 1);
  if (!ConnectorInfo::isValidAcpConnectorId(connectorId)) return std::nullopt;
  // second + 1 is at most the length of the text, so substr cannot throw; "acp:foo:" gives an
  // empty session id, refused below.
  const auto sessionId = taskId.substr(second + 1);
  if (sessionId.empty()) return std::nullopt;
  // The pieces so far are views into taskId; copying them lets the result outlive the caller's
  // text.
  return Parts{std::string(connectorId), std::string(sessionId)};
}

}  // namespace mobrel::protocol
