// The single owner of everything the phone sees about this computer's agent sessions: task
// records, project lists, notices and diagnoses, shared artifacts, and the user's choices
// (hidden tasks, removed projects, auto-approve projects, tasks started from the phone).
//
// Every change the phone should see becomes an Event. Operations that only compute a change
// return its events; the ones outside callers use also hand them to the one subscriber of
// the event stream (events()), holding back a taskUpdated event whose task the user's list
// dismissals hide. The stream keeps the 256 newest undelivered events.
//
// No operation awaits, so the store is a mutex-guarded object: every public method takes the
// one lock for its whole run (file writes of the archives included) and returns; calls run
// one at a time and may come from any thread. Work that must wait (delayed archive saves,
// permission and folder inspections) runs as tasks of its own on the executor, holds the
// store weakly and re-enters through the lock; a token or generation makes a late result of
// a cancelled or replaced run harmless. Callbacks the host installs (remote-control probe and
// hook) run under the lock and must be quick and must not call back into the store.
//
// Archives ("hidden-tasks.json", "removed-projects.json", "phone-tasks.json",
// "auto-approve.json", "artifacts.json", "turns-in-flight.json") are private files (0600, folder 0700) written
// atomically. flushPendingSaves() writes the delayed ones at once; the host calls it at
// shutdown. A change stays due until a write of it succeeds: a failed write (a full disk, a
// home that cannot be written) is tried again after 1 s, then after twice the wait each time
// up to 60 s, on the store's clock, and the flush at shutdown tries once more. The flush
// also writes the turns in flight as ended with the run, once the connectors have stopped.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/directory_probe.hpp"
#include "MobrelConnectorKit/agents/host_identity.hpp"
#include "MobrelConnectorKit/store/project_roots.hpp"
#include "MobrelConnectorKit/dispatch/system_permission_inspection.hpp"
#include "MobrelConnectorKit/store/task_store_archives.hpp"
#include "MobrelConnectorKit/store/worktree_resolver.hpp"
#include "MobrelProtocol/command.hpp"
#include "MobrelProtocol/event.hpp"
#include "MobrelProtocol/list_dismissals.hpp"
#include "MobrelProtocol/snapshot.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mobrel::kit {

template <class T>
class AsyncQueue;
template <class T>
class SpawnedTask;

class TaskStore;

// The subscriber's end of the store's event stream. next() gives the events in order and
// nullopt once the stream has ended (a newer subscription finished it). Ending the stream
// (cancel(), destruction, or cancelling a waiting next()) tells the store, which then drops
// events until the next subscription.
class TaskEventStream {
 public:
  ~TaskEventStream();
  TaskEventStream(const TaskEventStream&) = delete;
  TaskEventStream& operator=(const TaskEventStream&) = delete;

  // Resumes on the caller's executor; a cancelled wait throws operation_aborted and ends the
  // stream.
  Awaitable<std::optional<protocol::Event>> next();
  std::optional<protocol::Event> tryNext();
  void cancel();
  std::uint64_t dropped() const;

 private:
  friend class TaskStore;
  TaskEventStream(std::shared_ptr<AsyncQueue<protocol::Event>> queue, std::weak_ptr<TaskStore> store,
                  std::uint64_t subscription);
  std::shared_ptr<AsyncQueue<protocol::Event>> queue_;
  std::weak_ptr<TaskStore> store_;
  std::uint64_t subscription_;
};

// Who drives a task's record (declared with the store; the store itself does not use it).
enum class TaskOwner { observer, live };

class TaskStore : public std::enable_shared_from_this<TaskStore> {
 public:
  friend class TaskEventStream;

  using Events = std::vector<protocol::Event>;

  static constexpr std::size_t eventBufferSize = 256;
  static constexpr std::size_t maxHidden = 2000;
  static constexpr std::size_t maxPhoneStarted = 500;
  static constexpr std::size_t maxArtifactsPerTask = 10;
  static constexpr std::size_t maxArtifactTasks = 200;
  static constexpr std::size_t maxArtifactTitleLength = 80;
  static constexpr std::size_t maxVisibleProjects = 30;
  static constexpr std::size_t maxPermissionNotices = 200;
  static constexpr std::chrono::seconds handoffPeriod{30};
  static constexpr std::chrono::seconds noticeRepeatWindow{30};
  static constexpr std::chrono::seconds permissionNoticeWindow{600};
  static constexpr std::chrono::seconds firstSaveRetry{1};
  // While this run has turns in flight their file is written again this often, each time
  // saying that the run goes on for twice as long: after a kill the file still bounds when
  // the run (and every process of its turns) ended.
  static constexpr std::chrono::seconds turnsInFlightRefresh{10};
  static constexpr std::chrono::seconds longestSaveRetry{60};

  struct TurnEnds {
    std::int64_t count = 0;
    bool notifyAllowed = false;
    bool operator==(const TurnEnds&) const = default;
  };

  // A record's status, with its pending request's id while it waits for approval or input.
  struct NotificationKey {
    protocol::TaskStatus status;
    std::optional<std::string> requestId;
    bool operator==(const NotificationKey&) const = default;
    static NotificationKey of(const protocol::TaskRecord& record);
  };

  struct ArtifactChange {
    Events events;
    std::vector<protocol::Artifact> displaced;
  };

  struct Options {
    AgentIdentity identity;
    HostIdentity host;
    std::shared_ptr<ConnectorRegistry> connectors;
    std::optional<std::filesystem::path> artifactsURL;
    std::optional<std::filesystem::path> phoneTasksURL;
    std::optional<std::filesystem::path> autoApproveURL;
    std::optional<std::filesystem::path> hiddenTasksURL;
    std::optional<std::filesystem::path> turnsInFlightURL;
    Clock::Duration artifactSaveDelay = std::chrono::seconds(1);
    Clock::Duration systemPermissionInspectionTimeout = std::chrono::seconds(10);
    bool supportsWorktrees = false;
    bool supportsWorkspace = false;
    bool supportsConnectorRestart = false;
    bool supportsProjectParent = false;
    OutsideProjectRule outsideProjects;
    std::shared_ptr<WorktreeResolver> worktrees;
    SystemPermissionInspector systemPermissionInspector;
    std::optional<DirectoryProbe> directoryProbe;
    std::shared_ptr<Clock> clock;
    // Where delayed saves and inspections run.
    Executor executor;
  };

  // Loads the archives; writes nothing and yields nothing.
  static std::shared_ptr<TaskStore> create(Options options);
  ~TaskStore();
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  AgentIdentity identity() const;
  // Fixed at construction, so read without the lock.
  const std::shared_ptr<ConnectorRegistry>& connectorRegistry() const noexcept { return connectors_; }
  bool supportsProjectParent() const noexcept { return supportsProjectParent_; }
  // In-place access to the per-task turn-end counts.
  void withTurnEnds(const std::function<void(std::unordered_map<std::string, TurnEnds>&)>& body);

  // ---- records, stream, snapshots ----
  std::shared_ptr<TaskEventStream> events();
  void publish(protocol::Event event);
  Events publishSnapshot();
  protocol::Snapshot snapshot();
  std::optional<protocol::TaskRecord> task(const std::string& taskId) const;
  std::size_t pendingCount() const;
  std::vector<protocol::TaskRecord> visibleTasks() const;
  std::vector<protocol::Project> visibleProjects() const;
  bool isSourceEnabled(protocol::TaskSource source) const;
  bool isTaskVisible(const protocol::TaskRecord& record) const;
  std::string agentDisplayName(const protocol::TaskRecord& record) const;

  // ---- applying records ----
  protocol::TaskRecord decorate(const protocol::TaskRecord& record);
  Events upsert(protocol::TaskRecord record, bool notify);
  Events taskUpdatedEvent(const std::string& taskId);

  // ---- synchronisation and live ownership ----
  bool isLiveOwned(const std::string& taskId) const;
  void claimLiveOwnership(const std::string& taskId, std::optional<std::string> token = std::nullopt);
  void releaseLiveOwnership(const std::string& taskId, std::optional<std::string> token = std::nullopt);
  Events syncSource(protocol::TaskSource source, std::vector<protocol::TaskRecord> tasks,
                    std::vector<protocol::Project> projects, std::set<std::string> acpConnectorIds);
  Events replaceTasks(protocol::TaskSource source, std::vector<protocol::TaskRecord> tasks,
                      std::vector<protocol::Project> projects);
  Events replaceAcpTasks(std::vector<protocol::TaskRecord> tasks, std::vector<protocol::Project> projects,
                         std::set<std::string> acpConnectorIds);
  Events upsertAndPublish(protocol::TaskRecord record, bool notify);
  // A turn this agent started for the task (a start or follow-up it runs itself) is under
  // way, when the task's record says so (not for OpenClaw and DeepSeek Harness, whose turns
  // run in a gateway or host of their own). It is kept on disk until the task's record shows
  // the turn's end; one that a previous run never saw end (the agent was stopped or killed
  // in it, and its process with it) shows `interrupted` after the restart, as long as the
  // session has not moved on since.
  void noteTurnInFlight(const std::string& taskId);
  std::int64_t turnEndCount(const std::string& taskId) const;
  std::vector<protocol::TaskRecord> taskIdsUsingDirectory(const std::string& directory) const;
  std::vector<std::string> taskDirectories(const std::string& projectPath) const;

  // ---- hiding, removal, dismissed projects ----
  Events removeTask(const std::string& taskId);
  Events hideTask(const std::string& taskId);
  bool isHidden(const std::string& taskId) const;
  void saveHiddenTasks();
  // Throws ConnectorError ("本机没有这个项目") or the file error of the save.
  void removeProject(const std::string& path);
  // Throws platform::FileError or protocol::EncodingError.
  void saveProjectDismissals();

  // ---- phone-started tasks, auto-approve ----
  void markPhoneStarted(const std::string& taskId);
  std::vector<protocol::TaskRecord> phoneStartedTasks() const;
  void flushPendingSaves();
  Events setAutoApprove(bool enabled, const std::string& path);
  // Whether the auto-approve projects in force are not yet on disk (their write failed and
  // waits for a retry): a restart now would bring back the projects of the last write.
  bool hasUnsavedAutoApprove() const;
  bool isAutoApproveProject(const std::string& path) const;
  bool isAutoApproved(const std::string& taskId, const std::optional<std::string>& projectPath);

  // ---- approvals the host's own tools ask for ----
  // A tool of the task (a preview's dev-server command) asks the phone before it acts: the
  // question shows as the task's pending request while the task runs and its agent shows no
  // request of its own (several wait in turn); the phone's approve command names its id
  // (`toolRequestPrefix` and a random part), which the dispatcher hands to answerToolRequest.
  // A turn that ends withdraws the task's questions.
  enum class ToolRequestAnswer { allowed, denied, withdrawn };
  struct ToolRequest {
    std::string taskId;
    protocol::PendingRequest request;
    // Set once the request is answered or withdrawn; `answer` is written before.
    AsyncEvent settled;
    std::atomic<ToolRequestAnswer> answer{ToolRequestAnswer::withdrawn};
  };
  static constexpr std::string_view toolRequestPrefix = "mobrel-tool-";
  static bool isToolRequestId(std::string_view requestId);
  // `request`'s id is replaced by a new one.
  std::shared_ptr<ToolRequest> raiseToolRequest(const std::string& taskId, protocol::PendingRequest request);
  // Answers a waiting tool request of the task; false when none has this id.
  bool answerToolRequest(const std::string& taskId, const std::string& requestId, bool allow);
  // Takes the request off the task (withdrawn when still unanswered); its answer.
  ToolRequestAnswer settleToolRequest(const std::shared_ptr<ToolRequest>& request);

  // ---- declined requests ----
  // A request of the task's agent was declined without asking (the phone could not show what
  // its allow would do, or no task could show it): `note` says why. The note is the task's
  // last message from now on, over whatever the agent says next, until the phone has been told:
  // the turn's end (its record, its notice, the snapshots after it) shows the note, and a
  // later turn of the task lets the agent's messages show again. A turn that fails shows its
  // failure's own text too, before the note: the note never hides what went wrong after it.
  // A second note replaces the first. Takes effect with the task's next record; records
  // already kept show it at once.
  Events holdDeclinedNote(const std::string& taskId, std::string note);
  std::optional<std::string> declinedNote(const std::string& taskId) const;

  // ---- connector switches ----
  Events applyConnectorEnabled(protocol::ConnectorKind kind, bool enabled);
  Events applyAcpEnabled(const std::string& connectorId, bool enabled);
  Events setConnectorEnabledAndPublish(protocol::ConnectorKind kind, bool enabled);
  Events setAcpEnabledAndPublish(const std::string& connectorId, bool enabled);
  std::pair<protocol::CommandResult, Events> setConnectorEnabled(const protocol::Command& command);

  // ---- failure diagnoses and notices ----
  void setAgentId(const std::string& agentId);
  void setSystemPermissionInspector(SystemPermissionInspector inspector);
  void inspectFailedTaskFolder(const std::string& taskId, std::int64_t countBefore);
  void setConnectorDiagnosis(const protocol::TaskRecord& record);
  void clearDiagnostics(const std::string& taskId);
  Events resetSystemPermissions();
  void startSystemPermissionInspection(const std::string& taskId);
  void applySystemPermissionNotice(std::optional<protocol::SystemPermissionNotice> notice, const std::string& taskId,
                                   std::uint64_t token);
  void startDirectoryInspection(const std::string& taskId, const std::string& folder);
  void applyDirectoryDiagnosis(std::optional<protocol::FailureDiagnosis> diagnosis, const std::string& taskId,
                               std::uint64_t token);
  void publishSystemPermissionNotice(const protocol::SystemPermissionNotice& notice,
                                     const std::optional<std::string>& taskId, const std::string& agentId);
  std::optional<protocol::Notify> systemPermissionNotification(const protocol::SystemPermissionNotice& notice,
                                                               const std::string& taskId);
  std::optional<protocol::Notify> notification(const protocol::TaskRecord& record);
  void setRemoteControlProbe(std::function<bool()> probe);
  void setOnRemoteControlNeeded(std::function<void(const std::string&)> hook);
  // Whether both the secure-input probe and the remote-control handler are set (for tests).
  bool isRemoteControlArmed() const;
  // Whether an inspection of either kind is in flight for the task (for tests and the host).
  bool hasInspectionInFlight(const std::string& taskId) const;

  // ---- outside-project rule and project roots ----
  std::string homeDirectory() const;
  std::optional<std::string> projectsRoot() const;
  Events setAgentWorkspace(std::optional<std::string> folder, protocol::TaskSource source);
  Events setProjectsRoot(std::optional<std::string> folder);
  std::optional<std::string> projectRoot(const std::string& folder);

  // ---- artifacts ----
  ArtifactChange attachArtifact(const std::string& taskId, protocol::Artifact artifact,
                                std::optional<std::string> origin = std::nullopt);
  Events updateArtifacts(const std::string& taskId, const std::string& artifactId);
  std::vector<protocol::Artifact> artifacts(const std::string& taskId) const;
  std::optional<std::vector<protocol::Artifact>> storedArtifacts(const std::string& taskId) const;
  Events expireArtifacts();
  Events expireArtifactsAndPublish();
  void scheduleArtifactSave();

 private:
  struct Inspection {
    std::uint64_t token;
    std::shared_ptr<SpawnedTask<void>> task;
  };
  struct PendingSave {
    std::uint64_t generation;
    std::shared_ptr<SpawnedTask<void>> task;
  };
  // The archives written from memory, each kept due until a write of it succeeds.
  enum class Archive { artifacts, phoneTasks, hiddenTasks, autoApprove, turnsInFlight };
  struct ArchiveSave {
    std::optional<PendingSave> pending;  // a write of the current state is scheduled
    unsigned failures = 0;               // writes failed in a row: the retry waits longer
  };
  struct LiveOwnership {
    std::optional<std::string> token;
  };
  struct Notified {
    NotificationKey key;
    Clock::WallTime at;
  };
  struct Memo {
    protocol::TaskRecord raw;
    std::uint64_t epoch;
  };
  struct DismissalIndex;

  explicit TaskStore(Options options);
  void load();

  // Everything below runs with mutex_ held.
  void yieldLocked(const Events& events);
  protocol::Snapshot snapshotLocked();
  std::vector<protocol::TaskRecord> visibleTasksLocked() const;
  std::vector<protocol::Project> visibleProjectsLocked() const;
  bool isSourceEnabledLocked(protocol::TaskSource source) const;
  bool isTaskVisibleLocked(const protocol::TaskRecord& record) const;
  bool hiddenByDismissalsLocked(const protocol::TaskRecord& record) const;
  std::string agentDisplayNameLocked(const protocol::TaskRecord& record) const;
  protocol::TaskRecord decorateLocked(const protocol::TaskRecord& record, bool* stable = nullptr);
  Events upsertLocked(protocol::TaskRecord record, bool notify);
  Events taskUpdatedEventLocked(const std::string& taskId);
  void redecorateAllLocked();
  Events syncSourceLocked(protocol::TaskSource source, std::vector<protocol::TaskRecord> tasks,
                          std::vector<protocol::Project> projects, const std::set<std::string>& acpConnectorIds);
  protocol::Project rewriteProjectLocked(protocol::Project project);
  void forgetTaskLocked(const std::string& taskId);
  Events removeTaskLocked(const std::string& taskId);
  void saveProjectDismissalsLocked();
  void markPhoneStartedLocked(const std::string& taskId);
  void scheduleArtifactSaveLocked();
  ArchiveSave& archiveSaveLocked(Archive archive);
  // Writes the archive's current state; true when written (or there is no file).
  bool writeArchiveLocked(Archive archive);
  // A write after `delay`, unless one is already scheduled (it writes the state of its time).
  void scheduleSaveLocked(Archive archive, Clock::Duration delay);
  void fireSave(Archive archive, std::uint64_t generation);
  // Writes now in place of any scheduled write; a failure schedules the retry.
  void saveNowLocked(Archive archive);
  Events applyConnectorEnabledLocked(protocol::ConnectorKind kind, bool enabled);
  Events applyAcpEnabledLocked(const std::string& connectorId, bool enabled);
  void setConnectorDiagnosisLocked(const protocol::TaskRecord& record);
  void clearDiagnosticsLocked(const std::string& taskId);
  Events resetSystemPermissionsLocked();
  void startSystemPermissionInspectionLocked(const std::string& taskId);
  void startDirectoryInspectionLocked(const std::string& taskId, const std::string& folder);
  std::optional<protocol::Notify> systemPermissionNotificationLocked(const protocol::SystemPermissionNotice& notice,
                                                                     const std::string& taskId);
  std::optional<protocol::Notify> notificationLocked(const protocol::TaskRecord& record);
  // The remote-control probe looks at the screen (X connections, an accessibility walk), which
  // takes tens of milliseconds and seconds with a hung application: it is asked before mutex_ is
  // taken, and only when one of `records` may bring a waiting-input notice (`againstStored`: a
  // notice of a change, which an unchanged record does not bring). Takes mutex_ briefly.
  std::optional<bool> probeForInputNotices(std::span<const protocol::TaskRecord> records, bool againstStored);
  bool mayNoticeInputLocked(const protocol::TaskRecord& record, bool againstStored) const;
  // The probe's answer for the change under way, for its notices (mutex_ held).
  struct ProbeAnswer {
    ProbeAnswer(std::optional<bool>& slot, std::optional<bool> answer) : slot_(slot) { slot_ = answer; }
    ~ProbeAnswer() { slot_.reset(); }
    ProbeAnswer(const ProbeAnswer&) = delete;
    ProbeAnswer& operator=(const ProbeAnswer&) = delete;

   private:
    std::optional<bool>& slot_;
  };
  std::optional<std::string> projectRootLocked(const std::string& folder);
  bool isOutsideLocked(const std::string& path) const;
  std::optional<std::string> canonicalLocked(const std::string& path) const;
  void endSubscription(std::uint64_t subscription);
  Events expireArtifactsLocked();
  std::optional<std::vector<protocol::Artifact>> storedArtifactsLocked(const std::string& taskId) const;
  void invalidateDecorations() { ++decorationEpoch_; }
  void dismissalsChangedLocked();
  Clock::WallTime now() const;
  std::string nowText() const;
  std::uint64_t nextToken() { return ++tokens_; }

  mutable std::mutex mutex_;

  const std::shared_ptr<ConnectorRegistry> connectors_;
  AgentIdentity identity_;
  std::unordered_map<std::string, protocol::TaskRecord> tasks_;
  std::map<protocol::TaskSource, std::vector<protocol::Project>> projectsBySource_;
  OutsideProjectRule outsideProjects_;
  const std::shared_ptr<WorktreeResolver> worktrees_;
  std::unordered_map<std::string, Notified> lastNotified_;
  std::set<protocol::TaskSource> syncedSources_;
  std::set<std::string> syncedAcpConnectors_;
  std::unordered_map<std::string, LiveOwnership> owners_;
  std::unordered_map<std::string, Clock::WallTime> handoffDeadlines_;
  std::shared_ptr<AsyncQueue<protocol::Event>> eventContinuation_;
  std::uint64_t eventSubscription_ = 0;
  const std::shared_ptr<Clock> clock_;
  const Executor executor_;
  SystemPermissionInspector systemPermissionInspector_;
  const Clock::Duration systemPermissionInspectionTimeout_;
  std::unordered_map<std::string, protocol::SystemPermissionNotice> systemPermissionsByTask_;
  std::unordered_map<std::string, Inspection> systemPermissionInspections_;
  std::unordered_map<std::string, Clock::WallTime> systemPermissionNotifications_;
  const std::optional<DirectoryProbe> directoryProbe_;
  std::unordered_set<std::string> mobrelTurns_;
  std::unordered_map<std::string, TurnEnds> turnEnds_;
  std::unordered_map<std::string, protocol::FailureDiagnosis> connectorDiagnoses_;
  std::unordered_map<std::string, protocol::FailureDiagnosis> directoryDiagnoses_;
  std::unordered_map<std::string, Inspection> directoryInspections_;
  std::map<std::string, std::vector<StoredArtifact>> artifactsByTask_;
  const std::optional<std::filesystem::path> artifactsURL_;
  const Clock::Duration artifactSaveDelay_;
  ArchiveSave artifactSave_;
  std::map<std::string, std::string> phoneStarted_;
  const std::optional<std::filesystem::path> phoneTasksURL_;
  ArchiveSave phoneTasksSave_;
  std::map<std::string, std::string> hidden_;
  const std::optional<std::filesystem::path> hiddenTasksURL_;
  ArchiveSave hiddenTasksSave_;
  struct TurnInFlight {
    std::string startedAt;
    bool previousRun = false;
    // A previous run's turn: the time by which that run had ended, as its file said (none
    // in a file of an older version). A session updated later went on without this agent.
    std::optional<Clock::WallTime> ownUntil;
    // The record's updatedAt when this run first saw the task: a later change means the
    // session went on (at the computer) after the cut-off turn.
    std::optional<std::string> seenUpdatedAt;
  };
  std::map<std::string, TurnInFlight> turnsInFlight_;
  const std::optional<std::filesystem::path> turnsInFlightURL_;
  ArchiveSave turnsInFlightSave_;
  // Set by the quit-time flush: from then on the file says this run ends now.
  bool turnsFlushedAtQuit_ = false;
  // Written at once (a kill may come any moment after a turn starts), retried like the others.
  void saveTurnsInFlightLocked() { saveNowLocked(Archive::turnsInFlight); }
  bool writeTurnsInFlightLocked();
  bool hasOwnTurnInFlightLocked() const;
  std::unordered_map<std::string, std::vector<std::shared_ptr<ToolRequest>>> toolRequests_;
  // Shows the task's first waiting tool request on a running record without a request of
  // its own, and takes off one that is no longer waiting.
  void overlayToolRequestLocked(protocol::TaskRecord& record) const;
  // The held note in place of the record's last message; on a failed record, the failure's
  // own text first, then the note.
  void overlayDeclinedNoteLocked(protocol::TaskRecord& record) const;
  // Lets a held note go once a turn after the one it was told with begins; keeps the text a
  // failed turn ended with.
  void advanceDeclinedNoteLocked(const protocol::TaskRecord& record);
  struct DeclinedNote {
    std::string text;
    bool told = false;  // shown on a record whose turn had ended
    // What the connector's failed record said (the failure's own text): kept apart, since the
    // records the store keeps already carry the note.
    std::optional<std::string> failure;
  };
  std::unordered_map<std::string, DeclinedNote> declinedNotes_;
  void settleToolRequestsLocked(const std::string& taskId, ToolRequestAnswer answer, const std::string* requestId);
  Events toolRequestsChangedLocked(const std::string& taskId);

  void applyTurnCutOffLocked(protocol::TaskRecord& record);
  void noteTurnEndLocked(const protocol::TaskRecord& record);
  const bool supportsWorktrees_;
  const bool supportsWorkspace_;
  const bool supportsConnectorRestart_;
  const bool supportsProjectParent_;
  const HostIdentity host_;
  std::set<std::string> autoApproveProjects_;
  const std::optional<std::filesystem::path> autoApproveURL_;
  ArchiveSave autoApproveSave_;
  protocol::ListDismissals projectDismissals_;
  std::optional<std::filesystem::path> projectDismissalsURL_;
  std::function<bool()> remoteControlProbe_;
  std::function<void(const std::string&)> onRemoteControlNeeded_;
  std::optional<bool> probedPasswordWaiting_;
  // One probe at a time, outside mutex_.
  std::mutex probeMutex_;

  // Bookkeeping of this implementation.
  std::uint64_t tokens_ = 0;
  // Republishing an unchanged record must not pay for a full decoration: the raw record of
  // the last decoration is kept per task, valid while nothing the decoration reads changed.
  std::uint64_t decorationEpoch_ = 0;
  std::unordered_map<std::string, Memo> memos_;
  mutable std::shared_ptr<const DismissalIndex> dismissalIndex_;
  struct CanonicalEntry {
    std::optional<std::string> canonical;
    Clock::SteadyTime expires;
  };
  mutable std::unordered_map<std::string, CanonicalEntry> canonicalCache_;
  OutsideProjectRule::Canonicalizer canonicalizer_;
};

}  // namespace mobrel::kit
