// The connector itself and the life of its agent process: the shared start, the JSON-RPC
// wiring, the initialize handshake, the exit report, termination, the idle stop and the
// release of live ownership.
#include "connectors/acp/acp_connector_internal.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "connectors/codex/codex_process.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cstdlib>
#include <utility>

namespace mobrel::connectors::acp {

namespace asio = boost::asio;
using codex::CodexProcessHandle;
using kit::Awaitable;
using protocol::TaskRecord;

namespace {

std::string newToken() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// Kills the process group once the grace has passed; nothing when the process has ended.
void killAfterGrace(const kit::Executor& executor, std::shared_ptr<CodexProcessHandle> handle) {
  // The handler captures the timer to keep it alive: destroying it early would cancel the wait,
  // and since the error code is ignored, forceKill would then run without any grace.
  auto timer = std::make_shared<asio::steady_timer>(executor, AcpConnector::terminateGrace);
  timer->async_wait([timer, handle](const boost::system::error_code&) { handle->forceKill(); });
}

// The head must end with an open full-width bracket and the words before the code, as this closes
// it. For status 1 and reason "x" the head is followed by "1）：x"; without a reason the text ends
// at the bracket.
std::string exitText(std::string_view head, std::int32_t status, const std::optional<std::string>& reason) {
  std::string text = std::string(head) + std::to_string(status) + "）";
  if (reason) text += "：" + *reason;
  return text;
}

}  // namespace

// The methods rely on shared_from_this and weak_from_this, which need the object to be owned by a
// shared_ptr from the start.
std::shared_ptr<AcpConnector> AcpConnector::create(Options options) {
  return std::shared_ptr<AcpConnector>(new AcpConnector(std::move(options)));
}

// Missing options get defaults here: an archive without a path, the real clock and the default
// launcher. options.spec is read for id_ and identity_ and moved from for spec_. Members are
// initialised in the order of their declaration, so spec_ has to stay declared after those two.
AcpConnector::AcpConnector(Options options)
    : id_(options.spec.id),
      identity_(options.identity.value_or(AcpTaskIdentity::acp(options.spec.id))),
      store_(std::move(options.store)),
      tools_(std::move(options.tools)),
      registry_(std::move(options.registry)),
      archive_(options.archive ? std::move(options.archive)
                               : std::make_shared<AcpSessionArchive>(std::nullopt, [] { return std::chrono::system_clock::now(); })),
      openCodeReader_(std::move(options.openCodeReader)),
      directoryProbe_(std::move(options.directoryProbe)),
      clock_(options.clock ? std::move(options.clock) : kit::RealClock::shared()),
      onHealth_(std::move(options.onHealth)),
      onTasksChanged_(std::move(options.onTasksChanged)),
      launcher_(options.launcher ? std::move(options.launcher) : Launcher(&AcpConnector::defaultLauncher)),
      clientVersion_(std::move(options.clientVersion)),
      idleTimeout_(options.idleTimeout),
      initializeTimeout_(options.initializeTimeout),
      closeDelay_(options.closeDelay),
      executor_(options.executor),
      strand_(kit::makeStrand(options.executor)),
      liveOwnerToken_(newToken()),
      spec_(std::move(options.spec)) {}

AcpConnector::~AcpConnector() {
  for (auto& [sessionId, timer] : closeTimers_) timer.task.cancel();
  // Nothing may outlive the connector: a process still running is ended by its group.
  if (running_) {
    // A destructor cannot await, so there is no grace period here: the forced kill follows the
    // request to end at once.
    running_->handle->terminate();
    running_->handle->forceKill();
  }
}

std::shared_ptr<codex::CodexProcessLauncher> AcpConnector::defaultLauncher(const AcpLaunchRequest& request) {
  auto launcher = std::make_shared<codex::CodexSubprocessLauncher>(
      request.executable, request.arguments, request.environment, std::filesystem::path(request.workingDirectory),
      codex::StderrHandling::capture);
  // Group scope makes ending the agent reach the processes it has started as well, not just the
  // agent itself.
  launcher->terminateScope = codex::TerminateScope::group;
  return launcher;
}

// ---- small helpers ----

kit::Clock::WallTime AcpConnector::now() const { return clock_->now(); }
std::string AcpConnector::nowText() const { return nowStamp(); }

// The text has whole seconds only, so it is made once per second rather than once per update
// of a long replay.
const std::string& AcpConnector::nowStamp() const {
  // Times of 12:00:05.120 and 12:00:05.900 both floor to 12:00:05 and share one text. The returned
  // reference points at the cached member, so a caller that keeps it past a later call must copy
  // it, as nowText does.
  const auto second = std::chrono::floor<std::chrono::seconds>(clock_->now());
  if (stampSecond_ != second) {
    stampText_ = protocol::ProtocolJSON::timestamp(second);
    stampSecond_ = second;
  }
  return stampText_;
}

Awaitable<void> AcpConnector::report(Status status, std::optional<std::string> message, bool conclusive) {
  // Recorded before the callback is awaited, so work that runs in between already sees the new
  // state.
  reportedHealth_ = status;
  if (onHealth_) co_await onHealth_(id_, status, std::move(message), conclusive);
}

// Sends ok only after a degraded or error report, so repeated successes do not each cause a health
// callback.
Awaitable<void> AcpConnector::reportOkIfDegraded() {
  if (reportedHealth_ == Status::degraded || reportedHealth_ == Status::error) co_await report(Status::ok, std::nullopt, false);
}

Awaitable<void> AcpConnector::tasksChanged() {
  if (onTasksChanged_) co_await onTasksChanged_();
}

void AcpConnector::publish(const TaskRecord& record) {
  if (store_) (void)store_->upsertAndPublish(record, true);
}

// Marks the start of a command. Each call needs a matching closeBracket, because stopIfIdle leaves
// the process alone while the count is above zero. The steady clock is used, so changes to the
// wall clock do not shorten or stretch the idle time.
void AcpConnector::openBracket() {
  ++activeCommands_;
  lastCommandActivity_ = clock_->steadyNow();
}

void AcpConnector::closeBracket(const std::optional<std::string>& preparingSession) {
  --activeCommands_;
  lastCommandActivity_ = clock_->steadyNow();
  if (preparingSession) {
    // The mark goes first, so the session no longer counts as preparing when its close is
    // scheduled.
    preparing_.erase(*preparingSession);
    scheduleClose(*preparingSession);
  }
  // Restarts the idle countdown from the activity time just set.
  scheduleIdleStop();
}

// ---- public wrappers ----

Awaitable<bool> AcpConnector::isRunning() {
  return run([self = shared_from_this()]() -> Awaitable<bool> { co_return self->running_.has_value(); });
}

Awaitable<std::optional<int>> AcpConnector::processId() {
  return run([self = shared_from_this()]() -> Awaitable<std::optional<int>> {
    if (!self->running_) co_return std::nullopt;
    // Only a real subprocess has a pid; a handle of another type, such as one from a custom
    // launcher, gives no value even though the agent is running.
    if (auto* child = dynamic_cast<codex::CodexSubprocess*>(self->running_->handle.get())) co_return child->pid();
    co_return std::nullopt;
  });
}

Awaitable<bool> AcpConnector::sessionListReady() {
  return run([self = shared_from_this()]() -> Awaitable<bool> {
    // One finished local scan or agent listing is enough. Failing that, the answer is true only
    // when no listing can be expected: there is no command to start, or the agent is known not to
    // list. Unknown capabilities mean the answer is still open, hence false.
    if (self->localBaselined_ || self->listedOnce_) co_return true;
    if (!self->spec_.executable) co_return true;
    if (!self->knownCapabilities_) co_return false;
    co_return !self->knownCapabilities_->listSessions;
  });
}

Awaitable<AcpAgentSpec> AcpConnector::spec() {
  return run([self = shared_from_this()]() -> Awaitable<AcpAgentSpec> { co_return self->spec_; });
}

Awaitable<void> AcpConnector::updateSpec(AcpAgentSpec spec) {
  return run([self = shared_from_this(), spec = std::move(spec)]() mutable -> Awaitable<void> {
    // Must be compared before the move below replaces spec_. A change to other fields, such as the
    // name, leaves the process running.
    const bool changed = spec.executable != self->spec_.executable || spec.arguments != self->spec_.arguments ||
                         spec.environment != self->spec_.environment;
    self->spec_ = std::move(spec);
    if (changed) {
      // Another command may have other abilities and other sessions, so what was learned from the
      // old process is dropped. The exit is not awaited; the next ensureRunning launches with the
      // new spec.
      self->knownCapabilities_.reset();
      self->listedOnce_ = false;
      (void)self->terminateProcess();
    }
    co_return;
  });
}

Awaitable<void> AcpConnector::stop() {
  return run([self = shared_from_this()]() { return self->stopOnStrand(); });
}

Awaitable<void> AcpConnector::stopProcess() {
  return run([self = shared_from_this()]() { return self->stopProcessOnStrand(); });
}

Awaitable<void> AcpConnector::shutdown() {
  return run([self = shared_from_this()]() -> Awaitable<void> {
    // Set before the stop is awaited, so ensureRunning refuses a new start while it is under way
    // and afterwards. A plain stop() leaves the connector able to start again.
    self->isShutDown_ = true;
    co_await self->stopOnStrand();
  });
}

Awaitable<std::optional<AcpSessionState>> AcpConnector::session(std::string sessionId) {
  return run([self = shared_from_this(), sessionId]() -> Awaitable<std::optional<AcpSessionState>> {
    auto found = self->sessions_.find(sessionId);
    if (found == self->sessions_.end()) co_return std::nullopt;
    co_return found->second;
  });
}

Awaitable<bool> AcpConnector::isLinkCreated(std::string sessionId) {
  return run([self = shared_from_this(), sessionId]() -> Awaitable<bool> { co_return self->linkCreated_.contains(sessionId); });
}

// ---- starting ----

AcpLaunchRequest AcpConnector::launchRequest() const {
  AcpLaunchRequest request;
  request.executable = spec_.executable.value_or("");
  request.arguments = spec_.arguments;
  request.environment = kit::AgentBinary::childEnvironment(request.executable, spec_.environment,
                                                           kit::AgentBinary::processEnvironment());
  const char* home = std::getenv("HOME");
  // A HOME that is unset or empty falls back to the root directory.
  request.workingDirectory = home && *home ? home : "/";
  return request;
}

// Returns the running process, joins a start already in progress, or begins one. Concurrent
// callers therefore share a single launch, and a failed start is rethrown to each of them.
Awaitable<AcpConnector::Running> AcpConnector::ensureRunning(std::optional<std::string> missingCommandMessage) {
  if (isShutDown_) throw plainError("Mobrel 正在退出");
  if (running_) co_return *running_;
  if (starting_) {
    // A copy is awaited, because starting_ can be reset or replaced in the meantime.
    auto shared = *starting_;
    co_return co_await shared.wait();
  }
  if (!spec_.executable) {
    throw plainError(missingCommandMessage.value_or(spec_.name + " 没有配置启动命令，没法从手机新建任务"));
  }
  // The generation number ties callbacks to one process. Handlers created for this launch carry g,
  // and when generation_ has moved on, late events from it can be told apart from those of its
  // successor.
  ++generation_;
  exitedEarly_.clear();
  const std::int64_t g = generation_;
  auto request = launchRequest();
  auto self = shared_from_this();
  auto body = [self, request = std::move(request), g]() mutable { return self->launchAgent(std::move(request), g); };
  auto task = kit::spawnTask(strand_, std::move(body));
  // Stored before the first co_await, so a caller arriving during the launch finds it and does not
  // start a second process.
  starting_ = task;
  const std::uint64_t tag = ++startingTag_;
  std::exception_ptr failure;
  std::optional<Running> result;
  try {
    result = co_await task.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  // Clears only its own entry. If start 1 is stopped and start 2 begins before the first waiter
  // resumes, the tag is 2 and not 1, so the newer start stays in place.
  if (startingTag_ == tag) starting_.reset();
  if (failure) std::rethrow_exception(failure);
  co_return *result;
}

// Health is reported only while g is still current, so a launch that was stopped or replaced
// cannot overwrite the state of a newer one. The error is returned for the caller to throw.
Awaitable<kit::ConnectorError> AcpConnector::reportLaunchFailure(std::string message, std::int64_t g, bool conclusive) {
  if (g == generation_) co_await report(Status::error, message, conclusive);
  co_return kit::ConnectorError(message, true);
}

// Starts the process, connects its output to a JSON-RPC peer, performs the handshake and only then
// publishes it as running_. Each await is a point where a stop can come in or the process can end,
// which is why the generation is checked again after them.
Awaitable<AcpConnector::Running> AcpConnector::launchAgent(AcpLaunchRequest request, std::int64_t g) {
  std::shared_ptr<CodexProcessHandle> handle;
  std::exception_ptr launchFailure;
  try {
    handle = launcher_(request)->launch(executor_);
  } catch (...) {
    // Kept for later because the failure report has to be awaited, and co_await is not allowed
    // inside a handler.
    launchFailure = std::current_exception();
  }
  if (launchFailure) throw co_await reportLaunchFailure(userFacingErrorText(launchFailure), g, true);
  // Until running_ is set, this is the only way for terminateProcess to reach the new process.
  launching_ = handle;
  struct Launched {
    std::weak_ptr<AcpConnector> owner;
    std::shared_ptr<CodexProcessHandle> handle;
    ~Launched() {
      // Runs on each way out, exceptions included, but clears launching_ only if it still holds
      // this handle, so a newer launch is not lost.
      if (auto self = owner.lock(); self && self->launching_ == handle) self->launching_.reset();
    }
  } launched{weak_from_this(), handle};

  // Lines go out through the handle's own ordered, unbounded write queue; a failed write is
  // ignored (the exit report follows).
  auto send = [handle](std::string text) -> Awaitable<void> {
    // Messages are separated by line breaks, so each one needs its own.
    text.push_back('\n');
    try {
      co_await handle->writeStdin(std::move(text));
    } catch (const std::exception&) {
    }
  };
  auto peer = kit::JSONRPCPeer::create(executor_, std::move(send), kit::JSONRPCPeerOptions{.clock = clock_});
  // The handlers and the reader hold the connector weakly; a strong reference would keep it alive
  // for as long as the process runs, and its destructor could not end that process.
  std::weak_ptr<AcpConnector> weak = weak_from_this();
  // Requests come with their message's text: a permission request is read from it.
  auto onRequest = [weak, g](std::string method, JSONValue params, std::string text) -> Awaitable<JSONValue> {
    auto self = weak.lock();
    if (!self) throw kit::JSONRPCError(kit::JSONRPCError::internalError, "Mobrel 已停止");
    co_return co_await self->handleProcessRequest(std::move(method), std::move(params), g, std::move(text));
  };
  auto onNotification = [weak, g](std::string method, JSONValue params) -> Awaitable<void> {
    if (auto self = weak.lock()) co_await self->handleProcessNotification(std::move(method), std::move(params), g);
  };
  peer->setHandlers({}, std::move(onNotification));
  peer->setRawRequestHandler(std::move(onRequest));
  // A request whose line cannot be read is answered as an unreadable one is.
  peer->setUnreadableRequestHandler([weak, g](kit::JSONRPCUnreadableRequest request) -> Awaitable<kit::JSONRPCError> {
    // Prepared before the connector is looked up, so the agent gets its answer even when the
    // connector is already gone.
    auto answer = unreadableRequestAnswer(request.method);
    if (auto self = weak.lock()) {
      co_await self->noteUnreadableProcessRequest(request.method, std::move(request.text), std::move(request.why), g);
    }
    co_return answer;
  });
  // A replay arrives as thousands of notifications: take each chunk's run in one go.
  std::weak_ptr<kit::JSONRPCPeer> weakPeer = peer;
  auto onNotifications = [weak, weakPeer, g](std::vector<kit::JSONRPCNotification> run) -> Awaitable<void> {
    if (auto self = weak.lock()) co_await self->handleAgentNotifications(std::move(run), weakPeer, g);
  };
  peer->setNotificationRunHandler(std::move(onNotifications));
  // A tool call's input in an update is read from the update's line as the agent holds it.
  peer->keepNotificationText(true);

  // Feeds output to the peer until the stream ends or fails, then waits for the exit, closes the
  // peer with the exit text and finally passes the exit to handleProcessExit through run().
  auto reader = [handle, peer, weak, g]() -> Awaitable<void> {
    for (;;) {
      std::optional<std::string> chunk;
      try {
        chunk = co_await handle->nextChunk();
      } catch (const std::exception&) {
        break;
      }
      if (!chunk) break;
      co_await peer->receive(std::move(*chunk));
    }
    const auto exit = co_await handle->waitForExit();
    co_await peer->close(exitText("agent 进程退出了（退出码 ", exit.status, exit.reason));
    if (auto self = weak.lock()) {
      auto body = [self, g, exit]() { return self->handleProcessExit(g, exit.status, exit.reason); };
      co_await self->run(std::move(body));
    }
  };
  // Must be running before initialize is awaited, because the agent's answer arrives through this
  // loop.
  asio::co_spawn(executor_, std::move(reader), asio::detached);

  AcpClient client(peer);
  std::optional<AcpCapabilities> capabilities;
  std::exception_ptr initFailure;
  try {
    capabilities = co_await client.initialize(clientVersion_, initializeTimeout_);
  } catch (...) {
    initFailure = std::current_exception();
  }
  // A failed handshake leaves a live process behind, so it is ended before the error is reported.
  // A time-out is reported as not conclusive, since the agent may merely have been slow; other
  // failures are conclusive.
  if (initFailure) {
    handle->terminate();
    killAfterGrace(executor_, handle);
    bool timedOut = false;
    try {
      std::rethrow_exception(initFailure);
    } catch (const kit::JSONRPCPeerError& e) {
      timedOut = e.kind() == kit::JSONRPCPeerError::Kind::timeout;
    } catch (...) {
    }
    throw co_await reportLaunchFailure(userFacingErrorText(initFailure), g, !timedOut);
  }
  // A stop or a new spec came in during the handshake. The process is ended without a health
  // report, because this is not a fault of the agent.
  if (generation_ != g) {
    handle->terminate();
    killAfterGrace(executor_, handle);
    throw plainError(spec_.name + " 已停止");
  }
  // The exit can be handled before running_ is set; handleProcessExit then leaves this mark.
  // Without the test a dead process would be published as running.
  if (exitedEarly_.contains(g)) throw co_await reportLaunchFailure("agent 进程启动后立即退出了", g, true);
  running_ = Running{handle, client, *capabilities, g};
  launching_.reset();
  // This copy outlives the process: after an idle stop isControllable and sessionListReady can
  // still answer from it, until updateSpec clears it.
  knownCapabilities_ = *capabilities;
  scheduleIdleStop();
  co_await report(Status::ok, std::nullopt, false);
  // The report awaited: a stop or shutdown may have taken the process meanwhile.
  if (!running_ || running_->generation != g) throw plainError(spec_.name + " 已停止");
  co_return *running_;
}

// Separates three cases by generation: the running process ended by itself, a process ended while
// still starting, or it was stopped on purpose. In the last case terminateProcess has already
// moved the number on: if process 4 is stopped, generation_ becomes 5, the exit of 4 matches
// neither branch and nothing is reported.
Awaitable<void> AcpConnector::handleProcessExit(std::int64_t g, std::int32_t status, std::optional<std::string> reason) {
  if (running_ && running_->generation == g) {
    auto handle = running_->handle;
    // Cleared before the reports are awaited, so a command arriving meanwhile starts a new agent
    // and is not given the dead one.
    running_.reset();
    failPendingPermissions();
    acpLog()->error("acp agent {} exited unexpectedly, status {}", id_, status);
    co_await report(Status::error, exitText("agent 进程意外退出（退出码 ", status, reason), false);
    co_await tasksChanged();
  } else if (g == generation_) {
    exitedEarly_.insert(g);
  }
}

// Detaches the current process and asks it to end, without waiting. Returns its handle so that a
// caller such as stopProcessOnStrand can await the exit, or null when nothing was starting or
// running.
std::shared_ptr<CodexProcessHandle> AcpConnector::terminateProcess() {
  // Raised first, so the exit that follows is taken as intended and a launch still in its
  // handshake gives up.
  ++generation_;
  starting_.reset();
  if (auto launching = std::exchange(launching_, nullptr)) {
    // Still starting: it would otherwise live on until its initialize answer or time-out.
    launching->terminate();
    killAfterGrace(executor_, launching);
    return launching;
  }
  if (!running_) return nullptr;
  auto taken = std::move(*running_);
  running_.reset();
  for (const auto& [sessionId, turn] : turns_) {
    // Only turns that belong to this process are marked as cancelled; a turn with another
    // generation is left alone.
    if (turn.generation == taken.generation) cancelledTurns_.insert(sessionId);
  }
  failPendingPermissions();
  taken.handle->terminate();
  killAfterGrace(executor_, taken.handle);
  return taken.handle;
}

// Besides cancelling the permission requests still waiting, this drops the per-process session
// state, so a later agent is not assumed to have those sessions loaded.
void AcpConnector::failPendingPermissions() {
  // The process's sessions end with it: nothing is left to close.
  loaded_.clear();
  idleClosed_.clear();
  cancelAllCloses();
  cancelProcessWaiters();
}

void AcpConnector::cancelProcessWaiters() {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    // A session owned through a reverse link does not depend on this process, so its question
    // stays open.
    if (reverseOwner_.contains(it->first)) {
      ++it;
      continue;
    }
    // The copied pointer keeps the waiter alive after the erase, and the entry is gone before it
    // resumes, so the resumed code cannot find it again.
    auto box = it->second;
    it = waiters_.erase(it);
    box->resumeReturning(AcpPermissionOutcome::cancelled());
  }
}

void AcpConnector::resumeWaiter(const std::string& sessionId, AcpPermissionOutcome outcome) {
  auto found = waiters_.find(sessionId);
  // Nothing happens when no one waits, so a second answer to the same question is ignored.
  if (found == waiters_.end()) return;
  auto box = found->second;
  waiters_.erase(found);
  box->resumeReturning(std::move(outcome));
}

Awaitable<void> AcpConnector::stopOnStrand() {
  listedOnce_ = false;
  // Unlike cancelProcessWaiters, this also cancels the questions of reverse-linked sessions, as
  // the links are detached below.
  for (auto& [sessionId, waiter] : waiters_) waiter->resumeReturning(AcpPermissionOutcome::cancelled());
  waiters_.clear();
  co_await stopProcessOnStrand();
  // The loops run over a copy, because links_ may change while a detach is awaited. The links are
  // detached first and closed afterwards.
  auto links = links_;
  for (const auto& [link, entry] : links) co_await detachReverseLinkOnStrand(link);
  for (const auto& [link, entry] : links) {
    if (entry.close) entry.close();
  }
}

Awaitable<void> AcpConnector::stopProcessOnStrand() {
  if (idleTask_) idleTask_->cancel();
  idleTask_.reset();
  // Needed in addition to terminateProcess, which returns before cancelling waiters when the agent
  // is still starting or not running.
  cancelProcessWaiters();
  auto handle = terminateProcess();
  // The ids are collected and the turns removed before the first await, so no other work sees a
  // half-cleared set and the loop below does not depend on turns_ staying unchanged.
  std::vector<std::string> ended;
  for (const auto& [sessionId, turn] : turns_) ended.push_back(sessionId);
  for (const auto& sessionId : ended) {
    turns_.erase(sessionId);
    cancelledTurns_.erase(sessionId);
  }
  for (const auto& sessionId : ended) co_await endTurnAsInterrupted(sessionId);
  // A stop is over once the agent is: it ends within the grace, or is killed then.
  if (handle) (void)co_await handle->waitForExit();
}

// ---- idle stop ----

void AcpConnector::scheduleIdleStop() {
  if (idleTask_) idleTask_->cancel();
  idleTask_.reset();
  if (!running_) return;
  const auto idle = std::chrono::duration_cast<kit::Clock::Duration>(idleTimeout_);
  auto delay = lastCommandActivity_ + idle - clock_->steadyNow();
  if (delay < kit::Clock::Duration::zero()) delay = kit::Clock::Duration::zero();
  // A weak reference, so a sleeping countdown does not keep the connector alive.
  std::weak_ptr<AcpConnector> weak = weak_from_this();
  auto clock = clock_;
  auto body = [weak, clock, delay]() -> Awaitable<void> {
    co_await clock->sleep(delay);
    if (auto self = weak.lock()) {
      auto stop = [self]() { return self->stopIfIdle(); };
      co_await self->run(std::move(stop));
    }
  };
  idleTask_ = kit::spawnTask(executor_, std::move(body));
}

// Checks everything again, as work may have begun during the sleep. If something is in progress it
// returns without a new countdown; closeBracket and refreshSessionListOnStrand schedule one when
// they end. If there was activity but nothing is running now, the rest of the time is scheduled.
Awaitable<void> AcpConnector::stopIfIdle() {
  if (!running_) co_return;
  if (!turns_.empty() || !preparing_.empty() || !loads_.empty() || activeCommands_ > 0 || activeListRefreshes_ > 0) {
    co_return;
  }
  const auto idle = clock_->steadyNow() - lastCommandActivity_;
  if (idle >= std::chrono::duration_cast<kit::Clock::Duration>(idleTimeout_)) {
    (void)terminateProcess();
    co_await tasksChanged();
  } else {
    scheduleIdleStop();
  }
}

// ---- live ownership ----

void AcpConnector::refreshLiveOwnership(const std::string& taskId, const std::string& sessionId) {
  if (turns_.contains(sessionId) || reverseOwner_.contains(sessionId)) return;
  if (store_) store_->releaseLiveOwnership(taskId, liveOwnerToken_);
  std::weak_ptr<AcpConnector> weak = weak_from_this();
  auto clock = clock_;
  // The store and token are copied so that the second release also works when the connector has
  // been destroyed during the wait.
  auto store = store_;
  auto token = liveOwnerToken_;
  auto body = [weak, clock, store, token, taskId, sessionId]() -> Awaitable<void> {
    // A failed sleep is ignored, so the second release is still attempted.
    try {
      co_await clock->sleep(std::chrono::seconds(1));
    } catch (const std::exception&) {
    }
    if (auto self = weak.lock()) {
      auto recheck = [self, taskId, sessionId]() -> Awaitable<void> {
        self->recheckLiveOwnership(taskId, sessionId);
        co_return;
      };
      co_await self->run(std::move(recheck));
    } else if (store) {
      store->releaseLiveOwnership(taskId, token);
    }
  };
  asio::co_spawn(executor_, std::move(body), asio::detached);
}

void AcpConnector::recheckLiveOwnership(const std::string& taskId, const std::string& sessionId) {
  // Stricter than the first test: a session that began preparing or loading during the wait is
  // about to be used again, and keeps its ownership.
  if (turns_.contains(sessionId) || reverseOwner_.contains(sessionId) || preparing_.contains(sessionId) ||
      loads_.contains(sessionId)) {
    return;
  }
  if (store_) store_->releaseLiveOwnership(taskId, liveOwnerToken_);
}

}  // namespace mobrel::connectors::acp
