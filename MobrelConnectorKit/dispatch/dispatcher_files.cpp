// Commands on a task's files: fetching a file the agent mentioned, uploading the working
// changes, and merging a phone worktree back.
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/dispatch/dispatcher_internal.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/agents/transcript_file_refs.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace mobrel::kit {

using namespace dispatcher;
using protocol::ConnectorKind;
using protocol::Message;

// Checks the id's form and the enabled switch only. Whether the task exists, or a connector is
// registered for its kind, is left to the caller.
ConnectorKind CommandDispatcher::checkedKind(const std::string& taskId) const {
  const auto kind = connectorKindFromTaskId(taskId);
  if (!kind) throw refusal("无法识别的任务 id：" + taskId, taskId);
  if (!isEnabled(*kind)) throw refusal(std::string(protocol::toRawValue(*kind)) + " 连接器已停用", taskId);
  return *kind;
}

// Sends one file that an agent message in this conversation mentions, then republishes the
// transcript page it was found on. The checks run from conversation to disk: the message, the path
// among its references, the resolved path, the opened file.
Awaitable<void> CommandDispatcher::fetchFile(const protocol::Command::FetchFile& payload) {
  const std::string& taskId = payload.taskId;
  auto [reader, kind] = messageReader(taskId);
  if (!files_) throw refusal("本机无法取回文件", taskId);
  // The local copy is what gets called after the suspension at readMessages, so that call does not
  // depend on the member staying set.
  const auto files = files_;
  const auto record = store_->task(taskId);
  if (!record) throw refusal("本机没有这个任务：" + taskId, taskId);
  const std::string folder = record->workingDirectory();

  auto page = co_await reader->readMessages(taskId, maxTranscriptPage);
  const auto entry = std::find_if(page.entries.begin(), page.entries.end(),
                                  [&](const TranscriptEntry& e) { return e.message.id == payload.messageId; });
  const std::string notInConversation = "这个文件不在对话里";
  // A message outside the page just read is refused like an unknown one, and so is one whose role
  // is not agent.
  if (entry == page.entries.end() || entry->message.role != Message::Role::agent) throw refusal(notInConversation, taskId);
  const auto refs = TranscriptFileRefs::fileRefs(entry->pathCandidates, folder);
  // The path must equal one of the references derived from that message; existing in the project
  // is not enough.
  if (std::none_of(refs.begin(), refs.end(), [&](const auto& ref) { return ref.path == payload.path; })) {
    throw refusal(notInConversation, taskId);
  }

  const std::string gone = "这个文件已经不在项目里了";
  const auto directory = TranscriptFileRefs::resolveDirectory(folder);
  if (!directory) throw refusal(gone, taskId);
  const auto resolved = TranscriptFileRefs::resolve(payload.path, *directory);
  // The resolved path has to match the requested text exactly, so a path that resolves to some
  // other location is refused as gone.
  if (!resolved || *resolved != payload.path) throw refusal(gone, taskId);
  // The uploader gets the file opened here, once, so the file checked is the file sent.
  auto opened = OpenedFile::openRegular(*resolved);
  if (!opened) throw refusal(gone, taskId);
  co_await files->fetchFile(std::move(*opened));

  // Moving the entries out ends the use of `entry`, which points into them. hasMore is a separate
  // member and can still be read below.
  auto loaded = co_await loadMessages(std::move(page.entries), taskId);
  publishMessages(taskId, std::move(loaded.messages), page.hasMore);
  if (loaded.imagesPending && attachments_) startResend(taskId, kind, reader, maxTranscriptPage);
}

// Returns the artifact id of the uploaded changes. Tasks outside a project are refused before
// anything is uploaded.
Awaitable<std::string> CommandDispatcher::fetchChanges(const std::string& taskId) {
  checkedKind(taskId);
  const auto record = store_->task(taskId);
  if (!record) throw refusal("本机没有这个任务：" + taskId, taskId);
  if (record->outsideProject == true) throw refusal("这个会话不在项目中，没有可看的改动", taskId);
  if (!changes_) throw refusal("本机无法读取改动", taskId);
  const auto changes = changes_;
  std::optional<ManagedWorktree> worktree;
  if (worktrees_) {
    const auto worktrees = worktrees_;
    worktree = co_await worktrees->managedWorktree(record->workingDirectory());
  }
  // In a managed worktree the upload starts from the worktree's own path, which may differ from
  // the folder the task works in.
  const std::string folder = worktree ? worktree->path : record->workingDirectory();
  const auto directory = TranscriptFileRefs::resolveDirectory(folder);
  if (!directory) throw refusal("这个任务的目录已经不在了，或者不能读取", taskId);

  std::exception_ptr failure;
  std::string artifactId;
  try {
    artifactId = co_await changes->uploadChanges(*directory, worktree);
  } catch (...) {
    failure = std::current_exception();
  }
  // git's own words may name paths and file contents.
  if (failure) throw refusal(errorText(failure), taskId, true);
  co_return artifactId;
}

// Merges the task's worktree and hides every task that works in it. The entry in merging_ is the
// lock: isInsideMergingWorktree reads it to refuse starts and task commands, so each way out after
// the insertion has to erase it.
Awaitable<CommandDispatcher::MergeAnswer> CommandDispatcher::mergeWorktree(const std::string& taskId) {
  checkedKind(taskId);
  const auto record = store_->task(taskId);
  if (!record) {
    // A merge that succeeded hides its task, so the same command sent again is answered as done
    // instead of refused.
    if (store_->isHidden(taskId)) co_return MergeAnswer{.taskId = taskId};
    throw refusal("本机没有这个任务：" + taskId, taskId);
  }
  const std::string notMergeable = "这个会话不是从手机开的 worktree，没法合并";
  if (!worktrees_) throw refusal(notMergeable, taskId);
  const auto worktrees = worktrees_;
  // This is the last suspension before the lock is set; adding another one further down would let
  // a start slip in between the checks and the lock.
  const auto found = co_await worktrees->managedWorktree(record->workingDirectory());
  if (!found) throw refusal(notMergeable, taskId);
  const ManagedWorktree worktree = *found;
  const auto users = store_->taskIdsUsingDirectory(worktree.path);

  // From the checks to the lock, one step: a start or task command either registered
  // itself before (and is seen here) or will see the lock.
  const std::string stillRunning = "会话还在进行中，等它停下来再合并";
  if (isBusy(*record) || std::any_of(users.begin(), users.end(), [](const auto& r) { return isBusy(r); })) {
    throw refusal(stillRunning, taskId);
  }
  // The task itself goes in first, then the others sharing the worktree; a command or deletion on
  // one of them blocks the merge too.
  std::set<std::string> ids{taskId};
  for (const auto& user : users) ids.insert(user.id);
  for (const auto& id : ids) {
    if (activeTaskCommands_.count(id) || deletingTasks_.count(id)) throw refusal(stillRunning, taskId);
  }
  // A start under way may have no task record yet, so its claimed directory is checked: a start in
  // /w/a/src blocks a merge of /w/a.
  for (const auto& [directory, count] : activeStartDirectories_) {
    if (isSameOrInside(directory, worktree.path)) throw refusal(stillRunning, taskId);
  }
  // Compared by path because the map is keyed by task id: two tasks in one worktree would
  // otherwise be able to merge it at the same time.
  for (const auto& [id, other] : merging_) {
    if (other.path == worktree.path) throw refusal("这个会话正在合并", taskId);
  }
  merging_.insert_or_assign(taskId, worktree);

  std::exception_ptr failure;
  WorktreeMergeOutcome outcome = WorktreeMergeOutcome::merged;
  try {
    const auto current = store_->task(taskId);
    const auto currentUsers = store_->taskIdsUsingDirectory(worktree.path);
    if ((current && isBusy(*current)) ||
        std::any_of(currentUsers.begin(), currentUsers.end(), [](const auto& r) { return isBusy(r); })) {
      throw refusal(stillRunning, taskId);
    }
    try {
      outcome = co_await worktrees->mergeWorktree(worktree, record->title);
    } catch (...) {
      // git's own words may name paths.
      throw refusal(errorText(std::current_exception()), taskId, true);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    merging_.erase(taskId);
    std::rethrow_exception(failure);
  }
  // The merge itself went through, but the worktree remains. The tasks are not hidden and the lock
  // is dropped, so the user can merge again.
  if (outcome == WorktreeMergeOutcome::mergedButKept) {
    merging_.erase(taskId);
    const std::string why =
        outcome.keptReason.empty() ? "worktree 里又有新的改动，没有删除；可以再合并一次" : outcome.keptReason;
    throw refusal("已经合并到 " + worktree.baseBranch + "，但 " + why, taskId);
  }

  std::set<std::string> merged{taskId};  // ascending string order
  // Asked again after the merge, so the list reflects the store as it is now rather than before
  // the suspension.
  for (const auto& user : store_->taskIdsUsingDirectory(worktree.path)) merged.insert(user.id);
  std::vector<std::pair<std::shared_ptr<TaskConnector>, std::string>> hooks;
  for (const auto& id : merged) {
    store_->hideTask(id);
    if (const auto kind = connectorKindFromTaskId(id)) {
      if (auto found = connectors_.find(*kind); found != connectors_.end()) hooks.emplace_back(found->second, id);
    }
  }
  // The connectors are told in a task of their own, so the answer does not wait for them. The
  // pairs hold shared pointers that keep the connectors alive, and a hook that throws does not
  // keep the next one from running.
  if (!hooks.empty()) {
    auto tell = [hooks = std::move(hooks)]() -> Awaitable<void> {
      for (const auto& [connector, id] : hooks) {
        try {
          co_await connector->didMergeWorktree(id);
        } catch (...) {
        }
      }
    };
    spawnTask(executor_, std::move(tell));
  }
  // Released only after the tasks are hidden, so no command finds them visible and unlocked.
  merging_.erase(taskId);
  co_return MergeAnswer{.taskId = taskId, .note = std::move(outcome.note)};
}

}  // namespace mobrel::kit
