// Records, the event stream, snapshots, visibility, decoration and applying records.
#include "MobrelConnectorKit/store/task_store.hpp"

#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/store/task_store_internal.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/shown_text.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/log.hpp"

#include <algorithm>

namespace mobrel::kit {

using namespace protocol;
using namespace task_store_detail;

// ---------------------------------------------------------------- helpers

namespace task_store_detail {

// Gives an empty string when the path has no last part: "/src/app//" loses its trailing slashes
// and gives "app", a bare name such as "app" comes back whole, and "/" or "//" give "".
std::string lastPathComponent(std::string_view path) {
  std::string_view p = path;
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return std::string();
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The optional is dereferenced unchecked, so the source's raw value must also exist as a
// ConnectorKind. isTaskVisibleLocked and visibleProjectsLocked both settle acp before they get
// here.
ConnectorKind kindOf(TaskSource source) { return *fromRawValue<ConnectorKind>(toRawValue(source)); }

// Unlike kindOf, this direction can fail: a kind whose raw value matches no TaskSource gives
// nullopt, which the caller has to handle.
std::optional<TaskSource> sourceOf(ConnectorKind kind) { return fromRawValue<TaskSource>(toRawValue(kind)); }

// True while a turn is going on, waiting for an answer included. upsertLocked takes a change from
// true to false as the end of a turn.
bool isActive(TaskStatus status) {
  return status == TaskStatus::running || status == TaskStatus::waitingApproval || status == TaskStatus::waitingInput;
}

}  // namespace task_store_detail

// The dismissals as hash sets, so that hiding tests cost O(1) per record whatever the
// number of dismissals; rebuilt when the dismissals change.
struct TaskStore::DismissalIndex {
  std::unordered_set<std::string> sessions;  // agentId NUL taskId
  std::unordered_set<std::string> projects;  // agentId NUL path

  // The dismissals compare texts by canonical equivalence; ASCII text is its own canonical
  // form, so only other text pays for normalisation.
  static void appendCanonical(std::string& out, std::string_view text) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative, pass
    // the test as ASCII and skip normalisation.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      out.append(text);
    } else {
      out.append(unicode::nfc(text));
    }
  }
  static std::string key(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size() + 1);
    appendCanonical(out, a);
    // The separator keeps pairs apart whose plain joins would be equal: ("ab", "c") and ("a",
    // "bc") would both read "abc".
    out.push_back('\0');
    appendCanonical(out, b);
    return out;
  }

  explicit DismissalIndex(const ListDismissals& dismissals) {
    for (const auto& s : dismissals.sessions) sessions.insert(key(s.agentId, s.taskId));
    for (const auto& p : dismissals.projects) projects.insert(key(p.agentId, p.path));
  }

  // Reads agentId, projectPath and outsideProject, which decorateLocked fills in, so it is meant
  // for decorated records. A dismissed session is hidden wherever its folder lies, while a
  // dismissed project has no effect on a record marked as outside any project.
  bool hidesTask(const TaskRecord& record) const {
    if (!sessions.empty() && sessions.count(key(record.agentId, record.id))) return true;
    if (record.outsideProject == true) return false;
    return !projects.empty() && projects.count(key(record.agentId, record.projectPath));
  }
  bool hasProject(std::string_view agentId, std::string_view path) const {
    return !projects.empty() && projects.count(key(agentId, path));
  }
};

// Two equal keys mean that nothing new needs telling. The request id counts only while the task
// waits, so waitingApproval with request r1 followed by waitingApproval with r2 is a change, but a
// request left on a running record is not.
TaskStore::NotificationKey TaskStore::NotificationKey::of(const TaskRecord& record) {
  NotificationKey key{.status = record.status};
  if ((record.status == TaskStatus::waitingApproval || record.status == TaskStatus::waitingInput) &&
      record.pendingRequest) {
    key.requestId = record.pendingRequest->id;
  }
  return key;
}

// ---------------------------------------------------------------- event stream

TaskEventStream::TaskEventStream(std::shared_ptr<AsyncQueue<Event>> queue, std::weak_ptr<TaskStore> store,
                                 std::uint64_t subscription)
    : queue_(std::move(queue)), store_(std::move(store)), subscription_(subscription) {}

// Dropping the last reference is enough to unsubscribe, so the store stops queueing events that no
// one will read.
TaskEventStream::~TaskEventStream() { cancel(); }

Awaitable<std::optional<Event>> TaskEventStream::next() {
  try {
    // An exception here includes the cancellation of the wait. The subscription is ended before
    // the exception goes on to the caller, so a cancelled reader does not leave a queue filling
    // up.
    co_return co_await queue_->pop();
  } catch (...) {
    cancel();
    throw;
  }
}

std::optional<Event> TaskEventStream::tryNext() { return queue_->tryPop(); }

// May run more than once, since next() and the destructor both call it. It takes the store's mutex
// through endSubscription, so it must not be called with that mutex held. The weak pointer allows
// a stream to outlive its store.
void TaskEventStream::cancel() {
  queue_->finish();
  if (auto store = store_.lock()) store->endSubscription(subscription_);
}

std::uint64_t TaskEventStream::dropped() const { return queue_->dropped(); }

std::shared_ptr<TaskEventStream> TaskStore::events() {
  std::lock_guard lock(mutex_);
  // The number identifies this subscription. When an older stream is cancelled later,
  // endSubscription finds that its number is no longer the current one and leaves the new queue
  // alone.
  const std::uint64_t n = ++eventSubscription_;
  if (eventContinuation_) eventContinuation_->finish();
  eventContinuation_ = std::make_shared<AsyncQueue<Event>>(eventBufferSize, OverflowPolicy::dropOldest);
  // The constructor is private and TaskStore is a friend, so the object is made with new here;
  // std::make_shared could not reach the constructor.
  return std::shared_ptr<TaskEventStream>(new TaskEventStream(eventContinuation_, weak_from_this(), n));
}

void TaskStore::endSubscription(std::uint64_t subscription) {
  std::lock_guard lock(mutex_);
  // A stream that ends after a newer subscription was made must not cut the newer one off.
  if (eventSubscription_ == subscription) eventContinuation_.reset();
}

void TaskStore::yieldLocked(const Events& events) {
  if (!eventContinuation_) return;
  for (const auto& event : events) {
    // Only taskUpdated events are filtered. Snapshots leave dismissed tasks out when they are
    // built, and upsertLocked makes no notice for a hidden task.
    if (event.kind == Event::Kind::taskUpdated && event.task && hiddenByDismissalsLocked(*event.task)) continue;
    eventContinuation_->tryPush(event);
  }
}

void TaskStore::publish(Event event) {
  std::lock_guard lock(mutex_);
  yieldLocked({std::move(event)});
}

TaskStore::Events TaskStore::publishSnapshot() {
  std::lock_guard lock(mutex_);
  Events events{Event::makeSnapshot(snapshotLocked())};
  yieldLocked(events);
  return events;
}

// ---------------------------------------------------------------- snapshots and visibility

Snapshot TaskStore::snapshot() {
  std::lock_guard lock(mutex_);
  return snapshotLocked();
}

Snapshot TaskStore::snapshotLocked() {
  // Runs before the tasks are copied, so the snapshot already reflects the expiry. Its events go
  // straight to the stream, ahead of the snapshot, and are not part of what the caller gets back.
  yieldLocked(expireArtifactsLocked());
  Snapshot snapshot;
  snapshot.generatedAt = nowText();
  snapshot.tasks = visibleTasksLocked();
  std::unordered_map<ConnectorRef, std::int64_t> counts;
  // Counted from the visible tasks, so the connectors' totals agree with the list sent beside them
  // and leave out dismissed tasks.
  for (const auto& task : snapshot.tasks) ++counts[task.connectorRef()];
  AgentInfo agent{};
  agent.agentId = identity_.agentId();
  agent.name = identity_.name();
  agent.platform = host_.platform;
  agent.online = true;
  agent.lastSeenAt = snapshot.generatedAt;
  agent.appVersion = identity_.appVersion();
  agent.connectors = connectors_->connectorInfos(counts);
  agent.projectsRoot = outsideProjects_.projectsRoot;
  // A feature that is not supported leaves its field as it was initialised instead of writing
  // false; the optional features below do the same.
  if (supportsWorktrees_) agent.worktrees = true;
  agent.capabilities = host_.capabilities;
  if (supportsWorkspace_) agent.workspace = true;
  agent.canRemoveProjects = true;
  if (supportsConnectorRestart_) agent.canRestartConnectors = true;
  if (supportsProjectParent_) agent.canChooseProjectParent = true;
  snapshot.agents.push_back(std::move(agent));
  snapshot.projects = visibleProjectsLocked();
  snapshot.seq = 0;
  return snapshot;
}

// Returns a copy that stays valid after the lock is released. Visibility is not tested, so a task
// of a disabled connector or one hidden by a dismissal is found too.
std::optional<TaskRecord> TaskStore::task(const std::string& taskId) const {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(taskId);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

std::size_t TaskStore::pendingCount() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [id, record] : tasks_) {
    if ((record.status == TaskStatus::waitingApproval || record.status == TaskStatus::waitingInput) &&
        isTaskVisibleLocked(record) && !hiddenByDismissalsLocked(record)) {
      ++count;
    }
  }
  return count;
}

std::vector<TaskRecord> TaskStore::visibleTasks() const {
  std::lock_guard lock(mutex_);
  return visibleTasksLocked();
}

std::vector<TaskRecord> TaskStore::visibleTasksLocked() const {
  // Sorting pointers avoids moving whole records about. They stay valid because the lock is held
  // and nothing changes tasks_ before the copies are made.
  std::vector<const TaskRecord*> shown;
  shown.reserve(tasks_.size());
  for (const auto& [id, record] : tasks_) {
    if (isTaskVisibleLocked(record) && !hiddenByDismissalsLocked(record)) shown.push_back(&record);
  }
  std::sort(shown.begin(), shown.end(), [](const TaskRecord* a, const TaskRecord* b) {
    if (a->updatedAt != b->updatedAt) return a->updatedAt > b->updatedAt;
    // tasks_ has no order of its own, so records with equal times are ordered by id. Equal
    // contents then give equal lists, which setAgentWorkspace relies on when it compares before
    // and after.
    return a->id < b->id;
  });
  std::vector<TaskRecord> out;
  out.reserve(shown.size());
  for (const auto* record : shown) out.push_back(*record);
  return out;
}

// No lock is taken here or in isTaskVisible: both read only connectors_, a pointer fixed at
// construction.
bool TaskStore::isSourceEnabled(TaskSource source) const { return isSourceEnabledLocked(source); }
bool TaskStore::isTaskVisible(const TaskRecord& record) const { return isTaskVisibleLocked(record); }

bool TaskStore::isSourceEnabledLocked(TaskSource source) const { return connectors_->isEnabled(kindOf(source)); }

bool TaskStore::isTaskVisibleLocked(const TaskRecord& record) const {
  // ACP agents are switched one by one by connector id, so the source as a whole does not decide.
  if (record.source == TaskSource::acp) return connectors_->isAcpEnabled(record.connectorId.value_or(""));
  return isSourceEnabledLocked(record.source);
}

bool TaskStore::hiddenByDismissalsLocked(const TaskRecord& record) const {
  // Built on first use and kept until dismissalsChangedLocked drops it. Code that changes
  // projectDismissals_ has to call that, or the hiding tests go on answering from the old entries.
  if (!dismissalIndex_) dismissalIndex_ = std::make_shared<const DismissalIndex>(projectDismissals_);
  return dismissalIndex_->hidesTask(record);
}

void TaskStore::dismissalsChangedLocked() { dismissalIndex_.reset(); }

std::vector<Project> TaskStore::visibleProjects() const {
  std::lock_guard lock(mutex_);
  return visibleProjectsLocked();
}

std::vector<Project> TaskStore::visibleProjectsLocked() const {
  if (!dismissalIndex_) dismissalIndex_ = std::make_shared<const DismissalIndex>(projectDismissals_);
  std::unordered_map<std::string, Project> byId;
  for (const auto& [source, projects] : projectsBySource_) {
    // ACP projects pass without a switch test, because an ACP switch belongs to a connector id and
    // not to the source.
    if (source != TaskSource::acp && !connectors_->isEnabled(kindOf(source))) continue;
    for (const auto& project : projects) {
      if (isOutsideLocked(project.path) || dismissalIndex_->hasProject(project.agentId, project.path)) continue;
      auto [it, inserted] = byId.try_emplace(project.id(), project);
      // Several sources may list the same project; the entry used last wins. If one source used it
      // at 09:00 and another at 11:00, the 11:00 entry is shown, and on a tie the first one found
      // stays.
      if (!inserted && it->second.lastUsedAt < project.lastUsedAt) it->second = project;
    }
  }
  std::vector<std::pair<std::string, Project>> sorted(byId.begin(), byId.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second.lastUsedAt != b.second.lastUsedAt) return a.second.lastUsedAt > b.second.lastUsedAt;
    return a.first < b.first;
  });
  std::vector<Project> out;
  for (auto& [id, project] : sorted) {
    // The cap comes after the sort, so with 45 projects the 15 used longest ago are left out.
    if (out.size() == maxVisibleProjects) break;
    // Set from the store's own list whatever the connector sent, and left unset instead of false
    // when the project is not in it.
    project.autoApprove = autoApproveProjects_.count(project.path) ? std::optional<bool>(true) : std::nullopt;
    out.push_back(std::move(project));
  }
  return out;
}

std::string TaskStore::agentDisplayName(const TaskRecord& record) const { return agentDisplayNameLocked(record); }

std::string TaskStore::agentDisplayNameLocked(const TaskRecord& record) const {
  switch (record.source) {
    case TaskSource::codex: return "Codex";
    case TaskSource::claude: return "Claude";
    case TaskSource::hermes: return "Hermes";
    case TaskSource::pi: return "Pi";
    case TaskSource::openclaw: return "OpenClaw";
    case TaskSource::dsh: return "DeepSeek Harness";
    case TaskSource::acp:
      if (!record.connectorId) return "Agent";
      // Falls back to the raw connector id when the registry has no display name for it.
      return connectors_->acpDisplayName(*record.connectorId).value_or(*record.connectorId);
  }
  // Reached only when the source holds a value that no case names.
  return "Agent";
}

// ---------------------------------------------------------------- decoration and upsert

TaskRecord TaskStore::decorate(const TaskRecord& record) {
  std::lock_guard lock(mutex_);
  return decorateLocked(record);
}

// Takes raw connector records from upsertLocked and already decorated ones from
// redecorateAllLocked. That is why fields such as diagnosis, worktreePath, outsideProject and
// autoApprove are cleared when their condition does not hold: a value from an earlier decoration
// would otherwise stay. When given, `stable` tells whether the result may be remembered for an
// unchanged record.
TaskRecord TaskStore::decorateLocked(const TaskRecord& record, bool* stable) {
  TaskRecord out = record;
  // A task the phone started stays the phone's: the agent's own listing of its sessions (a
  // Codex thread read back after its turn, or after a restart) does not know who started it.
  if (phoneStarted_.count(record.id)) out.origin = TaskOrigin::watch;
  // The store's list replaces whatever the record brought, since artifacts are attached here and
  // not by the connector.
  out.artifacts = storedArtifactsLocked(record.id);
  if (record.status == TaskStatus::failed) {
    auto p = systemPermissionsByTask_.find(record.id);
    out.systemPermission = p != systemPermissionsByTask_.end() ? std::optional(p->second) : std::nullopt;
    // The connector's own diagnosis takes precedence over what the folder inspection found;
    // upsertLocked does not even start that inspection when there is one.
    if (auto c = connectorDiagnoses_.find(record.id); c != connectorDiagnoses_.end()) {
      out.diagnosis = c->second;
    } else if (auto d = directoryDiagnoses_.find(record.id); d != directoryDiagnoses_.end()) {
      out.diagnosis = d->second;
    } else {
      out.diagnosis.reset();
    }
  } else {
    out.systemPermission.reset();
    out.diagnosis.reset();
  }
  const std::string folder = record.workingDirectory();
  // A session in a worktree is listed under its main project. If "/w/app-fix" resolves to
  // "/src/app", the project path becomes "/src/app", the name "app", and worktreePath keeps
  // "/w/app-fix".
  std::optional<std::string> root = worktrees_ ? worktrees_->resolve(folder) : std::nullopt;
  if (root) {
    out.projectPath = *root;
    out.projectName = lastPathComponent(*root);
    out.worktreePath = folder;
  } else {
    out.projectPath = folder;
    out.worktreePath.reset();
  }
  // Tests the resolved project path, not the worktree's folder, so this has to follow the step
  // above. Auto-approve depends on the answer: an outside project does not get it even if its path
  // is in the list.
  const bool outside = isOutsideLocked(out.projectPath);
  out.outsideProject = outside ? std::optional<bool>(true) : std::nullopt;
  out.autoApprove = !outside && autoApproveProjects_.count(out.projectPath) ? std::optional<bool>(true) : std::nullopt;
  out.agentId = identity_.agentId();
  // Comes before ensureShown so that a tool's question laid on the record here goes through the
  // same rule as an agent's request.
  overlayToolRequestLocked(out);
  overlayDeclinedNoteLocked(out);
  // Whatever a connector made its question of, the phone reads it by the one rule.
  if (out.pendingRequest) shown::ensureShown(*out.pendingRequest);
  // The flag is false in just one case: the folder's path has a worktrees component and yet no
  // root was found.
  if (stable) {
    // A found answer, or one the folder's text decides, stays; a miss is looked at again
    // after a while, so it must not be remembered.
    const std::string normalized = WorktreeResolver::normalize(folder);
    *stable = root.has_value() || !WorktreeResolver::hasWorktreesComponent(normalized).has_value();
  }
  return out;
}

TaskStore::Events TaskStore::upsert(TaskRecord record, bool notify) {
  // Asked before the lock because the probe can be slow and takes the mutex briefly itself; under
  // the lock it would block the store or deadlock.
  const auto probed = notify ? probeForInputNotices({&record, 1}, true) : std::nullopt;
  std::lock_guard lock(mutex_);
  // Declared after the lock, so it is destroyed first and the slot is cleared while the mutex is
  // still held. No other change can pick up this answer.
  const ProbeAnswer answer(probedPasswordWaiting_, probed);
  return upsertLocked(std::move(record), notify);
}

TaskStore::Events TaskStore::upsertLocked(TaskRecord record, bool notify) {
  const std::string_view sourceName = toRawValue(record.source);
  // The id must be the source's raw value, a colon and the rest: for a source "codex", "codex:42"
  // passes while "codex" and "claude:42" are dropped. The length test comes first because it makes
  // the index of the colon valid.
  if (record.id.size() <= sourceName.size() || !record.id.starts_with(sourceName) ||
      record.id[sourceName.size()] != ':') {
    platform::log("taskstore")->error("丢弃 id 前缀不匹配的任务：{}，应以 {}: 开头", record.id, sourceName);
    return {};
  }
  if (hidden_.count(record.id)) return {};
  // May alter the record, so it runs before the memo comparison below; the memo holds the record
  // as it is after this step.
  applyTurnCutOffLocked(record);
  setConnectorDiagnosisLocked(record);

  // A copy, because remember() moves the record away and the id is needed up to the end.
  const std::string id = record.id;
  // Has to precede the memo test: when it drops a note it also drops the memo, so the record is
  // decorated again without the note.
  advanceDeclinedNoteLocked(record);
  auto stored = tasks_.find(id);
  if (stored != tasks_.end()) {
    auto memo = memos_.find(id);
    // The cheap way out for a republished record. It holds only while whatever decoration reads is
    // unchanged, so code that changes such data must raise the epoch or erase the task's memo.
    if (memo != memos_.end() && memo->second.epoch == decorationEpoch_ && memo->second.raw == record) return {};
  }
  bool stable = false;
  TaskRecord fresh = decorateLocked(record, &stable);
  // Moves the record, so it is called last on its path. An unstable result erases the memo, and
  // the next identical record is decorated in full and may then find its worktree.
  auto remember = [&] {
    if (stable) {
      memos_[id] = Memo{std::move(record), decorationEpoch_};
    } else {
      memos_.erase(id);
    }
  };
  const bool hadOld = stored != tasks_.end();
  if (hadOld && stored->second == fresh) {
    remember();
    return {};
  }
  // The old key and status are copied now because the assignment to tasks_[id] overwrites the
  // record they come from.
  const std::optional<NotificationKey> oldKey =
      hadOld ? std::optional(NotificationKey::of(stored->second)) : std::nullopt;
  const std::optional<TaskStatus> oldStatus = hadOld ? std::optional(stored->second.status) : std::nullopt;

  if (fresh.status != TaskStatus::failed) clearDiagnosticsLocked(id);
  tasks_[id] = fresh;
  const TaskRecord& now = tasks_[id];
  // Remembering the id lets decorateLocked restore the origin when a later record from the agent's
  // own listing lacks it.
  if (now.origin == TaskOrigin::watch) markPhoneStartedLocked(id);

  // Only a task that the dismissals hide can bring one of their entries down; the index
  // answers that in O(1), where reconcile() compares the task with every entry.
  const bool dismissalsChanged =
      hiddenByDismissalsLocked(now) && projectDismissals_.reconcile(std::span<const TaskRecord>(&now, 1));
  if (dismissalsChanged) {
    dismissalsChangedLocked();
    // A failed write is only logged. The change in memory stands and the events below still go
    // out.
    try {
      saveProjectDismissalsLocked();
    } catch (const std::exception& error) {
      platform::log("taskstore")->error("写 removed-projects.json 失败：{}", error.what());
    }
  }

  Events events;
  // Tested anew, since reconcile() may just have removed the entry that hid this task.
  const bool hidden = hiddenByDismissalsLocked(now);
  if (!hidden) events.push_back(Event::makeTaskUpdated(now));
  // Removing an entry can bring back more than this one task, so the whole list is sent after the
  // update.
  if (dismissalsChanged) events.push_back(Event::makeSnapshot(snapshotLocked()));
  if (notify) {
    // A task seen for the first time has no old key, which counts as different. notificationLocked
    // may still decide that there is nothing to tell.
    if (!hidden && oldKey != std::optional(NotificationKey::of(now))) {
      if (auto notice = notificationLocked(now)) events.push_back(Event::makeNotify(std::move(*notice)));
    }
    // Starts on entering the failed state only, so further records of the same failure do not
    // start another inspection.
    if (now.status == TaskStatus::failed && (!oldStatus || *oldStatus != TaskStatus::failed)) {
      startSystemPermissionInspectionLocked(id);
    }
  }
  // A tool call cannot outlive its turn: its question goes with the turn.
  if (!isActive(now.status) && toolRequests_.count(id)) {
    settleToolRequestsLocked(id, ToolRequestAnswer::withdrawn, nullptr);
  }
  // Counts a turn once: running to failed adds one, and a later failed record with another text
  // adds nothing. A task first seen in an ended state counts as one end too.
  if (!isActive(now.status) && (!oldStatus || isActive(*oldStatus))) {
    auto& ends = turnEnds_[id];
    ends.count += 1;
    ends.notifyAllowed = notify;
    noteTurnEndLocked(now);
    // The mark is erased at the end of the turn whatever its outcome, so it cannot be taken for a
    // later turn's.
    const bool wasAsked = mobrelTurns_.erase(id) > 0;
    if (wasAsked && notify && now.status == TaskStatus::failed && !connectorDiagnoses_.count(id)) {
      // The worktree's folder comes first, because that is where the task worked; projectPath then
      // names the main project instead.
      startDirectoryInspectionLocked(id, now.worktreePath.value_or(now.projectPath));
    }
  }
  remember();
  return events;
}

// ---------------------------------------------------------------- declined notes

TaskStore::Events TaskStore::holdDeclinedNote(const std::string& taskId, std::string note) {
  std::lock_guard lock(mutex_);
  if (hidden_.count(taskId)) return {};
  auto stored = tasks_.find(taskId);
  // A task that has already failed keeps its failure's text beside the new note.
  std::optional<std::string> failure;
  if (stored != tasks_.end() && stored->second.status == TaskStatus::failed) {
    if (auto held = declinedNotes_.find(taskId); held != declinedNotes_.end()) {
      // The stored message already has the old note joined to it, so the failure's text is taken
      // from the held note. With failure "E" and notes "A" then "B", the message becomes "E",
      // newline, "B", without "A" in between.
      failure = held->second.failure;
    } else if (stored->second.lastMessage && !stored->second.lastMessage->empty()) {
      failure = stored->second.lastMessage;
    }
  }
  // `told` starts as false even when the task has already ended, so the note also covers the next
  // turn and goes with the one after.
  declinedNotes_.insert_or_assign(taskId, DeclinedNote{std::move(note), false, std::move(failure)});
  // The connector's next record may equal the remembered one although it now has to show the note;
  // without this, upsertLocked would drop it as unchanged.
  memos_.erase(taskId);
  if (stored == tasks_.end()) return {};
  TaskRecord fresh = decorateLocked(stored->second);
  if (fresh == stored->second) return {};
  stored->second = std::move(fresh);
  Events events;
  if (!hiddenByDismissalsLocked(stored->second)) events.push_back(Event::makeTaskUpdated(stored->second));
  // The events are already on the stream when they are returned, so a caller that published them
  // again would send them twice.
  yieldLocked(events);
  return events;
}

std::optional<std::string> TaskStore::declinedNote(const std::string& taskId) const {
  std::lock_guard lock(mutex_);
  auto note = declinedNotes_.find(taskId);
  if (note == declinedNotes_.end()) return std::nullopt;
  return note->second.text;
}

void TaskStore::overlayDeclinedNoteLocked(TaskRecord& record) const {
  auto note = declinedNotes_.find(record.id);
  if (note == declinedNotes_.end()) return;
  const auto& failure = note->second.failure;
  if (record.status == TaskStatus::failed && failure) {
    record.lastMessage = *failure + "\n" + note->second.text;
  } else {
    record.lastMessage = note->second.text;
  }
}

// Moves a note through its life. Held during a running turn, it stays through that turn's records;
// the record that ends the turn sets `told`; the next active record removes the note.
void TaskStore::advanceDeclinedNoteLocked(const TaskRecord& record) {
  auto note = declinedNotes_.find(record.id);
  if (note == declinedNotes_.end()) return;
  if (!isActive(record.status)) {
    note->second.told = true;
    const auto& said = record.lastMessage;
    // Text equal to the note is not kept as a failure, otherwise the overlay would show the note
    // twice. A failed record without a message leaves an earlier failure text in place.
    if (record.status == TaskStatus::failed && said && !said->empty() && *said != note->second.text) {
      note->second.failure = *said;
    } else if (record.status != TaskStatus::failed) {
      note->second.failure.reset();
    }
  } else if (note->second.told) {
    // A new turn: what the agent says in it is news the note no longer stands in front of.
    declinedNotes_.erase(note);
    memos_.erase(record.id);
  }
}

TaskStore::Events TaskStore::taskUpdatedEvent(const std::string& taskId) {
  std::lock_guard lock(mutex_);
  return taskUpdatedEventLocked(taskId);
}

// Returns the event without putting it on the stream. The refreshed record is kept even when its
// connector is disabled and no event results. Dismissals are not tested here but in yieldLocked.
TaskStore::Events TaskStore::taskUpdatedEventLocked(const std::string& taskId) {
  auto it = tasks_.find(taskId);
  if (it == tasks_.end()) return {};
  TaskRecord fresh = decorateLocked(it->second);
  if (fresh == it->second) return {};
  it->second = std::move(fresh);
  if (!isTaskVisibleLocked(it->second)) return {};
  return {Event::makeTaskUpdated(it->second)};
}

// Changes the records in place and makes no events. Callers raise the decoration epoch first, so
// that memos made under the old rules do not match later records.
void TaskStore::redecorateAllLocked() {
  for (auto& [id, record] : tasks_) record = decorateLocked(record);
}

void TaskStore::withTurnEnds(const std::function<void(std::unordered_map<std::string, TurnEnds>&)>& body) {
  std::lock_guard lock(mutex_);
  // The body runs under the lock and must not call the store's locking methods: the mutex is not
  // recursive.
  body(turnEnds_);
}

AgentIdentity TaskStore::identity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

// ---------------------------------------------------------------- outside-project rule

bool TaskStore::isOutsideLocked(const std::string& path) const {
  return outsideProjects_.isOutside(path, canonicalizer_);
}

std::optional<std::string> TaskStore::canonicalLocked(const std::string& path) const {
  // Decoration tests every record's folder; resolving links each time would make an
  // unchanged republish cost file-system calls, so answers are kept for a minute.
  const auto now = clock_->steadyNow();
  // A path that could not be resolved is cached as well, so a folder created or relinked just
  // after a lookup may be judged by the old answer for up to 60 seconds. The steady clock keeps
  // changes of the system time out of this.
  if (auto it = canonicalCache_.find(path); it != canonicalCache_.end() && now < it->second.expires) {
    return it->second.canonical;
  }
  // The whole cache is dropped at the limit, which bounds memory without tracking age; the
  // following lookups resolve their paths again.
  if (canonicalCache_.size() >= 20000) canonicalCache_.clear();
  auto canonical = PlatformPath::canonicalPath(path);
  canonicalCache_[path] = CanonicalEntry{canonical, now + std::chrono::seconds(60)};
  return canonical;
}

std::string TaskStore::homeDirectory() const {
  std::lock_guard lock(mutex_);
  return outsideProjects_.homeDirectory;
}

std::optional<std::string> TaskStore::projectsRoot() const {
  std::lock_guard lock(mutex_);
  return outsideProjects_.projectsRoot;
}

TaskStore::Events TaskStore::setAgentWorkspace(std::optional<std::string> folder, TaskSource source) {
  std::lock_guard lock(mutex_);
  auto current = outsideProjects_.agentWorkspaces.find(source);
  const std::optional<std::string> existing =
      current != outsideProjects_.agentWorkspaces.end() ? std::optional(current->second) : std::nullopt;
  if (existing == folder) return {};
  // Taken before the rule changes, so that a workspace which alters nothing the phone sees causes
  // no snapshot.
  const auto tasksBefore = visibleTasksLocked();
  const auto projectsBefore = visibleProjectsLocked();
  if (folder) {
    outsideProjects_.agentWorkspaces[source] = *folder;
  } else {
    outsideProjects_.agentWorkspaces.erase(source);
  }
  invalidateDecorations();
  redecorateAllLocked();
  if (visibleTasksLocked() == tasksBefore && visibleProjectsLocked() == projectsBefore) return {};
  Events events{Event::makeSnapshot(snapshotLocked())};
  yieldLocked(events);
  return events;
}

TaskStore::Events TaskStore::setProjectsRoot(std::optional<std::string> folder) {
  std::lock_guard lock(mutex_);
  if (outsideProjects_.projectsRoot == folder) return {};
  outsideProjects_.projectsRoot = std::move(folder);
  invalidateDecorations();
  redecorateAllLocked();
  // Sent without comparing the lists, because the snapshot's agent entry carries the projects root
  // itself and so has changed in any case.
  Events events{Event::makeSnapshot(snapshotLocked())};
  yieldLocked(events);
  return events;
}

std::optional<std::string> TaskStore::projectRoot(const std::string& folder) {
  std::lock_guard lock(mutex_);
  return projectRootLocked(folder);
}

// Finds the project a folder belongs to: nullopt for blank text or a folder outside any project,
// the main project for a worktree, otherwise the trimmed folder. The outside test applies to the
// resolved root, as it does in decorateLocked.
std::optional<std::string> TaskStore::projectRootLocked(const std::string& folder) {
  const std::string trimmed = unicode::trimmed(folder);
  if (trimmed.empty()) return std::nullopt;
  std::string candidate = trimmed;
  if (worktrees_) {
    if (auto root = worktrees_->resolve(trimmed)) candidate = *root;
  }
  if (isOutsideLocked(candidate)) return std::nullopt;
  return candidate;
}

// ---------------------------------------------------------------- clock

Clock::WallTime TaskStore::now() const { return clock_->now(); }

std::string TaskStore::nowText() const { return ProtocolJSON::timestamp(clock_->now()); }

}  // namespace mobrel::kit
