// Approve, interrupt and delete, and the lookups every task command shares.
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/dispatch/dispatcher_internal.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <algorithm>
#include <utility>

namespace mobrel::kit {

using namespace dispatcher;
using protocol::Command;
using protocol::ConnectorKind;

namespace {

std::string rawKind(ConnectorKind kind) { return std::string(protocol::toRawValue(kind)); }

}  // namespace

// ---------------------------------------------------------------- lookups

bool CommandDispatcher::isEnabled(ConnectorKind kind) const {
  // ACP passes whatever the registry says about it.
  return kind == ConnectorKind::acp || store_->connectorRegistry()->isEnabled(kind);
}

// Looks up a connector that may be used now. A missing one is reported before a disabled one, and
// these refusals carry no task id; taskConnector calls this before its own wrapping begins, so
// they reach its caller unchanged.
std::shared_ptr<TaskConnector> CommandDispatcher::connector(ConnectorKind kind) const {
  auto found = connectors_.find(kind);
  if (found == connectors_.end()) throw refusal("本机没有 " + rawKind(kind) + " 连接器");
  if (!isEnabled(kind)) throw refusal(rawKind(kind) + " 连接器已停用");
  return found->second;
}

// Readers are registered separately from connectors, so a kind may have one without the other.
std::pair<std::shared_ptr<MessageReader>, ConnectorKind> CommandDispatcher::messageReader(const std::string& taskId) const {
  const auto kind = connectorKindFromTaskId(taskId);
  if (!kind) throw refusal("无法识别的任务 id：" + taskId, taskId);
  auto found = readers_.find(*kind);
  if (found == readers_.end()) throw refusal("本机读不了 " + rawKind(*kind) + " 的对话记录", taskId);
  if (!isEnabled(*kind)) throw refusal(rawKind(*kind) + " 连接器已停用", taskId);
  return {found->second, *kind};
}

bool CommandDispatcher::isInsideMergingWorktree(const std::string& folder) const {
  for (const auto& [id, worktree] : merging_) {
    if (isSameOrInside(folder, worktree.path)) return true;
  }
  return false;
}

// Matches the merging task itself and also other tasks whose folder lies in the worktree being
// merged.
bool CommandDispatcher::isMerging(const std::string& taskId, const std::string& folder) const {
  return merging_.count(taskId) > 0 || isInsideMergingWorktree(folder);
}

// Drops recorded folders that no longer exist as directories. startTask depends on this when it
// counts the candidates that can replace a missing project path.
std::vector<std::string> CommandDispatcher::taskDirectories(const std::string& projectPath) const {
  std::vector<std::string> out;
  for (auto& folder : store_->taskDirectories(projectPath)) {
    if (isDirectory(folder)) out.push_back(std::move(folder));
  }
  return out;
}

std::string CommandDispatcher::normalizedTaskId(const std::string& answered, ConnectorKind kind) const {
  const std::string trimmed = protocol::unicode::trimmed(answered);
  if (trimmed.empty()) throw refusal(rawKind(kind) + " 连接器没有返回任务 id");
  // An id that already names this kind is kept, apart from the trimming. Anything else, including
  // an id that reads as another kind's, goes through makeTaskId.
  if (connectorKindFromTaskId(trimmed) == kind) return trimmed;
  return makeTaskId(kind, trimmed);
}

// Shared frame for follow-up, approve and interrupt: guards, count, ownership, body, then the same
// steps back. The count and the claim must be undone on success and failure alike, or a later
// deletion or merge would be refused as still running.
Awaitable<CommandDispatcher::TaskRun> CommandDispatcher::taskConnector(const std::string& taskId, ConnectorBody body) {
  const auto kind = connectorKindFromTaskId(taskId);
  if (!kind) throw refusal("无法识别的任务 id：" + taskId, taskId);
  const auto taskConnector = connector(*kind);
  const auto record = store_->task(taskId);
  if (!record) throw refusal("本机没有这个任务：" + taskId, taskId);

  // The guards and the count form one step, so a deletion or merge either comes first (and
  // refuses us here) or sees the count.
  if (deletingTasks_.count(taskId)) throw refusal("这个会话正在删除", taskId);
  if (isMerging(taskId, record->workingDirectory())) throw refusal("这个会话正在合并", taskId);
  ++activeTaskCommands_[taskId];
  // Claimed before the body runs, so the task is already owned while the connector works on it.
  store_->claimLiveOwnership(taskId);

  std::exception_ptr failure;
  std::optional<ConnectorOutcome> outcome;
  std::string normalized;
  try {
    // `body` is a by-value parameter and lives in this coroutine's frame. The lambda coroutines
    // read their captures through it, so it must last until the await ends.
    outcome = co_await body(taskConnector);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    try {
      normalized = normalizedTaskId(outcome->taskId, taskConnector->kind());
    } catch (...) {
      failure = std::current_exception();
    }
  }

  auto leave = [this, &taskId] {
    // Erased at zero, because the deletion and merge guards only ask whether an entry exists. With
    // two commands running, the first to leave takes 2 to 1 and the task stays guarded.
    auto count = activeTaskCommands_.find(taskId);
    if (count != activeTaskCommands_.end() && --count->second <= 0) activeTaskCommands_.erase(count);
  };

  if (failure) {
    store_->releaseLiveOwnership(taskId);
    leave();
    // A cancellation goes on unwrapped, so callers can still recognise it.
    if (isCancellation(failure)) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const DispatchFailure& inner) {
      // Rebuilt only to add the task id; the diagnosis, the rejected flag and the privacy flag are
      // taken over.
      throw DispatchFailure(inner.message(), {.taskId = taskId,
                                              .diagnosis = inner.diagnosis(),
                                              .rejectedByDispatcher = inner.rejectedByDispatcher(),
                                              .containsPrivateDetail = inner.containsPrivateDetail()});
    } catch (...) {
      // The error came out of the body or the connector, so it does not count as the dispatcher's
      // own rejection.
      throw DispatchFailure(errorText(failure), {.taskId = taskId,
                                                 .diagnosis = diagnosisOf(failure),
                                                 .rejectedByDispatcher = false,
                                                 .containsPrivateDetail = holdsPrivateDetail(failure)});
    }
  }

  // The connector may answer with a different id, which then needs a claim of its own.
  if (normalized != taskId) store_->claimLiveOwnership(normalized);
  if (outcome->runsUnderMobrel && !outcome->turnOutlivesAgent) store_->noteTurnInFlight(normalized);
  const bool keepAnswered = outcome->retainsLiveOwnership;
  // Take an asked id A. Answer A, retained: the claim stays. Answer B, retained: A is released and
  // B kept. Not retained: A is released here, and B, if different, on the next line. No claim is
  // released twice.
  if (!(keepAnswered && normalized == taskId)) store_->releaseLiveOwnership(taskId);
  if (normalized != taskId && !keepAnswered) store_->releaseLiveOwnership(normalized);
  const bool runsHere = outcome->runsUnderMobrel && taskConnector->runsAgentLocally();
  leave();
  co_return TaskRun{.taskId = normalized, .runsHere = runsHere};
}

// ---------------------------------------------------------------- approve and interrupt

Awaitable<CommandDispatcher::TaskCommandAnswer> CommandDispatcher::approve(const Command& command) {
  const auto payload = *command.approve;
  // The host's own tools ask the phone too (a preview's command): their answers stay here.
  if (TaskStore::isToolRequestId(payload.requestId)) {
    const bool allow = payload.decision == protocol::CommandApprove::Decision::allow;
    // False means that no open request matched, which is reported as expired. A request answered
    // here involves no connector and takes none of taskConnector's guards.
    if (!store_->answerToolRequest(payload.taskId, payload.requestId, allow)) {
      throw refusal("审批请求 " + payload.requestId + " 已失效：所属轮次已经结束，或者它已经被回答过了", payload.taskId);
    }
    co_return TaskCommandAnswer{.taskId = payload.taskId};
  }
  // Captures a copy of the payload, since the coroutine reads it after it has been suspended.
  ConnectorBody body = [payload](std::shared_ptr<TaskConnector> connector) -> Awaitable<ConnectorOutcome> {
    co_return co_await connector->approveWithAnswers(payload.taskId, payload.requestId, payload.decision,
                                                     payload.answers);
  };
  const auto run = co_await taskConnector(payload.taskId, std::move(body));
  co_return TaskCommandAnswer{.taskId = run.taskId};
}

// Goes through the same guards as a follow-up, so a task being deleted or merged cannot be
// interrupted.
Awaitable<CommandDispatcher::TaskCommandAnswer> CommandDispatcher::interrupt(const Command& command) {
  const std::string taskId = command.interrupt->taskId;
  ConnectorBody body = [taskId](std::shared_ptr<TaskConnector> connector) -> Awaitable<ConnectorOutcome> {
    co_return co_await connector->interrupt(taskId);
  };
  const auto run = co_await taskConnector(taskId, std::move(body));
  co_return TaskCommandAnswer{.taskId = run.taskId};
}

// ---------------------------------------------------------------- delete

Awaitable<CommandDispatcher::TaskCommandAnswer> CommandDispatcher::deleteTask(const Command& command) {
  const std::string taskId = command.deleteTask->taskId;
  // A task that is already hidden counts as deleted, so the command can be repeated without an
  // error.
  if (store_->isHidden(taskId)) co_return TaskCommandAnswer{.taskId = taskId};
  const auto record = store_->task(taskId);
  if (!record) throw refusal("本机没有这个会话", taskId);

  // The guards, the connector checks and the mark form one step.
  const std::string stillRunning = "会话还在进行中，等它停下来再删除";
  // A second deletion of the same task is refused with the same text as a running session, because
  // the first one still holds the mark.
  if (isBusy(*record) || activeTaskCommands_.count(taskId) || isMerging(taskId, record->workingDirectory()) ||
      deletingTasks_.count(taskId)) {
    throw refusal(stillRunning, taskId);
  }
  const auto kind = record->connectorRef().kind();
  const auto deleting = connector(kind);
  const auto deletingKind = deleting->kind();
  // Checked before the mark is set, so this refusal has nothing to clean up.
  if (deletingKind != ConnectorKind::codex && deletingKind != ConnectorKind::claude) {
    throw refusal("这个 Agent 不支持删除电脑端会话", taskId);
  }
  deletingTasks_.insert(taskId);

  std::exception_ptr failure;
  std::string note;
  try {
    const auto current = store_->task(taskId);
    if (!current || isBusy(*current)) throw refusal(stillRunning, taskId);
    // The order matters: if the connector fails to delete, the task has not been hidden and
    // remains available for another try.
    co_await deleting->deleteTask(taskId);
    store_->hideTask(taskId);
    // A worktree that no task works in any more is done with: the manager moves it to the
    // trash (a removal never fails).
    if (const auto worktrees = worktrees_) {
      if (const auto managed = co_await worktrees->managedWorktree(current->workingDirectory())) {
        // A start may have claimed a folder in the worktree before the store knows a task there,
        // so the claims are checked besides the records.
        const bool starting = std::any_of(activeStartDirectories_.begin(), activeStartDirectories_.end(),
                                          [&](const auto& entry) { return isSameOrInside(entry.first, managed->path); });
        // With two tasks in one worktree, deleting the first leaves it in place; deleting the
        // second finds no user left and removes it, unless a start or merge is using it.
        if (store_->taskIdsUsingDirectory(managed->path).empty() && !starting &&
            !isInsideMergingWorktree(managed->path)) {
          note = co_await worktrees->removeWorktree(*managed);
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared before the rethrow, so a failed deletion does not lock the task.
  deletingTasks_.erase(taskId);
  if (failure) std::rethrow_exception(failure);
  co_return TaskCommandAnswer{.taskId = taskId, .note = note.empty() ? std::nullopt : std::optional(std::move(note))};
}

}  // namespace mobrel::kit
