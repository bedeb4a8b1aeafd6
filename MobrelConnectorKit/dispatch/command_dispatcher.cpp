/*
 * Runs commands addressed to this computer and answers each with a CommandResult. dispatch moves
 * to the strand, where a repeated command id joins the run already remembered and a new one starts
 * a task around execute. execute picks the handler by kind, and exceptions become failed results,
 * with a diagnosis or a permission notice where one applies. The members are changed on the
 * strand, but other commands can run during every co_await, so steps that span one rely on claims
 * in a set, on local copies or on a generation number checked again afterwards.
 */
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"

#include "MobrelConnectorKit/dispatch/dispatcher_internal.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

namespace mobrel::kit {

using protocol::Command;
using protocol::CommandResult;
using protocol::ConnectorKind;
using protocol::ConnectorRef;
using protocol::TaskSource;

namespace dispatcher {

// Marks the failure as the dispatcher's own decision. failedResult then does not probe the task's
// folder, since the agent was not what failed.
DispatchFailure refusal(std::string message, std::optional<std::string> taskId, bool privateDetail) {
  return DispatchFailure(std::move(message), {.taskId = std::move(taskId),
                                              .diagnosis = std::nullopt,
                                              .rejectedByDispatcher = true,
                                              .containsPrivateDetail = privateDetail});
}

// The kind and the payload are tested separately, so a command that lacks its payload gives
// nullopt instead of reading an empty optional. Kinds that are not listed, startTask among them,
// give nullopt too.
std::optional<std::string> payloadTaskId(const Command& command) {
  switch (command.kind) {
    case Command::Kind::followUp:
      if (command.followUp) return command.followUp->taskId;
      break;
    case Command::Kind::approve:
      if (command.approve) return command.approve->taskId;
      break;
    case Command::Kind::interrupt:
      if (command.interrupt) return command.interrupt->taskId;
      break;
    case Command::Kind::fetchMessages:
      if (command.fetchMessages) return command.fetchMessages->taskId;
      break;
    case Command::Kind::fetchFile:
      if (command.fetchFile) return command.fetchFile->taskId;
      break;
    case Command::Kind::fetchChanges:
      if (command.fetchChanges) return command.fetchChanges->taskId;
      break;
    case Command::Kind::mergeWorktree:
      if (command.mergeWorktree) return command.mergeWorktree->taskId;
      break;
    case Command::Kind::deleteTask:
      if (command.deleteTask) return command.deleteTask->taskId;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Rethrowing is the way to reach the type inside an exception_ptr. The specific handlers must
// stand before std::exception, because DispatchFailure derives from it and the first matching
// handler wins.
std::string errorText(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const DispatchFailure& failure) {
    return failure.message();
  } catch (const ConnectorError& failure) {
    return failure.message();
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "未知错误";
  }
}

bool holdsPrivateDetail(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const DispatchFailure& failure) {
    return failure.containsPrivateDetail();
  } catch (const ConnectorError& failure) {
    return failure.containsPrivateDetail();
  } catch (...) {
    // An exception of an unknown type may quote paths or user text, so it counts as private and
    // failedResult logs it through privateText.
    return true;
  }
}

bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    // Only Asio's aborted code counts as a cancellation; other system errors are ordinary
    // failures.
    return failure.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

bool isBusy(const protocol::TaskRecord& record) {
  using protocol::TaskStatus;
  return record.status == TaskStatus::running || record.status == TaskStatus::waitingApproval ||
         record.status == TaskStatus::waitingInput;
}

// Compares text only, so links must be resolved beforehand. The closing slash in the prefix keeps
// "/a/bc" from being inside "/a/b".
bool isSameOrInside(std::string_view folder, std::string_view directory) {
  if (folder == directory) return true;
  const std::string prefix = directory == "/" ? std::string("/") : std::string(directory) + "/";
  return folder.size() > prefix.size() && folder.starts_with(prefix);
}

// Falls back to the given path when it cannot be resolved, for instance because it does not exist;
// the result is then not canonical.
std::string canonicalPath(const std::string& path) {
  if (path.empty()) return path;
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return path;
  return real;
}

bool exists(const std::string& path) {
  struct stat info {};
  // stat follows links, so a link whose target is gone counts as absent, and in isDirectory a link
  // to a folder counts as a folder.
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace dispatcher

using namespace dispatcher;

namespace {

const auto& logger() {
  static const auto log = platform::log("dispatcher");
  return log;
}

}  // namespace

CommandDispatcher::DispatchFailure::DispatchFailure(std::string message, Details details)
    : std::runtime_error(message), message_(std::move(message)), details_(std::move(details)) {}

std::shared_ptr<CommandDispatcher> CommandDispatcher::create(Options options) {
  // The methods call shared_from_this, which needs an object that a shared_ptr already owns.
  return std::shared_ptr<CommandDispatcher>(new CommandDispatcher(std::move(options)));
}

CommandDispatcher::CommandDispatcher(Options options)
    : store_(std::move(options.store)),
      clock_(options.clock ? std::move(options.clock) : RealClock::shared()),
      executor_(options.executor),
      strand_(makeStrand(options.executor)),
      attachments_(std::move(options.attachments)),
      inbox_(std::move(options.inbox)),
      files_(std::move(options.files)),
      changes_(std::move(options.changes)),
      worktrees_(std::move(options.worktrees)),
      restarter_(std::move(options.restarter)),
      directoryProbe_(std::move(options.directoryProbe)),
      systemPermissionInspector_(std::move(options.systemPermissionInspector)),
      systemPermissionInspectionTimeout_(options.systemPermissionInspectionTimeout) {
  // The first connector of a kind wins here, because try_emplace leaves an existing entry alone;
  // registerConnector replaces it instead. Readers follow the same two rules, and null entries are
  // skipped.
  for (auto& connector : options.connectors) {
    if (connector) connectors_.try_emplace(connector->kind(), std::move(connector));
  }
  for (auto& reader : options.readers) {
    if (reader) readers_.try_emplace(reader->kind(), std::move(reader));
  }
}

// ---------------------------------------------------------------- registration

Awaitable<void> CommandDispatcher::setRemoteControl(std::shared_ptr<RemoteControlling> service) {
  // The captured `self` keeps the dispatcher alive until the strand has run the change. The other
  // registration methods do the same.
  return onStrand(strand_, [self = shared_from_this(), service = std::move(service)]() -> Awaitable<void> {
    self->remoteControl_ = service;
    co_return;
  });
}

Awaitable<void> CommandDispatcher::registerConnector(std::shared_ptr<TaskConnector> connector) {
  return onStrand(strand_, [self = shared_from_this(), connector = std::move(connector)]() -> Awaitable<void> {
    if (connector) self->connectors_[connector->kind()] = connector;
    co_return;
  });
}

Awaitable<void> CommandDispatcher::unregisterConnector(ConnectorKind kind) {
  return onStrand(strand_, [self = shared_from_this(), kind]() -> Awaitable<void> {
    self->connectors_.erase(kind);
    co_return;
  });
}

Awaitable<void> CommandDispatcher::registerReader(std::shared_ptr<MessageReader> reader) {
  return onStrand(strand_, [self = shared_from_this(), reader = std::move(reader)]() -> Awaitable<void> {
    if (reader) self->readers_[reader->kind()] = reader;
    co_return;
  });
}

Awaitable<void> CommandDispatcher::unregisterReader(ConnectorKind kind) {
  return onStrand(strand_, [self = shared_from_this(), kind]() -> Awaitable<void> {
    self->readers_.erase(kind);
    co_return;
  });
}

Awaitable<void> CommandDispatcher::setSystemPermissionInspector(SystemPermissionInspector inspector) {
  return onStrand(strand_, [self = shared_from_this(), inspector = std::move(inspector)]() -> Awaitable<void> {
    // A permission inspection that is still running belongs to the old inspector; the new number
    // makes failedResult drop its answer.
    ++self->systemPermissionGeneration_;
    self->systemPermissionInspector_ = inspector;
    co_return;
  });
}

Awaitable<std::size_t> CommandDispatcher::commandCount() {
  return onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::size_t> { co_return self->entries_.size(); });
}

// ---------------------------------------------------------------- dispatch

Awaitable<CommandResult> CommandDispatcher::dispatch(Command command) {
  return onStrand(strand_, [self = shared_from_this(), command = std::move(command)]() mutable -> Awaitable<CommandResult> {
    co_return co_await self->dispatchOnStrand(std::move(command));
  });
}

Awaitable<CommandResult> CommandDispatcher::dispatchOnStrand(Command command) {
  const std::string agentId = store_->identity().agentId();
  // Refused before the lookup, so a command for another computer is not remembered and takes no
  // place among the entries.
  if (command.agentId != agentId) {
    logger()->error("拒绝目标不是本机的命令：{}", command.id);
    co_return plainFailure(command, "命令的目标电脑不是本机", payloadTaskId(command));
  }
  if (auto found = entries_.find(command.id); found != entries_.end()) {
    logger()->info("命令 {} 重复到达，沿用第一次的结果", command.id);
    // Copied out of the map because pruneEntries may erase the entry during the wait. The copy
    // serves both a run still going on and one that has finished.
    const auto task = found->second.task;
    co_return co_await task.wait();
  }

  // The lookup above and the insertion below happen in one step on the strand, so copies
  // of one command that arrive together start one run.
  auto run = [weak = weak_from_this(), command]() -> Awaitable<CommandResult> {
    // The run holds only a weak pointer until it starts, so a queued run does not keep the
    // dispatcher alive. From here on `self` does, until the result is ready.
    auto self = weak.lock();
    if (!self) {
      CommandResult stopped{};
      stopped.commandId = command.id;
      stopped.ok = false;
      stopped.error = "分发器已经停止";
      // The dispatcher's clock went with it, so the system clock supplies the time.
      stopped.finishedAt = protocol::ProtocolJSON::timestamp(std::chrono::system_clock::now());
      co_return stopped;
    }
    CommandResult result{};
    try {
      result = co_await self->execute(command);
    } catch (...) {
      // execute answers every failure itself; this only keeps a broken invariant from
      // turning into a dispatch that throws.
      result = self->plainFailure(command, errorText(std::current_exception()));
    }
    // Looked up afresh because the map may have changed during the run. The mark comes before the
    // pruning, which removes only finished entries.
    if (auto entry = self->entries_.find(command.id); entry != self->entries_.end()) entry->second.finished = true;
    self->pruneEntries();
    co_return result;
  };
  // The entry exists before the run starts: a run that never suspends completes inside
  // spawnTask and must find its entry to mark it finished.
  entries_.insert_or_assign(command.id, Entry{});
  // Keeps the order of arrival, which pruneEntries needs to drop the oldest commands first.
  order_.push_back(command.id);
  auto task = spawnTask(strand_, std::move(run));
  // The run may already have finished inside spawnTask, and its pruning may have removed the
  // entry. The local `task` still gives the answer in that case.
  if (auto entry = entries_.find(command.id); entry != entries_.end()) entry->second.task = task;
  pruneEntries();
  co_return co_await task.wait();
}

// Drops the oldest finished entries until the limit holds. Unfinished ones are passed over, so the
// map can stay above the limit: with a limit of 3 and a, b, c, d in order, where only a is still
// running, b goes and a stays. A dropped id counts as new if it arrives again.
void CommandDispatcher::pruneEntries() {
  if (entries_.size() <= maxRememberedCommands) return;
  for (auto it = order_.begin(); it != order_.end() && entries_.size() > maxRememberedCommands;) {
    auto entry = entries_.find(*it);
    if (entry == entries_.end()) {
      it = order_.erase(it);
    } else if (entry->second.finished) {
      entries_.erase(entry);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---------------------------------------------------------------- execution

Awaitable<CommandResult> CommandDispatcher::execute(Command command) {
  // Read before the first co_await, so that it stands for the inspector in place when the command
  // began.
  const std::uint64_t generation = systemPermissionGeneration_;
  // C++ forbids co_await inside a handler, so the exception is kept here and failedResult is
  // awaited after the try block.
  std::exception_ptr error;
  try {
    switch (command.kind) {
      case Command::Kind::setConnectorEnabled:
        co_return co_await setConnectorEnabled(command);
      case Command::Kind::restartConnector: {
        std::exception_ptr failure;
        try {
          if (!command.restartConnector) throw refusal("缺少 restartConnector 载荷");
          // `command` is a by-value parameter and lives in the coroutine frame, so this reference
          // stays valid across the co_await.
          const auto& payload = *command.restartConnector;
          co_await restartConnector(payload.connector, payload.connectorRef().id());
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) co_return shortFailure(command, failure);
        co_return okResult(command, std::nullopt);
      }
      case Command::Kind::fetchChanges: {
        if (!command.fetchChanges) throw refusal("缺少 fetchChanges 载荷");
        auto artifactId = co_await fetchChanges(command.fetchChanges->taskId);
        // No changes, no upload: the result names no artifact.
        co_return okResult(command, command.fetchChanges->taskId,
                           artifactId.empty() ? std::nullopt : std::optional<std::string>(std::move(artifactId)));
      }
      case Command::Kind::remoteControl: {
        auto artifactId = co_await remoteControl(command);
        co_return okResult(command, std::nullopt, std::move(artifactId));
      }
      default: {
        const auto answer = co_await runTaskCommand(command);
        if (answer.taskId && !answer.waiveFolderCheck) store_->inspectFailedTaskFolder(*answer.taskId, answer.turnCount);
        auto result = okResult(command, answer.taskId);
        // The command went through, but the switch it carried lives in memory only until the
        // store's retry writes it: the phone must not take it for kept.
        const bool carriedAutoApprove = (command.startTask && command.startTask->autoApprove) ||
                                        (command.followUp && command.followUp->autoApprove);
        // `ok` stays true and `error` carries a warning. A note set below replaces this text when
        // both apply.
        if (carriedAutoApprove && store_->hasUnsavedAutoApprove()) result.error = std::string(unsavedAutoApproveText);
        // Done, with something the person should know (a merge's worktree went to the trash
        // holding files no commit has): the text rides on the ok result.
        if (answer.note) result.error = protocol::unicode::prefixCharacters(*answer.note, maxErrorLength);
        co_return result;
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_return co_await failedResult(command, error, generation);
}

// Builds the answer in stages: text and log, then the best diagnosis, then the permission notice.
// A diagnosis in the failure itself comes first, then the one that diagnosisOf derives from the
// exception, and only then a probe of the folder.
Awaitable<CommandResult> CommandDispatcher::failedResult(const Command& command, std::exception_ptr error,
                                                         std::uint64_t generation) {
  std::string text = errorText(error);
  std::optional<std::string> taskId;
  std::optional<protocol::FailureDiagnosis> diagnosis;
  bool rejected = false;
  try {
    // Only a DispatchFailure carries these details; for other types the values above keep their
    // defaults.
    std::rethrow_exception(error);
  } catch (const DispatchFailure& failure) {
    taskId = failure.taskId();
    diagnosis = failure.diagnosis();
    rejected = failure.rejectedByDispatcher();
  } catch (...) {
  }

  // This affects the log alone; the result carries the text, cut to its limit, in both cases.
  if (holdsPrivateDetail(error)) {
    logger()->error("命令 {} 失败：{}", command.id, platform::privateText(text));
  } else {
    logger()->error("命令 {} 失败：{}", command.id, text);
  }

  CommandResult result{};
  result.commandId = command.id;
  result.ok = false;
  result.error = protocol::unicode::prefixCharacters(text, maxErrorLength);
  // The failure's own task id goes first, because a startTask payload has none to offer.
  result.taskId = taskId ? taskId : payloadTaskId(command);
  if (!diagnosis) diagnosis = diagnosisOf(error);

  const bool cancelled = isCancellation(error);
  const bool startOrFollowUp = command.kind == Command::Kind::startTask || command.kind == Command::Kind::followUp;
  // The folder is probed only when it could explain the failure: a start or follow-up that reached
  // the agent's side, was not cancelled, and whose connector reports that its agent runs on this
  // computer.
  if (!diagnosis && !rejected && !cancelled && startOrFollowUp && directoryProbe_ && targetRunsAgentLocally(command)) {
    if (auto folder = co_await commandFolder(command)) diagnosis = co_await directoryProbe_->check(*folder);
  }
  result.diagnosis = std::move(diagnosis);

  // The command's task can be cancelled even when the error is some other one, so the coroutine's
  // own state is asked in addition to the exception.
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  const bool taskCancelled = state.cancelled() != boost::asio::cancellation_type::none;
  if (startOrFollowUp && !cancelled && !taskCancelled && store_->identity().agentId() == command.agentId &&
      systemPermissionGeneration_ == generation && systemPermissionInspector_) {
    auto notice = co_await inspectSystemPermission(systemPermissionInspector_, systemPermissionInspectionTimeout_,
                                                   clock_, executor_);
    // Checked a second time because the identity or the inspector may have changed during the
    // inspection. A stale notice would otherwise be published for the wrong agent.
    if (notice && store_->identity().agentId() == command.agentId && systemPermissionGeneration_ == generation) {
      result.systemPermission = notice;
      store_->publishSystemPermissionNotice(*notice, result.taskId, command.agentId);
    }
  }
  // Set last, so the time includes the probe and the inspection.
  result.finishedAt = nowText();
  co_return result;
}

// For failures that belong to no task: the result has no task id or diagnosis, and no permission
// inspection follows.
CommandResult CommandDispatcher::shortFailure(const Command& command, std::exception_ptr error) {
  const std::string text = errorText(error);
  logger()->error("命令 {} 失败：{}", command.id, text);
  return plainFailure(command, protocol::unicode::prefixCharacters(text, maxErrorLength));
}

CommandResult CommandDispatcher::okResult(const Command& command, std::optional<std::string> taskId,
                                          std::optional<std::string> artifactId) {
  CommandResult result{};
  result.commandId = command.id;
  result.ok = true;
  result.taskId = std::move(taskId);
  result.artifactId = std::move(artifactId);
  result.finishedAt = nowText();
  return result;
}

CommandResult CommandDispatcher::plainFailure(const Command& command, std::string text,
                                              std::optional<std::string> taskId) {
  CommandResult result{};
  result.commandId = command.id;
  result.ok = false;
  result.error = std::move(text);
  result.taskId = std::move(taskId);
  result.finishedAt = nowText();
  return result;
}

std::string CommandDispatcher::nowText() const { return protocol::ProtocolJSON::timestamp(clock_->now()); }

bool CommandDispatcher::targetRunsAgentLocally(const Command& command) const {
  std::optional<ConnectorKind> kind;
  if (command.kind == Command::Kind::startTask && command.startTask) {
    // Source and connector kind are separate enums joined by their raw values. A source without a
    // matching kind gives nullopt, and the answer is then false, as it is for a kind that has no
    // registered connector.
    kind = protocol::fromRawValue<ConnectorKind>(protocol::toRawValue(command.startTask->source));
  } else if (command.kind == Command::Kind::followUp && command.followUp) {
    kind = connectorKindFromTaskId(command.followUp->taskId);
  }
  if (!kind) return false;
  auto found = connectors_.find(*kind);
  return found != connectors_.end() && found->second->runsAgentLocally();
}

// Names the folder that the directory probe should look at, or nullopt when there is none or it is
// not clear which.
Awaitable<std::optional<std::string>> CommandDispatcher::commandFolder(const Command& command) {
  if (command.kind == Command::Kind::followUp && command.followUp) {
    auto record = store_->task(command.followUp->taskId);
    if (!record) co_return std::nullopt;
    // A task with a worktree is judged by that folder and not by the project it came from.
    co_return record->worktreePath ? *record->worktreePath : record->projectPath;
  }
  if (command.kind == Command::Kind::startTask && command.startTask && !command.startTask->newProject) {
    const std::string path = protocol::unicode::trimmed(command.startTask->projectPath);
    if (path.empty()) co_return std::nullopt;
    if (exists(path)) co_return path;
    const auto folders = taskDirectories(path);
    // With no match the typed path itself is returned, so the probe can still report on it.
    // Several matches leave open which folder was meant, and nothing is probed.
    if (folders.empty()) co_return path;
    if (folders.size() == 1) co_return folders.front();
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

// ---------------------------------------------------------------- connector control

Awaitable<CommandResult> CommandDispatcher::setConnectorEnabled(const Command& command) {
  if (!command.setConnectorEnabled) co_return store_->setConnectorEnabled(command).first;
  const ConnectorRef ref = command.setConnectorEnabled->connectorRef();
  // Inserting tests and claims the ref in one step before the first co_await. A second switch or
  // restart of the same connector that arrives during the wait finds it taken and is turned away.
  if (!restartingConnectors_.insert(ref).second) co_return plainFailure(command, "这个 Agent 正在启动或停止，稍后再试");
  // The ref leaves the set on every way out, a failing busy check included: a ref left
  // behind would refuse every later switch and restart of the connector.
  bool busy = false;
  std::exception_ptr failure;
  try {
    // Without a restarter nothing can be busy, and the switch goes straight to the store.
    if (restarter_) busy = co_await restarter_->isConnectorBusy(ref.kind(), ref.id());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || busy) {
    restartingConnectors_.erase(ref);
    if (failure) std::rethrow_exception(failure);
    co_return plainFailure(command, "这个 Agent 正在启动或停止，稍后再试");
  }
  auto result = store_->setConnectorEnabled(command).first;
  restartingConnectors_.erase(ref);
  co_return result;
}

Awaitable<void> CommandDispatcher::restartConnector(ConnectorKind kind, std::optional<std::string> connectorId) {
  if (!restarter_) throw refusal("这台电脑不支持重启 Agent");
  const auto& registry = store_->connectorRegistry();
  // ACP agents share one kind and are told apart by their id, so the id must be given and
  // registered. For other kinds the kind itself is looked up.
  if (kind == ConnectorKind::acp) {
    const auto ids = registry->acpEntryIds();
    if (!connectorId || std::find(ids.begin(), ids.end(), *connectorId) == ids.end()) {
      throw refusal("本机没有这个 ACP agent：" + connectorId.value_or(""));
    }
  } else {
    const auto kinds = registry->kinds();
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
      throw refusal("本机没有 " + std::string(protocol::toRawValue(kind)) + " 连接器");
    }
  }
  const ConnectorRef ref(kind, connectorId);
  // The same set as in setConnectorEnabled, so a restart and a switch of one connector exclude
  // each other.
  if (!restartingConnectors_.insert(ref).second) throw refusal("这个 Agent 正在启动或停止，稍后再试");
  std::exception_ptr failure;
  try {
    co_await restarter_->restartConnector(kind, ref.id());
  } catch (...) {
    failure = std::current_exception();
  }
  // Released before the failure is looked at, because the code below leaves by throwing.
  restartingConnectors_.erase(ref);
  if (!failure) co_return;
  // Turns a refusal by the restarter into one with a text for the phone. Exceptions of other types
  // pass through unchanged to execute, which answers with shortFailure.
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectorControlRefusal& refused) {
    if (refused.reason() == ConnectorControlRefusal::Reason::unavailable) {
      throw refusal("电脑还没准备好或正在退出，Agent 没有重新启用");
    }
    throw refusal("这个 Agent 正在启动或停止，稍后再试");
  }
}

Awaitable<std::optional<std::string>> CommandDispatcher::remoteControl(const Command& command) {
  if (!command.remoteControl) throw refusal("缺少 remoteControl 载荷");
  if (!remoteControl_) throw refusal("这台电脑不支持远程操作");
  // A copy of the pointer, because setRemoteControl may replace the member during the co_await and
  // the service must outlive its own call.
  const auto service = remoteControl_;
  if (command.remoteControl->enabled) {
    // Starting yields an artifact whose id travels in the result; stopping yields none.
    const auto artifact = co_await service->startRemoteControl();
    co_return artifact.id;
  }
  co_await service->stopRemoteControl();
  co_return std::nullopt;
}

}  // namespace mobrel::kit
