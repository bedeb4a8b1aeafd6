/*
 * Runs agent turns as child processes and mirrors each one into the task store. startTask() and
 * followUp() both go through launchRun(), which starts the process and waits for its session id,
 * and then publishStart(), which publishes the running record. The end of a turn comes back from
 * the stream reader through runFinished() to finishRun(), which settles the status and gives up
 * ownership. The launches are keyed by run id, the active runs and records by session id, and
 * these maps are touched only on the strand. Other work can run there during a co_await, so
 * entries have to be looked up again after one.
 */
#include "connectors/pi-hermes/pi_connector.hpp"

#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "connectors/pi-hermes/delayed_on_strand.hpp"
#include "connectors/pi-hermes/pi_session_file.hpp"
#include "connectors/pi-hermes/pi_session_reader.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <system_error>

namespace mobrel::connectors::pi {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kit::Awaitable;
using kit::ConnectorError;
using kit::ConnectorOutcome;
using protocol::TaskStatus;

namespace {

bool isDirectory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool fileExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

std::shared_ptr<PiConnector> PiConnector::create(Options options) {
  // The object must be owned by a shared_ptr before its methods are called, because they take
  // shared_from_this() to stay alive during their asynchronous work.
  return std::shared_ptr<PiConnector>(new PiConnector(std::move(options)));
}

// Members are initialised in declaration order, so options_ has to stay declared ahead of strand_,
// which reads its executor.
PiConnector::PiConnector(Options options) : options_(std::move(options)), strand_(kit::makeStrand(options_.executor)) {
  // The clock is settled first because the default launcher and the default directory probe below
  // both receive it.
  if (!options_.clock) options_.clock = kit::RealClock::shared();
  if (!options_.paths) options_.paths = [] { return kit::PiPaths{}; };
  if (!options_.binary) options_.binary = [] { return kit::AgentBinary::locatePi(); };
  if (!options_.launcher) options_.launcher = makePiSubprocessLauncher(options_.executor, options_.clock);
  if (!options_.directoryProbe) {
    options_.directoryProbe.emplace(platform::homeDirectory().string(), kit::DirectoryProbe::defaultTimeout,
                                    options_.clock);
  }
}

PiConnector::~PiConnector() = default;

std::string PiConnector::nowText() const { return pihermes::isoText(options_.clock->now()); }

// ---- start ----

Awaitable<ConnectorOutcome> PiConnector::startTask(std::string projectPath, std::string prompt, kit::LocalImages images) {
  // The body owns its arguments and a reference to the connector, since it runs on the strand and
  // may outlive the caller's own variables.
  auto body = [self = shared_from_this(), projectPath = std::move(projectPath), prompt = std::move(prompt),
               images = std::move(images)]() -> Awaitable<ConnectorOutcome> {
    if (!images.empty()) throw ConnectorError("这个 Agent 暂不支持发图");
    co_await self->ensureProjectFolder(projectPath);
    std::optional<kit::AgentToolsInjection> injection;
    if (self->options_.registry) {
      injection = co_await kit::AgentToolsInjection::prepare(self->options_.tools ? self->options_.tools() : std::nullopt,
                                                             self->options_.registry, std::nullopt);
    }
    // Returns once the process has reported its session id; the task id is derived from that, so
    // no record can be published earlier.
    auto [runID, sessionID] = co_await self->launchRun(piArguments(prompt, std::nullopt, injection), projectPath, injection);
    const std::string taskID = self->taskId(sessionID);
    const std::string now = self->nowText();
    protocol::TaskRecord record{};
    record.id = taskID;
    record.source = protocol::TaskSource::pi;
    record.title = pihermes::sessionTitle(prompt, projectPath, "Pi 会话");
    record.projectPath = projectPath;
    record.projectName = kit::SessionFormatting::projectName(projectPath);
    record.status = TaskStatus::running;
    record.origin = protocol::TaskOrigin::watch;
    record.controllable = true;
    record.startedAt = now;
    record.updatedAt = now;
    // The token was prepared before any task id existed, so it is tied to the task here, ahead of
    // the record's publication.
    if (injection) (void)co_await self->options_.registry->bind(injection->token, taskID);
    // False when the turn ended before its start was published; the outcome then tells the caller
    // that no live ownership is held.
    const bool retains = co_await self->publishStart(std::move(record), runID);
    co_return ConnectorOutcome{.taskId = taskID, .retainsLiveOwnership = retains, .runsUnderMobrel = true};
  };
  return kit::onStrand(strand_, std::move(body));
}

// ---- follow-up ----

Awaitable<ConnectorOutcome> PiConnector::followUp(std::string taskId, std::string prompt, kit::LocalImages images) {
  auto body = [self = shared_from_this(), taskId = std::move(taskId), prompt = std::move(prompt),
               images = std::move(images)]() -> Awaitable<ConnectorOutcome> {
    if (!images.empty()) throw ConnectorError("这个 Agent 暂不支持发图");
    const std::string sessionID = kit::nativeTaskID(taskId, protocol::ConnectorKind::pi);
    // active_ knows a session only once its process has reported an id. launching_ covers the time
    // before that, so a second follow-up arriving during one of the waits below is refused too.
    if (self->active_.count(sessionID) || self->launching_.count(sessionID)) {
      throw ConnectorError("这个会话正在运行，等它这一轮结束再续聊");
    }
    // No co_await lies between the test above and this insert, so two follow-ups on the strand
    // can't both pass.
    self->launching_.insert(sessionID);
    std::exception_ptr failure;
    ConnectorOutcome outcome;
    // The exception is kept and rethrown later so that the session leaves launching_ on success
    // and on failure alike; otherwise one failed attempt would block it for good.
    try {
      const std::string oldTaskID = self->taskId(sessionID);
      // Refuses only a session that the store shows as running and started on the desktop. Running
      // turns of this connector were already caught above.
      if (auto stored = self->options_.store->task(oldTaskID);
          stored && stored->status == TaskStatus::running && stored->origin == protocol::TaskOrigin::desktop) {
        throw ConnectorError("这个会话正在电脑上运行，等它停下再续聊");
      }
      const fs::path sessions = self->options_.paths().sessionsDirectory();
      auto file = PiSessionReader::findSessionFile(sessionID, sessions);
      if (!file) throw ConnectorError("找不到这个 Pi 会话的记录文件");
      auto header = PiSessionFile::readHeader(file->string());
      if (!header) throw ConnectorError("这个 Pi 会话的记录文件认不出来");
      // The turn resumes in the folder named by the session file, so that folder must still be
      // usable.
      co_await self->ensureProjectFolder(header->cwd);
      std::optional<kit::AgentToolsInjection> injection;
      if (self->options_.registry) {
        injection = co_await kit::AgentToolsInjection::prepare(
            self->options_.tools ? self->options_.tools() : std::nullopt, self->options_.registry, oldTaskID);
      }
      // Pi starts a new session at a path that no longer exists, under a name nobody finds
      // again: make sure the file is still there right before the launch.
      if (!fileExists(*file)) throw ConnectorError("找不到这个 Pi 会话的记录文件");
      auto [runID, reportedID] =
          co_await self->launchRun(piArguments(prompt, file->string(), injection), header->cwd, injection);
      // The record is filed under the id which the process reported, and that need not equal the
      // id that was asked for.
      const std::string newTaskID = self->taskId(reportedID);
      if (injection) (void)co_await self->options_.registry->bind(injection->token, newTaskID);
      const std::string now = self->nowText();
      // The stored record is preferred, then this connector's own copy, so title, origin and start
      // time carry over from earlier turns. A new record is made only when neither exists.
      std::optional<protocol::TaskRecord> record = self->options_.store->task(newTaskID);
      if (!record) {
        if (auto known = self->records_.find(reportedID); known != self->records_.end()) record = known->second;
      }
      if (!record) {
        protocol::TaskRecord fresh{};
        fresh.id = newTaskID;
        fresh.source = protocol::TaskSource::pi;
        fresh.title = pihermes::sessionTitle(prompt, header->cwd, "");
        fresh.projectPath = header->cwd;
        fresh.projectName = kit::SessionFormatting::projectName(header->cwd);
        fresh.origin = protocol::TaskOrigin::watch;
        // The session began before this turn, so its start time comes from the file header, with
        // the present time as a substitute.
        fresh.startedAt = header->timestamp ? pihermes::isoText(pihermes::wallTime(*header->timestamp)) : now;
        record = std::move(fresh);
      }
      // What belonged to the previous turn is cleared, so an old request or old artifacts don't
      // show up under the new one.
      record->status = TaskStatus::running;
      record->pendingRequest.reset();
      record->controllable = true;
      record->updatedAt = now;
      record->artifacts.reset();
      const bool retains = co_await self->publishStart(std::move(*record), runID);
      outcome = ConnectorOutcome{.taskId = newTaskID, .retainsLiveOwnership = retains, .runsUnderMobrel = true};
    } catch (...) {
      failure = std::current_exception();
    }
    // By now publishStart() is done, and a turn still running under this id is listed in active_,
    // so the session is guarded without a gap.
    self->launching_.erase(sessionID);
    if (failure) std::rethrow_exception(failure);
    co_return outcome;
  };
  return kit::onStrand(strand_, std::move(body));
}

// ---- approvals and interrupts ----

Awaitable<ConnectorOutcome> PiConnector::approve(std::string, std::string, protocol::CommandApprove::Decision) {
  // The co_return below is never reached, but it makes the function a coroutine: the exception
  // surfaces when the result is awaited, not at the call.
  throw ConnectorError("Pi 没有审批机制，工具调用不需要批准");
  co_return ConnectorOutcome{};
}

Awaitable<ConnectorOutcome> PiConnector::approveWithAnswers(std::string, std::string, protocol::CommandApprove::Decision,
                                                            std::optional<kit::ApprovalAnswers>) {
  throw ConnectorError("Pi 没有审批机制，工具调用不需要批准");
  co_return ConnectorOutcome{};
}

Awaitable<ConnectorOutcome> PiConnector::interrupt(std::string taskId) {
  auto body = [self = shared_from_this(), taskId = std::move(taskId)]() -> Awaitable<ConnectorOutcome> {
    const std::string sessionID = kit::nativeTaskID(taskId, protocol::ConnectorKind::pi);
    auto run = self->active_.find(sessionID);
    // Only runs launched by this connector have a handle to signal, so a session without one is
    // refused.
    if (run == self->active_.end() || !self->launches_.count(run->second)) {
      throw ConnectorError("这个会话是在电脑上启动的，只能在电脑上中断");
    }
    // This only signals the process. The run stays in the maps until its exit is reported and
    // finishRun() cleans up.
    self->launches_.at(run->second).handle->interrupt();
    if (auto record = self->records_.find(sessionID); record != self->records_.end()) {
      // Set right away, ahead of the exit: finishRun() keeps an interrupted status, so the
      // signalled process isn't recorded as failed or completed afterwards.
      record->second.status = TaskStatus::interrupted;
      record->second.updatedAt = self->nowText();
      (void)self->options_.store->upsertAndPublish(record->second, true);
    }
    co_return ConnectorOutcome{.taskId = self->taskId(sessionID), .retainsLiveOwnership = true, .runsUnderMobrel = true};
  };
  return kit::onStrand(strand_, std::move(body));
}

Awaitable<void> PiConnector::shutdown() {
  auto body = [self = shared_from_this()]() -> Awaitable<void> {
    for (const auto& [sessionID, runID] : self->active_) {
      if (auto record = self->records_.find(sessionID); record != self->records_.end()) {
        // Marked before the processes are terminated, so that finishRun() sees the mark and
        // doesn't report the forced exits as failures.
        record->second.status = TaskStatus::interrupted;
      }
    }
    // The handles are copied out first because finishRun() erases launches while the loop below is
    // waiting, which would invalidate an iteration over the map.
    std::vector<std::shared_ptr<PiProcessHandle>> handles;
    for (auto& [runID, launch] : self->launches_) {
      launch.handle->terminate();
      handles.push_back(launch.handle);
    }
    for (const auto& handle : handles) co_await handle->waitUntilReported();
  };
  return kit::onStrand(strand_, std::move(body));
}

// ---- one run ----

Awaitable<void> PiConnector::ensureProjectFolder(const std::string& path) {
  // An empty path, a diagnosis from the probe and a path that isn't a directory all end in the
  // same kind of error, which carries a diagnosis. The direct test comes last, so a path that the
  // probe accepts must still be a directory.
  if (path.empty()) throw ConnectorError::projectFolder(protocol::FailureDiagnosis::projectMissing(), path);
  if (auto diagnosis = co_await options_.directoryProbe->check(path)) throw ConnectorError::projectFolder(*diagnosis, path);
  if (!isDirectory(path)) throw ConnectorError::projectFolder(protocol::FailureDiagnosis::projectMissing(), path);
}

Awaitable<std::pair<std::string, std::string>> PiConnector::launchRun(std::vector<std::string> arguments,
                                                                      std::string workingDirectory,
                                                                      std::optional<kit::AgentToolsInjection> injection) {
  auto executable = options_.binary();
  if (!executable) throw ConnectorError("本机没找到 pi 可执行文件");
  // The session id isn't known yet, so a counter names the run. It also tells successive runs of
  // one session apart.
  const std::string runID = std::to_string(++nextRun_);
  // Three parties may settle this wait: the reader with an id, the exit callback with an error and
  // the timer with a timeout. The code relies on the first one deciding, since an ordinary exit
  // calls resumeThrowing() long after the id was delivered.
  auto sessionID = kit::OneShotContinuation<std::string>::make();
  auto reader = std::make_shared<PiJSONStreamReader>();
  // Held weakly in the callback, so a running process doesn't keep the connector alive; a result
  // that arrives after its destruction is dropped.
  std::weak_ptr<PiConnector> weak = weak_from_this();
  auto strand = strand_;
  reader->setCallbacks([sessionID](const std::string& id) { sessionID->resumeReturning(id); },
                       [weak, strand, runID](const PiJSONStreamReader::Result& result) {
                         auto body = [weak, runID, result]() -> Awaitable<void> {
                           if (auto self = weak.lock()) co_await self->runFinished(runID, result);
                         };
                         // The callback may run off the strand, so the result is carried onto it
                         // before runFinished() touches the maps.
                         asio::co_spawn(strand, std::move(body), asio::detached);
                       });
  const std::map<std::string, std::string> extra = injection ? injection->environment() : std::map<std::string, std::string>{};
  PiLaunchRequest request{
      .executable = *executable,
      .arguments = std::move(arguments),
      .workingDirectory = std::move(workingDirectory),
      .environment = kit::AgentBinary::childEnvironment(
          *executable, extra, options_.baseEnvironment ? *options_.baseEnvironment : kit::AgentBinary::processEnvironment()),
  };
  std::shared_ptr<PiProcessHandle> handle;
  try {
    handle = options_.launcher->launch(
        request, [reader](std::string_view chunk) { reader->feed(chunk); },
        [sessionID, reader](std::int32_t status) {
          sessionID->resumeThrowing(ConnectorError("pi 退出了，没有拿到会话 id（退出码 " + std::to_string(status) + "）"));
          reader->finish(status);
        });
  } catch (const std::exception& error) {
    // Nothing has been registered at this point, so a failed launch needs no cleanup of the maps.
    throw ConnectorError("起不了 pi：" + pihermes::TurnSubprocessLauncher::describeLaunchError(error));
  }
  // Registered before the first wait, so shutdown() can terminate a run that is still waiting for
  // its id and runFinished() can find it.
  launches_[runID] = Launch{.handle = handle, .reader = reader};

  // The wait for the session id, bounded.
  auto clock = options_.clock;
  auto timer = kit::spawnTask(strand_, [clock, sessionID]() -> Awaitable<void> {
    try {
      co_await clock->sleep(std::chrono::duration_cast<kit::Clock::Duration>(sessionIDTimeout));
    } catch (const std::exception&) {
    }
    // This is also reached when a cancelled sleep throws; the wait is already settled by then, so
    // the error goes nowhere.
    sessionID->resumeThrowing(ConnectorError("等 pi 回应超时"));
  });
  std::string id;
  try {
    id = co_await sessionID->value();
  } catch (...) {
    // Whether the wait timed out or the process exited, it is terminated and its entry removed. A
    // result that still arrives then finds no launch and is ignored.
    timer.cancel();
    handle->terminate();
    launches_.erase(runID);
    throw;
  }
  timer.cancel();
  if (auto launch = launches_.find(runID); launch != launches_.end()) launch->second.sessionID = id;
  // From here on follow-ups to this session are refused and interrupt() can find the run.
  active_[id] = runID;
  co_return std::make_pair(runID, id);
}

Awaitable<bool> PiConnector::publishStart(protocol::TaskRecord record, std::string runID) {
  // Strips the three-character prefix of the task id, so that records_ uses the same keys as
  // active_. The length must match what taskId() puts in front.
  const std::string sessionID = record.id.substr(3);
  records_[sessionID] = record;
  // Ownership is claimed before the running record becomes visible in the store.
  options_.store->claimLiveOwnership(record.id);
  (void)options_.store->upsertAndPublish(record, true);
  auto launch = launches_.find(runID);
  if (launch == launches_.end()) co_return false;
  // Until this flag is set, runFinished() only stores the result, so a final status can't be
  // published ahead of the running one. After that it finishes the run itself.
  launch->second.ready = true;
  // A turn that ended before this point counts as ended first, even while the reader's hop
  // onto this strand is still queued behind the publication (that hop is then ignored).
  if (!launch->second.result) launch->second.result = launch->second.reader->finishedResult();
  if (launch->second.result) {
    // The caller learns from the false return that it holds no live ownership, so finishRun() is
    // told not to release it.
    co_await finishRun(runID, false);
    co_return false;
  }
  co_return true;
}

Awaitable<void> PiConnector::runFinished(std::string runID, PiJSONStreamReader::Result result) {
  auto launch = launches_.find(runID);
  // The first result counts; a second one, or one for a run already removed, is ignored.
  if (launch == launches_.end() || launch->second.result) co_return;
  launch->second.result = std::move(result);
  if (launch->second.ready) co_await finishRun(runID, true);
}

Awaitable<void> PiConnector::finishRun(std::string runID, bool release) {
  auto found = launches_.find(runID);
  if (found == launches_.end()) co_return;
  // Taken out of the map before anything else, so a second call for the same run returns at once
  // and the record is finished only once.
  Launch launch = std::move(found->second);
  launches_.erase(found);
  if (!launch.result || !launch.sessionID) co_return;
  const std::string sessionID = *launch.sessionID;
  // The entry is removed only if it still names this run; a newer run of the same session keeps
  // its own.
  if (auto active = active_.find(sessionID); active != active_.end() && active->second == runID) active_.erase(active);
  auto entry = records_.find(sessionID);
  if (entry == records_.end()) co_return;
  protocol::TaskRecord& record = entry->second;
  const auto& result = *launch.result;
  // An interruption set by interrupt() or shutdown() stands. Otherwise failure outranks an abort,
  // and a result that is neither counts as completed.
  if (record.status != TaskStatus::interrupted) {
    record.status = result.failed ? TaskStatus::failed : result.aborted ? TaskStatus::interrupted : TaskStatus::completed;
  }
  // The last text is preferred even for a failed turn; the error message is used only when that
  // text is missing or blank. With neither, the message from an earlier turn stays.
  if (result.lastText && !pihermes::isBlank(*result.lastText)) {
    record.lastMessage = kit::SessionFormatting::clipped(*result.lastText, kit::SessionFormatting::messageLimit);
  } else if (result.failed && result.errorMessage && !pihermes::isBlank(*result.errorMessage)) {
    record.lastMessage = kit::SessionFormatting::clipped(*result.errorMessage, kit::SessionFormatting::messageLimit);
  }
  record.pendingRequest.reset();
  record.updatedAt = nowText();
  const protocol::TaskRecord published = record;
  (void)options_.store->upsertAndPublish(published, true);
  // Ownership is released now and once more after the delay. The second release goes through
  // releaseIfIdle(), and the weak pointer keeps the pending timer from prolonging the connector's
  // life.
  if (release && !active_.count(sessionID)) {
    options_.store->releaseLiveOwnership(published.id);
    pihermes::runOnStrandAfter(strand_, options_.clock, std::chrono::duration_cast<kit::Clock::Duration>(releaseDelay),
                               [weak = weak_from_this(), sessionID, taskID = published.id] {
                                 if (auto self = weak.lock()) self->releaseIfIdle(sessionID, taskID);
                               });
  }
  platform::log("pi")->info("pi run finished: {}", protocol::toRawValue(published.status));
  // Awaited last, when the maps and the store already show the finished run.
  if (options_.onRunFinished) co_await options_.onRunFinished();
}

void PiConnector::releaseIfIdle(const std::string& sessionID, const std::string& taskID) {
  // A new turn may have started during the delay and claimed ownership for the same task, so the
  // release is skipped while the session is active.
  if (!active_.count(sessionID)) options_.store->releaseLiveOwnership(taskID);
}

// ---- inspection ----

Awaitable<std::size_t> PiConnector::launchCount() {
  // Like the two queries below, this hops onto the strand, because the maps may not be read from
  // elsewhere while a run changes them.
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::size_t> { co_return self->launches_.size(); });
}

Awaitable<bool> PiConnector::isActive(std::string sessionID) {
  return kit::onStrand(strand_, [self = shared_from_this(), sessionID]() -> Awaitable<bool> {
    co_return self->active_.count(sessionID) > 0;
  });
}

Awaitable<std::optional<protocol::TaskRecord>> PiConnector::record(std::string sessionID) {
  return kit::onStrand(strand_, [self = shared_from_this(), sessionID]() -> Awaitable<std::optional<protocol::TaskRecord>> {
    auto found = self->records_.find(sessionID);
    if (found == self->records_.end()) co_return std::nullopt;
    // Returns a copy, so the caller can use it off the strand while the stored record goes on
    // changing.
    co_return found->second;
  });
}

}  // namespace mobrel::connectors::pi
