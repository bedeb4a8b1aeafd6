// Titles read from the transcript after hook events, and turns of computer-started sessions
// that ended without a Stop hook (read from how the transcript ends).
#include "connectors/claude/claude_connector.hpp"

#include "connectors/claude/claude_connector_internal.hpp"
#include "connectors/claude/claude_session_history.hpp"
#include "connectors/claude/claude_support.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"

#include <chrono>

namespace mobrel::connectors::claude {

using kit::Awaitable;
using protocol::TaskStatus;

namespace {

kit::Clock::Duration seconds(double value) {
  // Fractions survive down to the clock's tick and the rest is cut off: 1.5 becomes 1500 on a
  // millisecond clock.
  return std::chrono::duration_cast<kit::Clock::Duration>(std::chrono::duration<double>(value));
}

}  // namespace

// Starts a background task that reads the transcript until it yields a title or the delays run
// out. The entry in titleRefreshes_ also serves as a mark that keeps a session to one such task at
// a time.
void ClaudeConnector::scheduleTitleRefresh(const ClaudeHookEvent& event) {
  if (shutDown_ || !event.transcriptPath || event.transcriptPath->empty()) return;
  auto found = sessions_.find(event.sessionID);
  if (found == sessions_.end() || titleRefreshes_.contains(event.sessionID)) return;
  std::vector<double> delays;
  // Relies on the order of TitleSource, where placeholder and prompt rank below generated and
  // named.
  if (found->second.titleSource <= TitleSource::prompt) {
    delays = options_.titleRetryDelays;
  } else if (event.kind == ClaudeHookEvent::Kind::stop) {
    delays = {0};  // a generated title may still give way to a custom one
  } else {
    return;
  }
  if (delays.empty()) return;
  // The task holds the connector weakly, so a long sleep doesn't keep it alive; the clock is
  // captured separately for the same reason.
  std::weak_ptr<ClaudeConnector> weak = weak_from_this();
  const std::string id = event.sessionID;
  const std::string path = *event.transcriptPath;
  titleRefreshes_[id] = kit::spawnTask(strand_, [weak, id, path, delays, clock = options_.clock]() -> Awaitable<void> {
    // One read follows each delay, and the delays add up: {1, 3} reads after about 1 and 4
    // seconds.
    for (const double delay : delays) {
      if (delay > 0) {
        try {
          co_await clock->sleep(seconds(delay));
        } catch (const std::exception&) {
          if (auto self = weak.lock()) self->titleRefreshes_.erase(id);
          co_return;
        }
      }
      std::optional<ClaudeTranscriptTitle> title;
      {
        auto self = weak.lock();
        if (!self || self->shutDown_) co_return;
        // Up to 256 KiB read and parsed: on the blocking pool, not on the strand.
        auto blocking = self->options_.blocking;
        auto read = [path, projects = self->projectsDirectory()] {
          auto tail = readTranscriptTail(path, projects, 256 * 1024);
          return tail ? claudeTranscriptTitle(*tail) : std::nullopt;
        };
        // Released before the read, which has its own copies of the paths, so the connector may go
        // away meanwhile; it is locked again afterwards.
        self.reset();
        try {
          title = co_await blocking->run(std::move(read));
        } catch (const std::exception&) {
          if (auto again = weak.lock()) again->titleRefreshes_.erase(id);
          co_return;
        }
      }
      auto self = weak.lock();
      if (!self || self->shutDown_) co_return;
      if (title) {
        self->titleRefreshes_.erase(id);
        self->applyTitle(title->text, title->named ? TitleSource::named : TitleSource::generated, id);
        co_return;
      }
    }
    // No attempt found a title. Clearing the mark lets a later hook event try again.
    if (auto self = weak.lock()) self->titleRefreshes_.erase(id);
  });
}

void ClaudeConnector::applyTitle(const std::string& text, TitleSource source, const std::string& sessionID) {
  auto found = sessions_.find(sessionID);
  if (found == sessions_.end()) return;
  Session& session = found->second;
  // For example, named replaces generated, but generated doesn't replace named, and a second
  // prompt title doesn't replace the first.
  const TitleSource current = session.titleSource;
  // A title never gives way to a lower source; of the same source only a transcript title
  // (generated or named) replaces another.
  if (current > source || (current == source && source < TitleSource::generated)) return;
  if (session.title == text && current == source) return;
  session.title = text;
  session.titleSource = source;
  publish(true);
}

// Picks the sessions whose turn end nobody here would otherwise see: under way, with a known
// transcript, and not run by this connector. The start time is copied along to recognise the turn
// later.
std::vector<ClaudeConnector::AwaitedTurn> ClaudeConnector::sessionsAwaitingTurnEnd() const {
  std::vector<AwaitedTurn> awaited;
  for (const auto& [id, session] : sessions_) {
    if (launching_.contains(id) || ownProcesses_.contains(id)) continue;
    if (!isTurnUnderWay(session.status) || !session.transcriptPath) continue;
    awaited.push_back(AwaitedTurn{id, *session.transcriptPath, session.turnStartedAt});
  }
  return awaited;
}

// Polls at a fixed interval with a single task, which is started only when a session needs
// watching and ends once none does.
void ClaudeConnector::scheduleTurnEndCheck() {
  if (shutDown_ || turnEndCheck_ || sessionsAwaitingTurnEnd().empty()) return;
  std::weak_ptr<ClaudeConnector> weak = weak_from_this();
  const auto interval = seconds(options_.turnEndCheckInterval);
  turnEndCheck_ = kit::spawnTask(strand_, [weak, interval, clock = options_.clock]() -> Awaitable<void> {
    for (;;) {
      try {
        co_await clock->sleep(interval);
      } catch (const std::exception&) {
        co_return;
      }
      auto self = weak.lock();
      if (!self || self->shutDown_) co_return;
      if (!co_await self->checkTurnEnds()) {
        // Clearing the handle is what allows the next scheduleTurnEndCheck to start a new task.
        self->turnEndCheck_ = {};
        co_return;
      }
    }
  });
}

// The result says whether to keep polling, not whether anything changed: it is false only when no
// session was waiting or on shutdown.
Awaitable<bool> ClaudeConnector::checkTurnEnds() {
  const auto awaited = sessionsAwaitingTurnEnd();
  if (awaited.empty()) co_return false;
  // Runs on the blocking pool with copies, so it never touches sessions_. It yields one ending per
  // awaited turn in the same order, which the shared index below depends on.
  auto read = [awaited, projects = projectsDirectory()] {
    std::vector<std::optional<ClaudeSessionHistory::TurnEnding>> endings;
    for (const auto& turn : awaited) endings.push_back(ClaudeSessionHistory::turnEnding(turn.transcriptPath, projects));
    return endings;
  };
  const auto endings = co_await options_.blocking->run(std::move(read));
  if (shutDown_) co_return false;
  // The table may have changed while the transcripts were read: each session is judged again.
  bool changed = false;
  for (std::size_t i = 0; i < awaited.size(); ++i) {
    const auto& turn = awaited[i];
    const auto& ending = endings[i];
    if (!ending) continue;
    auto found = sessions_.find(turn.sessionID);
    if (found == sessions_.end()) continue;
    Session& session = found->second;
    // A different start time means a new turn began during the read, and the ending found doesn't
    // belong to it.
    if (!isTurnUnderWay(session.status) || session.turnStartedAt != turn.turnStartedAt) continue;
    if (launching_.contains(turn.sessionID) || ownProcesses_.contains(turn.sessionID)) continue;
    // An ending from before this turn began (beyond a little clock skew) is an earlier turn's.
    if (session.turnStartedAt && ending->at < *session.turnStartedAt - std::chrono::seconds(2)) continue;
    // For a turn begun at 12:00:10, an ending at 12:00:08 gets this far and one at 12:00:07
    // doesn't. The hold is released before the request is cleared from the row.
    releaseHold(session);
    session.status = ending->interrupted ? TaskStatus::interrupted : TaskStatus::completed;
    session.pendingRequest.reset();
    session.failureDiagnosis.reset();
    session.updatedAt = nowText();
    changed = true;
  }
  if (changed) publish(true);
  co_return true;
}

}  // namespace mobrel::connectors::claude
