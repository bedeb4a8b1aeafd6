/*
 * Converts the two command payloads to and from JSON and feeds them to the hasher. Decoding has
 * two stages: all fields are read into the struct first, then the rules that tie fields to each
 * other are checked on the finished struct, because a rule such as the one for worktree needs
 * several fields at once. A broken rule is reported through failAt under the key it concerns.
 * Nothing after such a call stops the payload from being returned, so the checks rely on failAt
 * not coming back.
 */
#include "MobrelProtocol/start_task_payload.hpp"

#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace mobrel::protocol {

namespace json = boost::json;

namespace {

// Shared by both payloads, so a start and a follow-up accept the same models and efforts. An
// absent value passes; a present one has to be valid, and the model is reported before the effort.
void checkModelAndEffort(const JSONReader& r, const std::optional<std::string>& model,
                         const std::optional<std::string>& effort) {
  if (model && !ModelOption::isValidModelId(*model)) r.failAt("model", "invalid model id");
  if (effort && !ModelOption::isValidEffort(*effort)) r.failAt("effort", "invalid effort");
}

}  // namespace

// All checks run on the trimmed name, so " My App " is judged as "My App" and its outer spaces do
// not count towards the limit. ".git" fails at its first character and "a:b" at the scalar check.
bool CommandStartTask::isValidNewProjectName(std::string_view name) {
  const std::string trimmedName = unicode::trimmed(name);
  if (trimmedName.empty()) return false;
  if (!unicode::hasAtMostCharacters(trimmedName, maxNewProjectNameLength)) return false;
  // A hidden folder would vanish from the project lists; "." followed by a combining mark
  // is another character and passes.
  if (unicode::prefixCharacters(trimmedName, 1) == ".") return false;
  // Length and the leading dot are judged by user-perceived character, but this test goes scalar
  // by scalar, so a format character joined to others within one character is still found.
  return unicode::allScalars(trimmedName, [](char32_t c) {
    return c != U'/' && c != U'\\' && c != U':' && !unicode::isControl(c) && !unicode::isFormat(c);
  });
}

// Nothing is checked here: code that fills the struct itself has to keep the rules of fromJSON, or
// the other side refuses the payload.
json::value CommandStartTask::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("source", toRawValue(source));
  o.emplace("projectPath", projectPath);
  o.emplace("prompt", prompt);
  setOptional(o, "newProject", newProject);
  setOptional(o, "attachments", attachments);
  setOptional(o, "connectorId", connectorId);
  setOptional(o, "model", model);
  setOptional(o, "effort", effort);
  setOptional(o, "autoApprove", autoApprove);
  setOptional(o, "worktree", worktree);
  setOptional(o, "newProjectParent", newProjectParent);
  return o;
}

CommandStartTask CommandStartTask::fromJSON(const JSONReader& r) {
  CommandStartTask s{
      .source = r.enumeration<TaskSource>("source"),
      .projectPath = r.string("projectPath"),
      .prompt = r.string("prompt"),
      .newProject = r.optionalString("newProject"),
      .attachments = r.optionalRecords<MessageAttachment>("attachments"),
      .connectorId = r.optionalString("connectorId"),
      .model = r.optionalString("model"),
      .effort = r.optionalString("effort"),
      .autoApprove = r.optionalBoolean("autoApprove"),
      .worktree = r.optionalBoolean("worktree"),
      .newProjectParent = r.optionalString("newProjectParent"),
  };
  // The parent only says where a new folder goes, so it needs newProject beside it. Only the
  // presence of newProject counts here, not its text.
  if (s.newProjectParent) {
    const std::string& parent = *s.newProjectParent;
    if (!s.newProject || parent.empty() || !unicode::hasAtMostCharacters(parent, maxNewProjectParentLength)) {
      r.failAt("newProjectParent", "newProjectParent must be a non-empty path and only appear with newProject");
    }
  }
  checkModelAndEffort(r, s.model, s.effort);
  // For acp the id must be present and valid; for every other source it must be absent, so even an
  // empty string fails there.
  const bool connectorIdValid = s.source == TaskSource::acp
                                    ? s.connectorId && ConnectorInfo::isValidAcpConnectorId(*s.connectorId)
                                    : !s.connectorId;
  if (!connectorIdValid) r.failAt("connectorId", "connectorId is required for source acp and only allowed there");
  if (s.worktree) {
    // A present false is refused as well: a task without a worktree leaves the key out. A
    // projectPath of spaces only counts as empty.
    const bool valid = *s.worktree && !s.newProject && s.source != TaskSource::openclaw &&
                       !unicode::trimmed(s.projectPath).empty();
    if (!valid) {
      r.failAt("worktree", "worktree must be true, with a non-empty projectPath, without newProject, not for openclaw");
    }
  }
  return s;
}

void CommandStartTask::hashInto(Hasher& h) const {
  h.feed(source);
  h.feed(projectPath);
  h.feed(prompt);
  h.feed(newProject);
  h.feed(attachments);
  h.feed(connectorId);
  h.feed(model);
  h.feed(effort);
  h.feed(autoApprove);
  h.feed(worktree);
  h.feed(newProjectParent);
}

std::size_t CommandStartTask::hashValue() const { return hashOf(*this); }

json::value CommandFollowUp::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("taskId", taskId);
  o.emplace("prompt", prompt);
  setOptional(o, "attachments", attachments);
  setOptional(o, "model", model);
  setOptional(o, "effort", effort);
  setOptional(o, "autoApprove", autoApprove);
  return o;
}

// There is no source in this payload, so no connector rule can be checked; only model and effort
// are.
CommandFollowUp CommandFollowUp::fromJSON(const JSONReader& r) {
  CommandFollowUp f{
      .taskId = r.string("taskId"),
      .prompt = r.string("prompt"),
      .attachments = r.optionalRecords<MessageAttachment>("attachments"),
      .model = r.optionalString("model"),
      .effort = r.optionalString("effort"),
      .autoApprove = r.optionalBoolean("autoApprove"),
  };
  checkModelAndEffort(r, f.model, f.effort);
  return f;
}

void CommandFollowUp::hashInto(Hasher& h) const {
  h.feed(taskId);
  h.feed(prompt);
  h.feed(attachments);
  h.feed(model);
  h.feed(effort);
  h.feed(autoApprove);
}

std::size_t CommandFollowUp::hashValue() const { return hashOf(*this); }

}  // namespace mobrel::protocol
