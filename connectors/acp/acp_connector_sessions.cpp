// Reopening earlier sessions in the current agent process (session/load with its replay, or
// session/resume), closing idle ones, and the phone's transcript reads.
#include "connectors/acp/acp_connector_internal.hpp"

#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"

namespace mobrel::connectors::acp {

using kit::Awaitable;
using kit::TranscriptPage;

// Returns a copy of the session, from memory if present, otherwise built from the stored record.
// It does not add the session to sessions_; the callers do that once the agent has accepted the
// load or resume.
Awaitable<AcpSessionState> AcpConnector::requireSession(std::string sessionId, std::string taskId) {
  if (auto found = sessions_.find(sessionId); found != sessions_.end()) co_return found->second;
  std::optional<protocol::TaskRecord> stored;
  if (store_) stored = store_->task(taskId);
  if (!stored) throw plainError("本机没有这个任务：" + taskId);
  stored->artifacts.reset();
  stored->systemPermission.reset();
  co_return AcpSessionState::init(std::move(*stored));
}

// Builds the server list for a session request and hands the injection back through the parameter,
// because the caller needs its token later to bind it to the task. Without a configuration or a
// registry the list is empty and injection stays as it was. A new session passes no task id, since
// its id exists only after the agent has answered.
Awaitable<std::vector<AcpMcpServer>> AcpConnector::mcpServersFor(std::optional<kit::AgentToolsInjection>& injection,
                                                                 std::optional<std::string> taskId) {
  std::optional<kit::AgentToolsConfiguration> configuration;
  if (tools_) configuration = tools_();
  if (configuration && registry_) {
    injection = co_await kit::AgentToolsInjection::prepare(std::move(configuration), registry_, std::move(taskId));
  }
  std::vector<AcpMcpServer> servers;
  if (injection) servers.push_back(AcpMcpServer::agentTools(*injection));
  co_return servers;
}

// Makes sure the session is open in the current process, and returns at once if it is. Callers run
// cancelClose and awaitClose first, so that no close is still under way for it.
Awaitable<void> AcpConnector::prepareSession(std::string sessionId, std::string taskId, Running running, bool needsHistory) {
  if (loaded_.contains(sessionId)) co_return;
  // Resuming brings back no earlier messages, so a caller that needs history is refused unless the
  // agent can load.
  if (needsHistory && !running.capabilities.loadSession) {
    throw AcpConnectorError(AcpConnectorError::Reason::transcriptUnavailable, spec_.name + " 不支持读取之前的会话");
  }
  if (auto inFlight = loads_.find(sessionId); inFlight != loads_.end()) {
    // A second caller waits on the load already running rather than sending another. The task is
    // copied because the first caller erases the map entry when it ends.
    auto task = inFlight->second.second;
    co_await task.wait();
    co_return;
  }
  if (!running.capabilities.loadSession && !running.capabilities.resumeSession) {
    throw plainError(spec_.name + " 不支持续聊或读取之前的会话");
  }
  // Loading wins when the agent can do both, as it also rebuilds the transcript. Load and resume
  // together give false here; resume alone gives true.
  const bool resume = running.capabilities.resumeSession && !running.capabilities.loadSession;
  auto self = shared_from_this();
  auto body = [self, sessionId, taskId, running, resume]() -> Awaitable<void> {
    if (resume) {
      co_await self->resumeSession(sessionId, taskId, running);
    } else {
      co_await self->loadSession(sessionId, taskId, running);
    }
  };
  // Run as a task of its own so that several callers can wait for the one load.
  auto task = kit::spawnTask(strand_, std::move(body));
  const std::uint64_t tag = nextId_++;
  loads_[sessionId] = {tag, task};
  // The error is held back until the entry is gone from loads_; an entry left there would make
  // later callers wait on a finished task and keep isIdleOpen false.
  std::exception_ptr failure;
  try {
    co_await task.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  // The tag shows that the entry is still this call's own; a load registered later under the same
  // session is left alone.
  if (auto entry = loads_.find(sessionId); entry != loads_.end() && entry->second.first == tag) loads_.erase(entry);
  if (failure) std::rethrow_exception(failure);
}

// Reopens the session with session/load. Updates that arrive meanwhile fill the copy in replays_,
// which replaces the session's state only at the end, so a failed load leaves the old state
// untouched.
Awaitable<void> AcpConnector::loadSession(std::string sessionId, std::string taskId, Running running) {
  // The replay starts from the session's own copy with an empty transcript; the old
  // transcript (up to 500 items) is not copied only to be dropped.
  AcpSessionState replay = co_await requireSession(sessionId, taskId);
  replay.transcript = AcpTranscript{};
  std::optional<kit::AgentToolsInjection> injection;
  auto servers = co_await mcpServersFor(injection, taskId);
  // A link can take the session over during any of the awaits, so this is tested again after them.
  // Callers catch TakenOverByReverse and carry on with the link's session.
  if (reverseOwner_.contains(sessionId)) throw TakenOverByReverse{};
  // Read before the state is moved away on the next line. The copy has to be in replays_ before
  // the request goes out, because the agent sends the history while the request is still open.
  const std::string workingDirectory = replay.record.workingDirectory();
  replays_[sessionId] = std::move(replay);
  std::exception_ptr failure;
  try {
    co_await running.client.loadSession(sessionId, workingDirectory, std::move(servers));
  } catch (...) {
    failure = std::current_exception();
  }
  // C++ allows no co_await inside a catch handler, so the exception is carried out here to be
  // diagnosed. The failure paths also erase the replay; if it stayed, later live updates would go
  // into it instead of the session.
  if (failure) {
    replays_.erase(sessionId);
    std::rethrow_exception(co_await diagnoseFailure(failure));
  }
  if (reverseOwner_.contains(sessionId)) {
    replays_.erase(sessionId);
    throw TakenOverByReverse{};
  }
  // A process started during the load knows nothing of this session, so it must not be entered in
  // loaded_ for it.
  if (!running_ || running_->generation != running.generation) {
    replays_.erase(sessionId);
    throw plainError("agent 进程已重启，请重试");
  }
  co_await reportOkIfDegraded();
  if (injection && registry_) (void)co_await registry_->bind(injection->token, taskId);
  // Looked up afresh, since the awaits above let other work change the map. A replay that has
  // disappeared is treated like a takeover.
  auto rebuilt = replays_.find(sessionId);
  if (reverseOwner_.contains(sessionId) || rebuilt == replays_.end()) {
    replays_.erase(sessionId);
    throw TakenOverByReverse{};
  }
  AcpSessionState state = std::move(rebuilt->second);
  replays_.erase(rebuilt);
  state.transcript.isComplete = true;
  // Publishing is for a session that was already in memory and whose record the replay changed.
  // One brought in for the first time is stored quietly.
  std::optional<protocol::TaskRecord> before;
  if (auto found = sessions_.find(sessionId); found != sessions_.end()) before = found->second.record;
  const protocol::TaskRecord record = state.record;
  sessions_[sessionId] = std::move(state);
  loaded_.insert(sessionId);
  trimTranscripts(sessionId);
  if (before && *before != record) publish(record);
}

// Reopens the session with session/resume, which replays nothing, so no copy is kept in replays_
// and there is none to erase on failure.
Awaitable<void> AcpConnector::resumeSession(std::string sessionId, std::string taskId, Running running) {
  AcpSessionState fetched = co_await requireSession(sessionId, taskId);
  std::optional<kit::AgentToolsInjection> injection;
  auto servers = co_await mcpServersFor(injection, taskId);
  if (reverseOwner_.contains(sessionId)) throw TakenOverByReverse{};
  std::exception_ptr failure;
  try {
    co_await running.client.resumeSession(sessionId, fetched.record.workingDirectory(), std::move(servers));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(co_await diagnoseFailure(failure));
  if (reverseOwner_.contains(sessionId)) throw TakenOverByReverse{};
  if (!running_ || running_->generation != running.generation) throw plainError("agent 进程已重启，请重试");
  co_await reportOkIfDegraded();
  if (injection && registry_) (void)co_await registry_->bind(injection->token, taskId);
  if (reverseOwner_.contains(sessionId)) throw TakenOverByReverse{};
  // try_emplace leaves an existing entry alone, so the transcript gathered so far survives and the
  // fetched copy is used just for a session not yet in memory. The transcript is marked
  // incomplete, which makes liveMessages return nothing for it.
  auto [entry, inserted] = sessions_.try_emplace(sessionId, std::move(fetched));
  entry->second.transcript.isComplete = false;
  loaded_.insert(sessionId);
}

// ---- closing idle sessions ----

bool AcpConnector::isHeld(const std::string& sessionId) const {
  // True for a session open in the agent and for one closed here as idle. In both cases
  // readMessagesOnStrand takes the copy in memory as current.
  return loaded_.contains(sessionId) || idleClosed_.contains(sessionId);
}

// Asked when a close is scheduled and again when its timer fires, because a turn, a load, a
// follow-up or a takeover may have begun in between.
bool AcpConnector::isIdleOpen(const std::string& s) const {
  // A session the agent can neither load nor resume would be gone for good once closed: every
  // later follow-up would fail. Such a session stays open for as long as the agent runs.
  return running_ && running_->capabilities.closeSession && running_->capabilities.canReopenSession() &&
         loaded_.contains(s) && !turns_.contains(s) &&
         !waiters_.contains(s) && !preparing_.contains(s) && !loads_.contains(s) && !reverseOwner_.contains(s) &&
         !closing_.contains(s);
}

void AcpConnector::scheduleClose(const std::string& sessionId) {
  if (!isIdleOpen(sessionId)) return;
  // Replaces an earlier timer, so the delay starts over each time the session becomes idle.
  cancelClose(sessionId);
  const std::uint64_t serial = nextId_++;
  // A deadline, not a duration: the delay counts from now even if the timer task starts late.
  const auto deadline = clock_->steadyNow() + closeDelay_;
  // The sleeping task holds a weak pointer, so a pending close does not keep the connector in
  // existence.
  std::weak_ptr<AcpConnector> weak = weak_from_this();
  auto body = [weak, sessionId, serial, clock = clock_, deadline]() -> Awaitable<void> {
    // With a delay of 60 seconds asked for at second 100, a task that starts at second 103 still
    // wakes at 160.
    co_await clock->sleepUntil(deadline);
    if (auto self = weak.lock()) co_await self->closeIfIdle(sessionId, serial);
  };
  closeTimers_[sessionId] = CloseTimer{serial, kit::spawnTask(strand_, std::move(body))};
}

// Stops a close that is still waiting for its time. A close already sent has left closeTimers_ and
// is not affected, which is why callers follow this with awaitClose.
void AcpConnector::cancelClose(const std::string& sessionId) {
  auto it = closeTimers_.find(sessionId);
  if (it == closeTimers_.end()) return;
  it->second.task.cancel();
  closeTimers_.erase(it);
}

void AcpConnector::cancelAllCloses() {
  for (auto& [sessionId, timer] : closeTimers_) timer.task.cancel();
  closeTimers_.clear();
}

Awaitable<void> AcpConnector::closeIfIdle(std::string sessionId, std::uint64_t serial) {
  // A timer that was cancelled or replaced after its sleep ended does nothing.
  auto timer = closeTimers_.find(sessionId);
  if (timer == closeTimers_.end() || timer->second.serial != serial) co_return;
  closeTimers_.erase(timer);
  if (!isIdleOpen(sessionId)) co_return;
  // Not open from now on: a follow-up reopens it, after waiting for the answer below.
  auto client = running_->client;
  // The move from loaded_ to idleClosed_ makes prepareSession reopen the session while isHeld
  // stays true, so the transcript in memory can still be shown.
  loaded_.erase(sessionId);
  idleClosed_.insert(sessionId);
  kit::AsyncEvent done;
  closing_.emplace(sessionId, done);
  // A failed close is logged and the session still counts as closed. The next use reopens it,
  // which fits either state of the agent.
  try {
    co_await client.closeSession(sessionId);
    acpLog()->info("acp agent {}: idle session {} closed", id_, sessionId);
  } catch (const std::exception& error) {
    acpLog()->warn("acp agent {}: closing idle session {} failed: {}", id_, sessionId, error.what());
  }
  // Erased before the event is set, so a waiter that wakes finds no close under way.
  closing_.erase(sessionId);
  done.set();
}

Awaitable<void> AcpConnector::awaitClose(const std::string& sessionId) {
  auto it = closing_.find(sessionId);
  if (it == closing_.end()) co_return;
  // The event is copied because closeIfIdle erases the map's entry before setting it.
  const kit::AsyncEvent done = it->second;
  co_await done.wait();
}

// Counts waiting timers and closes not yet answered. A session passes from one map to the other
// with no await in between, so it is neither missed nor counted twice: two timers and one sent
// close give 3.
Awaitable<std::size_t> AcpConnector::pendingCloseCount() {
  return run([self = shared_from_this()]() -> Awaitable<std::size_t> {
    co_return self->closeTimers_.size() + self->closing_.size();
  });
}

Awaitable<TranscriptPage> AcpConnector::readMessages(std::string taskId, int limit) {
  auto body = [self = shared_from_this(), taskId = std::move(taskId), limit]() mutable {
    return self->readMessagesOnStrand(std::move(taskId), limit);
  };
  return run(std::move(body));
}

// Reads from memory and starts no process; nullopt tells the caller that no complete transcript is
// held.
Awaitable<std::optional<TranscriptPage>> AcpConnector::liveMessages(std::string taskId, int limit) {
  auto body = [self = shared_from_this(), taskId = std::move(taskId), limit]() -> Awaitable<std::optional<TranscriptPage>> {
    co_return self->liveMessagesOnStrand(taskId, limit);
  };
  return run(std::move(body));
}

namespace {
TranscriptPage windowOf(const AcpSessionState* state, int limit) {
  // An unknown session gives an empty page, not an error.
  if (!state) return {};
  auto window = kit::TranscriptWindow::latest(state->transcript.entries(), limit);
  return TranscriptPage{std::move(window.entries), window.hasOlder};
}
}  // namespace

// Tries three sources in order: the local reader, the transcript in memory, then reopening the
// session in the agent. An unknown task id throws before any of them.
Awaitable<TranscriptPage> AcpConnector::readMessagesOnStrand(std::string taskId, int limit) {
  const std::string sessionId = sessionIDOrThrow(taskId);
  lastCommandActivity_ = clock_->steadyNow();
  // The reader is passed over while a turn runs here or a link owns the session, as the live
  // updates are then in memory. It is copied so that the blocking read does not touch the
  // connector from a pool thread.
  if (openCodeReader_ && !turns_.contains(sessionId) && !reverseOwner_.contains(sessionId)) {
    auto reader = *openCodeReader_;
    co_return co_await acpBlockingPool().run([reader, taskId, limit] { return reader.readMessagesNow(taskId, limit); });
  }
  if (auto found = sessions_.find(sessionId); found != sessions_.end()) {
    // Live means that this connector would have seen the changes. A session that is not live may
    // have moved on elsewhere, so with an agent known to load, the copy is not trusted and the
    // history is loaded again. If the agent cannot load or its abilities are unknown, a copy with
    // items is shown; an empty one is shown just for a live session.
    const bool live = turns_.contains(sessionId) || reverseOwner_.contains(sessionId) || isHeld(sessionId);
    const bool trusted = !knownCapabilities_ || live || !knownCapabilities_->loadSession;
    if (trusted && (live || !found->second.transcript.items.empty())) co_return windowOf(&found->second, limit);
  }
  // Pairs with closeBracket below, which is reached after errors too because the catch clauses
  // take them all.
  openBracket();
  std::exception_ptr failure;
  try {
    Running running = co_await ensureRunning(spec_.name + " 没有配置启动命令，读不到对话记录");
    cancelClose(sessionId);
    co_await awaitClose(sessionId);
    co_await prepareSession(sessionId, taskId, running, true);
  } catch (const TakenOverByReverse&) {
  } catch (...) {
    failure = std::current_exception();
  }
  closeBracket();
  // Reopened only to be read: it lets its tools go again once nobody drives it.
  scheduleClose(sessionId);
  auto found = sessions_.find(sessionId);
  // An error is raised if there is nothing to show. When an older transcript is in memory, that is
  // returned in its place.
  if (failure && (found == sessions_.end() || found->second.transcript.items.empty())) std::rethrow_exception(failure);
  co_return windowOf(found == sessions_.end() ? nullptr : &found->second, limit);
}

std::optional<TranscriptPage> AcpConnector::liveMessagesOnStrand(const std::string& taskId, int limit) const {
  auto sessionId = identity_.sessionID(taskId);
  if (!sessionId) return std::nullopt;
  auto found = sessions_.find(*sessionId);
  // An incomplete transcript would look like the whole conversation, and an empty one says
  // nothing, so both count as not available.
  if (found == sessions_.end() || !found->second.transcript.isComplete || found->second.transcript.items.empty()) {
    return std::nullopt;
  }
  return windowOf(&found->second, limit);
}

}  // namespace mobrel::connectors::acp
