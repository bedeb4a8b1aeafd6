// The dsh task list (web host sessions or the local scan, merged with the embedded ACP
// connector's sessions), one session's task, and the connector's health.
#include "connectors/deepseek-harness/dsh_connector.hpp"

#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "platform/log.hpp"

namespace mobrel::connectors::dsh {

using kit::Awaitable;

namespace {

double secondsSinceEpoch(kit::Clock::WallTime time) { return std::chrono::duration<double>(time.time_since_epoch()).count(); }

}  // namespace

DshSessionFacts DshConnector::factsFromLocalSummary(const DshSessionSummary& summary, kit::Clock::WallTime now) {
  DshSessionFacts facts;
  facts.sessionId = summary.sessionId;
  facts.cwd = summary.cwd;
  facts.title = summary.title;
  facts.createdAt = summary.createdAt;
  facts.updatedAt = summary.updatedAt;
  facts.webRunning = false;
  facts.openTurnRecent = summary.hasOpenTurn && secondsSinceEpoch(now) - summary.updatedAt <= 300;
  return facts;
}

Awaitable<void> DshConnector::publishTask(std::string sessionId) {
  if (!web_) co_return;
  const auto generation = web_->generation;
  const auto taskId = kit::makeTaskId(protocol::ConnectorKind::dsh, sessionId);
  auto factsNow = [&]() -> std::optional<DshSessionFacts> {
    auto found = webSessions_.find(sessionId);
    if (found == webSessions_.end()) return std::nullopt;
    return DshSessionFacts::fromWebSummary(found->second);
  };
  auto facts = factsNow();
  if (!facts) {
    auto found = webSessions_.find(sessionId);
    if (found == webSessions_.end() || found->second.blank) {
      co_await refreshSessionList();
      facts = factsNow();
    }
  }
  if (!facts) {
    const auto stored = options_.store->task(taskId);
    if (!stored) co_return;
    DshSessionFacts made;
    made.sessionId = sessionId;
    made.cwd = stored->worktreePath.value_or(stored->projectPath);
    made.title = stored->title;
    made.createdAt = parseDshTimestamp(stored->startedAt);
    made.updatedAt = parseDshTimestamp(stored->updatedAt).value_or(secondsSinceEpoch(now()));
    facts = made;
  }
  std::optional<protocol::TaskRecord> acpRecord;
  for (auto& record : co_await acp_->taskRecords()) {
    if (record.id == taskId) acpRecord = std::move(record);
  }
  if (!web_ || web_->generation != generation) co_return;
  if (!claimed_.contains(taskId)) {
    claimed_.insert(taskId);
    options_.store->claimLiveOwnership(taskId, liveOwnerToken_);
    if (!web_ || web_->generation != generation || !claimed_.contains(taskId)) co_return;
  }
  facts->webRunning = webRunning_.contains(sessionId);
  std::optional<DshLiveState> state;
  if (auto found = live_.find(sessionId); found != live_.end()) state = found->second;
  std::optional<DshWaterfall> request;
  if (auto found = pending_.find(sessionId); found != pending_.end()) request = found->second;
  auto record = DshSessionFacts::makeTaskRecord(*facts, state, request, acpRecord, true, now());
  if (request) {
    if (auto reason = DshPending::unshownReason(*request, state)) {
      // What the phone cannot show whole it cannot allow: declined, and the task says why.
      const bool questions = std::holds_alternative<DshWaterfall::Questions>(request->request);
      platform::log("dsh")->info("{} {} does not show whole on the phone; declined", questions ? "question" : "approval",
                                 request->eventId);
      options_.store->holdDeclinedNote(record.id, std::move(*reason));
      bool declined = false;
      try {
        // Publishes the task again, without the request.
        co_await answerWaterfall(*request, *web_, false, DshPending::declinedAnswers(*request));
        declined = true;
      } catch (const std::exception&) {
        // Left to the computer, and still not asked on the phone.
        platform::log("dsh")->error("declining approval {} failed", request->eventId);
      }
      if (declined) co_return;
      record = DshSessionFacts::makeTaskRecord(*facts, state, std::nullopt, acpRecord, true, now());
    }
  }
  options_.store->upsertAndPublish(std::move(record), hasBaseline_);
}

Awaitable<void> DshConnector::scanLocalSessions() {
  std::map<std::string, DshSessionSummary> index;
  for (auto& summary : co_await scanner_->scan()) index.try_emplace(summary.sessionId, std::move(summary));
  scanned_ = std::move(index);
  hasBaseline_ = true;
}

Awaitable<void> DshConnector::publishTaskList() {
  if (!hasBaseline_ || !isStarted()) co_return;
  const auto generation = ++reconcileGeneration_;
  const auto current = now();
  std::vector<DshSessionFacts> facts;
  bool controllable = true;
  if (web_) {
    for (const auto& [sessionId, summary] : webSessions_) {
      if (auto made = DshSessionFacts::fromWebSummary(summary)) {
        made->webRunning = webRunning_.contains(sessionId);
        facts.push_back(std::move(*made));
      }
    }
  } else if (scanned_) {
    for (const auto& [sessionId, summary] : *scanned_) facts.push_back(factsFromLocalSummary(summary, current));
    controllable = options_.installation().has_value();
  } else {
    co_return;
  }
  auto records = co_await acp_->taskRecords();
  if (co_await reconcileAcpSessions(records, facts)) records = co_await acp_->taskRecords();
  auto list = DshSessionFacts::makeTaskList(facts, records, live_, controllable, current);
  const auto identity = options_.store->identity();
  if (reconcileGeneration_ != generation || !hasBaseline_ || !started_) co_return;
  auto projects = kit::SessionFormatting::projects(list, identity.agentId());
  options_.store->replaceTasks(protocol::TaskSource::dsh, std::move(list), std::move(projects));
}

Awaitable<bool> DshConnector::reconcileAcpSessions(const std::vector<protocol::TaskRecord>& acpRecords,
                                                   const std::vector<DshSessionFacts>& facts) {
  std::set<std::string> known;
  for (const auto& fact : facts) known.insert(fact.sessionId);
  std::set<std::string> missing;
  for (const auto& record : acpRecords) {
    if (record.source != protocol::TaskSource::dsh) continue;
    if (auto sessionId = acp::AcpTaskIdentity::builtin(protocol::TaskSource::dsh).sessionID(record.id);
        sessionId && !known.contains(*sessionId)) {
      missing.insert(*sessionId);
    }
  }
  if (missing.empty()) {
    co_await acp_->markSeenInSource(known);
    co_return false;
  }
  const auto current = now();
  const auto sessions = options_.paths.sessionsDirectory();
  std::optional<std::set<std::string>> logged;
  try {
    logged = co_await pool_->run([sessions] { return DshSessionFiles::collectLogFiles(sessions); });
  } catch (const std::exception&) {
  }
  if (!logged) co_return false;
  logged->insert(known.begin(), known.end());
  co_return co_await acp_->applySessionList(std::move(*logged), kit::Clock::WallTime{}, current);
}

Awaitable<void> DshConnector::applyAcpHealth(Status status, std::optional<std::string> message) {
  if (status == Status::ok) {
    acpHealth_.reset();
  } else {
    acpHealth_ = Health{status, std::move(message)};
  }
  co_await reportHealth();
}

Awaitable<void> DshConnector::reportHealth() {
  if (isShutDown_) co_return;
  Health health;
  if (webAuthProblem_) {
    health = {Status::degraded, webAuthProblem_};
  } else if (acpHealth_) {
    health = *acpHealth_;
  } else if (options_.installation()) {
    health = {Status::ok, std::nullopt};
  } else if (web_) {
    health = {Status::degraded, "没找到 dsh 可执行文件：电脑上的会话能看能续聊，但不能从手机新建任务"};
  } else {
    health = {Status::degraded, "没找到 dsh 可执行文件，只能看电脑上的会话"};
  }
  if (lastHealth_ == health) co_return;
  lastHealth_ = health;
  if (options_.onHealth) co_await options_.onHealth(health.first, health.second);
}

}  // namespace mobrel::connectors::dsh
