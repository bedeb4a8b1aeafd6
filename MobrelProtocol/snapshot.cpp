/*
 * Turns three records into JSON trees, back again, and into hash input. Each record does this
 * through three hand-written lists of its fields: toJSON writes the keys in alphabetical order,
 * while fromJSON and hashInto go through the fields in declaration order. A snapshot carries lists
 * of the other two records beside its own fields. Equality is defaulted in the header and takes in
 * a new field by itself; these lists do not, so a new field has to be added to each of them.
 */
#include "MobrelProtocol/snapshot.hpp"

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace mobrel::protocol {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------
// Project

std::string Project::id() const {
  // For agentId "mac" and path "/src/app" this gives "mac//src/app", 3 + 1 + 8 characters: the
  // path keeps its own leading slash. The name is no part of the id, so a renamed project keeps
  // it.
  std::string out;
  out.reserve(agentId.size() + 1 + path.size());
  out.append(agentId).append("/").append(path);
  return out;
}

json::value Project::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(6);
  o.emplace("agentId", agentId);
  setOptional(o, "autoApprove", autoApprove);
  o.emplace("lastUsedAt", lastUsedAt);
  o.emplace("name", name);
  o.emplace("path", path);
  o.emplace("pinned", pinned);
  return o;
}

// Designated initializers have to follow the declaration order of the struct, so moving a member
// in the header means moving its line here too.
Project Project::fromJSON(const JSONReader& r) {
  return Project{
      .agentId = r.string("agentId"),
      .path = r.string("path"),
      .name = r.string("name"),
      .lastUsedAt = r.string("lastUsedAt"),
      .pinned = r.boolean("pinned"),
      .autoApprove = r.optionalBoolean("autoApprove"),
  };
}

void Project::hashInto(Hasher& h) const {
  h.feed(agentId);
  h.feed(path);
  h.feed(name);
  h.feed(lastUsedAt);
  h.feed(pinned);
  h.feed(autoApprove);
}

std::size_t Project::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// CommandResult

json::value CommandResult::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  // Eight keys at most are written below, so the slots are allocated once; a ninth key would still
  // be stored, at the cost of a reallocation.
  o.reserve(8);
  setOptional(o, "artifactId", artifactId);
  o.emplace("commandId", commandId);
  setOptional(o, "diagnosis", diagnosis);
  setOptional(o, "error", error);
  o.emplace("finishedAt", finishedAt);
  o.emplace("ok", ok);
  setOptional(o, "systemPermission", systemPermission);
  setOptional(o, "taskId", taskId);
  return o;
}

CommandResult CommandResult::fromJSON(const JSONReader& r) {
  return CommandResult{
      .commandId = r.string("commandId"),
      .ok = r.boolean("ok"),
      .error = r.optionalString("error"),
      .taskId = r.optionalString("taskId"),
      .finishedAt = r.string("finishedAt"),
      .systemPermission = r.optionalRecord<SystemPermissionNotice>("systemPermission"),
      .artifactId = r.optionalString("artifactId"),
      .diagnosis = r.optionalRecord<FailureDiagnosis>("diagnosis"),
  };
}

void CommandResult::hashInto(Hasher& h) const {
  h.feed(commandId);
  h.feed(ok);
  h.feed(error);
  h.feed(taskId);
  h.feed(finishedAt);
  h.feed(systemPermission);
  h.feed(artifactId);
  h.feed(diagnosis);
}

std::size_t CommandResult::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// Snapshot

json::value Snapshot::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(7);
  o.emplace("agents", toJSONArray(agents));
  o.emplace("generatedAt", generatedAt);
  o.emplace("projects", toJSONArray(projects));
  o.emplace("recentMessages", toJSONArray(recentMessages));
  o.emplace("recentResults", toJSONArray(recentResults));
  o.emplace("seq", seq);
  o.emplace("tasks", toJSONArray(tasks));
  return o;
}

// A snapshot read without recentMessages equals one read with an empty list, and writing either
// back gives the key with an empty array. The other four lists have no such fallback here.
Snapshot Snapshot::fromJSON(const JSONReader& r) {
  return Snapshot{
      .agents = r.records<AgentInfo>("agents"),
      .tasks = r.records<TaskRecord>("tasks"),
      .projects = r.records<Project>("projects"),
      .recentResults = r.records<CommandResult>("recentResults"),
      .recentMessages = r.optionalRecords<TaskMessages>("recentMessages").value_or(std::vector<TaskMessages>{}),
      .seq = r.integer("seq"),
      .generatedAt = r.string("generatedAt"),
  };
}

void Snapshot::hashInto(Hasher& h) const {
  h.feed(agents);
  h.feed(tasks);
  h.feed(projects);
  h.feed(recentResults);
  h.feed(recentMessages);
  h.feed(seq);
  h.feed(generatedAt);
}

std::size_t Snapshot::hashValue() const { return hashOf(*this); }

}  // namespace mobrel::protocol
