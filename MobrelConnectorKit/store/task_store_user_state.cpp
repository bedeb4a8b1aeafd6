// Construction and archives, hiding and removal, dismissed projects, phone-started tasks,
// auto-approve projects and artifacts.
#include "MobrelConnectorKit/store/task_store.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/store/task_store_internal.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/log.hpp"

#include <algorithm>

namespace mobrel::kit {

using namespace protocol;
using namespace task_store_detail;

namespace {

// The task ids to push out so that at most `limit` tasks hold artifacts: oldest newest
// artifact first, ties by id; `keep` is never chosen.
std::vector<std::string> artifactTasksBeyond(const std::map<std::string, std::vector<StoredArtifact>>& byTask,
                                             std::size_t limit, const std::string* keep) {
  // At or below the limit nothing goes; above it, ids are taken only until the rest fit, so five
  // tasks under a limit of 3 give the two oldest.
  if (byTask.size() <= limit) return {};
  std::vector<std::pair<std::string_view, std::string_view>> order;  // (createdAt, id)
  for (const auto& [id, list] : byTask) {
    if (keep && id == *keep) continue;
    // attachArtifact puts new artifacts at the front, so the front one dates the task. A task with
    // an empty list sorts as empty text, ahead of every date, and goes first. The views borrow
    // from byTask, which must not change before the ids are copied out.
    order.emplace_back(list.empty() ? std::string_view() : std::string_view(list.front().artifact.createdAt), id);
  }
  std::sort(order.begin(), order.end());
  std::vector<std::string> out;
  // The ids are copied into strings of their own, so callers can erase the same ids from the map
  // while they walk this result.
  for (std::size_t i = 0; i < order.size() && byTask.size() - out.size() > limit; ++i) out.emplace_back(order[i].second);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- construction

TaskStore::TaskStore(Options options)
    : connectors_(std::move(options.connectors)),
      identity_(std::move(options.identity)),
      outsideProjects_(std::move(options.outsideProjects)),
      worktrees_(std::move(options.worktrees)),
      clock_(std::move(options.clock)),
      executor_(std::move(options.executor)),
      systemPermissionInspector_(std::move(options.systemPermissionInspector)),
      systemPermissionInspectionTimeout_(options.systemPermissionInspectionTimeout),
      directoryProbe_(std::move(options.directoryProbe)),
      artifactsURL_(std::move(options.artifactsURL)),
      artifactSaveDelay_(options.artifactSaveDelay),
      phoneTasksURL_(std::move(options.phoneTasksURL)),
      hiddenTasksURL_(std::move(options.hiddenTasksURL)),
      turnsInFlightURL_(std::move(options.turnsInFlightURL)),
      supportsWorktrees_(options.supportsWorktrees),
      supportsWorkspace_(options.supportsWorkspace),
      supportsConnectorRestart_(options.supportsConnectorRestart),
      supportsProjectParent_(options.supportsProjectParent),
      host_(std::move(options.host)),
      autoApproveURL_(std::move(options.autoApproveURL)) {
  // The dismissals have no option of their own: their file sits beside the hidden tasks' file.
  // Without that path they are kept in memory only.
  if (hiddenTasksURL_) projectDismissalsURL_ = hiddenTasksURL_->parent_path() / "removed-projects.json";
  // Methods whose names end in Locked expect mutex_ to be held already, so the canonicalizer may
  // only be called under it. It holds a bare this and must not outlive the store.
  canonicalizer_ = [this](const std::string& path) { return canonicalLocked(path); };
}

// The store has to be owned by a shared_ptr, because scheduleSaveLocked uses weak_from_this to
// reach it later. Loading waits until that owner exists.
std::shared_ptr<TaskStore> TaskStore::create(Options options) {
  if (!options.connectors) throw std::invalid_argument("the task store needs a connector registry");
  if (!options.clock) throw std::invalid_argument("the task store needs a clock");
  std::shared_ptr<TaskStore> store(new TaskStore(std::move(options)));
  store->load();
  return store;
}

// Each archive is read only if its path is set. What the limits cut off here is dropped from
// memory only; the file keeps it until that archive is next written.
void TaskStore::load() {
  std::lock_guard lock(mutex_);
  if (projectDismissalsURL_) {
    // If nothing could be loaded, the dismissals stay as constructed.
    if (auto dismissals = DismissalArchive::load(*projectDismissalsURL_)) projectDismissals_ = std::move(*dismissals);
  }
  if (artifactsURL_) {
    artifactsByTask_ = ArtifactArchive::load(*artifactsURL_, now());
    // No task is exempt at the start, hence the null keep; attachArtifact exempts the task it has
    // just added to.
    for (const auto& id : artifactTasksBeyond(artifactsByTask_, maxArtifactTasks, nullptr)) artifactsByTask_.erase(id);
  }
  if (phoneTasksURL_) phoneStarted_ = keepNewest(PhoneTaskArchive::load(*phoneTasksURL_), maxPhoneStarted);
  if (autoApproveURL_) autoApproveProjects_ = AutoApproveArchive::load(*autoApproveURL_);
  if (hiddenTasksURL_) hidden_ = keepNewest(HiddenTaskArchive::load(*hiddenTasksURL_), maxHidden);
  if (turnsInFlightURL_) {
    auto loaded = TurnsInFlightArchive::load(*turnsInFlightURL_);
    // keepNewest works on a map from id to time, so the start times are taken out first, and the
    // entries that survive are looked up again in loaded for their ownUntil.
    std::map<std::string, std::string> started;
    for (const auto& [id, entry] : loaded) started[id] = entry.startedAt;
    for (const auto& [id, startedAt] : keepNewest(std::move(started), maxPhoneStarted)) {
      auto& entry = loaded[id];
      // Whatever comes from the file belongs to an earlier run. The previousRun mark lets
      // applyTurnCutOffLocked show such a turn as interrupted, and keeps hasOwnTurnInFlightLocked
      // from renewing the file on its account. An ownUntil that is missing or does not parse stays
      // empty, which is read as a cut-off turn.
      turnsInFlight_[id] = TurnInFlight{
          .startedAt = startedAt,
          .previousRun = true,
          .ownUntil = entry.ownUntil ? parseInternetDateTime(*entry.ownUntil) : std::nullopt,
      };
    }
  }
}

TaskStore::~TaskStore() {
  // Nothing is written for a store that is gone; its waiting work only has to stop.
  for (auto* save : {&artifactSave_, &phoneTasksSave_, &hiddenTasksSave_, &autoApproveSave_, &turnsInFlightSave_}) {
    // The waiting bodies hold only a weak pointer, so one that still wakes finds no store and does
    // nothing. Changes that were only scheduled are lost unless flushPendingSaves ran before.
    if (save->pending) save->pending->task->cancel();
  }
  for (auto& [id, inspection] : systemPermissionInspections_) inspection.task->cancel();
  for (auto& [id, inspection] : directoryInspections_) inspection.task->cancel();
}

// ---------------------------------------------------------------- hiding and removal

TaskStore::Events TaskStore::removeTask(const std::string& taskId) {
  // Unlike hideTask, this leaves the hidden list and the stored artifacts alone and writes no
  // file.
  std::lock_guard lock(mutex_);
  return removeTaskLocked(taskId);
}

TaskStore::Events TaskStore::removeTaskLocked(const std::string& taskId) {
  // These can hold something for an id without a record, so they are cleared before the check
  // below returns.
  clearDiagnosticsLocked(taskId);
  mobrelTurns_.erase(taskId);
  turnEnds_.erase(taskId);
  declinedNotes_.erase(taskId);
  // No event for an id that had no record. The maps below are then left alone; hideTask clears
  // them itself in that case.
  if (tasks_.erase(taskId) == 0) return {};
  lastNotified_.erase(taskId);
  owners_.erase(taskId);
  handoffDeadlines_.erase(taskId);
  memos_.erase(taskId);
  Events events{Event::makeTaskRemoved(taskId)};
  yieldLocked(events);
  return events;
}

TaskStore::Events TaskStore::hideTask(const std::string& taskId) {
  std::lock_guard lock(mutex_);
  // Hiding a task again renews its date, so it counts as new when the list is cut to maxHidden.
  hidden_[taskId] = nowText();
  if (hidden_.size() > maxHidden) hidden_ = keepNewest(std::move(hidden_), maxHidden);
  // Written at once, not after a delay: a restart in between would bring the task back. If the
  // write fails, saveNowLocked schedules another try.
  if (hiddenTasksURL_) saveNowLocked(Archive::hiddenTasks);
  // A hidden task gives up its artifacts too, which also frees its place under maxArtifactTasks.
  if (artifactsByTask_.erase(taskId)) {
    invalidateDecorations();
    scheduleArtifactSaveLocked();
  }
  // removeTaskLocked publishes the removal itself. The lines below do the same for an id without a
  // record, so a removal is announced either way, and only once.
  if (tasks_.count(taskId)) return removeTaskLocked(taskId);
  declinedNotes_.erase(taskId);
  owners_.erase(taskId);
  handoffDeadlines_.erase(taskId);
  clearDiagnosticsLocked(taskId);
  mobrelTurns_.erase(taskId);
  turnEnds_.erase(taskId);
  memos_.erase(taskId);
  Events events{Event::makeTaskRemoved(taskId)};
  yieldLocked(events);
  return events;
}

bool TaskStore::isHidden(const std::string& taskId) const {
  std::lock_guard lock(mutex_);
  return hidden_.count(taskId) > 0;
}

void TaskStore::saveHiddenTasks() {
  std::lock_guard lock(mutex_);
  if (hiddenTasksURL_) saveNowLocked(Archive::hiddenTasks);
}

// Hides a project by dismissing it together with its current tasks. The order matters: every check
// comes before the first change, and the snapshot goes out only after the dismissal has been
// saved.
void TaskStore::removeProject(const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string& agentId = identity_.agentId();
  // Dismissing twice does nothing: no new cutoff, no write and no snapshot.
  if (projectDismissals_.hasProject(agentId, path)) return;
  std::vector<TaskRecord> collected;
  for (const auto& [id, record] : tasks_) {
    // Tasks marked as outside a project do not count as this project's, even if the path matches.
    if (record.projectPath == path && record.outsideProject != true) collected.push_back(record);
  }
  std::optional<Project> shown;
  for (auto& project : visibleProjectsLocked()) {
    if (project.path == path) {
      shown = std::move(project);
      break;
    }
  }
  // Either a visible entry or a single matching task is enough to know the project. Past this
  // line, collected is not empty whenever shown is, so the cutoff below always has a source.
  if (!shown && collected.empty()) throw ConnectorError("本机没有这个项目");
  if (isOutsideLocked(path)) throw ConnectorError("本机没有这个项目");
  std::string cutoff;
  if (shown) {
    cutoff = shown->lastUsedAt;
  } else {
    // The dates are compared as text, which follows time only as long as they share one format.
    for (const auto& record : collected) cutoff = std::max(cutoff, record.updatedAt);
  }
  // A full copy, so that a failed save can be undone as a whole.
  const ListDismissals before = projectDismissals_;
  // The entry's cutoff is the later of the project's last use and its newest task's update:
  // a session that only shows up later (an observer reads older threads later, or after a
  // restart) but began and ended before what the user already saw is no new activity.
  projectDismissals_.dismissProject(agentId, path, collected, cutoff);
  // Called after every change to the dismissals, so a rollback needs a second call.
  dismissalsChangedLocked();
  // A failed save restores the old dismissals and passes the exception on, so no snapshot shows a
  // removal that a restart would undo. There is no retry here, unlike the archives that go through
  // saveNowLocked.
  try {
    saveProjectDismissalsLocked();
  } catch (...) {
    projectDismissals_ = before;
    dismissalsChangedLocked();
    throw;
  }
  yieldLocked({Event::makeSnapshot(snapshotLocked())});
}

void TaskStore::saveProjectDismissals() {
  std::lock_guard lock(mutex_);
  saveProjectDismissalsLocked();
}

void TaskStore::saveProjectDismissalsLocked() {
  if (projectDismissalsURL_) DismissalArchive::save(projectDismissals_, *projectDismissalsURL_);
}

// ---------------------------------------------------------------- phone-started tasks

void TaskStore::markPhoneStarted(const std::string& taskId) {
  std::lock_guard lock(mutex_);
  markPhoneStartedLocked(taskId);
}

void TaskStore::markPhoneStartedLocked(const std::string& taskId) {
  // The first mark keeps its date; marking again does not renew it, unlike hiding a task again.
  if (phoneStarted_.count(taskId)) return;
  phoneStarted_[taskId] = nowText();
  // The mark changes how the task's next record is decorated (its origin).
  memos_.erase(taskId);
  if (phoneStarted_.size() > maxPhoneStarted) phoneStarted_ = keepNewest(std::move(phoneStarted_), maxPhoneStarted);
  // The write is delayed, so marks that follow closely share one.
  if (phoneTasksURL_) scheduleSaveLocked(Archive::phoneTasks, artifactSaveDelay_);
}

std::vector<TaskRecord> TaskStore::phoneStartedTasks() const {
  std::lock_guard lock(mutex_);
  std::vector<TaskRecord> out;
  // A mark may outlive its task: ids without a visible record are simply passed over.
  for (auto& record : visibleTasksLocked()) {
    if (phoneStarted_.count(record.id)) out.push_back(std::move(record));
  }
  return out;
}

// For the end of the run: writes on the calling thread what would otherwise wait for a timer that
// may not fire any more.
void TaskStore::flushPendingSaves() {
  std::lock_guard lock(mutex_);
  // A write that failed before is still scheduled, so this is its last chance too.
  for (const auto archive : {Archive::phoneTasks, Archive::artifacts, Archive::hiddenTasks, Archive::autoApprove}) {
    // An archive with nothing pending is already on disk as it stands and is not written again.
    if (archiveSaveLocked(archive).pending) saveNowLocked(archive);
  }
  // The turns still under way end with this run, now: written once more to say so, which
  // also takes every end seen while stopping to the disk.
  turnsFlushedAtQuit_ = true;
  // The flag has to be set before this write. writeTurnsInFlightLocked reads it to let this run's
  // turns end two seconds from now instead of twice the refresh from now, and to schedule no
  // further renewal.
  if (turnsInFlightSave_.pending || hasOwnTurnInFlightLocked()) saveNowLocked(Archive::turnsInFlight);
}

// ---------------------------------------------------------------- archive writes

TaskStore::ArchiveSave& TaskStore::archiveSaveLocked(Archive archive) {
  // Each archive has its own pending save and failure count, so one that cannot be written does
  // not hold up the others.
  switch (archive) {
    case Archive::artifacts: return artifactSave_;
    case Archive::phoneTasks: return phoneTasksSave_;
    case Archive::hiddenTasks: return hiddenTasksSave_;
    case Archive::autoApprove: return autoApproveSave_;
    case Archive::turnsInFlight: return turnsInFlightSave_;
  }
  return artifactSave_;
}

// True means nothing is left to write. An archive without a path counts as written, since
// otherwise saveNowLocked would go on retrying it.
bool TaskStore::writeArchiveLocked(Archive archive) {
  switch (archive) {
    case Archive::artifacts: return !artifactsURL_ || ArtifactArchive::save(artifactsByTask_, *artifactsURL_);
    case Archive::phoneTasks: return !phoneTasksURL_ || PhoneTaskArchive::save(phoneStarted_, *phoneTasksURL_);
    case Archive::hiddenTasks: return !hiddenTasksURL_ || HiddenTaskArchive::save(hidden_, *hiddenTasksURL_);
    case Archive::autoApprove:
      return !autoApproveURL_ || AutoApproveArchive::save(autoApproveProjects_, *autoApproveURL_);
    case Archive::turnsInFlight: return writeTurnsInFlightLocked();
  }
  return true;
}

void TaskStore::scheduleSaveLocked(Archive archive, Clock::Duration delay) {
  ArchiveSave& save = archiveSaveLocked(archive);
  // A save that is already waiting keeps its time, even if the new delay is shorter. The state is
  // read when the write happens, so later changes ride along: with a delay of 5 seconds, changes
  // at 0 and 3 are both written at 5.
  if (save.pending) return;
  // Tells this schedule apart from a later one for the same archive; fireSave compares it.
  const std::uint64_t generation = nextToken();
  // The weak pointer keeps a waiting save from holding the store alive, and the clock is captured
  // by itself so that the sleep does not depend on the store.
  auto task = spawnTask(executor_, [weak = weak_from_this(), clock = clock_, delay, archive,
                                    generation]() -> Awaitable<void> {
    // Never start inline in the spawner, which may hold a lock this body takes.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_await clock->sleep(delay);
    if (auto self = weak.lock()) self->fireSave(archive, generation);
  });
  // Set only after the spawn, which is in time: the caller holds mutex_, and fireSave needs it
  // before it looks at pending.
  save.pending = PendingSave{generation, std::make_shared<SpawnedTask<void>>(std::move(task))};
}

void TaskStore::fireSave(Archive archive, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  ArchiveSave& save = archiveSaveLocked(archive);
  // A flush (or a newer schedule) took over: this save must not write.
  if (!save.pending || save.pending->generation != generation) return;
  // Emptied before the write, or saveNowLocked would cancel the very task this call runs in.
  save.pending.reset();
  saveNowLocked(archive);
}

void TaskStore::saveNowLocked(Archive archive) {
  ArchiveSave& save = archiveSaveLocked(archive);
  // This write covers whatever the waiting one would have saved. The slot must also be empty
  // before the write: writeTurnsInFlightLocked schedules its own renewal, and scheduleSaveLocked
  // ignores a request while one is pending.
  if (save.pending) {
    save.pending->task->cancel();
    save.pending.reset();
  }
  if (writeArchiveLocked(archive)) {
    save.failures = 0;
    return;
  }
  // The change stays due: nothing else would write it before the next change, and a restart
  // would bring back what the file last held.
  ++save.failures;
  // The wait doubles with each failure in a row: the first waits firstSaveRetry, the second twice
  // that, the third four times, up to longestSaveRetry. The loop stops once it reaches the longest
  // wait, so a long run of failures cannot overflow it. One success sets the count back to zero.
  Clock::Duration wait = firstSaveRetry;
  for (unsigned i = 1; i < save.failures && wait < longestSaveRetry; ++i) wait *= 2;
  scheduleSaveLocked(archive, std::min<Clock::Duration>(wait, longestSaveRetry));
}

// ---------------------------------------------------------------- auto-approve projects

TaskStore::Events TaskStore::setAutoApprove(bool enabled, const std::string& path) {
  std::lock_guard lock(mutex_);
  if (path.empty()) return {};
  // Setting what is already set writes nothing and publishes nothing.
  if ((autoApproveProjects_.count(path) > 0) == enabled) return {};
  if (enabled) {
    autoApproveProjects_.insert(path);
  } else {
    autoApproveProjects_.erase(path);
  }
  if (autoApproveURL_) saveNowLocked(Archive::autoApprove);
  // The cached decorations carry the old flag. They are dropped first, then every record is
  // decorated anew, and only then is the snapshot taken, so that it shows the new setting.
  invalidateDecorations();
  redecorateAllLocked();
  Events events{Event::makeSnapshot(snapshotLocked())};
  yieldLocked(events);
  return events;
}

bool TaskStore::hasUnsavedAutoApprove() const {
  std::lock_guard lock(mutex_);
  // setAutoApprove writes at once, so a save still pending here is the retry of one that failed.
  return autoApproveSave_.pending.has_value();
}

bool TaskStore::isAutoApproveProject(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return autoApproveProjects_.count(path) > 0;
}

bool TaskStore::isAutoApproved(const std::string& taskId, const std::optional<std::string>& projectPath) {
  std::lock_guard lock(mutex_);
  // A known task answers with the flag its record was decorated with, and projectPath is ignored.
  // Only for an unknown task is the path resolved to its project root and looked up.
  if (auto it = tasks_.find(taskId); it != tasks_.end()) return it->second.autoApprove == true;
  if (!projectPath) return false;
  auto root = projectRootLocked(*projectPath);
  return root && autoApproveProjects_.count(*root) > 0;
}

// ---------------------------------------------------------------- artifacts

TaskStore::ArtifactChange TaskStore::attachArtifact(const std::string& taskId, Artifact artifact,
                                                    std::optional<std::string> origin) {
  std::lock_guard lock(mutex_);
  // Cut before it is stored, so the file, the events and later reads all carry the same title.
  artifact.title = unicode::prefixCharacters(artifact.title, maxArtifactTitleLength);
  ArtifactChange change;
  std::vector<StoredArtifact> list;
  if (auto it = artifactsByTask_.find(taskId); it != artifactsByTask_.end()) {
    for (auto& stored : it->second) {
      // The same id is a new version of the same artifact and replaces it silently. A stored
      // preview of the same origin under another id is replaced too, but reported as displaced, so
      // the caller learns which artifact went. Without an origin, only the id counts.
      const bool sameId = stored.artifact.id == artifact.id;
      const bool sameOrigin = origin && stored.artifact.kind == ArtifactKind::preview && stored.origin == origin;
      if (sameId || sameOrigin) {
        if (!sameId) change.displaced.push_back(stored.artifact);
        continue;
      }
      list.push_back(std::move(stored));
    }
  }
  // The front is the newest place, which the limit below and artifactTasksBeyond both rely on.
  list.insert(list.begin(), StoredArtifact{std::move(artifact), std::move(origin)});
  // Takes the first artifact beyond the limit until the list fits. With a limit of 3 and four
  // artifacts, index 3 goes, the one at the old end.
  while (list.size() > maxArtifactsPerTask) {
    change.displaced.push_back(list[maxArtifactsPerTask].artifact);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(maxArtifactsPerTask));
  }
  artifactsByTask_[taskId] = std::move(list);
  // Has to come before any record is decorated again below, or the cached decorations would bring
  // back the old artifacts.
  invalidateDecorations();

  // The task just added to is exempt, so a new artifact never pushes out its own task.
  const auto pushedOut = artifactTasksBeyond(artifactsByTask_, maxArtifactTasks, &taskId);
  for (const auto& id : pushedOut) {
    // The ids were taken from this map just now, so the lookup cannot miss.
    auto it = artifactsByTask_.find(id);
    for (auto& stored : it->second) change.displaced.push_back(std::move(stored.artifact));
    artifactsByTask_.erase(it);
  }

  change.events = taskUpdatedEventLocked(taskId);
  // The tasks that lost their artifacts change as well. A record is replaced only if its
  // decoration differs, and announced only if the task is visible.
  for (const auto& id : pushedOut) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    TaskRecord fresh = decorateLocked(it->second);
    if (fresh == it->second) continue;
    it->second = std::move(fresh);
    if (isTaskVisibleLocked(it->second)) change.events.push_back(Event::makeTaskUpdated(it->second));
  }
  scheduleArtifactSaveLocked();
  yieldLocked(change.events);
  return change;
}

// Takes one artifact away from a task, despite the general name. An unknown task or artifact id
// changes nothing and publishes nothing.
TaskStore::Events TaskStore::updateArtifacts(const std::string& taskId, const std::string& artifactId) {
  std::lock_guard lock(mutex_);
  auto it = artifactsByTask_.find(taskId);
  if (it == artifactsByTask_.end()) return {};
  const auto removed = std::erase_if(it->second, [&](const StoredArtifact& s) { return s.artifact.id == artifactId; });
  if (removed == 0) return {};
  // No empty list stays behind, since artifactTasksBeyond counts map entries against the limit.
  if (it->second.empty()) artifactsByTask_.erase(it);
  invalidateDecorations();
  auto events = taskUpdatedEventLocked(taskId);
  scheduleArtifactSaveLocked();
  yieldLocked(events);
  return events;
}

std::vector<Artifact> TaskStore::artifacts(const std::string& taskId) const {
  std::lock_guard lock(mutex_);
  return storedArtifactsLocked(taskId).value_or(std::vector<Artifact>{});
}

std::optional<std::vector<Artifact>> TaskStore::storedArtifacts(const std::string& taskId) const {
  std::lock_guard lock(mutex_);
  return storedArtifactsLocked(taskId);
}

std::optional<std::vector<Artifact>> TaskStore::storedArtifactsLocked(const std::string& taskId) const {
  auto it = artifactsByTask_.find(taskId);
  // No artifacts is always nullopt, never an empty list; artifacts() turns it into an empty list
  // for its callers.
  if (it == artifactsByTask_.end() || it->second.empty()) return std::nullopt;
  std::vector<Artifact> out;
  out.reserve(it->second.size());
  for (const auto& stored : it->second) out.push_back(stored.artifact);
  return out;
}

TaskStore::Events TaskStore::expireArtifacts() {
  std::lock_guard lock(mutex_);
  // Returns the events without publishing them; expireArtifactsAndPublish does both.
  return expireArtifactsLocked();
}

TaskStore::Events TaskStore::expireArtifactsLocked() {
  const auto current = now();
  std::vector<std::string> changed;
  for (auto it = artifactsByTask_.begin(); it != artifactsByTask_.end();) {
    const auto lost = std::erase_if(it->second, [&](const StoredArtifact& s) {
      // An artifact without an expiry, or with one that does not parse, is kept. One that expires
      // exactly now is gone.
      if (!s.artifact.expiresAt) return false;
      auto at = parseInternetDateTime(*s.artifact.expiresAt);
      return at && *at <= current;
    });
    if (lost) changed.push_back(it->first);
    // erase returns the next entry, so the walk goes on without using an iterator that is no
    // longer valid.
    it = it->second.empty() ? artifactsByTask_.erase(it) : std::next(it);
  }
  if (changed.empty()) return {};
  invalidateDecorations();
  Events events;
  // The events are built after the whole sweep, once the old decorations are dropped, and include
  // tasks that lost their last artifact.
  for (const auto& id : changed) {
    for (auto& event : taskUpdatedEventLocked(id)) events.push_back(std::move(event));
  }
  scheduleArtifactSaveLocked();
  return events;
}

TaskStore::Events TaskStore::expireArtifactsAndPublish() {
  std::lock_guard lock(mutex_);
  auto events = expireArtifactsLocked();
  yieldLocked(events);
  return events;
}

void TaskStore::scheduleArtifactSave() {
  std::lock_guard lock(mutex_);
  scheduleArtifactSaveLocked();
}

void TaskStore::scheduleArtifactSaveLocked() {
  if (artifactsURL_) scheduleSaveLocked(Archive::artifacts, artifactSaveDelay_);
}

}  // namespace mobrel::kit
