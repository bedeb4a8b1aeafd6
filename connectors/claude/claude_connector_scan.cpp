// The start-up scan of Claude's transcripts and the desktop application's records, and the
// presence sweep that takes sessions of the computer out of the table once their transcript
// or desktop record is gone.
#include "connectors/claude/claude_connector.hpp"

#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "connectors/claude/claude_connector_internal.hpp"
#include "connectors/claude/claude_session_history.hpp"
#include "connectors/claude/claude_support.hpp"

#include <chrono>

namespace mobrel::connectors::claude {

using kit::Awaitable;
using protocol::TaskStatus;

namespace {

// Seven days in seconds: 7 * 86400 = 604800.
constexpr double scanMaxAge = 7 * 86400;
constexpr auto idleAfter = std::chrono::hours(24);

// Gives all times of an entry one text form, which ingestHistoryEntry relies on when it compares
// start times as strings.
std::string timeText(std::chrono::system_clock::time_point moment) { return protocol::ProtocolJSON::timestamp(moment); }

}  // namespace

// Runs the scan on the strand that guards the connector's state; the captured pointer keeps the
// connector alive until it ends.
Awaitable<void> ClaudeConnector::scanSessions() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> { co_await self->scanBody(); });
}

Awaitable<void> ClaudeConnector::scanBody() {
  if (shutDown_) co_return;
  struct Found {
    std::vector<ClaudeSessionHistory::Entry> entries;
    std::optional<ClaudeDesktopSessionIndex> index;
    ClaudeDesktopSessionIndex::Cache cache;
  };
  // One moment serves both the age limit of the scan and the idle test, so the two cannot disagree
  // about an entry.
  const auto reference = options_.clock->now();
  // Everything the read needs is copied in, because it runs on the blocking pool and must not
  // touch members off the strand. The updated cache travels back in the result and is stored after
  // the wait.
  auto read = [projects = projectsDirectory(), directories = desktopDirectories_, reference,
               cache = desktopRecordCache_]() mutable {
    Found found;
    found.entries = ClaudeSessionHistory::scan(projects, reference, maxSessions, scanMaxAge);
    found.cache = std::move(cache);
    found.index = ClaudeDesktopSessionIndex::load(directories, found.cache);
    return found;
  };
  Found found = co_await options_.blocking->run(std::move(read));
  // Checked again because the connector may have shut down while the files were read.
  if (shutDown_) co_return;
  // Without an index the earlier cache and archived set stay, so a failed load does not make
  // archived sessions look active.
  if (found.index) {
    desktopRecordCache_ = std::move(found.cache);
    desktopArchived_ = found.index->archived;
  }
  std::erase_if(found.entries, [this](const ClaudeSessionHistory::Entry& entry) {
    // A forgotten session never comes back while the connector runs.
    return desktopArchived_.contains(entry.sessionID) || superseded_.contains(entry.sessionID);
  });
  if (!found.entries.empty()) {
    for (const auto& entry : found.entries) {
      ingestHistoryEntry(entry, reference);
      transcriptSeen_.insert(entry.sessionID);
      if (found.index) {
        if (auto recorded = found.index->recorded.find(entry.sessionID); recorded != found.index->recorded.end()) {
          desktopRecorded_[entry.sessionID] = recorded->second;
        }
      }
    }
    pruneSessions();
    publish(false);
  }
  // Started even when the scan found nothing, since sessions can also come from hooks or launches.
  startPresenceSweep();
}

// Merges one transcript entry into the table. A known session is only filled in and keeps its
// status, origin and update time; an unknown one is built whole from the entry.
void ClaudeConnector::ingestHistoryEntry(const ClaudeSessionHistoryEntry& entry, kit::Clock::WallTime reference) {
  std::optional<std::string> family;
  if (entry.model) {
    noteModel(*entry.model);
    // A model ID that does not parse leaves the family empty, and the session then shows no model
    // from this entry.
    if (auto parsed = parseClaudeModelID(*entry.model)) family = parsed->family;
  }
  const std::string startedAt = timeText(entry.startedAt);
  const std::string updatedAt = timeText(entry.updatedAt);
  if (auto found = sessions_.find(entry.sessionID); found != sessions_.end()) {
    // Hooks or a launch came first: the transcript adds only what the session lacks, and a
    // better title.
    Session& session = found->second;
    // A higher title source replaces a lower one. Equal sources replace only from generated
    // upward, so a newer title of the same kind is taken, while a title from a lower source is
    // ignored.
    if (entry.title && (entry.titleSource > session.titleSource ||
                        (entry.titleSource == session.titleSource && entry.titleSource >= TitleSource::generated))) {
      session.title = *entry.title;
      session.titleSource = entry.titleSource;
    }
    if (!session.lastMessage) session.lastMessage = entry.lastMessage;
    if (!session.model) session.model = family;
    if (startedAt < session.startedAt) session.startedAt = startedAt;
    return;
  }
  Session session;
  session.sessionID = entry.sessionID;
  session.projectPath = entry.projectPath;
  if (entry.title) {
    session.title = *entry.title;
    session.titleSource = entry.titleSource;
  } else {
    session.title = claudePlaceholderTitle(entry.projectPath);
    session.titleSource = TitleSource::placeholder;
  }
  session.origin = protocol::TaskOrigin::desktop;
  // An entry last updated 25 hours before the reference becomes idle and one from 2 hours before
  // becomes completed; at exactly 24 hours it is still completed.
  session.status = entry.updatedAt < reference - idleAfter ? TaskStatus::idle : TaskStatus::completed;
  session.lastMessage = entry.lastMessage;
  session.model = family;
  session.startedAt = startedAt;
  session.updatedAt = updatedAt;
  sessions_[entry.sessionID] = std::move(session);
}

// Starts the repeating sweep once; later calls return while a sweep task is already stored.
void ClaudeConnector::startPresenceSweep() {
  if (presenceSweep_ || shutDown_) return;
  std::weak_ptr<ClaudeConnector> weak = weak_from_this();
  const auto interval = std::chrono::duration_cast<kit::Clock::Duration>(
      std::chrono::duration<double>(options_.presenceSweepInterval));
  // Outside the actor, entering it for each sweep, so sweeps never overlap.
  presenceSweep_ = kit::spawnTask(options_.executor, [weak, interval, clock = options_.clock]() -> Awaitable<void> {
    // Sleeps first, so the first sweep comes one interval after the start. The strong pointer
    // lives only within a pass, which lets the connector be destroyed during a sleep; the next
    // wake then ends the loop.
    for (;;) {
      try {
        co_await clock->sleep(interval);
      } catch (const std::exception&) {
        co_return;
      }
      auto self = weak.lock();
      if (!self) co_return;
      auto body = [self]() -> Awaitable<void> { co_await self->sweepPresence(); };
      co_await kit::onStrand(self->strand_, std::move(body));
    }
  });
}

// Compares the table with the transcripts and desktop records on disk. It snapshots the stored
// paths, reads the files on the blocking pool, and then decides back on the strand. A missing
// transcript or record must be missed in two sweeps before its session goes.
Awaitable<void> ClaudeConnector::sweepPresence() {
  if (shutDown_) co_return;
  std::vector<std::pair<std::string, std::string>> stored;
  std::set<std::string> tracked;
  for (const auto& [id, session] : sessions_) {
    if (!session.transcriptPath) continue;
    stored.emplace_back(id, *session.transcriptPath);
    tracked.insert(id);
  }
  struct Found {
    std::optional<std::set<std::string>> listed;
    std::set<std::string> existing;
    std::optional<ClaudeDesktopSessionIndex> index;
    ClaudeDesktopSessionIndex::Cache cache;
  };
  auto read = [projects = projectsDirectory(), directories = desktopDirectories_, stored,
               cache = desktopRecordCache_]() mutable {
    Found found;
    found.listed = listTranscriptSessionIDs(projects);
    // A stored path counts only as a regular file inside the projects folder.
    for (const auto& [id, path] : stored) {
      // Only whether the read succeeds matters here; its content is not used.
      if (readTranscriptTail(path, projects, 0)) found.existing.insert(id);
    }
    found.cache = std::move(cache);
    found.index = ClaudeDesktopSessionIndex::load(directories, found.cache);
    return found;
  };
  Found found = co_await options_.blocking->run(std::move(read));
  if (shutDown_) co_return;
  if (found.index) {
    desktopRecordCache_ = std::move(found.cache);
    desktopArchived_ = found.index->archived;
  }
  // The first miss puts an ID in the next set and a second miss removes the session. If the file
  // is back at the second sweep, the ID is not carried over and the count starts again.
  std::set<std::string> nextTranscriptMissing, nextDesktopMissing;
  std::vector<std::string> drop, forget;
  for (const auto& [id, session] : sessions_) {
    if (found.index) {
      if (auto recorded = found.index->recorded.find(id); recorded != found.index->recorded.end()) {
        desktopRecorded_[id] = recorded->second;
      }
    }
    const bool seen = (found.listed && found.listed->contains(id)) || found.existing.contains(id);
    if (seen) transcriptSeen_.insert(id);
    // Sessions being launched or run by this connector are kept whatever the files say, and their
    // misses are not counted.
    if (launching_.contains(id) || ownProcesses_.contains(id)) continue;
    // Archiving is an explicit record and not an absence, so it needs no second sweep.
    if (desktopArchived_.contains(id)) {
      drop.push_back(id);
      continue;
    }
    // Without a listing only a stored path can tell that a transcript is gone.
    if ((found.listed || tracked.contains(id)) && !seen && transcriptSeen_.contains(id)) {
      if (transcriptMissing_.contains(id)) {
        drop.push_back(id);
      } else {
        nextTranscriptMissing.insert(id);
      }
      continue;
    }
    if (found.index) {
      // Gone only when its account folder was listed and no longer holds the record.
      auto recorded = desktopRecorded_.find(id);
      if (recorded != desktopRecorded_.end() && !found.index->recorded.contains(id) &&
          found.index->accounts.contains(recorded->second)) {
        if (desktopMissing_.contains(id)) {
          forget.push_back(id);
        } else {
          nextDesktopMissing.insert(id);
        }
      }
    }
  }
  // Replaced only when this sweep could check something; otherwise a failed listing would wipe the
  // first misses and restart the count.
  if (found.listed || !tracked.empty()) transcriptMissing_ = std::move(nextTranscriptMissing);
  if (found.index) desktopMissing_ = std::move(nextDesktopMissing);
  // Removal waits until the loop over sessions_ is done, since erasing there would invalidate its
  // iterator.
  for (const auto& id : drop) {
    queued_.erase(id);
    if (auto session = sessions_.find(id); session != sessions_.end()) {
      // A copy, because releaseHold still needs the pending request after the entry is erased.
      const Session removed = session->second;
      sessions_.erase(session);
      releaseHold(removed);
    }
    transcriptSeen_.erase(id);
    desktopRecorded_.erase(id);
    if (options_.store) (void)options_.store->removeTask("claude:" + id);
  }
  for (const auto& id : forget) {
    co_await forgetBody("claude:" + id);
    if (options_.store) (void)options_.store->hideTask("claude:" + id);
  }
  // Sessions can leave the table in other ways too, so both records are cut back to the IDs still
  // in it.
  std::erase_if(transcriptSeen_, [this](const std::string& id) { return !sessions_.contains(id); });
  std::erase_if(desktopRecorded_, [this](const auto& item) { return !sessions_.contains(item.first); });
  if (!drop.empty()) publish(true);
}

}  // namespace mobrel::connectors::claude
