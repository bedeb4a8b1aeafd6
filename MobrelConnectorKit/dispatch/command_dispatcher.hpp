// The one door through which phone commands reach this computer's connectors and services.
//
// An actor: its state lives on its strand and every public operation is awaitable. The
// host builds one, registers each connector as it starts and drops it as it stops, and
// hands every opened Command to dispatch(), which never throws: it answers every command
// with a CommandResult. A command meant for another computer is refused; a repeated command
// id shares the first run and its result (the 200 newest finished ids are remembered;
// running ones always); every other command runs in a task of its own on the dispatcher's
// strand, interleaving with others at each wait. The in-flight marks (merges, deletions,
// task commands, start folders, connector switches) keep the interleavings apart.
//
// dispatch() resumes the caller on its own executor. Awaiting a result neither cancels nor
// hurries the run. Work the dispatcher starts in the background (a transcript re-send after
// image uploads, the connectors' merge hooks) holds it weakly and ends quietly once it is
// gone.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/store/directory_probe.hpp"
#include "MobrelConnectorKit/dispatch/host_services.hpp"
#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/dispatch/system_permission_inspection.hpp"
#include "MobrelProtocol/command.hpp"
#include "MobrelProtocol/snapshot.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mobrel::kit {

class TaskStore;

class CommandDispatcher : public std::enable_shared_from_this<CommandDispatcher> {
 public:
  static constexpr std::size_t maxRememberedCommands = 200;
  static constexpr std::size_t maxErrorLength = 200;  // characters of a result's error text
  static constexpr int maxTranscriptPage = 40;
  // The error text of an ok start or follow-up whose auto-approve switch could not be saved.
  static constexpr std::string_view unsavedAutoApproveText =
      "自动批准设置没能保存到电脑上，会继续重试；保存成功之前电脑重启，会回到原来的设置";

  // The dispatcher's own refusal or failure of a command.
  class DispatchFailure : public std::runtime_error {
   public:
    struct Details {
      std::optional<std::string> taskId;  // overrides the payload's task id in the result
      std::optional<protocol::FailureDiagnosis> diagnosis;
      bool rejectedByDispatcher = true;  // refused before any agent ran: no folder probe
      bool containsPrivateDetail = false;  // the text holds paths or user content
    };
    DispatchFailure(std::string message, Details details);
    explicit DispatchFailure(std::string message) : DispatchFailure(std::move(message), Details{}) {}

    const std::string& message() const noexcept { return message_; }
    const std::optional<std::string>& taskId() const noexcept { return details_.taskId; }
    const std::optional<protocol::FailureDiagnosis>& diagnosis() const noexcept { return details_.diagnosis; }
    bool rejectedByDispatcher() const noexcept { return details_.rejectedByDispatcher; }
    bool containsPrivateDetail() const noexcept { return details_.containsPrivateDetail; }

   private:
    std::string message_;
    Details details_;
  };

  struct Options {
    std::shared_ptr<TaskStore> store;
    std::vector<std::shared_ptr<TaskConnector>> connectors;  // the first of each kind is kept
    std::vector<std::shared_ptr<MessageReader>> readers;     // the first of each kind is kept
    std::shared_ptr<MessageAttachmentResolving> attachments;
    std::shared_ptr<AttachmentReceiving> inbox;
    std::shared_ptr<FileFetching> files;
    std::shared_ptr<WorkingChangesUploading> changes;
    std::shared_ptr<WorktreeManaging> worktrees;
    std::shared_ptr<ConnectorRestarting> restarter;
    SystemPermissionInspector systemPermissionInspector;
    Clock::Duration systemPermissionInspectionTimeout = std::chrono::seconds(10);
    std::optional<DirectoryProbe> directoryProbe;
    std::shared_ptr<Clock> clock;  // finishedAt, fetchedAt and the inspection's limit
    Executor executor;
  };

  static std::shared_ptr<CommandDispatcher> create(Options options);
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  Awaitable<void> setRemoteControl(std::shared_ptr<RemoteControlling> service);
  // Replaces any connector of the same kind. Commands already running keep theirs.
  Awaitable<void> registerConnector(std::shared_ptr<TaskConnector> connector);
  Awaitable<void> unregisterConnector(protocol::ConnectorKind kind);
  Awaitable<void> registerReader(std::shared_ptr<MessageReader> reader);
  Awaitable<void> unregisterReader(protocol::ConnectorKind kind);
  // Inspections started under the previous inspector are discarded when they finish.
  Awaitable<void> setSystemPermissionInspector(SystemPermissionInspector inspector);
  Awaitable<std::size_t> commandCount();

  // Never throws.
  Awaitable<protocol::CommandResult> dispatch(protocol::Command command);

 private:
  struct Entry {
    SpawnedTask<protocol::CommandResult> task;
    bool finished = false;
  };

  // What a task command answers; execute builds the result from it.
  struct TaskCommandAnswer {
    std::optional<std::string> taskId;
    std::int64_t turnCount = 0;
    bool waiveFolderCheck = true;
    // What the phone is told besides, as the result's text.
    std::optional<std::string> note;
  };
  struct MergeAnswer {
    std::string taskId;
    std::string note;  // empty: nothing to tell
  };

  struct TaskRun {
    std::string taskId;  // normalised
    bool runsHere = false;
  };

  using ConnectorBody = std::function<Awaitable<ConnectorOutcome>(std::shared_ptr<TaskConnector>)>;

  struct LoadedMessages {
    std::vector<protocol::Message> messages;
    bool imagesPending = false;
  };

  explicit CommandDispatcher(Options options);

  // ---- dispatch and results (command_dispatcher.cpp); everything below runs on strand_ ----
  Awaitable<protocol::CommandResult> dispatchOnStrand(protocol::Command command);
  void pruneEntries();
  Awaitable<protocol::CommandResult> execute(protocol::Command command);
  Awaitable<protocol::CommandResult> failedResult(const protocol::Command& command, std::exception_ptr error,
                                                  std::uint64_t generation);
  protocol::CommandResult shortFailure(const protocol::Command& command, std::exception_ptr error);
  protocol::CommandResult okResult(const protocol::Command& command, std::optional<std::string> taskId,
                                   std::optional<std::string> artifactId = std::nullopt);
  protocol::CommandResult plainFailure(const protocol::Command& command, std::string text,
                                       std::optional<std::string> taskId = std::nullopt);
  bool targetRunsAgentLocally(const protocol::Command& command) const;
  Awaitable<std::optional<std::string>> commandFolder(const protocol::Command& command);
  std::string nowText() const;

  // ---- connector control (command_dispatcher.cpp) ----
  Awaitable<protocol::CommandResult> setConnectorEnabled(const protocol::Command& command);
  Awaitable<void> restartConnector(protocol::ConnectorKind kind, std::optional<std::string> connectorId);
  Awaitable<std::optional<std::string>> remoteControl(const protocol::Command& command);

  // ---- task commands: routing, start and follow-up (dispatcher_start.cpp) ----
  Awaitable<TaskCommandAnswer> runTaskCommand(const protocol::Command& command);
  Awaitable<TaskCommandAnswer> startTask(const protocol::Command& command);
  Awaitable<TaskCommandAnswer> followUp(const protocol::Command& command);
  Awaitable<LocalImages> prepareImages(const protocol::Command& command,
                                       const std::optional<std::vector<protocol::MessageAttachment>>& attachments,
                                       protocol::ConnectorKind kind);
  void claimStartDirectory(const std::string& path, std::vector<std::string>& claimed);
  void releaseStartDirectories(const std::vector<std::string>& claimed);
  std::string validateProjectParent(const std::string& path) const;
  std::string createProjectFolder(const std::string& name, const std::optional<std::string>& parent) const;

  // ---- approve, interrupt, delete and the shared lookups (dispatcher_task_commands.cpp) ----
  Awaitable<TaskCommandAnswer> approve(const protocol::Command& command);
  Awaitable<TaskCommandAnswer> interrupt(const protocol::Command& command);
  Awaitable<TaskCommandAnswer> deleteTask(const protocol::Command& command);
  std::shared_ptr<TaskConnector> connector(protocol::ConnectorKind kind) const;
  std::pair<std::shared_ptr<MessageReader>, protocol::ConnectorKind> messageReader(const std::string& taskId) const;
  Awaitable<TaskRun> taskConnector(const std::string& taskId, ConnectorBody body);
  bool isMerging(const std::string& taskId, const std::string& folder) const;
  bool isInsideMergingWorktree(const std::string& folder) const;
  std::vector<std::string> taskDirectories(const std::string& projectPath) const;
  std::string normalizedTaskId(const std::string& answered, protocol::ConnectorKind kind) const;
  bool isEnabled(protocol::ConnectorKind kind) const;

  // ---- transcripts (dispatcher_transcripts.cpp) ----
  Awaitable<void> readTranscript(const std::string& taskId, std::optional<std::int64_t> limit);
  Awaitable<LoadedMessages> loadMessages(std::vector<TranscriptEntry> entries, const std::string& taskId);
  void publishMessages(const std::string& taskId, std::vector<protocol::Message> messages, bool hasMore);
  Awaitable<void> fetchMessages(std::string taskId, protocol::ConnectorKind kind, std::shared_ptr<MessageReader> reader,
                                int pageSize);
  void startResend(const std::string& taskId, protocol::ConnectorKind kind, std::shared_ptr<MessageReader> reader,
                   int pageSize);

  // ---- files, changes and merges (dispatcher_files.cpp) ----
  Awaitable<void> fetchFile(const protocol::Command::FetchFile& payload);
  Awaitable<std::string> fetchChanges(const std::string& taskId);
  Awaitable<MergeAnswer> mergeWorktree(const std::string& taskId);
  protocol::ConnectorKind checkedKind(const std::string& taskId) const;

  const std::shared_ptr<TaskStore> store_;
  const std::shared_ptr<Clock> clock_;
  const Executor executor_;
  Strand strand_;
  std::map<protocol::ConnectorKind, std::shared_ptr<TaskConnector>> connectors_;
  std::map<protocol::ConnectorKind, std::shared_ptr<MessageReader>> readers_;
  const std::shared_ptr<MessageAttachmentResolving> attachments_;
  const std::shared_ptr<AttachmentReceiving> inbox_;
  const std::shared_ptr<FileFetching> files_;
  const std::shared_ptr<WorkingChangesUploading> changes_;
  const std::shared_ptr<WorktreeManaging> worktrees_;
  std::unordered_map<std::string, ManagedWorktree> merging_;
  std::unordered_map<std::string, int> activeTaskCommands_;
  std::unordered_set<std::string> deletingTasks_;
  std::map<std::string, int> activeStartDirectories_;
  std::shared_ptr<RemoteControlling> remoteControl_;
  const std::shared_ptr<ConnectorRestarting> restarter_;
  std::set<protocol::ConnectorRef> restartingConnectors_;
  const std::optional<DirectoryProbe> directoryProbe_;
  SystemPermissionInspector systemPermissionInspector_;
  const Clock::Duration systemPermissionInspectionTimeout_;
  std::uint64_t systemPermissionGeneration_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;
};

}  // namespace mobrel::kit
