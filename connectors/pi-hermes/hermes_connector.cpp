#include "connectors/pi-hermes/hermes_connector.hpp"

#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "connectors/pi-hermes/delayed_on_strand.hpp"
#include "connectors/pi-hermes/hermes_state_reader.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <exception>

namespace mobrel::connectors::hermes {

namespace asio = boost::asio;
using kit::Awaitable;
using kit::ConnectorError;
using kit::ConnectorOutcome;
using protocol::TaskStatus;

namespace {

// Hermes' session ids go onto its command line after "--resume": only plain id characters,
// and never a leading "-" that would read as an option.
bool isSafeSessionID(std::string_view id) {
  if (id.empty() || id.front() == '-' || id.size() > 256) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
  });
}

}  // namespace

std::shared_ptr<HermesConnector> HermesConnector::create(Options options) {
  return std::shared_ptr<HermesConnector>(new HermesConnector(std::move(options)));
}

HermesConnector::HermesConnector(Options options)
    : options_(std::move(options)), strand_(kit::makeStrand(options_.executor)) {
  if (!options_.clock) options_.clock = kit::RealClock::shared();
  if (!options_.paths) options_.paths = [] { return kit::HermesPaths{}; };
  if (!options_.binary) options_.binary = [] { return kit::AgentBinary::locateHermes(); };
  if (!options_.launcher) options_.launcher = makeHermesSubprocessLauncher(options_.executor, options_.clock);
  if (options_.homeDirectory.empty()) options_.homeDirectory = platform::homeDirectory().string();
  if (!options_.directoryProbe) {
    options_.directoryProbe.emplace(options_.homeDirectory, kit::DirectoryProbe::defaultTimeout, options_.clock);
  }
}

HermesConnector::~HermesConnector() = default;

std::string HermesConnector::nowText() const { return pihermes::isoText(options_.clock->now()); }

std::string HermesConnector::newRunID() { return std::to_string(++nextRun_); }

std::string HermesConnector::sessionTitle(std::string_view prompt, std::string_view projectPath) {
  return pihermes::sessionTitle(prompt, projectPath, "Hermes 会话");
}

protocol::TaskRecord HermesConnector::taskRecord(const Session& session) {
  protocol::TaskRecord record{};
  record.id = "hermes:" + session.sessionID;
  record.source = protocol::TaskSource::hermes;
  record.title = session.title;
  record.projectPath = session.projectPath;
  record.projectName = kit::SessionFormatting::projectName(session.projectPath);
  record.status = session.status;
  record.lastMessage = session.lastMessage;
  record.origin = session.origin;
  record.controllable = true;
  record.startedAt = session.startedAt;
  record.updatedAt = session.updatedAt;
  return record;
}

// ---- start and follow-up ----

Awaitable<ConnectorOutcome> HermesConnector::startTask(std::string projectPath, std::string prompt,
                                                       kit::LocalImages images) {
  auto body = [self = shared_from_this(), projectPath = std::move(projectPath), prompt = std::move(prompt),
               images = std::move(images)]() -> Awaitable<ConnectorOutcome> {
    if (!images.empty()) throw ConnectorError("这个 Agent 暂不支持发图");
    std::optional<kit::AgentToolsInjection> injection;
    if (self->options_.registry) {
      injection = co_await kit::AgentToolsInjection::prepare(self->options_.tools ? self->options_.tools() : std::nullopt,
                                                             self->options_.registry, std::nullopt);
    }
    const std::string runID = self->newRunID();
    auto [process, sessionID] =
        co_await self->launchRun(runID, hermesArguments(prompt, projectPath, std::nullopt), projectPath, injection);
    const std::string now = self->nowText();
    Session session{.sessionID = sessionID,
                    .projectPath = projectPath,
                    .title = sessionTitle(prompt, projectPath),
                    .status = TaskStatus::running,
                    .origin = protocol::TaskOrigin::watch,
                    .lastMessage = std::nullopt,
                    .startedAt = now,
                    .updatedAt = now};
    const bool retains = co_await self->publishStart(std::move(session), runID, process, injection);
    co_return ConnectorOutcome{.taskId = sessionID, .retainsLiveOwnership = retains, .runsUnderMobrel = true};
  };
  return kit::onStrand(strand_, std::move(body));
}

Awaitable<ConnectorOutcome> HermesConnector::followUp(std::string taskId, std::string prompt, kit::LocalImages images) {
  auto body = [self = shared_from_this(), taskId = std::move(taskId), prompt = std::move(prompt),
               images = std::move(images)]() -> Awaitable<ConnectorOutcome> {
    if (!images.empty()) throw ConnectorError("这个 Agent 暂不支持发图");
    const std::string sessionID = kit::nativeTaskID(taskId, protocol::ConnectorKind::hermes);
    if (!isSafeSessionID(sessionID)) throw ConnectorError("任务 id 不合法：" + taskId);
    if (self->runs_.count(sessionID) || self->launching_.count(sessionID)) {
      throw ConnectorError("这个会话还在跑，等这一轮结束再续聊");
    }
    self->launching_.insert(sessionID);
    std::exception_ptr failure;
    ConnectorOutcome outcome;
    try {
      const std::string ownTaskID = "hermes:" + sessionID;
      const auto stored = self->options_.store->task(ownTaskID);
      if (stored && stored->status == TaskStatus::running && stored->origin == protocol::TaskOrigin::desktop) {
        throw ConnectorError("这个会话正在电脑上运行，等它停下再续聊");
      }
      const kit::HermesPaths paths = self->options_.paths();
      HermesStateReader reader((paths.hermesHome / "state.db").string(), self->options_.homeDirectory,
                               [clock = self->options_.clock] { return pihermes::secondsSince1970(clock->now()); });
      std::optional<std::string> directory = reader.projectDirectory(sessionID);
      if (!directory) {
        if (auto known = self->sessions_.find(sessionID); known != self->sessions_.end()) directory = known->second.projectPath;
      }
      if (!directory && stored) {
        const std::string& fromRecord = stored->worktreePath ? *stored->worktreePath : stored->projectPath;
        if (!fromRecord.empty()) directory = fromRecord;
      }
      if (!directory) throw ConnectorError("找不到这个 Hermes 会话的项目目录");
      std::optional<kit::AgentToolsInjection> injection;
      if (self->options_.registry) {
        injection = co_await kit::AgentToolsInjection::prepare(
            self->options_.tools ? self->options_.tools() : std::nullopt, self->options_.registry, ownTaskID);
      }
      const std::string runID = self->newRunID();
      auto [process, reportedID] =
          co_await self->launchRun(runID, hermesArguments(prompt, *directory, sessionID), *directory, injection);
      const std::string now = self->nowText();
      Session session;
      auto known = self->sessions_.find(sessionID);
      if (reportedID == sessionID && known != self->sessions_.end()) {
        session = known->second;
        session.projectPath = *directory;
        session.status = TaskStatus::running;
        session.updatedAt = now;
        if (!session.lastMessage && stored) session.lastMessage = stored->lastMessage;
      } else if (reportedID == sessionID && stored) {
        session = Session{.sessionID = sessionID,
                          .projectPath = *directory,
                          .title = stored->title,
                          .status = TaskStatus::running,
                          .origin = stored->origin,
                          .lastMessage = stored->lastMessage,
                          .startedAt = stored->startedAt,
                          .updatedAt = now};
      } else {
        session = Session{.sessionID = reportedID,
                          .projectPath = *directory,
                          .title = sessionTitle(prompt, *directory),
                          .status = TaskStatus::running,
                          .origin = protocol::TaskOrigin::watch,
                          .lastMessage = std::nullopt,
                          .startedAt = now,
                          .updatedAt = now};
      }
      const bool retains = co_await self->publishStart(std::move(session), runID, process, injection);
      outcome = ConnectorOutcome{.taskId = reportedID, .retainsLiveOwnership = retains, .runsUnderMobrel = true};
    } catch (...) {
      failure = std::current_exception();
    }
    self->launching_.erase(sessionID);
    if (failure) std::rethrow_exception(failure);
    co_return outcome;
  };
  return kit::onStrand(strand_, std::move(body));
}

// ---- one run ----

Awaitable<std::pair<std::shared_ptr<HermesRunningProcess>, std::string>> HermesConnector::launchRun(
    std::string runID, std::vector<std::string> arguments, std::string directory,
    std::optional<kit::AgentToolsInjection> injection) {
  auto executable = options_.binary();
  if (!executable) {
    throw ConnectorError("本机没找到 hermes 可执行文件", false, protocol::FailureDiagnosis::agentNotInstalled());
  }
  if (auto diagnosis = co_await options_.directoryProbe->check(directory)) {
    throw ConnectorError::projectFolder(*diagnosis, directory);
  }
  std::map<std::string, std::string> extra;
  if (injection) {
    extra = injection->environment();
    extra["HERMES_EPHEMERAL_SYSTEM_PROMPT"] = injection->configuration.cliInstructions();
  }
  HermesLaunchRequest request{
      .executable = *executable,
      .arguments = std::move(arguments),
      .workingDirectory = directory,
      .environment = kit::AgentBinary::childEnvironment(
          *executable, extra, options_.baseEnvironment ? *options_.baseEnvironment : kit::AgentBinary::processEnvironment()),
  };
  auto sessionID = kit::OneShotContinuation<std::string>::make();
  auto box = std::make_shared<HermesStreamParserBox>();
  std::weak_ptr<HermesConnector> weak = weak_from_this();
  auto strand = strand_;
  std::shared_ptr<HermesRunningProcess> process;
  try {
    process = options_.launcher->launch(
        request,
        [box, sessionID](std::string_view chunk) {
          std::optional<std::string> id;
          {
            std::lock_guard lock(box->lock);
            id = box->reader.feed(chunk);
          }
          if (id) sessionID->resumeReturning(*id);
        },
        [box, sessionID, weak, strand, runID](std::int32_t status) {
          HermesStreamReader::Result result;
          {
            std::lock_guard lock(box->lock);
            result = box->reader.finish(status);
          }
          sessionID->resumeThrowing(ConnectorError(result.errorMessage
                                                       ? "hermes 退出了，没有拿到 session id：" + *result.errorMessage
                                                       : std::string("hermes 退出了，没有拿到 session id")));
          auto body = [weak, runID, result]() -> Awaitable<void> {
            if (auto self = weak.lock()) co_await self->finishRun(runID, result, true);
          };
          asio::co_spawn(strand, std::move(body), asio::detached);
        });
  } catch (const std::exception& error) {
    throw ConnectorError("起不了 hermes：" + pihermes::TurnSubprocessLauncher::describeLaunchError(error));
  }
  processes_[runID] = process;
  auto clock = options_.clock;
  auto timer = kit::spawnTask(strand_, [clock, sessionID]() -> Awaitable<void> {
    try {
      co_await clock->sleep(std::chrono::duration_cast<kit::Clock::Duration>(sessionIDTimeout));
    } catch (const std::exception&) {
    }
    sessionID->resumeThrowing(ConnectorError("等 hermes 回应超时"));
  });
  std::string id;
  try {
    id = co_await sessionID->value();
  } catch (...) {
    process->terminate();
    timer.cancel();
    // The run is never published: its exit, when still to come, is dropped (an exit that came
    // first has already gone through finishRun, which forgot the process).
    if (processes_.count(runID)) abandoned_.insert(runID);
    earlyFinishes_.erase(runID);
    throw;
  }
  timer.cancel();
  co_return std::make_pair(process, id);
}

Awaitable<bool> HermesConnector::publishStart(Session session, std::string runID,
                                              std::shared_ptr<HermesRunningProcess> process,
                                              std::optional<kit::AgentToolsInjection> injection) {
  const std::string sessionID = session.sessionID;
  const std::string taskID = "hermes:" + sessionID;
  sessions_[sessionID] = session;
  runs_[sessionID] = Run{runID, std::move(process)};
  registering_.insert(runID);
  pruneSessions();
  options_.store->claimLiveOwnership(taskID);
  const auto& current = sessions_.count(sessionID) ? sessions_.at(sessionID) : session;
  (void)options_.store->upsertAndPublish(taskRecord(current), true);
  if (injection && options_.registry) (void)co_await options_.registry->bind(injection->token, taskID);
  registering_.erase(runID);
  if (auto early = earlyFinishes_.find(runID); early != earlyFinishes_.end()) {
    auto result = std::move(early->second);
    earlyFinishes_.erase(early);
    co_await finishRun(runID, std::move(result), false);
    co_return false;
  }
  co_return true;
}

Awaitable<void> HermesConnector::finishRun(std::string runID, HermesStreamReader::Result result, bool release) {
  processes_.erase(runID);
  if (abandoned_.erase(runID)) co_return;
  if (!result.sessionID) co_return;
  if (registering_.count(runID)) {
    earlyFinishes_[runID] = std::move(result);
    co_return;
  }
  const std::string sessionID = *result.sessionID;
  auto run = runs_.find(sessionID);
  auto entry = sessions_.find(sessionID);
  if (run == runs_.end() || run->second.runID != runID || entry == sessions_.end()) {
    earlyFinishes_[runID] = std::move(result);
    co_return;
  }
  runs_.erase(run);
  Session& session = entry->second;
  if (session.status != TaskStatus::interrupted) session.status = result.failed ? TaskStatus::failed : TaskStatus::completed;
  const std::string text = pihermes::trimmedText(result.lastText.value_or(""));
  if (!text.empty()) {
    session.lastMessage = kit::SessionFormatting::clipped(text, kit::SessionFormatting::messageLimit);
  } else if (result.failed && result.errorMessage && !pihermes::isBlank(*result.errorMessage)) {
    session.lastMessage = kit::SessionFormatting::clipped(*result.errorMessage, kit::SessionFormatting::messageLimit);
  }
  session.updatedAt = nowText();
  const protocol::TaskRecord record = taskRecord(session);
  (void)options_.store->upsertAndPublish(record, true);
  if (release) {
    options_.store->releaseLiveOwnership(record.id);
    pihermes::runOnStrandAfter(strand_, options_.clock, std::chrono::duration_cast<kit::Clock::Duration>(releaseDelay),
                               [weak = weak_from_this(), sessionID, taskID = record.id] {
                                 if (auto self = weak.lock()) self->releaseIfIdle(sessionID, taskID);
                               });
  }
  platform::log("hermes")->info("hermes run finished: {}", protocol::toRawValue(record.status));
  if (options_.onRunFinished) co_await options_.onRunFinished();
}

void HermesConnector::releaseIfIdle(const std::string& sessionID, const std::string& taskID) {
  if (!runs_.count(sessionID) && !launching_.count(sessionID)) options_.store->releaseLiveOwnership(taskID);
}

void HermesConnector::pruneSessions() {
  if (sessions_.size() <= maxSessions) return;
  std::vector<std::pair<std::string, std::string>> idle;  // updatedAt, session id
  for (const auto& [id, session] : sessions_) {
    if (!runs_.count(id)) idle.emplace_back(session.updatedAt, id);
  }
  std::sort(idle.begin(), idle.end());
  std::size_t excess = sessions_.size() - maxSessions;
  for (std::size_t i = 0; i < idle.size() && i < excess; ++i) sessions_.erase(idle[i].second);
}

// ---- approvals, interrupts, shutdown ----

Awaitable<ConnectorOutcome> HermesConnector::approve(std::string, std::string, protocol::CommandApprove::Decision) {
  throw ConnectorError(
      "Hermes 的 -q 模式没有审批通道：危险命令会按它自己的 approvals.single_query_mode 处理，请在电脑上操作");
  co_return ConnectorOutcome{};
}

Awaitable<ConnectorOutcome> HermesConnector::approveWithAnswers(std::string, std::string,
                                                                protocol::CommandApprove::Decision,
                                                                std::optional<kit::ApprovalAnswers>) {
  throw ConnectorError(
      "Hermes 的 -q 模式没有审批通道：危险命令会按它自己的 approvals.single_query_mode 处理，请在电脑上操作");
  co_return ConnectorOutcome{};
}

Awaitable<ConnectorOutcome> HermesConnector::interrupt(std::string taskId) {
  auto body = [self = shared_from_this(), taskId = std::move(taskId)]() -> Awaitable<ConnectorOutcome> {
    const std::string sessionID = kit::nativeTaskID(taskId, protocol::ConnectorKind::hermes);
    auto run = self->runs_.find(sessionID);
    if (run == self->runs_.end()) throw ConnectorError("这个会话是在电脑上启动的，只能在电脑上中断");
    run->second.process->interrupt();
    if (auto entry = self->sessions_.find(sessionID); entry != self->sessions_.end()) {
      entry->second.status = TaskStatus::interrupted;
      entry->second.updatedAt = self->nowText();
      (void)self->options_.store->upsertAndPublish(taskRecord(entry->second), true);
    }
    co_return ConnectorOutcome{.taskId = sessionID, .retainsLiveOwnership = true, .runsUnderMobrel = true};
  };
  return kit::onStrand(strand_, std::move(body));
}

Awaitable<void> HermesConnector::shutdown() {
  auto body = [self = shared_from_this()]() -> Awaitable<void> {
    std::vector<std::shared_ptr<HermesRunningProcess>> processes;
    for (auto& [runID, process] : self->processes_) {
      process->terminate();
      processes.push_back(process);
    }
    for (const auto& process : processes) co_await process->waitUntilReported();
  };
  return kit::onStrand(strand_, std::move(body));
}

// ---- inspection ----

Awaitable<std::optional<HermesConnector::Session>> HermesConnector::session(std::string sessionID) {
  return kit::onStrand(strand_, [self = shared_from_this(), sessionID]() -> Awaitable<std::optional<Session>> {
    auto found = self->sessions_.find(sessionID);
    if (found == self->sessions_.end()) co_return std::nullopt;
    co_return found->second;
  });
}

Awaitable<std::size_t> HermesConnector::sessionCount() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::size_t> { co_return self->sessions_.size(); });
}

Awaitable<std::size_t> HermesConnector::earlyFinishCount() {
  return kit::onStrand(strand_,
                       [self = shared_from_this()]() -> Awaitable<std::size_t> { co_return self->earlyFinishes_.size(); });
}

Awaitable<void> HermesConnector::insertSessionForTesting(Session session, bool withRun) {
  return kit::onStrand(strand_, [self = shared_from_this(), session, withRun]() -> Awaitable<void> {
    self->sessions_[session.sessionID] = session;
    if (withRun) self->runs_[session.sessionID] = Run{"test-" + session.sessionID, nullptr};
    co_return;
  });
}

Awaitable<void> HermesConnector::pruneForTesting() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
    self->pruneSessions();
    co_return;
  });
}

}  // namespace mobrel::connectors::hermes
