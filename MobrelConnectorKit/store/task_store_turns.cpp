// The turns this agent started and has not seen end, kept across restarts.
#include "MobrelConnectorKit/store/task_store.hpp"

#include "MobrelConnectorKit/store/task_store_internal.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <algorithm>
#include <vector>

namespace mobrel::kit {

using namespace protocol;
using namespace task_store_detail;

namespace {

// Where a turn runs in this agent's own child, whose end ends the turn. OpenClaw's turns run
// in a gateway of its own that may well finish them; a DeepSeek Harness turn in its web host
// is not noted by the dispatcher (its connector says so), one in the `dsh` child is.
bool tracksTurns(TaskSource source) { return source != TaskSource::openclaw; }

}  // namespace

void TaskStore::noteTurnInFlight(const std::string& taskId) {
  std::lock_guard lock(mutex_);
  // A turn that already ended (a quick one) is not under way any more.
  auto stored = tasks_.find(taskId);
  if (stored == tasks_.end() || !isActive(stored->second.status) || !tracksTurns(stored->second.source)) return;
  auto [turn, added] = turnsInFlight_.try_emplace(taskId, TurnInFlight{.startedAt = nowText()});
  if (!added && !turn->second.previousRun) return;
  if (!added) turn->second = TurnInFlight{.startedAt = nowText()};
  if (turnsInFlight_.size() > maxPhoneStarted) {
    // The previous run's go first, the oldest of them first: their tasks have not come back.
    std::vector<std::pair<std::string_view, std::string_view>> previous;  // (startedAt, id)
    for (const auto& [id, entry] : turnsInFlight_) {
      if (entry.previousRun) previous.emplace_back(entry.startedAt, id);
    }
    std::sort(previous.begin(), previous.end());
    std::vector<std::string> drop;
    for (std::size_t i = 0; i < previous.size() && turnsInFlight_.size() - drop.size() > maxPhoneStarted; ++i) {
      drop.emplace_back(previous[i].second);
    }
    for (const auto& id : drop) turnsInFlight_.erase(id);
  }
  saveTurnsInFlightLocked();
}

bool TaskStore::hasOwnTurnInFlightLocked() const {
  return std::any_of(turnsInFlight_.begin(), turnsInFlight_.end(),
                     [](const auto& entry) { return !entry.second.previousRun; });
}

bool TaskStore::writeTurnsInFlightLocked() {
  if (!turnsInFlightURL_) return true;
  // This run's turns run at most until the next write is due (twice the refresh, for a late
  // one); at quit, until now (a moment more, for the processes' last writes in the same
  // second).
  const auto until = now() + (turnsFlushedAtQuit_ ? Clock::Duration(std::chrono::seconds(2))
                                                  : Clock::Duration(2 * turnsInFlightRefresh));
  std::map<std::string, TurnsInFlightArchive::Entry> entries;
  for (const auto& [id, turn] : turnsInFlight_) {
    auto& entry = entries[id];
    entry.startedAt = turn.startedAt;
    if (!turn.previousRun) {
      entry.ownUntil = ProtocolJSON::timestamp(until);
    } else if (turn.ownUntil) {
      entry.ownUntil = ProtocolJSON::timestamp(*turn.ownUntil);
    }
  }
  if (!TurnsInFlightArchive::save(entries, *turnsInFlightURL_)) return false;
  // Written again before what it says runs out, as long as this run has turns under way.
  if (!turnsFlushedAtQuit_ && hasOwnTurnInFlightLocked()) {
    scheduleSaveLocked(Archive::turnsInFlight, turnsInFlightRefresh);
  }
  return true;
}

// A previous run's turn that never ended: no process of this run drives it (its process ended
// with that run), so what the session's file shows as under way (an open turn, or for Claude
// Code a prompt without an answer) was cut off.
void TaskStore::applyTurnCutOffLocked(TaskRecord& record) {
  auto found = turnsInFlight_.find(record.id);
  if (found == turnsInFlight_.end() || !found->second.previousRun) return;
  auto& turn = found->second;
  if (!turn.seenUpdatedAt) {
    // The first sight since the start. Updated after the last run had ended, the session
    // went on without this agent (a turn at the computer, over or under way): its record
    // holds. Otherwise this is what the cut-off turn left. An entry of an older file does not
    // say when its run ended, and is read the cautious way: as the cut-off turn's, since the
    // other reading would leave a turn whose process is gone shown running for good.
    const auto updated = parseInternetDateTime(record.updatedAt);
    if (turn.ownUntil && updated && *updated > *turn.ownUntil) {
      turnsInFlight_.erase(found);
      saveTurnsInFlightLocked();
      return;
    }
    turn.seenUpdatedAt = record.updatedAt;
  } else if (*turn.seenUpdatedAt != record.updatedAt) {
    // The session went on since (a turn at the computer): its record holds from now on.
    turnsInFlight_.erase(found);
    saveTurnsInFlightLocked();
    return;
  }
  // Claude Code's file ends a cut-off turn with its prompt and no answer, which reads as a
  // finished turn; the others record a finished turn's end themselves.
  const bool cutOff = isActive(record.status) ||
                      (record.status == TaskStatus::completed && record.source == TaskSource::claude);
  if (!cutOff) return;
  record.status = TaskStatus::interrupted;
  record.pendingRequest.reset();
  record.controllable = true;
}

void TaskStore::noteTurnEndLocked(const TaskRecord& record) {
  auto found = turnsInFlight_.find(record.id);
  if (found == turnsInFlight_.end() || found->second.previousRun) return;
  turnsInFlight_.erase(found);
  saveTurnsInFlightLocked();
}

}  // namespace mobrel::kit
