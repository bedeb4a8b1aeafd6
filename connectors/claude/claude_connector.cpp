/*
 * Keeps a table of Claude sessions and carries out the requests made on them: start, follow up,
 * approve, interrupt, delete. The public calls hop onto one strand, holding the connector alive
 * through shared_from_this, and the shared maps are read and changed there without locks. Changes
 * to a session go through upsertSession, which stamps and stores it and trims the table, and
 * publish then copies the table into the task store. Searching for the binary and removing a
 * transcript run on a blocking pool, so the strand stays free meanwhile. Call start once to probe
 * the effort levels and announce the models, and shutdown to end processes, timers and open
 * questions.
 */
#include "connectors/claude/claude_connector.hpp"
#include "connectors/claude/claude_message_reader.hpp"

#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "connectors/claude/claude_connector_internal.hpp"
#include "connectors/claude/claude_paths.hpp"
#include "connectors/claude/claude_support.hpp"
#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <csignal>

namespace mobrel::connectors::claude {

using kit::Awaitable;
using kit::ConnectorOutcome;
using protocol::TaskStatus;
namespace unicode = protocol::unicode;

// The public calls use shared_from_this, which works only on an object already owned by a
// shared_ptr, so instances are made here.
std::shared_ptr<ClaudeConnector> ClaudeConnector::create(Options options) {
  return std::shared_ptr<ClaudeConnector>(new ClaudeConnector(std::move(options)));
}

// The argument has been moved from once options_ exists, so the strand reads its executor from
// options_. Members are initialised in the order the class declares them, so options_ must stay
// declared before strand_.
ClaudeConnector::ClaudeConnector(Options options)
    : options_(std::move(options)), strand_(kit::makeStrand(options_.executor)), log_(platform::log("claude")) {
  // The clock has to be filled in first, because the directory probe below is given it.
  if (!options_.clock) options_.clock = kit::RealClock::shared();
  // Without a lookup the connector acts as if Claude were not installed: no binary, and so no
  // model list.
  if (!options_.binary) options_.binary = [] { return std::optional<std::string>(); };
  if (!options_.blocking) options_.blocking = std::make_shared<kit::BlockingPool>(kit::BlockingPool::Options{1, 1});
  desktopDirectories_ = ClaudePaths::sessionsDirectoriesFor(options_.claudeHome, options_.desktopSessionsDirectories);
  if (options_.mcpConfigDirectory.empty()) options_.mcpConfigDirectory = kit::MCPConfigFile::defaultDirectory();
  if (!options_.directoryProbe) {
    const char* home = std::getenv("HOME");
    options_.directoryProbe.emplace(home != nullptr ? home : "/", kit::DirectoryProbe::defaultTimeout, options_.clock);
  }
}

ClaudeConnector::~ClaudeConnector() { presenceSweep_.cancel(); }

Awaitable<void> ClaudeConnector::start() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
    // With no binary or no readable help, the refresh finds nothing changed from its empty start
    // and returns before it tells the registry. The call below therefore covers that case as well.
    co_await self->refreshSupportedEfforts();
    // The registry gets the list (or its absence) once at the start, like a first probe.
    if (self->options_.store) {
      (void)self->options_.store->connectorRegistry()->setModels(
          self->supportedEfforts_ ? std::optional(self->modelList()) : std::nullopt, protocol::ConnectorKind::claude);
    }
  });
}

Awaitable<void> ClaudeConnector::shutdown() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
    // Set before the first suspension, so code that gets the strand while the processes are being
    // stopped already sees it.
    self->shutDown_ = true;
    // The map is emptied before the answers go out, so answering cannot disturb the loop and no
    // hold is found twice.
    auto holds = std::move(self->holds_);
    self->holds_.clear();
    for (const auto& [key, hold] : holds) {
      self->answerHold(hold, ClaudePermissionDecision::deny("Mobrel 已停止，这次没有执行"));
    }
    for (const auto& [id, channel] : self->controls_) channel->close();
    self->controls_.clear();
    self->questionHolds_.clear();
    self->queued_.clear();
    // Taken out of the table before the waits below, so ownsProcess and interrupt find no process
    // from here on. The local map keeps the processes reachable until they have settled.
    auto processes = std::move(self->ownProcesses_);
    self->ownProcesses_.clear();
    self->superseded_.clear();
    for (const auto& timer : self->timers_) timer.cancel();
    self->timers_.clear();
    for (const auto& [id, refresh] : self->titleRefreshes_) refresh.cancel();
    self->titleRefreshes_.clear();
    self->turnEndCheck_.cancel();
    self->turnEndCheck_ = {};
    self->presenceSweep_.cancel();
    self->presenceSweep_ = {};
    self->transcriptMissing_.clear();
    self->desktopMissing_.clear();
    // Stopped one after the other, each with its own grace; those that have already exited are
    // passed over.
    for (const auto& [id, process] : processes) {
      if (process->running()) co_await process->child->stop(self->options_.stopGrace);
    }
    // Each run's end is taken in before the connector is done (its reader finishes at the end
    // of its output, at most a grace after the exit): a turn that reached its result while
    // stopping reaches the store before the quit. Bounded, in case a run never settles.
    const auto limit = self->options_.outputGrace + std::chrono::seconds(2);
    // The safety limit starts only after all the stops. With an outputGrace of 3 seconds it fires
    // after 5 and sets settled on every process, which releases the waits below even if a reader
    // never finishes. It holds its own copies of the processes and the clock, so it does not lean
    // on this coroutine's locals.
    auto bound = kit::spawnTask(self->options_.executor, [processes, clock = self->options_.clock, limit]() -> Awaitable<void> {
      co_await clock->sleep(limit);
      for (const auto& [id, process] : processes) process->settled.set();
    });
    for (const auto& [id, process] : processes) co_await process->settled.wait();
    // In the usual case every run has settled early, and the timer must not linger.
    bound.cancel();
  });
}

// Hands out a copy, so the caller can keep it while the table changes on the strand.
Awaitable<std::optional<ClaudeConnector::Session>> ClaudeConnector::session(std::string sessionID) {
  return kit::onStrand(strand_, [self = shared_from_this(), sessionID]() -> Awaitable<std::optional<Session>> {
    auto found = self->sessions_.find(sessionID);
    if (found == self->sessions_.end()) co_return std::nullopt;
    co_return found->second;
  });
}

Awaitable<std::optional<std::vector<protocol::ModelOption>>> ClaudeConnector::models() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::optional<std::vector<protocol::ModelOption>>> {
    // No value means the effort levels are unknown, which differs from an empty list.
    if (!self->supportedEfforts_) co_return std::nullopt;
    co_return self->modelList();
  });
}

Awaitable<std::size_t> ClaudeConnector::queuedCount(std::string sessionID) {
  return kit::onStrand(strand_, [self = shared_from_this(), sessionID]() -> Awaitable<std::size_t> {
    auto found = self->queued_.find(sessionID);
    co_return found == self->queued_.end() ? 0 : found->second.size();
  });
}

// Asks only whether an entry exists. A process that has exited still counts until its entry is
// removed, whereas interrupt also asks whether it is running.
Awaitable<bool> ClaudeConnector::ownsProcess(std::string sessionID) {
  return kit::onStrand(strand_, [self = shared_from_this(), sessionID]() -> Awaitable<bool> {
    co_return self->ownProcesses_.contains(sessionID);
  });
}

// ---- TaskConnector ----

Awaitable<ConnectorOutcome> ClaudeConnector::startTask(std::string projectPath, std::string prompt, kit::LocalImages images) {
  return startTaskWithModel(std::move(projectPath), std::move(prompt), std::move(images), {});
}

Awaitable<ConnectorOutcome> ClaudeConnector::startTaskWithModel(std::string projectPath, std::string prompt,
                                                                kit::LocalImages images, kit::ModelSelection selection) {
  // The lambda is mutable so that its captures can be moved on, not copied. It is no coroutine
  // itself: it just returns the one made by startBody.
  return kit::onStrand(strand_, [self = shared_from_this(), projectPath = std::move(projectPath), prompt = std::move(prompt),
                                 images = std::move(images), selection = std::move(selection)]() mutable {
    return self->startBody(std::move(projectPath), std::move(prompt), std::move(images), std::move(selection));
  });
}

Awaitable<ConnectorOutcome> ClaudeConnector::followUp(std::string taskId, std::string prompt, kit::LocalImages images) {
  return followUpWithModel(std::move(taskId), std::move(prompt), std::move(images), {});
}

Awaitable<ConnectorOutcome> ClaudeConnector::followUpWithModel(std::string taskId, std::string prompt,
                                                               kit::LocalImages images, kit::ModelSelection selection) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId = std::move(taskId), prompt = std::move(prompt),
                                 images = std::move(images), selection = std::move(selection)]() mutable {
    return self->followUpBody(std::move(taskId), std::move(prompt), std::move(images), std::move(selection));
  });
}

Awaitable<ConnectorOutcome> ClaudeConnector::approve(std::string taskId, std::string requestId,
                                                     protocol::CommandApprove::Decision decision) {
  // A plain approval is one without answers, which lets both calls share one path.
  return approveWithAnswers(std::move(taskId), std::move(requestId), decision, std::nullopt);
}

Awaitable<ConnectorOutcome> ClaudeConnector::approveWithAnswers(std::string taskId, std::string requestId,
                                                                protocol::CommandApprove::Decision decision,
                                                                std::optional<kit::ApprovalAnswers> answers) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId = std::move(taskId), requestId = std::move(requestId),
                                 decision, answers = std::move(answers)]() mutable {
    return self->approveBody(std::move(taskId), std::move(requestId), decision, std::move(answers));
  });
}

// Only a process this connector runs can be interrupted. The status is set right away, without
// waiting for the process to end.
Awaitable<ConnectorOutcome> ClaudeConnector::interrupt(std::string taskId) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId = std::move(taskId)]() -> Awaitable<ConnectorOutcome> {
    const std::string sessionID = claudeSessionID(taskId);
    auto process = self->ownProcesses_.find(sessionID);
    if (process == self->ownProcesses_.end() || !process->second->running()) {
      throw kit::ConnectorError("这个会话是在电脑上启动的，只能在电脑上中断");
    }
    // Claude Code ends its turn on SIGINT as on Control-C; the end of the process is
    // handled where every process end is, and keeps the status set here.
    if (process->second->child->pid() > 0) process->second->child->signal(SIGINT);
    // Messages still waiting are dropped, or they would start a new turn after the user asked to
    // stop.
    self->queued_.erase(sessionID);
    std::string projectPath;
    if (auto found = self->sessions_.find(sessionID); found != self->sessions_.end()) {
      projectPath = found->second.projectPath;
      // The hold is released while the session still carries its pending request; the change below
      // clears that.
      self->releaseHold(found->second);
    }
    // A made-up stop event lets the interruption take the same path as a real one, with the time
    // stamp and the follow-up checks. If the table has no such session, one is added with an empty
    // project path.
    self->upsertSession(ClaudeHookEvent::synthetic(ClaudeHookEvent::Kind::stop, sessionID, projectPath),
                        [](Session& session, const ClaudeHookEvent&) {
                          session.status = TaskStatus::interrupted;
                          session.failureDiagnosis.reset();
                          session.pendingRequest.reset();
                        });
    self->publish(true);
    co_return ConnectorOutcome{sessionID, true, true};
  });
}

Awaitable<void> ClaudeConnector::deleteTask(std::string taskId) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId = std::move(taskId)]() -> Awaitable<void> {
    const std::string sessionID = kit::nativeTaskID(taskId, protocol::ConnectorKind::claude);
    // The id becomes part of a file name further down, so it has to be a proper UUID before
    // anything uses it.
    if (!isClaudeSessionUUID(sessionID)) throw kit::ConnectorError("会话 id 不合法");
    // A launch under way is tracked apart from the processes, so both sets are checked.
    if (self->launching_.contains(sessionID) || self->ownProcesses_.contains(sessionID)) {
      throw kit::ConnectorError("会话还在进行中，等它停下来再删除");
    }
    // Catches a turn that runs outside this connector, for instance in a terminal, where only the
    // session's status tells that it is busy.
    if (auto found = self->sessions_.find(sessionID);
        found != self->sessions_.end() && isTurnUnderWay(found->second.status)) {
      throw kit::ConnectorError("会话还在进行中，等它停下来再删除");
    }
    // The transcript is the one file named by the session id in a real project folder right
    // below Claude's projects folder, checked and removed relative to that opened folder; a
    // missing one counts as deleted. The walk of the projects folder runs on the blocking pool.
    const auto failure = co_await self->options_.blocking->run(
        [sessionID, projects = self->projectsDirectory()]() -> std::optional<std::string> {
          try {
            ClaudeMessageReader::deleteTranscript(sessionID, projects);
          } catch (const std::system_error& error) {
            // The error is carried back as text, so the refusal is thrown on the strand in the
            // user's wording. No value means success.
            return error.code().message();
          }
          return std::nullopt;
        });
    // Throws before the session is forgotten, so after a failed removal the task stays in the list
    // and can be deleted again.
    if (failure) throw kit::ConnectorError("会话记录删不掉：" + *failure);
    co_await self->forgetBody(taskId);
  });
}

// Forgets the session as deleteTask does at its end, but does not call deleteTranscript and makes
// none of its checks for a turn under way.
Awaitable<void> ClaudeConnector::didMergeWorktree(std::string taskId) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId = std::move(taskId)]() -> Awaitable<void> {
    try {
      co_await self->forgetBody(taskId);
    } catch (const std::exception&) {
      // A merge hook never fails the merge.
    }
  });
}

// ---- the table ----

protocol::TaskRecord ClaudeConnector::taskRecord(const Session& session) {
  protocol::TaskRecord record{};
  // The "claude:" prefix is also written out in publish and pruneSessions. All three must agree,
  // or the store would claim or remove a different task from the one published.
  record.id = "claude:" + session.sessionID;
  record.agentId = "";
  record.source = protocol::TaskSource::claude;
  record.title = session.title;
  record.projectPath = session.projectPath;
  record.projectName = claudeProjectName(session.projectPath);
  record.status = session.status;
  record.lastMessage = session.lastMessage;
  record.pendingRequest = session.pendingRequest;
  record.origin = session.origin;
  record.controllable = true;
  record.startedAt = session.startedAt;
  record.updatedAt = session.updatedAt;
  // The user's choice wins over the model the session reported. The effort has no reported
  // counterpart, so it is empty unless chosen.
  record.model = session.chosenModel ? session.chosenModel : session.model;
  record.effort = session.chosenEffort;
  // A diagnosis left over from an earlier failure is not shown once the session has moved on.
  if (session.status == TaskStatus::failed) record.diagnosis = session.failureDiagnosis;
  return record;
}

// Builds one project per folder, dated by its latest session. Sessions in /a at 10:00 and 12:00
// and one in /b at 11:00 give /a (12:00), then /b (11:00). The times are compared as text, which
// works because the timestamps share one format.
std::vector<protocol::Project> ClaudeConnector::projects(const std::map<std::string, Session>& sessions) {
  std::map<std::string, std::string> latest;
  for (const auto& [id, session] : sessions) {
    // A session whose folder is unknown belongs to no project.
    if (session.projectPath.empty()) continue;
    auto [it, inserted] = latest.emplace(session.projectPath, session.updatedAt);
    if (!inserted && session.updatedAt > it->second) it->second = session.updatedAt;
  }
  std::vector<protocol::Project> list;
  for (const auto& [path, used] : latest) {
    list.push_back(protocol::Project{.agentId = "", .path = path, .name = claudeProjectName(path), .lastUsedAt = used,
                                     .pinned = false, .autoApprove = std::nullopt});
  }
  // Equal times fall back to the path, so the order stays the same from one publication to the
  // next.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.lastUsedAt != b.lastUsedAt ? a.lastUsedAt > b.lastUsedAt : a.path < b.path;
  });
  return list;
}

// The store is a lock-guarded object whose calls do not suspend, so publications made on
// the strand reach it one after the other, in call order.
void ClaudeConnector::publish(bool notifyAllowed) {
  const auto& store = options_.store;
  if (!store) return;
  // The whole table goes out each time, not just the session that changed. Ownership is claimed
  // before each record is written.
  for (const auto& [id, session] : sessions_) {
    store->claimLiveOwnership("claude:" + id);
    (void)store->upsertAndPublish(taskRecord(session), notifyAllowed);
  }
  (void)store->replaceTasks(protocol::TaskSource::claude, {}, projects(sessions_));
  // refreshSupportedEfforts and noteModel only raise this flag, so a changed model list goes out
  // with the next publication.
  if (modelsChanged_) {
    modelsChanged_ = false;
    (void)store->publishSnapshot();
  }
}

// Drops the sessions with the oldest update times until the limit holds. With a limit of 3 and 5
// sessions, the excess is 2 and the first two in the sorted order go; equal times are settled by
// the smaller id.
void ClaudeConnector::pruneSessions() {
  if (sessions_.size() <= maxSessions) return;
  // A separate list of ids is sorted because the map is ordered by id, and because entries are
  // erased while the loop runs. The id used below refers to this list, so it outlives the erased
  // entry.
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& [id, session] : sessions_) order.emplace_back(session.updatedAt, id);
  std::sort(order.begin(), order.end());
  const std::size_t excess = sessions_.size() - maxSessions;
  for (std::size_t i = 0; i < excess; ++i) {
    const std::string& id = order[i].second;
    auto found = sessions_.find(id);
    // A session that leaves the table leaves nothing waiting behind it: its held question is
    // answered and its queued messages are dropped.
    releaseHold(found->second);
    queued_.erase(id);
    sessions_.erase(found);
    if (options_.store) (void)options_.store->removeTask("claude:" + id);
  }
}

std::string ClaudeConnector::nowText() const { return protocol::ProtocolJSON::timestamp(options_.clock->now()); }

// A new session counts as running at once, with a placeholder title made from its folder. The
// caller puts it into the table.
ClaudeConnector::Session ClaudeConnector::newSession(const std::string& sessionID, const std::string& projectPath,
                                                     protocol::TaskOrigin origin) const {
  Session session;
  session.sessionID = sessionID;
  session.projectPath = projectPath;
  session.title = claudePlaceholderTitle(projectPath);
  session.titleSource = TitleSource::placeholder;
  session.status = TaskStatus::running;
  session.origin = origin;
  session.startedAt = session.updatedAt = nowText();
  return session;
}

void ClaudeConnector::upsertSession(const ClaudeHookEvent& event, const Change& change) {
  // Events for a superseded session are ignored, so it cannot come back into the table through a
  // late one.
  if (superseded_.contains(event.sessionID)) return;
  auto found = sessions_.find(event.sessionID);
  const bool isNew = found == sessions_.end();
  // The change works on a copy that is stored only at the end, so if it throws, the table keeps
  // the old entry.
  Session session = isNew ? newSession(event.sessionID, event.cwd, protocol::TaskOrigin::desktop) : found->second;
  const TaskStatus before = session.status;
  // An event without a path, or with an empty one, keeps the path already known.
  if (event.transcriptPath && !event.transcriptPath->empty()) session.transcriptPath = event.transcriptPath;
  change(session, event);
  const auto now = options_.clock->now();
  // Stamped only when a turn begins. Going from idle to running sets it, while a further event in
  // the running turn leaves it alone, so the turn's length is measured from its true start.
  if (isTurnUnderWay(session.status) && (isNew || !isTurnUnderWay(before))) session.turnStartedAt = now;
  session.updatedAt = protocol::ProtocolJSON::timestamp(now);
  sessions_[event.sessionID] = std::move(session);
  // Comes after the store, so the new entry counts towards the limit. The moved-from session must
  // not be used from here on.
  pruneSessions();
  scheduleTitleRefresh(event);
  scheduleTurnEndCheck();
}

// The prompt is trimmed first and cut after that, so leading blanks do not use up the 80
// characters. A blank prompt with images gets a generic title still marked as a placeholder; one
// without images leaves the title alone.
void ClaudeConnector::applyPromptTitle(Session& session, const std::string& prompt, bool hasImages) const {
  const std::string title = unicode::prefixCharacters(unicode::trimmed(prompt), 80);
  if (!title.empty()) {
    session.title = title;
    session.titleSource = TitleSource::prompt;
  } else if (hasImages) {
    session.title = "图片";
    session.titleSource = TitleSource::placeholder;
  }
}

std::filesystem::path ClaudeConnector::projectsDirectory() const { return options_.claudeHome / "projects"; }

std::vector<protocol::ModelOption> ClaudeConnector::modelList() const {
  return claudeModelOptions(supportedEfforts_.value_or(std::vector<std::string>{}), modelVersions_);
}

Awaitable<std::optional<ClaudeConnector::FoundBinary>> ClaudeConnector::findBinary() {
  // The lookup is copied into the lambda, so the pool's thread touches no member of the connector.
  co_return co_await options_.blocking->run([lookup = options_.binary]() -> std::optional<FoundBinary> {
    auto path = lookup();
    if (!path) return std::nullopt;
    // Has to run before the next line, which moves the path away.
    auto resolved = resolvedExecutable(*path);
    return FoundBinary{std::move(*path), std::move(resolved)};
  });
}

// Works out which effort levels the installed Claude offers by reading its help text, and tells
// the registry only if the answer changed. No binary, or a failed probe, clears the levels.
Awaitable<void> ClaudeConnector::refreshSupportedEfforts() {
  const auto found = co_await findBinary();
  const std::optional<std::string> binary = found ? std::optional(found->path) : std::nullopt;
  const std::optional<std::string> resolved = found ? std::optional(found->resolved) : std::nullopt;
  // The resolved path is compared, not the one looked up. If a link stays in place but an update
  // points it to another file, the resolved path differs and the probe runs again.
  if (effortsProbed_ && resolved == effortsBinary_) co_return;
  // Noted before the probe suspends, so a second call for the same binary returns at once and
  // starts no second one. A failed probe is remembered too, and is not repeated until the resolved
  // path changes.
  effortsProbed_ = true;
  effortsBinary_ = resolved;
  std::optional<std::vector<std::string>> efforts;
  if (binary) {
    auto help = co_await runClaudeProbe(options_.executor, *binary, {"--help"}, childEnvironment(*binary, {}),
                                        options_.probeTimeout, options_.clock);
    if (help) efforts = parseEffortLevels(*help);
  }
  if (efforts == supportedEfforts_) co_return;
  supportedEfforts_ = std::move(efforts);
  if (options_.store &&
      options_.store->connectorRegistry()->setModels(supportedEfforts_ ? std::optional(modelList()) : std::nullopt,
                                              protocol::ConnectorKind::claude)) {
    // Only marks the change; the snapshot is left to the next publish.
    modelsChanged_ = true;
  }
}

// Remembers the highest version seen of each model family. After 4.5, a 4.1 or another 4.5 changes
// nothing, while 4.6 replaces it. An id that does not parse or has no version is ignored.
void ClaudeConnector::noteModel(const std::string& modelID) {
  auto parsed = parseClaudeModelID(modelID);
  if (!parsed || !parsed->version) return;
  if (auto known = modelVersions_.find(parsed->family);
      known != modelVersions_.end() && !versionIsGreater(*parsed->version, known->second)) {
    return;
  }
  modelVersions_[parsed->family] = *parsed->version;
  // While the effort levels are unknown the version is only kept; it reaches the registry with the
  // list a later probe builds.
  if (supportedEfforts_ && options_.store &&
      options_.store->connectorRegistry()->setModels(modelList(), protocol::ConnectorKind::claude)) {
    modelsChanged_ = true;
  }
}

}  // namespace mobrel::connectors::claude
