// Phone tasks and prompt turns: a new session with the agent tools, follow-ups, the turn task
// and how a turn ends; the transcript cap.
#include "connectors/acp/acp_connector_internal.hpp"

#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"

#include <algorithm>

namespace mobrel::connectors::acp {

using kit::Awaitable;
using kit::ConnectorOutcome;
using protocol::TaskRecord;
using protocol::TaskStatus;

Awaitable<ConnectorOutcome> AcpConnector::startTask(std::string projectPath, std::string prompt, kit::LocalImages images) {
  auto body = [self = shared_from_this(), projectPath = std::move(projectPath), prompt = std::move(prompt),
               images = std::move(images)]() mutable {
    return self->startTaskOnStrand(std::move(projectPath), std::move(prompt), std::move(images));
  };
  return run(std::move(body));
}

Awaitable<ConnectorOutcome> AcpConnector::followUp(std::string taskId, std::string prompt, kit::LocalImages images) {
  auto body = [self = shared_from_this(), taskId = std::move(taskId), prompt = std::move(prompt),
               images = std::move(images)]() mutable {
    return self->followUpOnStrand(std::move(taskId), std::move(prompt), std::move(images));
  };
  return run(std::move(body));
}

// Opens a new session in the own process and starts its first turn, or hands the task to a link.
// It returns once the turn is under way, not when the agent has finished.
Awaitable<ConnectorOutcome> AcpConnector::startTaskOnStrand(std::string projectPath, std::string prompt,
                                                            kit::LocalImages images) {
  if (!isDirectory(projectPath)) throw kit::ConnectorError::projectFolder(protocol::FailureDiagnosis::projectMissing(), projectPath);
  // A link that accepts new sessions is preferred even when an executable is configured. Without
  // an executable the link route is taken in any case.
  const bool linkTakesNew = std::any_of(links_.begin(), links_.end(),
                                        [](const auto& entry) { return entry.second.capabilities.newSession; });
  if (!spec_.executable || linkTakesNew) {
    co_return co_await startTaskOverLink(std::move(projectPath), std::move(prompt), std::move(images));
  }
  // An early refusal before a process is started, possible once the abilities are known. If they
  // are not, loadImages gets them from the running process below.
  if (!images.empty() && knownCapabilities_ && !knownCapabilities_->images) throw plainError("这个 Agent 暂不支持发图");
  if (directoryProbe_) {
    if (auto diagnosis = co_await directoryProbe_->check(projectPath)) {
      throw kit::ConnectorError::projectFolder(*diagnosis, projectPath);
    }
  }

  openBracket();
  std::exception_ptr failure;
  std::optional<ConnectorOutcome> outcome;
  try {
    Running running = co_await ensureRunning();
    // Images are loaded before the session is created, so a failure here leaves no empty session
    // in the agent.
    auto loadedImages = loadImages(images, running.capabilities);
    std::optional<kit::AgentToolsInjection> injection;
    auto servers = co_await mcpServersFor(injection, std::nullopt);
    std::string sessionId;
    // Carried out of the handler because diagnoseFailure has to be awaited, which C++ does not
    // allow inside a catch.
    std::exception_ptr newFailure;
    try {
      sessionId = co_await running.client.newSession(projectPath, std::move(servers));
    } catch (...) {
      newFailure = std::current_exception();
    }
    if (newFailure) std::rethrow_exception(co_await diagnoseFailure(newFailure));
    co_await reportOkIfDegraded();

    // The task id is derived from the session id, so no record can be built until the agent has
    // answered.
    const std::string taskId = identity_.taskId(sessionId);
    const std::string stamp = nowText();
    TaskRecord record{};
    record.id = taskId;
    record.source = identity_.source();
    record.projectPath = projectPath;
    record.projectName = kit::SessionFormatting::projectName(projectPath);
    record.title = record.projectName.empty() ? sessionId : record.projectName;
    record.status = TaskStatus::idle;
    record.origin = protocol::TaskOrigin::watch;
    record.controllable = true;
    record.startedAt = stamp;
    record.updatedAt = stamp;
    record.connectorId = identity_.connectorId();
    auto state = AcpSessionState::init(std::move(record));
    // Nothing came before this session's first prompt, so its transcript is complete from the
    // start.
    state.transcript.isComplete = true;
    // The tools were prepared without a task; now that the id exists their token is tied to it.
    if (injection && registry_) (void)co_await registry_->bind(injection->token, taskId);
    // The process may have been replaced during the awaits, and loaded_ must list sessions of the
    // current one.
    if (running_ && running_->generation == running.generation) loaded_.insert(sessionId);
    state.recordPrompt(prompt, loadedImages, nowText());
    // An empty result means that a link took the session over before the prompt was sent. The
    // prompt then goes over the link, with the images as they were first given.
    auto started = co_await runTurn(sessionId, std::move(state), taskId, prompt, loadedImages, running);
    if (started) {
      outcome = *started;
    } else {
      outcome = co_await promptOverLink(sessionId, taskId, prompt, images);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs on success and failure alike, which is why the error is stored and rethrown after it.
  closeBracket();
  if (failure) std::rethrow_exception(failure);
  co_return *outcome;
}

// Continues an existing session: over its link if one owns it, otherwise by reopening it in the
// own process and starting a turn. preparing_ holds the session's place from the checks on, while
// turns_ has no entry yet.
Awaitable<ConnectorOutcome> AcpConnector::followUpOnStrand(std::string taskId, std::string prompt, kit::LocalImages images) {
  const std::string sessionId = sessionIDOrThrow(taskId);
  if (reverseOwner_.contains(sessionId)) co_return co_await promptOverLink(sessionId, taskId, prompt, images);
  if (turns_.contains(sessionId) || preparing_.contains(sessionId)) {
    throw plainError("这个会话正在运行，等它这一轮结束再续聊");
  }
  if (openCodeReader_) {
    // Only this session is looked up: a follow-up must not scan the whole history.
    auto reader = *openCodeReader_;
    const auto at = now();
    // The history is read on the blocking pool so that the strand is free meanwhile. A session
    // busy on the computer is refused, since two turns would run into each other.
    auto record = co_await acpBlockingPool().run([reader, sessionId, at] { return reader.session(sessionId, at); });
    if (record && record->id == taskId && isBusy(*record)) {
      throw plainError("这个会话正在电脑上运行，等它这一轮结束再续聊");
    }
    // Checked again because another follow-up may have got in during the read. No await lies
    // between this check and the insert below, so two follow-ups cannot both pass.
    if (turns_.contains(sessionId) || preparing_.contains(sessionId)) {
      throw plainError("这个会话正在运行，等它这一轮结束再续聊");
    }
  }
  preparing_.insert(sessionId);
  if (!images.empty() && knownCapabilities_ && !knownCapabilities_->images) {
    // This exit comes before openBracket, so it has to remove the mark itself; left in place it
    // would block later follow-ups.
    preparing_.erase(sessionId);
    throw plainError("这个 Agent 暂不支持发图");
  }
  openBracket();
  std::exception_ptr failure;
  std::optional<ConnectorOutcome> outcome;
  try {
    Running running = co_await ensureRunning(spec_.name + " 没有配置启动命令，只能在电脑上继续这个会话");
    auto loadedImages = loadImages(images, running.capabilities);
    bool takenOver = false;
    try {
      // A session being closed is reopened only once the agent has answered the close.
      cancelClose(sessionId);
      co_await awaitClose(sessionId);
      co_await prepareSession(sessionId, taskId, running, false);
    } catch (const TakenOverByReverse&) {
      takenOver = true;
    }
    // Takeover can show up as the exception or just as an owner in the map, and both lead to the
    // link.
    if (takenOver || reverseOwner_.contains(sessionId)) {
      outcome = co_await promptOverLink(sessionId, taskId, prompt, images);
    } else {
      auto found = sessions_.find(sessionId);
      if (found == sessions_.end()) throw plainError("本机没有这个任务：" + taskId);
      // The prompt is recorded in a copy. runTurn puts it into sessions_, or leaves the stored
      // state as it was if a link has taken the session.
      AcpSessionState state = found->second;
      state.recordPrompt(prompt, loadedImages, nowText());
      state.record.controllable = true;
      auto started = co_await runTurn(sessionId, std::move(state), taskId, prompt, loadedImages, running);
      if (started) {
        outcome = *started;
      } else {
        outcome = co_await promptOverLink(sessionId, taskId, prompt, images);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  closeBracket(sessionId);
  if (failure) std::rethrow_exception(failure);
  co_return *outcome;
}

// Publishes the session with its new prompt and starts the task that waits for the agent. Returns
// nullopt, with nothing sent, when a link owns the session.
Awaitable<std::optional<ConnectorOutcome>> AcpConnector::runTurn(std::string sessionId, AcpSessionState state,
                                                                std::string taskId, std::string prompt,
                                                                std::vector<AcpImage> images, Running running) {
  if (store_) store_->claimLiveOwnership(taskId, liveOwnerToken_);
  publish(state.record);
  archive_->record(id_, state.record);
  // The link's version of the record is published and archived again, so that the one sent just
  // above does not remain as the latest.
  if (reverseOwner_.contains(sessionId)) {
    if (auto found = sessions_.find(sessionId); found != sessions_.end()) {
      publish(found->second.record);
      archive_->record(id_, found->second.record);
    }
    co_return std::nullopt;
  }
  sessions_[sessionId] = std::move(state);
  trimTranscripts(sessionId);
  // The prompt is already recorded, but the process it was meant for is gone. The turn ends as
  // interrupted, and the outcome reports false for running.
  if (!running_ || running_->generation != running.generation) {
    co_await endTurnAsInterrupted(sessionId);
    co_return ConnectorOutcome{taskId, false, true};
  }
  // Lets finishTurn tell this turn from a later one in the same session.
  const std::uint64_t turnId = nextId_++;
  // A turn can last long, so its task holds the connector weakly and keeps its own copy of the
  // client.
  std::weak_ptr<AcpConnector> weak = weak_from_this();
  auto client = running.client;
  auto body = [weak, client, sessionId, prompt = std::move(prompt), images = std::move(images), turnId]() -> Awaitable<void> {
    // Either a stop reason or an error text is set by the time finishTurn is called.
    std::optional<AcpStopReason> reason;
    std::optional<std::string> errorText;
    try {
      reason = co_await client.prompt(sessionId, prompt, images);
    } catch (...) {
      errorText = userFacingErrorText(std::current_exception());
    }
    if (auto self = weak.lock()) co_await self->finishTurn(sessionId, turnId, reason, errorText);
  };
  // Entered before the task is spawned: finishTurn ignores a turn it cannot find here, and
  // permission requests from the own process are cancelled without an entry.
  turns_[sessionId] = Turn{turnId, running.generation};
  // The turn task runs on the connector's strand; it spends its life awaiting the agent.
  (void)kit::spawnTask(strand_, std::move(body));
  co_return ConnectorOutcome{taskId, true, true};
}

// Settles a turn once: clears its entry, releases a waiting request, stores and publishes the
// final state, then starts the idle timers. A report whose id no longer matches is ignored, so if
// turn 7 has been replaced by turn 9, the end of 7 changes nothing.
Awaitable<void> AcpConnector::finishTurn(std::string sessionId, std::uint64_t turnId, std::optional<AcpStopReason> reason,
                                         std::optional<std::string> errorText) {
  auto turn = turns_.find(sessionId);
  if (turn == turns_.end() || turn->second.id != turnId) co_return;
  turns_.erase(turn);
  // Takes the interrupt mark away while reading it, so it cannot carry over to the next turn. It
  // outranks the agent's stop reason and any error text.
  const bool cutOff = cancelledTurns_.erase(sessionId) > 0;
  // A permission request still open has lost its turn; its coroutine is released here, otherwise
  // it would stay suspended.
  resumeWaiter(sessionId, AcpPermissionOutcome::unanswered());
  lastCommandActivity_ = clock_->steadyNow();
  // The session is settled before the health report is awaited: once the turn is out of
  // `turns_` a follow-up may start the next turn during that wait, and this turn's end must
  // neither end that one nor lose its own reply under it.
  auto found = sessions_.find(sessionId);
  const bool known = found != sessions_.end();
  if (known) {
    AcpSessionState state = found->second;
    if (cutOff) {
      state.finishTurn(AcpStopReason::cancelled, std::nullopt, nowText());
    } else {
      state.finishTurn(reason, errorText, nowText());
    }
    const TaskRecord record = state.record;
    sessions_[sessionId] = std::move(state);
    trimTranscripts(sessionId);
    archive_->record(id_, record);
    auto current = sessions_.find(sessionId);
    const TaskRecord published = current != sessions_.end() ? current->second.record : record;
    publish(published);
    refreshLiveOwnership(published.id, sessionId);
  }
  // A prompt that returned without an error shows that the agent works again, so a degraded state
  // can be lifted.
  if (!errorText) co_await reportOkIfDegraded();
  if (!known) co_return;
  co_await tasksChanged();
  scheduleIdleStop();
  // If a follow-up began during the awaits above, isIdleOpen is false and no close is scheduled.
  scheduleClose(sessionId);
}

// For a turn that was recorded but never entered in turns_, which finishTurn would therefore
// ignore. It settles the session in the same way, without the health report and the timers.
Awaitable<void> AcpConnector::endTurnAsInterrupted(std::string sessionId) {
  auto found = sessions_.find(sessionId);
  if (found == sessions_.end()) co_return;
  AcpSessionState state = found->second;
  state.finishTurn(AcpStopReason::cancelled, std::nullopt, nowText());
  const TaskRecord record = state.record;
  sessions_[sessionId] = std::move(state);
  archive_->record(id_, record);
  auto current = sessions_.find(sessionId);
  const TaskRecord published = current != sessions_.end() ? current->second.record : record;
  publish(published);
  refreshLiveOwnership(published.id, sessionId);
}

// Keeps the number of sessions holding a transcript within transcriptLimit by emptying the ones
// updated longest ago. The session named by keep is spared, as are those with a turn, a load or a
// follow-up in progress.
void AcpConnector::trimTranscripts(const std::string& keep) {
  std::size_t holding = 0;
  std::vector<std::pair<std::string, std::string>> droppable;  // updatedAt, session id
  for (const auto& [sessionId, state] : sessions_) {
    if (state.transcript.items.empty()) continue;
    // Counted before the exceptions, so protected sessions use up the limit as well. With a limit
    // of 3, five holding and one droppable, the excess is 2 but 1 is dropped, and the total stays
    // above the limit.
    ++holding;
    if (sessionId == keep || turns_.contains(sessionId) || loads_.contains(sessionId) || preparing_.contains(sessionId)) {
      continue;
    }
    // Sessions driven over a link have no entry in turns_, so their own state shows whether they
    // are busy.
    if (reverseOwner_.contains(sessionId) && (state.running || state.pending)) continue;
    droppable.emplace_back(state.record.updatedAt, sessionId);
  }
  if (holding <= transcriptLimit) return;
  // Pairs sort by updatedAt first, which puts the oldest in front as long as the stamps' text
  // order follows time; equal stamps fall back to the session id.
  std::sort(droppable.begin(), droppable.end());
  // The early return above guarantees that this unsigned subtraction cannot wrap around.
  const std::size_t drop = std::min(holding - transcriptLimit, droppable.size());
  const bool canLoad = knownCapabilities_ && knownCapabilities_->loadSession;
  for (std::size_t i = 0; i < drop; ++i) {
    sessions_[droppable[i].second].transcript.reset();
    // Forgetting that the session is open makes the next read or follow-up load it again and so
    // rebuild the transcript. An agent that cannot load could not bring it back, so there the
    // session stays listed as open. The record is kept in both cases.
    if (canLoad) {
      loaded_.erase(droppable[i].second);
      idleClosed_.erase(droppable[i].second);
    }
  }
}

}  // namespace mobrel::connectors::acp
