// Routing of the task commands, and the start and follow-up roads.
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/dispatch/dispatcher_internal.hpp"
#include "MobrelConnectorKit/dispatch/new_project_folder.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <unistd.h>

#include <utility>

namespace mobrel::kit {

using namespace dispatcher;
using protocol::Command;
using protocol::ConnectorKind;

namespace {

std::string missingPayload(Command::Kind kind) { return "缺少 " + std::string(protocol::toRawValue(kind)) + " 载荷"; }

// Both the start and the follow-up road ask this before they touch a project's switch.
bool canAutoApprove(ConnectorKind kind) { return kind == ConnectorKind::codex || kind == ConnectorKind::claude; }

// A new project's folder that its failed start leaves empty goes again, so that the same start
// sent once more is not refused as an existing folder that no project list shows. rmdir takes
// only an empty folder: whatever an agent wrote there stays.
void removeIfEmpty(const std::optional<std::string>& createdFolder) {
  if (createdFolder) ::rmdir(createdFolder->c_str());
}

}  // namespace

// Routes a command to its handler. Reads and file fetches publish their results themselves, so
// their answer only echoes the task id.
Awaitable<CommandDispatcher::TaskCommandAnswer> CommandDispatcher::runTaskCommand(const Command& command) {
  if (!command.hasPayload()) {
    // These four kinds have no case in the switch below either: with or without a payload they get
    // an empty answer. Any other kind that arrives without its payload is refused, which is what
    // lets the cases below dereference it unchecked.
    switch (command.kind) {
      case Command::Kind::setConnectorEnabled:
      case Command::Kind::fetchChanges:
      case Command::Kind::remoteControl:
      case Command::Kind::restartConnector:
        co_return TaskCommandAnswer{};
      default:
        throw refusal(missingPayload(command.kind));
    }
  }
  switch (command.kind) {
    case Command::Kind::startTask:
      co_return co_await startTask(command);
    case Command::Kind::followUp:
      co_return co_await followUp(command);
    case Command::Kind::approve:
      co_return co_await approve(command);
    case Command::Kind::interrupt:
      co_return co_await interrupt(command);
    case Command::Kind::fetchMessages:
      co_await readTranscript(command.fetchMessages->taskId, command.fetchMessages->limit);
      co_return TaskCommandAnswer{.taskId = command.fetchMessages->taskId};
    case Command::Kind::fetchFile:
      co_await fetchFile(*command.fetchFile);
      co_return TaskCommandAnswer{.taskId = command.fetchFile->taskId};
    case Command::Kind::mergeWorktree:
    {
      auto merged = co_await mergeWorktree(command.mergeWorktree->taskId);
      // An empty note becomes no note at all, so the answer does not carry a blank text.
      co_return TaskCommandAnswer{.taskId = std::move(merged.taskId),
                                  .note = merged.note.empty() ? std::nullopt : std::optional(std::move(merged.note))};
    }
    case Command::Kind::deleteTask:
      co_return co_await deleteTask(command);
    case Command::Kind::removeProject:
      store_->removeProject(command.removeProject->projectPath);
      co_return TaskCommandAnswer{};
    default:
      co_return TaskCommandAnswer{};
  }
}

Awaitable<LocalImages> CommandDispatcher::prepareImages(
    const Command& command, const std::optional<std::vector<protocol::MessageAttachment>>& attachments,
    ConnectorKind kind) {
  // Tested before the agent kind, so a text-only prompt passes for agents that take no images and
  // on a host without an inbox.
  if (!attachments || attachments->empty()) co_return LocalImages{};
  if (kind == ConnectorKind::hermes || kind == ConnectorKind::pi || kind == ConnectorKind::openclaw ||
      kind == ConnectorKind::dsh) {
    throw refusal("这个 Agent 暂不支持发图");
  }
  if (!inbox_) throw refusal("本机无法接收图片");
  const auto inbox = inbox_;
  co_return co_await inbox->receive(command.id, *attachments, command.agentId);
}

// Turns a folder error into a refusal marked as private detail, as its text may name a path.
std::string CommandDispatcher::validateProjectParent(const std::string& path) const {
  try {
    return NewProjectFolder::validateParent(path, store_->supportsProjectParent());
  } catch (const NewProjectFolderError& error) {
    throw refusal(error.what(), std::nullopt, true);
  }
}

std::string CommandDispatcher::createProjectFolder(const std::string& name, const std::optional<std::string>& parent) const {
  try {
    // A chosen parent replaces the configured projects root: the root is passed only when no
    // parent was given.
    return NewProjectFolder::create(name, parent, parent ? std::nullopt : store_->projectsRoot(), store_->homeDirectory());
  } catch (const NewProjectFolderError& error) {
    throw refusal(error.what(), std::nullopt, true);
  }
}

// Counts claims instead of keeping a set, because two starts may use one directory. `claimed`
// lists what this start took, so that the release undoes exactly that.
void CommandDispatcher::claimStartDirectory(const std::string& path, std::vector<std::string>& claimed) {
  claimed.push_back(path);
  ++activeStartDirectories_[path];
}

void CommandDispatcher::releaseStartDirectories(const std::vector<std::string>& claimed) {
  for (const auto& path : claimed) {
    auto found = activeStartDirectories_.find(path);
    // With two starts in /p the count is 2: the first release leaves 1 and keeps the entry, the
    // second reaches 0 and erases it. A path without an entry counts as 1, ends at 0 and changes
    // nothing.
    const int left = (found == activeStartDirectories_.end() ? 1 : found->second) - 1;
    if (left > 0) {
      found->second = left;
    } else if (found != activeStartDirectories_.end()) {
      activeStartDirectories_.erase(found);
    }
  }
}

// Runs in phases: checks, images, project folder, directory claim, worktree, agent, clean-up or
// ownership. Once a directory is claimed, errors are stored in `failure` instead of leaving at
// once, so that a single block undoes the work and releases the claims; co_await is not allowed
// inside a catch handler, so the clean-up could not run there.
Awaitable<CommandDispatcher::TaskCommandAnswer> CommandDispatcher::startTask(const Command& command) {
  const auto& payload = *command.startTask;

  // Front checks: nothing is claimed or created yet.
  const auto kind = protocol::fromRawValue<ConnectorKind>(protocol::toRawValue(payload.source));
  if (!kind) throw refusal("未知的任务来源 " + std::string(protocol::toRawValue(payload.source)));
  const auto startConnector = connector(*kind);

  std::shared_ptr<MultiAgentConnector> acpTarget;
  if (*kind == ConnectorKind::acp) {
    acpTarget = std::dynamic_pointer_cast<MultiAgentConnector>(startConnector);
    // ACP hosts several agents behind one connector, so the start has to say which one. acpTarget
    // stays null for the other kinds and later decides which start call is made.
    if (!payload.connectorId || !acpTarget) throw refusal("ACP 任务缺少 connectorId");
    co_await acpTarget->ensureCanStartTask(*payload.connectorId);
  }

  const ModelSelection selection{.model = payload.model, .effort = payload.effort};
  // A model or effort is accepted only when the registry lists models for the kind, and not for
  // ACP.
  if (selection.isChoice() && (acpTarget || !store_->connectorRegistry()->models(*kind))) {
    throw refusal("这个 agent 不能从手机选模型");
  }
  // Tests presence, not value: even an explicit "off" is refused for an agent that has no such
  // switch.
  if (payload.autoApprove && !canAutoApprove(*kind)) throw refusal("这个 agent 不支持自动批准");
  // Switching on needs a project to attach the setting to. A new project is let through because
  // its folder does not exist yet.
  if (payload.autoApprove == true && !payload.newProject && !store_->projectRoot(payload.projectPath)) {
    throw refusal("不在项目中的会话不能开自动批准");
  }
  std::optional<std::string> parent;
  if (payload.newProjectParent) {
    if (!payload.newProject) throw refusal("newProjectParent 只能和 newProject 一起用");
    parent = validateProjectParent(*payload.newProjectParent);
  }
  // Awaited before any folder is created or claimed, so a refused or failed image leaves nothing
  // to undo.
  auto images = co_await prepareImages(command, payload.attachments, *kind);

  // The project path.
  std::string path;
  std::optional<std::string> createdFolder;
  if (payload.newProject) {
    path = createProjectFolder(*payload.newProject, parent);
    createdFolder = path;
  } else {
    path = payload.projectPath;
    // A blank path means the home directory, except for OpenClaw, where it is passed on as it is.
    if (*kind != ConnectorKind::openclaw && protocol::unicode::trimmed(path).empty()) path = store_->homeDirectory();
    if (!path.empty() && !exists(path)) {
      // The project folder is gone, but tasks may still have folders of their own. One such folder
      // is used in its place, two or more are ambiguous and refused, and none falls through to the
      // missing-project failure below.
      const auto folders = taskDirectories(path);
      if (folders.size() >= 2) throw refusal("这个项目只在多个 worktree 中存在，请在其中一个会话里继续聊天");
      if (folders.size() == 1) path = folders.front();
    }
    // Refused here for every agent alike: some would otherwise run in no folder at all and
    // report the turn as done. Only OpenClaw's empty path (its gateway's own workspace) passes.
    if (!path.empty() && !isDirectory(path)) {
      throw ConnectorError::projectFolder(protocol::FailureDiagnosis::projectMissing(), path);
    }
  }

  // Claiming the directories: the merge guard and the claim form one step.
  const std::string canonical = canonicalPath(path);
  // Nothing may suspend between this test and the claim. mergeWorktree tests the claims and then
  // sets its lock in one step as well, so whichever comes second sees the other.
  if (isInsideMergingWorktree(canonical)) {
    removeIfEmpty(createdFolder);
    throw refusal("这个会话正在合并");
  }
  std::vector<std::string> claimed;
  claimStartDirectory(canonical, claimed);

  // The auto-approve switch is applied before the start (the agent may ask for approval
  // before the start returns). It is the phone's setting for the project, not part of the
  // start, so a failed start leaves it as the phone set it: putting back an "on" that the
  // phone just switched off would approve for an agent that may still be running there.
  std::optional<WorktreeCreation> creation;
  std::exception_ptr failure;
  std::optional<ConnectorOutcome> outcome;
  std::string workingDirectory = path;
  try {
    if (payload.autoApprove) {
      // Looked up from the resolved path, so it also works for a folder just created. Without a
      // matching project the switch is left alone.
      if (auto project = store_->projectRoot(path)) store_->setAutoApprove(*payload.autoApprove, *project);
    }
    if (payload.worktree == true && worktrees_) {
      const auto worktrees = worktrees_;
      // The result may be empty; the task then works in the project folder itself.
      creation = co_await worktrees->createWorktree(path);
      if (creation) workingDirectory = creation->workingDirectory;
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // Stays false when createWorktree throws: `creation` was not assigned then, so there is no
  // worktree to remove.
  bool removeCreated = false;
  if (!failure) {
    // Without a worktree the task works in the project folder resolved above.
    const std::string workingCanonical = workingDirectory == path ? canonical : canonicalPath(workingDirectory);
    // The suspension above gave a merge time to begin, so the guard is repeated for the final
    // folder.
    if (isInsideMergingWorktree(workingCanonical)) {
      failure = std::make_exception_ptr(refusal("这个会话正在合并"));
      removeCreated = true;
    } else if (workingCanonical != canonical) {
      // The worktree is claimed in addition to the project folder, and both stay claimed until the
      // start ends. Equal paths are not counted twice.
      claimStartDirectory(workingCanonical, claimed);
    }
  }

  if (!failure) {
    try {
      if (acpTarget) {
        outcome = co_await acpTarget->startTask(*payload.connectorId, workingDirectory, payload.prompt, std::move(images));
      } else {
        outcome = co_await startConnector->startTaskWithModel(workingDirectory, payload.prompt, std::move(images),
                                                              selection);
      }
    } catch (...) {
      failure = std::current_exception();
      removeCreated = true;
    }
  }

  std::string taskId;
  bool agentMayRun = false;
  if (!failure) {
    try {
      // An unusable id comes after the connector has already returned, so an agent may be at work.
      // Neither the worktree nor the new folder is removed in this case.
      taskId = normalizedTaskId(outcome->taskId, *kind);
    } catch (...) {
      failure = std::current_exception();  // the worktree stays: the agent may have started in it
      agentMayRun = true;
    }
  }

  if (failure) {
    if (removeCreated && creation) {
      try {
        // A failing removal is swallowed so that the caller gets the error that made the start
        // fail.
        co_await worktrees_->removeWorktree(creation->worktree);
      } catch (...) {
      }
    }
    // Follows the worktree's removal, and rmdir leaves a folder with content in place.
    if (!agentMayRun) removeIfEmpty(createdFolder);
    releaseStartDirectories(claimed);
    std::rethrow_exception(failure);
  }

  // Ownership is claimed before the turn is noted and given back at once if the connector does not
  // retain it.
  store_->claimLiveOwnership(taskId);
  // A turn that can outlive its agent is not recorded as in flight, nor is one that runs outside
  // Mobrel.
  if (outcome->runsUnderMobrel && !outcome->turnOutlivesAgent) store_->noteTurnInFlight(taskId);
  if (!outcome->retainsLiveOwnership) store_->releaseLiveOwnership(taskId);
  // Both must hold: Mobrel runs the turn and the connector's agent is on this machine. Otherwise
  // the answer waives the folder check.
  const bool runsHere = outcome->runsUnderMobrel && startConnector->runsAgentLocally();
  releaseStartDirectories(claimed);
  co_return TaskCommandAnswer{.taskId = taskId, .turnCount = 0, .waiveFolderCheck = !runsHere};
}

// Continues a task. What can be refused from the record alone is refused here; the rest happens in
// a body that taskConnector runs once its guards have passed and the command is counted.
Awaitable<CommandDispatcher::TaskCommandAnswer> CommandDispatcher::followUp(const Command& command) {
  const auto& payload = *command.followUp;
  if (auto record = store_->task(payload.taskId); record && record->worktreePath && !exists(*record->worktreePath)) {
    throw refusal("这个会话所在的 worktree 已经删掉了，没法在原来的目录里续聊：" + *record->worktreePath, payload.taskId,
                  true);
  }

  std::optional<std::string> autoApproveProject;
  if (payload.autoApprove) {
    // An unknown task is not reported here, because taskConnector refuses it below.
    if (auto record = store_->task(payload.taskId)) {
      const auto kind = protocol::fromRawValue<ConnectorKind>(protocol::toRawValue(record->source));
      if (!kind || !canAutoApprove(*kind)) throw refusal("这个 agent 不支持自动批准", payload.taskId);
      if (record->outsideProject == true) {
        // Outside a project "on" is refused, while "off" is accepted and has no effect, since
        // autoApproveProject stays empty.
        if (*payload.autoApprove) throw refusal("不在项目中的会话不能开自动批准", payload.taskId);
      } else {
        autoApproveProject = record->projectPath;
      }
    }
  }

  // Shared because the body writes it inside another coroutine and this function reads it after
  // that has finished.
  auto turnCount = std::make_shared<std::int64_t>(0);
  // The command is captured by value and `self` keeps the dispatcher alive, so both last across
  // the suspensions in the body.
  ConnectorBody body = [self = shared_from_this(), command, autoApproveProject,
                        turnCount](std::shared_ptr<TaskConnector> connector) -> Awaitable<ConnectorOutcome> {
    const auto& payload = *command.followUp;
    // As on the start road, a failed follow-up leaves the switch as the phone set it.
    if (payload.autoApprove && autoApproveProject) {
      // Set inside the body, so a follow-up turned away by the deletion or merge guard does not
      // change the switch.
      self->store_->setAutoApprove(*payload.autoApprove, *autoApproveProject);
    }
    // Images come before the turn count is taken, so turns that end during the download are
    // already included in the count.
    auto images = co_await self->prepareImages(command, payload.attachments, connector->kind());
    *turnCount = self->store_->turnEndCount(payload.taskId);
    ModelSelection selection{.model = payload.model, .effort = payload.effort};
    co_return co_await connector->followUpWithModel(payload.taskId, payload.prompt, std::move(images),
                                                    std::move(selection));
  };
  const auto run = co_await taskConnector(payload.taskId, std::move(body));
  // The count belongs to the task asked for. If the connector answers with another id, or the turn
  // does not run here, 0 is reported: a count of 5 for task A says nothing about task B.
  const bool sameTask = run.taskId == payload.taskId;
  co_return TaskCommandAnswer{.taskId = run.taskId,
                              .turnCount = run.runsHere && sameTask ? *turnCount : 0,
                              .waiveFolderCheck = !run.runsHere};
}

}  // namespace mobrel::kit
