/*
 * Moves each record through two mirrored steps: a seal method copies the routing fields out in the
 * clear and seals the whole record under a label built from the same ids, and the matching open
 * method rebuilds that label from the clear fields, then compares them with the decoded record.
 * The label arguments must stay identical in both halves of a pair, or what one seals may not open
 * in the other. Opening a snapshot or event goes through the single-record methods, so their
 * checks apply to the records inside. Both sealers are set once, in the constructor, and no method
 * changes them.
 */
#include "MobrelProtocol/pair_sealer.hpp"

#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/Sealing/sealing_error.hpp"

#include <boost/json.hpp>
#include <openssl/crypto.h>

#include <unordered_map>

namespace mobrel::protocol {

namespace {

// Derives the key for one purpose, builds a sealer from it and wipes the local copy before
// returning. OPENSSL_cleanse is used because a plain memset on a buffer about to go out of scope
// may be optimized away. The wipe has to follow the construction, which still reads the key.
Sealer purposeSealer(const PairKey& key, PairKey::Purpose purpose, const NonceSource& nonce) {
  PairKey::Key derived = key.key(purpose);
  Sealer sealer(derived, nonce);
  OPENSSL_cleanse(derived.data(), derived.size());
  return sealer;
}

// A task's sealed form: the routing fields in the clear beside the sealed record.
SealedTask taskForm(const TaskRecord& task, Sealed sealed) {
  // `sealed` arrives by value and is moved on, so a caller that holds a list of seals can give one
  // up without copying it. Both sealTask and sealSnapshot come through here, which keeps the clear
  // fields of a task the same on either path.
  return SealedTask{.id = task.id, .agentId = task.agentId, .updatedAt = task.updatedAt, .sealed = std::move(sealed)};
}

std::string missingPayloadText(Event::Kind kind) {
  return "payload for kind " + std::string(toRawValue(kind)) + " is missing";
}

}  // namespace

PairSealer::PairSealer(const PairKey& key, NonceSource nonce)
    : content_(purposeSealer(key, PairKey::Purpose::content, nonce)),
      notify_(purposeSealer(key, PairKey::Purpose::notify, nonce)) {}

// ---- agents ----

SealedAgent PairSealer::sealAgent(const AgentInfo& agent) const {
  return SealedAgent{
      .agentId = agent.agentId,
      .online = agent.online,
      .lastSeenAt = agent.lastSeenAt,
      .sealed = content_.sealJSON(agent, SealingContext::agent(agent.agentId)),
  };
}

AgentInfo PairSealer::openAgent(const SealedAgent& sealed) const {
  // Nothing can be decoded here, so the placeholder takes what the clear fields offer; the
  // platform is a fixed filler, not knowledge about the agent, and the remaining members stay as
  // initialized.
  if (!sealed.sealed) {
    AgentInfo placeholder{};
    placeholder.agentId = sealed.agentId;
    placeholder.platform = AgentPlatform(AgentPlatform::macos);
    placeholder.online = sealed.online;
    placeholder.lastSeenAt = sealed.lastSeenAt;
    return placeholder;
  }
  AgentInfo agent = content_.openJSON<AgentInfo>(*sealed.sealed, SealingContext::agent(sealed.agentId));
  if (agent.agentId != sealed.agentId) throw SealingError::mismatch("agentId");
  // Unlike the id, these two are overwritten and not compared: a record sealed with `online` true
  // under a form that says false opens normally and reports false.
  agent.online = sealed.online;
  agent.lastSeenAt = sealed.lastSeenAt;
  return agent;
}

// ---- tasks ----

SealedTask PairSealer::sealTask(const TaskRecord& task) const {
  return taskForm(task, content_.sealJSON(task, SealingContext::task(task.agentId, task.id)));
}

TaskRecord PairSealer::openTask(const SealedTask& sealed) const {
  TaskRecord task = content_.openJSON<TaskRecord>(sealed.sealed, SealingContext::task(sealed.agentId, sealed.id));
  if (task.id != sealed.id || task.agentId != sealed.agentId) throw SealingError::mismatch("task id");
  // A task's time must match exactly, so a clear `updatedAt` that differs from the sealed one
  // fails the open; openAgent, by contrast, lets its clear time win.
  if (task.updatedAt != sealed.updatedAt) throw SealingError::mismatch("updatedAt");
  return task;
}

// ---- projects ----

SealedProjects PairSealer::sealProjects(const std::vector<Project>& projects, std::string_view agentId) const {
  return SealedProjects{
      .agentId = std::string(agentId),
      .sealed = content_.sealJSON(boost::json::value(toJSONArray(projects)), SealingContext::projects(agentId)),
  };
}

std::vector<Project> PairSealer::openProjects(const SealedProjects& sealed) const {
  const boost::json::value value = content_.openJSONValue(sealed.sealed, SealingContext::projects(sealed.agentId));
  std::vector<Project> projects = JSONReader(value).records<Project>();
  for (const auto& project : projects) {
    // One project of another agent rejects the whole list; an empty list passes, since only the
    // label ties it to the agent.
    if (project.agentId != sealed.agentId) throw SealingError::mismatch("project agentId");
  }
  return projects;
}

// ---- transcript pages ----

SealedMessages PairSealer::sealMessages(const TaskMessages& page) const {
  return SealedMessages{
      .taskId = page.taskId,
      .agentId = page.agentId,
      .fetchedAt = page.fetchedAt,
      .sealed = content_.sealJSON(page, SealingContext::messages(page.agentId, page.taskId)),
  };
}

TaskMessages PairSealer::openMessages(const SealedMessages& sealed) const {
  TaskMessages page =
      content_.openJSON<TaskMessages>(sealed.sealed, SealingContext::messages(sealed.agentId, sealed.taskId));
  if (page.taskId != sealed.taskId || page.agentId != sealed.agentId) throw SealingError::mismatch("messages id");
  return page;
}

// ---- command results ----

SealedResult PairSealer::sealResult(const CommandResult& result) const {
  return SealedResult{
      .commandId = result.commandId,
      .finishedAt = result.finishedAt,
      .sealed = content_.sealJSON(result, SealingContext::result(result.commandId)),
      .error = std::nullopt,
  };
}

CommandResult PairSealer::openResult(const SealedResult& sealed) const {
  // This branch can only yield a failure: `ok` is set to false whatever the form says, so a
  // success comes only from a sealed result that opened.
  if (!sealed.sealed) {
    CommandResult failed{};
    failed.commandId = sealed.commandId;
    failed.ok = false;
    failed.error = sealed.error.value_or("relay");
    failed.finishedAt = sealed.finishedAt;
    return failed;
  }
  CommandResult result = content_.openJSON<CommandResult>(*sealed.sealed, SealingContext::result(sealed.commandId));
  if (result.commandId != sealed.commandId) throw SealingError::mismatch("commandId");
  return result;
}

// ---- notices ----

SealedNotify PairSealer::sealNotify(const Notify& notice, std::string_view agentId) const {
  // The agent id comes from the caller and goes into both the clear field and the label, because
  // openNotify rebuilds the label from that field.
  return SealedNotify{
      .taskId = notice.taskId,
      .agentId = std::string(agentId),
      .category = notice.category,
      .requestId = notice.requestId,
      .sealed = notify_.sealJSON(notice, SealingContext::notify(agentId, notice.taskId)),
  };
}

Notify PairSealer::openNotify(const SealedNotify& sealed) const {
  Notify notice = notify_.openJSON<Notify>(sealed.sealed, SealingContext::notify(sealed.agentId, sealed.taskId));
  if (notice.taskId != sealed.taskId || notice.category != sealed.category) throw SealingError::mismatch("notify");
  return notice;
}

// ---- commands ----

SealedCommand PairSealer::sealCommand(const Command& command) const {
  return SealedCommand{
      .id = command.id,
      .agentId = command.agentId,
      .createdAt = command.createdAt,
      .sealed = content_.sealJSON(command, SealingContext::command(command.agentId, command.id)),
  };
}

Command PairSealer::openCommand(const SealedCommand& sealed) const {
  Command command = content_.openJSON<Command>(sealed.sealed, SealingContext::command(sealed.agentId, sealed.id));
  if (command.id != sealed.id || command.agentId != sealed.agentId) throw SealingError::mismatch("command id");
  if (command.createdAt != sealed.createdAt) throw SealingError::mismatch("createdAt");
  return command;
}

// ---- snapshots ----

SealedSnapshot PairSealer::sealSnapshot(const Snapshot& snapshot) const {
  // Group order: agent ids as they first appear among the projects, then agents without any.
  std::vector<std::pair<std::string_view, std::vector<Project>>> groups;
  // The map and `groups` hold views of the id strings inside `snapshot`, which stays unchanged for
  // the whole call. Example: projects of B, A, B and agents A, C give groups B with two projects,
  // A with one and C with none.
  std::unordered_map<std::string_view, std::size_t> groupOf;
  for (const auto& project : snapshot.projects) {
    // `groups.size()` is the index the new group will get, so it has to be read before the group
    // is appended; for a known id the stored index is kept and the argument ignored.
    auto [at, added] = groupOf.try_emplace(project.agentId, groups.size());
    if (added) groups.emplace_back(project.agentId, std::vector<Project>{});
    groups[at->second].second.push_back(project);
  }
  for (const auto& agent : snapshot.agents) {
    // Recording the id here as well means an agent listed twice still gets a single empty group.
    if (groupOf.try_emplace(agent.agentId, groups.size()).second) {
      groups.emplace_back(agent.agentId, std::vector<Project>{});
    }
  }

  SealedSnapshot out;
  out.agents.reserve(snapshot.agents.size());
  for (const auto& agent : snapshot.agents) out.agents.push_back(sealAgent(agent));
  // Tasks are the bulk of a snapshot: sealed as one list, which is quicker than one by one.
  std::vector<Sealed> taskSeals = content_.sealJSONEach(
      std::span<const TaskRecord>(snapshot.tasks),
      [](const TaskRecord& task) { return SealingContext::task(task.agentId, task.id); });
  out.tasks.reserve(snapshot.tasks.size());
  for (std::size_t i = 0; i < snapshot.tasks.size(); ++i) {
    // Pairing by index relies on one seal per task, in the order of `snapshot.tasks`.
    out.tasks.push_back(taskForm(snapshot.tasks[i], std::move(taskSeals[i])));
  }
  out.projects.reserve(groups.size());
  for (const auto& [agentId, projects] : groups) out.projects.push_back(sealProjects(projects, agentId));
  out.recentResults.reserve(snapshot.recentResults.size());
  for (const auto& result : snapshot.recentResults) out.recentResults.push_back(sealResult(result));
  out.recentMessages.reserve(snapshot.recentMessages.size());
  for (const auto& page : snapshot.recentMessages) out.recentMessages.push_back(sealMessages(page));
  out.seq = snapshot.seq;
  out.generatedAt = snapshot.generatedAt;
  return out;
}

Snapshot PairSealer::openSnapshot(const SealedSnapshot& sealed) const {
  Snapshot out;
  out.agents.reserve(sealed.agents.size());
  for (const auto& agent : sealed.agents) out.agents.push_back(openAgent(agent));
  out.tasks.reserve(sealed.tasks.size());
  for (const auto& task : sealed.tasks) out.tasks.push_back(openTask(task));
  // Groups are flattened in their stored order, so projects come back group by group, not in their
  // original sequence: B, A, B sealed returns B, B, A. An empty group adds nothing.
  for (const auto& group : sealed.projects) {
    auto projects = openProjects(group);
    out.projects.insert(out.projects.end(), std::make_move_iterator(projects.begin()),
                        std::make_move_iterator(projects.end()));
  }
  out.recentResults.reserve(sealed.recentResults.size());
  for (const auto& result : sealed.recentResults) out.recentResults.push_back(openResult(result));
  out.recentMessages.reserve(sealed.recentMessages.size());
  for (const auto& page : sealed.recentMessages) out.recentMessages.push_back(openMessages(page));
  out.seq = sealed.seq;
  out.generatedAt = sealed.generatedAt;
  return out;
}

// ---- events ----

SealedEvent PairSealer::sealEvent(const Event& event, std::string_view agentId) const {
  // The switch dereferences the member for `kind` without looking again, so this check has to come
  // first.
  if (!event.hasPayload()) throw EncodingError("", missingPayloadText(event.kind));
  SealedEvent out{.kind = event.kind};
  switch (event.kind) {
    case Event::Kind::snapshot: out.snapshot = sealSnapshot(*event.snapshot); break;
    case Event::Kind::taskUpdated: out.task = sealTask(*event.task); break;
    case Event::Kind::taskRemoved: out.taskId = *event.taskId; break;
    case Event::Kind::commandResult: out.commandResult = sealResult(*event.commandResult); break;
    case Event::Kind::notify: out.notify = sealNotify(*event.notify, agentId); break;
    case Event::Kind::taskMessages: {
      // The page is copied because the event is const and its agent id must be replaced before
      // sealing: sealMessages takes both the clear field and the label from the page.
      TaskMessages page = *event.taskMessages;
      page.agentId = std::string(agentId);
      out.taskMessages = sealMessages(page);
      break;
    }
  }
  return out;
}

Event PairSealer::openEvent(const SealedEvent& sealed) const {
  if (!sealed.hasPayload()) throw DecodingError("kind", missingPayloadText(sealed.kind));
  Event out{};
  out.kind = sealed.kind;
  switch (sealed.kind) {
    case Event::Kind::snapshot: out.snapshot = openSnapshot(*sealed.snapshot); break;
    case Event::Kind::taskUpdated: out.task = openTask(*sealed.task); break;
    case Event::Kind::taskRemoved: out.taskId = *sealed.taskId; break;
    case Event::Kind::commandResult: out.commandResult = openResult(*sealed.commandResult); break;
    case Event::Kind::notify: out.notify = openNotify(*sealed.notify); break;
    case Event::Kind::taskMessages: out.taskMessages = openMessages(*sealed.taskMessages); break;
  }
  return out;
}

}  // namespace mobrel::protocol
