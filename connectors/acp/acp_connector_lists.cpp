// The task list merged from the four sources (live, listed, local OpenCode, archived), the
// reconciliation that forgets what a source stopped reporting, the session predicates and
// the diagnosis of the agent's errors.
#include "connectors/acp/acp_connector_internal.hpp"

#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelConnectorKit/store/task_store_archives.hpp"
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <filesystem>

namespace mobrel::connectors::acp {

using kit::Awaitable;
using kit::Clock;
using protocol::TaskRecord;
using protocol::TaskStatus;

namespace {

// The two extremes serve as fallbacks for unreadable dates, and the choice decides which way a
// comparison leans: distantPast loses to a real date, while distantFuture counts as newer than any
// coverage start.
constexpr Clock::WallTime distantPast = Clock::WallTime::min();
constexpr Clock::WallTime distantFuture = Clock::WallTime::max();

// Never fails on bad text: the caller picks the fallback that gives the harmless result for its
// own comparison.
Clock::WallTime dateOr(const std::string& text, Clock::WallTime fallback) {
  auto parsed = kit::parseInternetDateTime(text);
  return parsed ? *parsed : fallback;
}

}  // namespace

// ---- wrappers ----

Awaitable<std::vector<TaskRecord>> AcpConnector::taskRecords() {
  // The wrappers hand their work to run() and capture a shared self, so the connector stays alive
  // until that work has finished.
  return run([self = shared_from_this()]() { return self->taskRecordsOnStrand(); });
}
Awaitable<void> AcpConnector::refreshLocalTasks() {
  return run([self = shared_from_this()]() { return self->refreshLocalTasksOnStrand(); });
}
Awaitable<void> AcpConnector::refreshSessionList() {
  return run([self = shared_from_this()]() { return self->refreshSessionListOnStrand(); });
}
Awaitable<bool> AcpConnector::isSessionLoaded(std::string taskId) {
  return run([self = shared_from_this(), taskId]() -> Awaitable<bool> {
    // A task id that identity_ cannot map to a session gives false here rather than an error,
    // unlike sessionIDOrThrow.
    auto sessionId = self->identity_.sessionID(taskId);
    if (!sessionId) co_return false;
    co_return self->turns_.contains(*sessionId) || self->isHeld(*sessionId);
  });
}
Awaitable<bool> AcpConnector::isSessionBusy(std::string taskId) {
  return run([self = shared_from_this(), taskId]() -> Awaitable<bool> {
    auto sessionId = self->identity_.sessionID(taskId);
    if (!sessionId) co_return false;
    // A session counts as busy with a running turn or with an entry in waiters_; merely being held
    // open, which is enough for isSessionLoaded, is not enough here.
    co_return self->turns_.contains(*sessionId) || self->waiters_.contains(*sessionId);
  });
}
Awaitable<bool> AcpConnector::applySessionList(std::set<std::string> reported, Clock::WallTime coverageStart,
                                               Clock::WallTime now) {
  return run([self = shared_from_this(), reported = std::move(reported), coverageStart, now]() mutable {
    return self->applySessionListOnStrand(std::move(reported), coverageStart, now);
  });
}
// Adds ids to the sessions the source has reported, without forgetting anything. The result is
// limited to sessions that are still known, so the set cannot grow with foreign ids. With seen {a,
// b}, known {b, c} and ids {c, d} it becomes {b, c}. Being in this set is what later lets
// applySessionListOnStrand treat an absence as a removal.
Awaitable<void> AcpConnector::markSeenInSource(std::set<std::string> ids) {
  return run([self = shared_from_this(), ids = std::move(ids)]() -> Awaitable<void> {
    const auto known = self->knownSessionTimesOnStrand();
    std::set<std::string> seen;
    for (const auto& id : self->seenInSource_) {
      if (known.contains(id)) seen.insert(id);
    }
    for (const auto& id : ids) {
      if (known.contains(id)) seen.insert(id);
    }
    self->seenInSource_ = std::move(seen);
    co_return;
  });
}
Awaitable<std::map<std::string, Clock::WallTime>> AcpConnector::knownSessionTimes() {
  return run([self = shared_from_this()]() -> Awaitable<std::map<std::string, Clock::WallTime>> {
    co_return self->knownSessionTimesOnStrand();
  });
}

// ---- predicates ----

bool AcpConnector::isSessionInUse(const std::string& s) const {
  // Any one of these uses protects a session from being forgotten by applySessionListOnStrand,
  // even when the source has stopped reporting it.
  return turns_.contains(s) || waiters_.contains(s) || isHeld(s) || reverseOwner_.contains(s) ||
         preparing_.contains(s) || loads_.contains(s);
}

// Tells whether the local scan has the last word on a record. Before the first successful scan it
// has none. A scan without a coverage start is taken as unbounded, so it covers any date. An
// unreadable date falls back to distantFuture and therefore counts as covered.
bool AcpConnector::isCoveredByLocalScan(const TaskRecord& record) const {
  if (!openCodeReader_ || !localBaselined_) return false;
  if (!localCoverageStart_) return true;
  return dateOr(record.updatedAt, distantFuture) >= *localCoverageStart_;
}

// The order of the tests matters. A session owned through a reverse link keeps the caller's value,
// whatever this agent process could do. A running or held session is controllable at once.
// Otherwise the agent must be able to reopen it, and until its capabilities are known the fallback
// stands.
bool AcpConnector::isControllable(const std::string& s, bool fallback) const {
  if (reverseOwner_.contains(s)) return fallback;
  if (turns_.contains(s) || isHeld(s)) return true;
  if (!knownCapabilities_) return fallback;
  return knownCapabilities_->canReopenSession();
}

std::string AcpConnector::sessionIDOrThrow(const std::string& taskId) const {
  auto sessionId = identity_.sessionID(taskId);
  if (!sessionId) throw plainError("任务 id 不属于这个 agent：" + taskId);
  return *sessionId;
}

TaskRecord AcpConnector::taskRecord(const AcpSessionInfo& info) const {
  const auto current = now();
  // A session listed without a time is stamped with the current one, but the status test below
  // looks at info.updatedAt itself, so such a session comes out idle and not completed.
  const auto updated = info.updatedAt.value_or(current);
  TaskRecord record{};
  record.id = identity_.taskId(info.sessionId);
  record.source = identity_.source();
  record.projectPath = info.cwd;
  record.projectName = kit::SessionFormatting::projectName(info.cwd);
  record.title = cleanTitle(info.title.value_or(""));
  // The title falls back from the cleaned title to the project name and then to the session id,
  // which keeps an untitled session recognisable.
  if (record.title.empty()) record.title = record.projectName.empty() ? info.sessionId : record.projectName;
  // The whole condition picks the status. A session updated 3 hours ago has an age of 10800
  // seconds, within 86400, and is completed; one updated 2 days ago has 172800 and is idle.
  record.status = info.updatedAt && current - *info.updatedAt <= std::chrono::seconds(86400) ? TaskStatus::completed
                                                                                               : TaskStatus::idle;
  record.origin = protocol::TaskOrigin::desktop;
  record.controllable = isControllable(info.sessionId, false);
  record.startedAt = record.updatedAt = protocol::ProtocolJSON::timestamp(updated);
  record.connectorId = identity_.connectorId();
  return record;
}

// ---- the task list ----

Awaitable<std::vector<TaskRecord>> AcpConnector::taskRecordsOnStrand() {
  const auto current = now();
  std::set<std::string> localIds;
  for (const auto& record : localTasks_) localIds.insert(record.id);
  std::map<std::string, TaskRecord> byId;
  for (const auto& [sessionId, info] : listed_) {
    TaskRecord record = taskRecord(info);
    // A listed session that the local scan covers but did not find is left out. For example, with
    // coverage starting at 09:00, one updated at 10:00 and missing from localIds is dropped, while
    // one updated at 08:00 stays because the scan says nothing about it.
    if (!isCoveredByLocalScan(record) || localIds.contains(record.id)) byId[record.id] = std::move(record);
  }
  for (TaskRecord record : archive_->records(id_)) {
    auto sessionId = identity_.sessionID(record.id);
    if (sessionId) {
      // The archived record stays the base, but a strictly newer listing lends it its time and, if
      // not empty after cleaning, its title. An unreadable archive time falls back to distantPast,
      // so a dated listing wins.
      if (auto listed = listed_.find(*sessionId); listed != listed_.end() && listed->second.updatedAt &&
                                                  *listed->second.updatedAt > dateOr(record.updatedAt, distantPast)) {
        record.updatedAt = protocol::ProtocolJSON::timestamp(*listed->second.updatedAt);
        const std::string title = cleanTitle(listed->second.title.value_or(""));
        if (!title.empty()) record.title = title;
      }
    }
    // This runs after the listing's time was merged in, so a recently listed session survives an
    // old archive entry. A record with an unreadable time is kept.
    if (auto updated = kit::parseInternetDateTime(record.updatedAt); updated && current - *updated > AcpSessionArchive::maxAge) {
      continue;
    }
    record = settledTaskRecord(std::move(record), current);
    if (sessionId) record.controllable = isControllable(*sessionId, record.controllable);
    byId[record.id] = std::move(record);
  }
  for (const auto& [sessionId, state] : sessions_) {
    // Live state replaces the archived or listed copy without comparing dates.
    TaskRecord record = state.record;
    record.controllable = isControllable(sessionId, record.controllable);
    byId[record.id] = std::move(record);
  }
  for (TaskRecord record : localTasks_) {
    auto sessionId = identity_.sessionID(record.id);
    // While a turn runs here or a reverse link owns the session, the scan's view is ignored and
    // the record already in the map stays.
    if (!sessionId || turns_.contains(*sessionId) || reverseOwner_.contains(*sessionId)) continue;
    if (auto held = byId.find(record.id); held != byId.end()) {
      // The times are compared as text, which orders them correctly only while both use the same
      // fixed timestamp format. At equal times the local record wins, apart from the case below.
      if (record.updatedAt < held->second.updatedAt) continue;
      // Both times are whole seconds. A scan that saw the session busy in the very second a
      // turn run here ended was taken during that turn: it must not undo the turn's end (the
      // task would show running until the next scan, and refuse a delete or merge meanwhile).
      if (record.updatedAt == held->second.updatedAt && isBusy(record) && !isBusy(held->second) &&
          sessions_.contains(*sessionId)) {
        continue;
      }
      // The scan replaces the other fields, but the origin already known for the task is carried
      // over so that it does not change with each scan.
      record.origin = held->second.origin;
    }
    record.controllable = spec_.executable.has_value();
    byId[record.id] = std::move(record);
  }
  std::vector<TaskRecord> out;
  out.reserve(byId.size());
  for (auto& [taskId, record] : byId) out.push_back(std::move(record));
  co_return out;
}

// Gives each known session the later of its archived and live times: 10:00 in the archive and
// 10:05 live yields 10:05. An unreadable time becomes distantFuture, which keeps the session out
// of the stale test, since that requires a date before the current time.
std::map<std::string, Clock::WallTime> AcpConnector::knownSessionTimesOnStrand() const {
  std::map<std::string, Clock::WallTime> known;
  for (const auto& record : archive_->records(id_)) {
    if (auto sessionId = identity_.sessionID(record.id)) known[*sessionId] = dateOr(record.updatedAt, distantFuture);
  }
  for (const auto& [sessionId, state] : sessions_) {
    const auto date = dateOr(state.record.updatedAt, distantFuture);
    auto [entry, inserted] = known.try_emplace(sessionId, date);
    if (!inserted && date > entry->second) entry->second = date;
  }
  return known;
}

// Forgets sessions that the source once reported and now omits; returns whether any were
// forgotten. The date must lie in the window from coverageStart, inclusive, to current, exclusive.
// With a window of 09:00 to 12:00, an omitted session dated 10:00 goes, but one dated 08:00 was
// out of the scan's reach and one dated 12:00 may be newer than the report, so both stay.
Awaitable<bool> AcpConnector::applySessionListOnStrand(std::set<std::string> reported, Clock::WallTime coverageStart,
                                                       Clock::WallTime current) {
  const auto known = knownSessionTimesOnStrand();
  std::set<std::string> seen;
  for (const auto& id : seenInSource_) {
    if (known.contains(id)) seen.insert(id);
  }
  for (const auto& id : reported) {
    if (known.contains(id)) seen.insert(id);
  }
  seenInSource_ = std::move(seen);
  std::vector<std::string> stale;
  for (const auto& [sessionId, date] : known) {
    // A session the source has never reported is not stale: it may simply not have reached the
    // source yet.
    if (seenInSource_.contains(sessionId) && !reported.contains(sessionId) && !isSessionInUse(sessionId) &&
        date >= coverageStart && date < current) {
      stale.push_back(sessionId);
    }
  }
  if (stale.empty()) co_return false;
  std::set<std::string> taskIds;
  for (const auto& sessionId : stale) {
    sessions_.erase(sessionId);
    linkCreated_.erase(sessionId);
    listed_.erase(sessionId);
    // Dropping the seen mark as well means that a session which returns under the same id must be
    // reported again before an absence can remove it.
    seenInSource_.erase(sessionId);
    taskIds.insert(identity_.taskId(sessionId));
  }
  archive_->removeRecords(id_, taskIds);
  co_return true;
}

Awaitable<void> AcpConnector::refreshLocalTasksOnStrand() {
  if (!openCodeReader_ || isShutDown_) co_return;
  std::error_code error;
  // With the error_code overload a file system error does not throw; it reads as a missing
  // database and the refresh ends without touching the current list.
  if (!std::filesystem::exists(openCodeReader_->databaseURL(), error)) co_return;
  // Taken before the scan starts, so a session updated while the scan runs has a date that is not
  // before it and cannot be judged stale.
  const auto current = now();
  auto reader = *openCodeReader_;
  OpenCodeRecentSessions scan;
  try {
    scan = co_await acpBlockingPool().run([reader, current] { return reader.recentSessions(current); });
  } catch (const std::exception&) {
    // A failed scan leaves the tasks, baseline and coverage of the last good one in place, and no
    // session is forgotten because of it.
    acpLog()->error("opencode local session scan failed");
    co_return;
  }
  // The first successful scan counts as a change even when it finds nothing, because setting the
  // baseline alone can hide listed records in the merged list.
  const bool changed = !localBaselined_ || scan.tasks != localTasks_;
  localTasks_ = scan.tasks;
  localBaselined_ = true;
  localCoverageStart_ = scan.coverageStart;
  std::set<std::string> ids;
  for (const auto& record : scan.tasks) {
    if (auto sessionId = identity_.sessionID(record.id)) ids.insert(*sessionId);
  }
  const bool forgot = co_await applySessionListOnStrand(std::move(ids), scan.coverageStart.value_or(distantPast), current);
  if (forgot || changed) co_await tasksChanged();
}

Awaitable<void> AcpConnector::refreshSessionListOnStrand() {
  // Unknown capabilities do not stop the refresh: the agent is then started, and its handshake
  // tells whether it can list.
  if (!spec_.executable || (knownCapabilities_ && !knownCapabilities_->listSessions)) co_return;
  // A raised count keeps stopIfIdle from ending the process during the listing. The handler below
  // swallows any exception, so the matching decrement is reached on failure too.
  ++activeListRefreshes_;
  try {
    Running running = co_await ensureRunning();
    if (running.capabilities.listSessions) {
      const auto current = now();
      auto list = co_await running.client.listSessions(listPageLimit);
      std::map<std::string, AcpSessionInfo> fresh;
      for (const auto& info : list.sessions) {
        // Sessions past the maximum age are not shown, those without a time are kept, and for a
        // repeated id the first entry wins.
        if (info.updatedAt && current - *info.updatedAt > AcpSessionArchive::maxAge) continue;
        fresh.try_emplace(info.sessionId, info);
      }
      listed_ = std::move(fresh);
      listedOnce_ = true;
      // Only a complete list proves that a session is gone; after a partial one, sessions beyond
      // the pages read would be forgotten wrongly.
      if (list.complete) {
        std::set<std::string> ids;
        // The ids come from the unfiltered list, so a session left out of fresh for its age still
        // counts as reported and is not removed as missing.
        for (const auto& info : list.sessions) ids.insert(info.sessionId);
        (void)co_await applySessionListOnStrand(std::move(ids), distantPast, current);
      }
      co_await tasksChanged();
    }
  } catch (...) {
    acpLog()->error("acp list failed for {}: {}", id_, rpcErrorSummary(std::current_exception()));
  }
  --activeListRefreshes_;
  scheduleIdleStop();
}

// Sorts an error by rethrowing it and returns the replacement instead of throwing, so the caller
// decides when to raise it. Only the sign-in case also reports health; the others return from
// inside their handlers.
Awaitable<std::exception_ptr> AcpConnector::diagnoseFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const kit::JSONRPCError& rpc) {
    if (rpc.code() == AcpProtocol::authRequiredCode) {
      const std::string message = "请在电脑上登录 " + spec_.name;
      // Set right away because co_await is not allowed in a handler; work that runs before the
      // report below already sees the degraded state.
      reportedHealth_ = Status::degraded;
      // The health report awaits below, outside the handler.
      error = std::make_exception_ptr(
          kit::ConnectorError(message, false, protocol::FailureDiagnosis::notSignedIn()));
    } else if (isSessionBusyElsewhere(rpc)) {
      co_return std::make_exception_ptr(AcpConnectorError(AcpConnectorError::Reason::sessionBusyElsewhere,
                                                          "这个会话正开在电脑上的 " + spec_.name + " 里"));
    } else {
      // Both phrases must occur in the error's text details before the log format message is
      // chosen; missing or non-text details leave the flag false and the agent's own message is
      // passed on.
      bool harness = false;
      if (identity_.isBuiltin(protocol::TaskSource::dsh) && rpc.data()) {
        if (const JSONValue* details = (*rpc.data())["details"]; details && details->stringValue()) {
          harness = details->stringValue()->find("uses log format") != std::string::npos &&
                    details->stringValue()->find("this harness reads only") != std::string::npos;
        }
      }
      if (harness) {
        co_return std::make_exception_ptr(kit::ConnectorError(
            "这个会话由更新的 DeepSeek Harness 写入，请升级本机 dsh，或启动 DeepSeek Harness 桌面版后重试"));
      }
      co_return std::make_exception_ptr(kit::ConnectorError(rpc.what(), true));
    }
  } catch (...) {
    co_return std::make_exception_ptr(kit::ConnectorError(userFacingErrorText(std::current_exception()), true));
  }
  // Only the sign-in case gets here.
  co_await report(Status::degraded, "请在电脑上登录 " + spec_.name, false);
  co_return error;
}

}  // namespace mobrel::connectors::acp
