// Failure diagnoses, permission notices, task notices and the agent id.
#include "MobrelConnectorKit/store/task_store.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/store/task_store_internal.hpp"

#include <algorithm>

namespace mobrel::kit {

using namespace protocol;
using namespace task_store_detail;

namespace {

// Finds out why a failed task failed and tells the phone about it. Inspections run as spawned
// coroutines and come back through an apply method, which takes the lock and accepts a result only
// while the task's entry still holds the token the run was started with. Accepted findings are
// stored per task and shown on the record by decoration, so the decorations are invalidated before
// an update is published. Notices for a status change are built under the lock, from a password
// probe that was asked before the lock was taken.
constexpr std::string_view passwordWaitingBody = "电脑上有个密码框在等着填，可以直接在手机上操作电脑";

}  // namespace

void TaskStore::setConnectorDiagnosis(const TaskRecord& record) {
  std::lock_guard lock(mutex_);
  setConnectorDiagnosisLocked(record);
}

// Follows the record's status: any status but failed drops the stored diagnosis, a failed record
// that brings one stores it. Decorations are invalidated only when the map really changes, so
// repeating an unchanged failure costs nothing.
void TaskStore::setConnectorDiagnosisLocked(const TaskRecord& record) {
  if (record.status != TaskStatus::failed) {
    if (connectorDiagnoses_.erase(record.id)) invalidateDecorations();
    return;
  }
  if (!record.diagnosis) return;  // a diagnosis reported earlier for this failure stays
  // try_emplace leaves an existing entry as it is, so an older diagnosis can be compared here and
  // is replaced only when it differs.
  auto [it, inserted] = connectorDiagnoses_.try_emplace(record.id, *record.diagnosis);
  if (inserted || !(it->second == *record.diagnosis)) {
    it->second = *record.diagnosis;
    invalidateDecorations();
  }
}

void TaskStore::clearDiagnostics(const std::string& taskId) {
  std::lock_guard lock(mutex_);
  clearDiagnosticsLocked(taskId);
}

// Drops all findings about a task's failure and stops the searches for more. Erasing the
// inspection entry matters as much as the cancel: a run that has already finished its check finds
// no entry in its apply method and its result is discarded.
void TaskStore::clearDiagnosticsLocked(const std::string& taskId) {
  if (auto it = systemPermissionInspections_.find(taskId); it != systemPermissionInspections_.end()) {
    it->second.task->cancel();
    systemPermissionInspections_.erase(it);
  }
  bool changed = systemPermissionsByTask_.erase(taskId) > 0;
  // Uses |= and not ||, because a short circuit would skip the later erase calls once one of them
  // had removed something.
  changed |= connectorDiagnoses_.erase(taskId) > 0;
  if (auto it = directoryInspections_.find(taskId); it != directoryInspections_.end()) {
    it->second.task->cancel();
    directoryInspections_.erase(it);
  }
  changed |= directoryDiagnoses_.erase(taskId) > 0;
  if (changed) invalidateDecorations();
}

// An inspection counts as in flight from its start until its result is applied, also when that
// result is empty, since the apply methods erase the entry before they look at the finding.
bool TaskStore::hasInspectionInFlight(const std::string& taskId) const {
  std::lock_guard lock(mutex_);
  return systemPermissionInspections_.count(taskId) || directoryInspections_.count(taskId);
}

void TaskStore::startSystemPermissionInspection(const std::string& taskId) {
  std::lock_guard lock(mutex_);
  startSystemPermissionInspectionLocked(taskId);
}

// Does nothing without an inspector. The coroutine carries copies of what it needs and only a weak
// reference to the store, so a long inspection does not keep the store alive.
void TaskStore::startSystemPermissionInspectionLocked(const std::string& taskId) {
  if (!systemPermissionInspector_) return;
  // Tells this run from a later one for the same task. If a run with token 7 is followed by one
  // with token 8, the entry holds 8 and the late result of 7 is ignored.
  const std::uint64_t token = nextToken();
  auto task = spawnTask(executor_, [weak = weak_from_this(), inspector = systemPermissionInspector_,
                                    limit = systemPermissionInspectionTimeout_, clock = clock_, executor = executor_,
                                    taskId, token]() -> Awaitable<void> {
    // Never start inline in the spawner, which may hold a lock this body takes.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    auto notice = co_await inspectSystemPermission(inspector, limit, clock, executor);
    if (auto self = weak.lock()) self->applySystemPermissionNotice(std::move(notice), taskId, token);
  });
  // Stored while the lock is still held. The result needs the same lock, so it cannot arrive
  // before its token is in the map.
  systemPermissionInspections_[taskId] = Inspection{token, std::make_shared<SpawnedTask<void>>(std::move(task))};
}

void TaskStore::applySystemPermissionNotice(std::optional<SystemPermissionNotice> notice, const std::string& taskId,
                                            std::uint64_t token) {
  std::lock_guard lock(mutex_);
  auto entry = systemPermissionInspections_.find(taskId);
  if (entry == systemPermissionInspections_.end() || entry->second.token != token) return;
  systemPermissionInspections_.erase(entry);
  if (!notice) return;
  auto record = tasks_.find(taskId);
  // The inspection ran without the lock, so the task may meanwhile have been removed, started
  // again or hidden; the finding is then dropped.
  if (record == tasks_.end() || record->second.status != TaskStatus::failed || !isTaskVisibleLocked(record->second)) {
    return;
  }
  systemPermissionsByTask_[taskId] = *notice;
  invalidateDecorations();
  // Built after the notice is stored and the decorations are invalidated, so that the update can
  // carry the notice. It goes out even if the notification below is withheld as a repeat.
  auto events = taskUpdatedEventLocked(taskId);
  if (auto n = systemPermissionNotificationLocked(*notice, taskId)) events.push_back(Event::makeNotify(std::move(*n)));
  yieldLocked(events);
}

std::optional<Notify> TaskStore::systemPermissionNotification(const SystemPermissionNotice& notice,
                                                              const std::string& taskId) {
  std::lock_guard lock(mutex_);
  return systemPermissionNotificationLocked(notice, taskId);
}

// Limits notifications by notice id and not by task, so one dialog found by the inspections of two
// tasks is announced once. The time is written only when a notification is made; a suppressed
// repeat does not extend the window.
std::optional<Notify> TaskStore::systemPermissionNotificationLocked(const SystemPermissionNotice& notice,
                                                                    const std::string& taskId) {
  const auto current = now();
  // Expired entries go first, so the mere presence of an id below means that it was announced
  // within the window.
  std::erase_if(systemPermissionNotifications_,
                [&](const auto& entry) { return current - entry.second >= permissionNoticeWindow; });
  if (systemPermissionNotifications_.count(notice.id)) return std::nullopt;
  systemPermissionNotifications_[notice.id] = current;
  // Each call adds at most one entry, so evicting one restores the limit. The new id is skipped,
  // otherwise it could be the one evicted when timestamps are equal. An evicted id can be
  // announced again before its window ends.
  if (systemPermissionNotifications_.size() > maxPermissionNotices) {
    auto oldest = systemPermissionNotifications_.end();
    for (auto it = systemPermissionNotifications_.begin(); it != systemPermissionNotifications_.end(); ++it) {
      if (it->first == notice.id) continue;
      if (oldest == systemPermissionNotifications_.end() || it->second < oldest->second) oldest = it;
    }
    if (oldest != systemPermissionNotifications_.end()) systemPermissionNotifications_.erase(oldest);
  }
  std::string body = "任务失败后检测到系统授权弹窗，请到电脑屏幕上查看并处理。";
  if (notice.screenshot) body += " 可在 App 中查看截图。";
  return Notify{.taskId = taskId,
                .category = Notify::Category::taskFailed,
                .title = "电脑需要系统授权",
                .body = std::move(body),
                .requestId = notice.id,
                .agentName = std::nullopt};
}

void TaskStore::publishSystemPermissionNotice(const SystemPermissionNotice& notice,
                                              const std::optional<std::string>& taskId, const std::string& agentId) {
  std::lock_guard lock(mutex_);
  // A notice taken under another agent id is dropped, for example when setAgentId ran in between.
  // The check for an empty id keeps such a notice out even while the identity's own id is empty.
  if (agentId.empty() || agentId != identity_.agentId()) return;
  if (auto n = systemPermissionNotificationLocked(notice, taskId.value_or(""))) {
    yieldLocked({Event::makeNotify(std::move(*n))});
  }
}

TaskStore::Events TaskStore::resetSystemPermissions() {
  std::lock_guard lock(mutex_);
  return resetSystemPermissionsLocked();
}

// Cancels the inspections, forgets the findings and the announced ids, then redecorates just the
// tasks that had a notice. The events are only returned; the caller decides whether to publish
// them.
TaskStore::Events TaskStore::resetSystemPermissionsLocked() {
  for (auto& [id, inspection] : systemPermissionInspections_) inspection.task->cancel();
  systemPermissionInspections_.clear();
  // The ids are collected before the map is cleared, because afterwards nothing tells which
  // records still show a notice. They are sorted to give the events a fixed order.
  std::vector<std::string> noted;
  for (const auto& [id, notice] : systemPermissionsByTask_) noted.push_back(id);
  systemPermissionsByTask_.clear();
  systemPermissionNotifications_.clear();
  invalidateDecorations();
  std::sort(noted.begin(), noted.end());
  Events events;
  for (const auto& id : noted) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    TaskRecord fresh = decorateLocked(it->second);
    if (fresh == it->second) continue;
    // The fresh record is stored for hidden tasks too, so that they do not keep the old notice;
    // only visible ones produce an event.
    it->second = std::move(fresh);
    if (isTaskVisibleLocked(it->second)) events.push_back(Event::makeTaskUpdated(it->second));
  }
  return events;
}

// Findings of the previous inspector do not outlive it: they are taken off the records and the
// updates published. The announced ids are forgotten as well, so the new inspector can announce
// the same id at once.
void TaskStore::setSystemPermissionInspector(SystemPermissionInspector inspector) {
  std::lock_guard lock(mutex_);
  systemPermissionInspector_ = std::move(inspector);
  yieldLocked(resetSystemPermissionsLocked());
}

// Handles both orders in which a turn's end and this call can arrive. With countBefore 2 and a
// stored count of 3 the turn has already ended, and the folder is examined now; with the count
// still at 2, or no entry, the task is only noted in mobrelTurns_.
void TaskStore::inspectFailedTaskFolder(const std::string& taskId, std::int64_t countBefore) {
  std::lock_guard lock(mutex_);
  auto ends = turnEnds_.find(taskId);
  if (ends != turnEnds_.end() && ends->second.count > countBefore) {
    if (!ends->second.notifyAllowed) return;
    auto record = tasks_.find(taskId);
    if (record == tasks_.end() || record->second.status != TaskStatus::failed ||
        !isTaskVisibleLocked(record->second)) {
      return;
    }
    // A known diagnosis or a running check makes another one pointless; a connector's diagnosis
    // would win over the result anyway.
    if (connectorDiagnoses_.count(taskId) || directoryDiagnoses_.count(taskId) || directoryInspections_.count(taskId)) {
      return;
    }
    // The folder the task worked in is its worktree if it has one, otherwise the project folder.
    startDirectoryInspectionLocked(taskId, record->second.worktreePath.value_or(record->second.projectPath));
    return;
  }
  mobrelTurns_.insert(taskId);
}

void TaskStore::startDirectoryInspection(const std::string& taskId, const std::string& folder) {
  std::lock_guard lock(mutex_);
  startDirectoryInspectionLocked(taskId, folder);
}

// Works like the system permission inspection: the probe and the folder are copied into the
// coroutine, and the token decides on return whether the result still counts.
void TaskStore::startDirectoryInspectionLocked(const std::string& taskId, const std::string& folder) {
  if (!directoryProbe_) return;
  const std::uint64_t token = nextToken();
  auto task = spawnTask(executor_, [weak = weak_from_this(), probe = *directoryProbe_, folder, taskId,
                                    token]() -> Awaitable<void> {
    // Never start inline in the spawner, which may hold a lock this body takes.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    auto diagnosis = co_await probe.check(folder);
    if (auto self = weak.lock()) self->applyDirectoryDiagnosis(std::move(diagnosis), taskId, token);
  });
  directoryInspections_[taskId] = Inspection{token, std::make_shared<SpawnedTask<void>>(std::move(task))};
}

// Repeats the checks on the task because they may have stopped being true while the probe ran
// without the lock. An empty diagnosis ends the inspection without an event.
void TaskStore::applyDirectoryDiagnosis(std::optional<FailureDiagnosis> diagnosis, const std::string& taskId,
                                        std::uint64_t token) {
  std::lock_guard lock(mutex_);
  auto entry = directoryInspections_.find(taskId);
  if (entry == directoryInspections_.end() || entry->second.token != token) return;
  directoryInspections_.erase(entry);
  if (!diagnosis) return;
  auto record = tasks_.find(taskId);
  if (record == tasks_.end() || record->second.status != TaskStatus::failed) return;
  if (connectorDiagnoses_.count(taskId)) return;  // the connector's own diagnosis wins
  if (!isTaskVisibleLocked(record->second)) return;
  directoryDiagnoses_[taskId] = std::move(*diagnosis);
  invalidateDecorations();
  yieldLocked(taskUpdatedEventLocked(taskId));
}

std::optional<Notify> TaskStore::notification(const TaskRecord& record) {
  const auto probed = probeForInputNotices({&record, 1}, false);
  std::lock_guard lock(mutex_);
  // Declared after the lock guard, so it is destroyed before the mutex is released.
  const ProbeAnswer answer(probedPasswordWaiting_, probed);
  return notificationLocked(record);
}

// Predicts, without changing anything, whether the record could lead to an input notice, so that
// the probe is not run for nothing. With againstStored, a record whose key equals the stored one
// counts as unchanged. The last test must stay in line with the repeat check in
// notificationLocked.
bool TaskStore::mayNoticeInputLocked(const TaskRecord& record, bool againstStored) const {
  if (record.status != TaskStatus::waitingInput) return false;
  const auto key = NotificationKey::of(record);
  if (againstStored) {
    if (auto stored = tasks_.find(record.id); stored != tasks_.end() && NotificationKey::of(stored->second) == key) {
      return false;
    }
  }
  auto last = lastNotified_.find(record.id);
  return last == lastNotified_.end() || last->second.key != key || now() - last->second.at >= noticeRepeatWindow;
}

// Asks the probe at most once for a whole batch. An empty result means that it was not asked,
// which notificationLocked reads as no password box waiting.
std::optional<bool> TaskStore::probeForInputNotices(std::span<const TaskRecord> records, bool againstStored) {
  std::function<bool()> probe;
  {
    std::lock_guard lock(mutex_);
    if (!remoteControlProbe_) return std::nullopt;
    const bool may = std::any_of(records.begin(), records.end(),
                                 [&](const TaskRecord& record) { return mayNoticeInputLocked(record, againstStored); });
    if (!may) return std::nullopt;
    // Copied under the lock and called after its release: a slow probe does not block the store,
    // and replacing the probe meanwhile does not destroy the one that is running.
    probe = remoteControlProbe_;
  }
  // Lets one probe run at a time. It is taken only after mutex_ has been released, so this method
  // never holds both.
  std::lock_guard probing(probeMutex_);
  return probe();
}

// Builds the notice for the record's status, or nothing if the same key was announced within the
// repeat window. Returning nothing leaves lastNotified_ untouched, so a task that goes back to
// running and then waits again with the same key stays silent until the window has passed.
std::optional<Notify> TaskStore::notificationLocked(const TaskRecord& record) {
  const auto current = now();
  const auto key = NotificationKey::of(record);
  if (auto last = lastNotified_.find(record.id);
      last != lastNotified_.end() && last->second.key == key && current - last->second.at < noticeRepeatWindow) {
    return std::nullopt;
  }
  const std::string name = agentDisplayNameLocked(record);
  Notify notice{.taskId = record.id};
  switch (record.status) {
    case TaskStatus::waitingApproval:
      if (!record.pendingRequest) return std::nullopt;
      notice.category = Notify::Category::taskApproval;
      notice.title = name + " 等待审批";
      notice.body = record.pendingRequest->summary;
      notice.requestId = record.pendingRequest->id;
      break;
    case TaskStatus::waitingInput: {
      // Asked before the lock; a probe switched off meanwhile counts as no.
      const bool passwordWaiting = remoteControlProbe_ && probedPasswordWaiting_.value_or(false);
      notice.category = Notify::Category::taskInput;
      notice.title = name + " 在等你回答";
      // A waiting password box takes precedence over the question, then come the request's
      // question, its summary and, without a request, the task's title.
      if (passwordWaiting) {
        notice.body = std::string(passwordWaitingBody);
      } else if (record.pendingRequest) {
        notice.body = record.pendingRequest->question.value_or(record.pendingRequest->summary);
      } else {
        notice.body = record.title;
      }
      // Called under the store's lock, so the hook must return quickly and must not wait for
      // another thread that needs the store. A notice suppressed as a repeat does not reach this
      // point.
      if (passwordWaiting && onRemoteControlNeeded_) onRemoteControlNeeded_(record.id);
      break;
    }
    case TaskStatus::completed:
      notice.category = Notify::Category::taskDone;
      notice.title = name + " 任务完成";
      notice.body = record.lastMessage.value_or(record.title);
      break;
    case TaskStatus::failed:
      notice.category = Notify::Category::taskFailed;
      notice.title = name + " 任务失败";
      notice.body = record.lastMessage.value_or(record.title);
      break;
    default:
      return std::nullopt;
  }
  lastNotified_[record.id] = Notified{key, current};
  return notice;
}

void TaskStore::setRemoteControlProbe(std::function<bool()> probe) {
  std::lock_guard lock(mutex_);
  remoteControlProbe_ = std::move(probe);
}

void TaskStore::setOnRemoteControlNeeded(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  onRemoteControlNeeded_ = std::move(hook);
}

// Both parts are needed: the hook is called only after the probe has said yes.
bool TaskStore::isRemoteControlArmed() const {
  std::lock_guard lock(mutex_);
  return remoteControlProbe_ && onRemoteControlNeeded_;
}

void TaskStore::setAgentId(const std::string& agentId) {
  std::lock_guard lock(mutex_);
  if (agentId == identity_.agentId()) return;
  // Replaced first, because the redecoration and the project loop below have to work with the new
  // id.
  identity_ = AgentIdentity(agentId, identity_.name(), identity_.appVersion());
  (void)resetSystemPermissionsLocked();
  // Directory checks started under the old id are cancelled and their entries erased, so a late
  // result finds no token to match.
  for (auto& [id, inspection] : directoryInspections_) inspection.task->cancel();
  directoryInspections_.clear();
  directoryDiagnoses_.clear();
  mobrelTurns_.clear();
  invalidateDecorations();
  redecorateAllLocked();
  // Moves the stored projects to the new id by the rule that rewriteProjectLocked applies to
  // incoming ones. A path that resolves to the root "/a/app" becomes that root, with the name
  // "app".
  for (auto& [source, projects] : projectsBySource_) {
    for (auto& project : projects) {
      auto root = worktrees_ ? worktrees_->resolve(project.path) : std::nullopt;
      if (project.agentId == agentId && !root) continue;
      project.agentId = agentId;
      if (root) {
        project.path = *root;
        project.name = lastPathComponent(*root);
      }
    }
  }
  // Comes last, when the identity and the project paths already have their new values.
  dismissalsChangedLocked();
}

}  // namespace mobrel::kit
