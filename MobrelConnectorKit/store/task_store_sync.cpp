// Source synchronisation, live ownership, directory queries and connector switches.
#include "MobrelConnectorKit/store/task_store.hpp"

#include "MobrelConnectorKit/store/task_store_internal.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <algorithm>

namespace mobrel::kit {

using namespace protocol;
using namespace task_store_detail;

// Merges a source's full lists of tasks and projects into the store and turns the differences into
// events. A task with a live owner is neither updated nor removed by a sync, and after its release
// a deadline protects it until the source lists it. Switching a connector off also ends in
// removals, through an empty sync or, for a single ACP agent, by id prefix. The methods ending in
// Locked expect the lock to be held and return their events; the publishing ones yield them under
// that same lock, so events leave in the order of the changes.
bool TaskStore::isLiveOwned(const std::string& taskId) const {
  std::lock_guard lock(mutex_);
  return owners_.count(taskId) > 0;
}

void TaskStore::claimLiveOwnership(const std::string& taskId, std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  if (hidden_.count(taskId)) return;
  // A tokenless claim never takes over a token owner's claim; a token claim replaces any.
  if (token || !owners_.count(taskId)) owners_[taskId] = LiveOwnership{std::move(token)};
  // An owned task is already exempt from removal, so a deadline left from an earlier release is
  // dropped.
  handoffDeadlines_.erase(taskId);
}

// A claim made with a token can be released only with the same token: for a claim with "a", a
// release with "b" or without a token is ignored. A claim without a token can be released by
// anyone.
void TaskStore::releaseLiveOwnership(const std::string& taskId, std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  auto it = owners_.find(taskId);
  if (it == owners_.end()) return;
  if (it->second.token && (!token || *token != *it->second.token)) return;
  owners_.erase(it);
  // Gives the source time to list the task itself; without the deadline, the next sync that does
  // not have it yet would remove it.
  if (tasks_.count(taskId)) handoffDeadlines_[taskId] = now() + handoffPeriod;
}

TaskStore::Events TaskStore::syncSource(TaskSource source, std::vector<TaskRecord> tasks, std::vector<Project> projects,
                                        std::set<std::string> acpConnectorIds) {
  std::lock_guard lock(mutex_);
  return syncSourceLocked(source, std::move(tasks), std::move(projects), acpConnectorIds);
}

// Assigns the project to this agent and replaces a path that resolves to a worktree's root by that
// root. Projects that share a root thus end up with the same path and name.
Project TaskStore::rewriteProjectLocked(Project project) {
  std::optional<std::string> root = worktrees_ ? worktrees_->resolve(project.path) : std::nullopt;
  project.agentId = identity_.agentId();
  if (root) {
    project.path = *root;
    project.name = lastPathComponent(*root);
  }
  return project;
}

// Treats `tasks` as the complete list of the source: a stored task missing from it is removed
// unless it is owned or its deadline is still running. For a disabled source both lists count as
// empty.
TaskStore::Events TaskStore::syncSourceLocked(TaskSource source, std::vector<TaskRecord> tasks,
                                              std::vector<Project> projects,
                                              const std::set<std::string>& acpConnectorIds) {
  const bool enabled = isSourceEnabledLocked(source);
  std::vector<TaskRecord> kept;
  std::vector<Project> rewritten;
  if (enabled) {
    rewritten.reserve(projects.size());
    for (auto& project : projects) rewritten.push_back(rewriteProjectLocked(std::move(project)));
    kept.reserve(tasks.size());
    for (auto& record : tasks) {
      // A stored task that is no longer visible is filtered out here and therefore falls to the
      // removal pass below.
      if (record.source == source && isTaskVisibleLocked(record)) kept.push_back(std::move(record));
    }
  }
  // Read before the set is changed. The first sync of a source brings in existing state and not
  // news, so it must not notify; disabling erases the mark, which makes the first sync after
  // enabling silent again.
  const bool wasSynced = syncedSources_.count(source) > 0;
  if (enabled) {
    syncedSources_.insert(source);
  } else {
    syncedSources_.erase(source);
  }

  // Collected now because the records are moved away in the next loop, while the removal pass
  // still needs their ids.
  std::unordered_set<std::string> keptIds;
  keptIds.reserve(kept.size());
  for (const auto& record : kept) keptIds.insert(record.id);

  Events events;
  const std::set<std::string> acpBefore = syncedAcpConnectors_;
  for (auto& record : kept) {
    if (owners_.count(record.id)) continue;
    bool notify = wasSynced;
    // For ACP the same rule holds for each connector. If the previous sync covered "one" and this
    // one brings "one" and "two", tasks of "one" may notify and those of "two" come in silently.
    if (source == TaskSource::acp) notify = wasSynced && acpBefore.count(record.connectorId.value_or("")) > 0;
    const std::string id = record.id;
    auto produced = upsertLocked(std::move(record), notify);
    events.insert(events.end(), std::make_move_iterator(produced.begin()), std::make_move_iterator(produced.end()));
    handoffDeadlines_.erase(id);
  }
  if (source == TaskSource::acp) {
    // Replaced as a whole, so a connector left out of this round is silent again when it returns.
    syncedAcpConnectors_.clear();
    for (const auto& id : acpConnectorIds) {
      if (connectors_->isAcpEnabled(id)) syncedAcpConnectors_.insert(id);
    }
  }

  const auto current = now();
  // Removal takes two passes, since erasing from tasks_ inside the loop would invalidate its
  // iterator. Sorting gives the events a fixed order.
  std::vector<std::string> removed;
  for (const auto& [id, record] : tasks_) {
    if (record.source != source || keptIds.count(id) || owners_.count(id)) continue;
    if (auto deadline = handoffDeadlines_.find(id); deadline != handoffDeadlines_.end()) {
      // Before the deadline the task stays although the source does not list it; from the deadline
      // on it is removed.
      if (current < deadline->second) continue;
      handoffDeadlines_.erase(deadline);
    }
    removed.push_back(id);
  }
  std::sort(removed.begin(), removed.end());
  for (const auto& id : removed) {
    tasks_.erase(id);
    forgetTaskLocked(id);
    events.push_back(Event::makeTaskRemoved(id));
  }

  // Compares the visible projects around the replacement alone, so a sync that brings the same
  // projects sends no snapshot. The snapshot comes after the task events and already contains
  // their effect.
  const auto projectsBefore = visibleProjectsLocked();
  projectsBySource_[source] = std::move(rewritten);
  if (visibleProjectsLocked() != projectsBefore) events.push_back(Event::makeSnapshot(snapshotLocked()));
  return events;
}

// Clears the state kept beside the record, so that a task returning under the same id does not
// inherit old notices, owners or turn counts. The record and its handoff deadline are left to the
// caller.
void TaskStore::forgetTaskLocked(const std::string& taskId) {
  clearDiagnosticsLocked(taskId);
  mobrelTurns_.erase(taskId);
  turnEnds_.erase(taskId);
  lastNotified_.erase(taskId);
  owners_.erase(taskId);
  memos_.erase(taskId);
  declinedNotes_.erase(taskId);
  // The file is written only if the task had a turn in flight, which saves a disk write for the
  // other removals.
  if (turnsInFlight_.erase(taskId) > 0) saveTurnsInFlightLocked();
}

TaskStore::Events TaskStore::replaceTasks(TaskSource source, std::vector<TaskRecord> tasks, std::vector<Project> projects) {
  // Has to come before the lock, which must not be held while the probe runs, and before `tasks`
  // is moved into the sync.
  const auto probed = probeForInputNotices(tasks, true);
  std::lock_guard lock(mutex_);
  const ProbeAnswer answer(probedPasswordWaiting_, probed);
  auto events = syncSourceLocked(source, std::move(tasks), std::move(projects), {});
  yieldLocked(events);
  return events;
}

// The connector ids are passed separately because a connector without tasks has been synced too,
// which the task list alone could not show.
TaskStore::Events TaskStore::replaceAcpTasks(std::vector<TaskRecord> tasks, std::vector<Project> projects,
                                             std::set<std::string> acpConnectorIds) {
  const auto probed = probeForInputNotices(tasks, true);
  std::lock_guard lock(mutex_);
  const ProbeAnswer answer(probedPasswordWaiting_, probed);
  auto events = syncSourceLocked(TaskSource::acp, std::move(tasks), std::move(projects), acpConnectorIds);
  yieldLocked(events);
  return events;
}

TaskStore::Events TaskStore::upsertAndPublish(TaskRecord record, bool notify) {
  const auto probed = notify ? probeForInputNotices({&record, 1}, true) : std::nullopt;
  std::lock_guard lock(mutex_);
  const ProbeAnswer answer(probedPasswordWaiting_, probed);
  // A record that is not visible is neither stored nor published.
  if (!isTaskVisibleLocked(record)) return {};
  auto events = upsertLocked(std::move(record), notify);
  yieldLocked(events);
  return events;
}

// Gives 0 for a task without a recorded end. A value taken before a turn can serve as countBefore
// in inspectFailedTaskFolder; forgetting the task starts the count again.
std::int64_t TaskStore::turnEndCount(const std::string& taskId) const {
  std::lock_guard lock(mutex_);
  auto it = turnEnds_.find(taskId);
  return it == turnEnds_.end() ? 0 : it->second.count;
}

std::vector<TaskRecord> TaskStore::taskIdsUsingDirectory(const std::string& directory) const {
  std::lock_guard lock(mutex_);
  // The slash keeps siblings apart: "/a/app" matches itself and "/a/app/src" but not "/a/app2".
  // The root is a special case, since "//" would match no ordinary path. Any other directory is
  // expected without a trailing slash.
  const std::string prefix = directory == "/" ? "/" : directory + "/";
  std::vector<TaskRecord> out;
  for (const auto& [id, record] : tasks_) {
    const std::string& folder = record.workingDirectory();
    if (folder == directory || (folder.size() > prefix.size() && folder.starts_with(prefix))) out.push_back(record);
  }
  return out;
}

std::vector<std::string> TaskStore::taskDirectories(const std::string& projectPath) const {
  std::lock_guard lock(mutex_);
  std::set<std::string> folders;
  for (const auto& [id, record] : tasks_) {
    if (record.projectPath != projectPath) continue;
    // ACP tasks skip this test, as they are switched by connector id and not by kind.
    if (record.source != TaskSource::acp && !connectors_->isEnabled(kindOf(record.source))) continue;
    if (hidden_.count(id)) continue;
    if (record.worktreePath) folders.insert(*record.worktreePath);
  }
  return {folders.begin(), folders.end()};
}

// ---------------------------------------------------------------- connector switches

TaskStore::Events TaskStore::applyConnectorEnabled(ConnectorKind kind, bool enabled) {
  std::lock_guard lock(mutex_);
  return applyConnectorEnabledLocked(kind, enabled);
}

// Switching on only produces a snapshot; the tasks come with the next sync. A call that does not
// change the switch also returns just the snapshot.
TaskStore::Events TaskStore::applyConnectorEnabledLocked(ConnectorKind kind, bool enabled) {
  Events events;
  if (connectors_->setEnabled(kind, enabled) && !enabled) {
    if (auto source = sourceOf(kind)) {
      const std::string prefix = std::string(toRawValue(kind)) + ":";
      // Owners and deadlines must go first, because the sync below spares tasks that have either.
      std::erase_if(owners_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
      std::erase_if(handoffDeadlines_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
      for (auto& event : syncSourceLocked(*source, {}, {}, {})) {
        // A snapshot from the sync is left out, as the one appended at the end covers it.
        if (event.kind != Event::Kind::snapshot) events.push_back(std::move(event));
      }
    }
  }
  events.push_back(Event::makeSnapshot(snapshotLocked()));
  return events;
}

TaskStore::Events TaskStore::applyAcpEnabled(const std::string& connectorId, bool enabled) {
  std::lock_guard lock(mutex_);
  return applyAcpEnabledLocked(connectorId, enabled);
}

TaskStore::Events TaskStore::applyAcpEnabledLocked(const std::string& connectorId, bool enabled) {
  Events events;
  if (connectors_->setAcpEnabled(enabled, connectorId) && !enabled) {
    syncedAcpConnectors_.erase(connectorId);
    // All ACP agents share one source, so an empty sync would remove the tasks of the others too.
    // The closing colon keeps "one" from also matching the tasks of "one2".
    const std::string prefix = "acp:" + connectorId + ":";
    std::vector<std::string> ids;
    for (const auto& [id, record] : tasks_) {
      if (id.starts_with(prefix)) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids) {
      tasks_.erase(id);
      handoffDeadlines_.erase(id);
      // Drops a live owner as well, so a running owner does not keep a task of a disabled agent.
      forgetTaskLocked(id);
      events.push_back(Event::makeTaskRemoved(id));
    }
  }
  events.push_back(Event::makeSnapshot(snapshotLocked()));
  return events;
}

TaskStore::Events TaskStore::setConnectorEnabledAndPublish(ConnectorKind kind, bool enabled) {
  std::lock_guard lock(mutex_);
  auto events = applyConnectorEnabledLocked(kind, enabled);
  yieldLocked(events);
  return events;
}

TaskStore::Events TaskStore::setAcpEnabledAndPublish(const std::string& connectorId, bool enabled) {
  std::lock_guard lock(mutex_);
  auto events = applyAcpEnabledLocked(connectorId, enabled);
  yieldLocked(events);
  return events;
}

// All checks come before the first change, so a refused command leaves the switches as they were
// and returns no events.
std::pair<CommandResult, TaskStore::Events> TaskStore::setConnectorEnabled(const Command& command) {
  std::lock_guard lock(mutex_);
  CommandResult result{};
  result.commandId = command.id;
  result.finishedAt = nowText();
  auto refuse = [&](std::string text) {
    result.ok = false;
    result.error = std::move(text);
    return std::pair<CommandResult, Events>{std::move(result), {}};
  };
  if (command.agentId != identity_.agentId()) return refuse("命令的目标电脑不是本机");
  if (command.kind != Command::Kind::setConnectorEnabled) {
    return refuse("这个版本的 Agent 还不支持 " + std::string(toRawValue(command.kind)));
  }
  if (!command.setConnectorEnabled) return refuse("缺少 setConnectorEnabled 载荷");
  const auto& payload = *command.setConnectorEnabled;
  Events events;
  if (payload.connector == ConnectorKind::acp) {
    const auto ids = connectors_->acpEntryIds();
    // An id is accepted only if this computer has such an entry, so a command cannot set a switch
    // for an unknown agent.
    if (!payload.connectorId || std::find(ids.begin(), ids.end(), *payload.connectorId) == ids.end()) {
      return refuse("本机没有这个 ACP agent：" + payload.connectorId.value_or(""));
    }
    events = applyAcpEnabledLocked(*payload.connectorId, payload.enabled);
  } else {
    const auto kinds = connectors_->kinds();
    if (std::find(kinds.begin(), kinds.end(), payload.connector) == kinds.end()) {
      return refuse("本机没有 " + std::string(toRawValue(payload.connector)) + " 连接器");
    }
    events = applyConnectorEnabledLocked(payload.connector, payload.enabled);
  }
  // The events are published here and also returned; a caller that published them again would send
  // them twice.
  yieldLocked(events);
  result.ok = true;
  return {std::move(result), std::move(events)};
}

}  // namespace mobrel::kit
