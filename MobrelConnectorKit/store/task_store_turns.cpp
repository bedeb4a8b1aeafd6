// The turns this agent started and has not seen end, kept across restarts.
#include "MobrelConnectorKit/store/task_store.hpp"

#include "MobrelConnectorKit/store/task_store_internal.hpp"

namespace mobrel::kit {

using namespace protocol;
using namespace task_store_detail;

namespace {

// Where a turn runs in this agent's own child, whose end ends the turn. OpenClaw's and
// DeepSeek Harness's turns run in a gateway or host of their own that may well finish them.
bool tracksTurns(TaskSource source) { return source != TaskSource::openclaw && source != TaskSource::dsh; }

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
    // The oldest of the previous run's go first: their tasks have not come back.
    for (auto it = turnsInFlight_.begin(); it != turnsInFlight_.end() && turnsInFlight_.size() > maxPhoneStarted;) {
      it = it->second.previousRun ? turnsInFlight_.erase(it) : std::next(it);
    }
  }
  saveTurnsInFlightLocked();
}

// A previous run's turn that never ended: no process of this run drives it (its process ended
// with that run), so what the session's file shows as under way (an open turn, or for Claude
// Code a prompt without an answer) was cut off.
void TaskStore::applyTurnCutOffLocked(TaskRecord& record) {
  auto found = turnsInFlight_.find(record.id);
  if (found == turnsInFlight_.end() || !found->second.previousRun) return;
  auto& turn = found->second;
  if (!turn.seenUpdatedAt) {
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
