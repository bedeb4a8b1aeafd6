// The questions the host's own tools put to the phone (a preview's dev-server command runs
// outside the agent's sandbox and approvals, so it is approved like the agent's own commands):
// shown on the task's record in place of a pending request of the agent, answered through the
// phone's approve command.
#include "MobrelConnectorKit/store/task_store.hpp"

#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store_internal.hpp"

#include <algorithm>

namespace mobrel::kit {

using namespace protocol;
using namespace task_store_detail;

// Keeps a queue of tool requests for each task and shows the oldest one on the task's record while
// the agent itself is running and asks nothing. Settling a request stores its answer, wakes the
// waiter and takes it out of the queue, so the first outcome stands. The id prefix tells these
// requests from the agent's own.
bool TaskStore::isToolRequestId(std::string_view requestId) { return requestId.starts_with(toolRequestPrefix); }

// Any id in the passed request is replaced by a generated one. The returned pointer stays valid
// after the request has left the queue, so the answer can still be read.
std::shared_ptr<TaskStore::ToolRequest> TaskStore::raiseToolRequest(const std::string& taskId, PendingRequest request) {
  auto raised = std::make_shared<ToolRequest>();
  raised->taskId = taskId;
  request.id = std::string(toolRequestPrefix) + RandomID::generate(16);
  raised->request = std::move(request);
  std::lock_guard lock(mutex_);
  toolRequests_[taskId].push_back(raised);
  yieldLocked(toolRequestsChangedLocked(taskId));
  return raised;
}

// Gives false for an unknown or already settled request, so a second answer cannot change the
// first.
bool TaskStore::answerToolRequest(const std::string& taskId, const std::string& requestId, bool allow) {
  std::lock_guard lock(mutex_);
  auto it = toolRequests_.find(taskId);
  if (it == toolRequests_.end()) return false;
  const bool waiting = std::any_of(it->second.begin(), it->second.end(),
                                   [&](const auto& r) { return r->request.id == requestId; });
  if (!waiting) return false;
  settleToolRequestsLocked(taskId, allow ? ToolRequestAnswer::allowed : ToolRequestAnswer::denied, &requestId);
  yieldLocked(toolRequestsChangedLocked(taskId));
  return true;
}

// Withdraws the request if it is still queued. If the phone was quicker, its answer is returned
// unchanged.
TaskStore::ToolRequestAnswer TaskStore::settleToolRequest(const std::shared_ptr<ToolRequest>& request) {
  std::lock_guard lock(mutex_);
  auto it = toolRequests_.find(request->taskId);
  if (it != toolRequests_.end() && std::find(it->second.begin(), it->second.end(), request) != it->second.end()) {
    settleToolRequestsLocked(request->taskId, ToolRequestAnswer::withdrawn, &request->request.id);
    yieldLocked(toolRequestsChangedLocked(request->taskId));
  }
  return request->answer.load();
}

// A null requestId settles every request of the task.
void TaskStore::settleToolRequestsLocked(const std::string& taskId, ToolRequestAnswer answer, const std::string* requestId) {
  auto it = toolRequests_.find(taskId);
  if (it == toolRequests_.end()) return;
  std::erase_if(it->second, [&](const std::shared_ptr<ToolRequest>& r) {
    if (requestId && r->request.id != *requestId) return false;
    // Set before the signal, so that the woken waiter reads the final answer.
    r->answer = answer;
    r->settled.set();
    return true;
  });
  if (it->second.empty()) toolRequests_.erase(it);
  invalidateDecorations();
}

void TaskStore::overlayToolRequestLocked(TaskRecord& record) const {
  // Removes an earlier overlay first, which makes repeated calls harmless. With two requests
  // queued, settling the first puts the record back to running here, and the second is shown
  // below.
  if (record.pendingRequest && isToolRequestId(record.pendingRequest->id)) {
    record.pendingRequest.reset();
    if (record.status == TaskStatus::waitingApproval) record.status = TaskStatus::running;
  }
  if (record.pendingRequest || record.status != TaskStatus::running) return;
  auto it = toolRequests_.find(record.id);
  if (it == toolRequests_.end() || it->second.empty()) return;
  record.pendingRequest = it->second.front()->request;
  record.status = TaskStatus::waitingApproval;
}

TaskStore::Events TaskStore::toolRequestsChangedLocked(const std::string& taskId) {
  auto stored = tasks_.find(taskId);
  if (stored == tasks_.end()) return {};  // shown once the task's record arrives
  // Taken before the update, which may replace the stored record.
  const auto before = NotificationKey::of(stored->second);
  memos_.erase(taskId);
  Events events = taskUpdatedEventLocked(taskId);
  const TaskRecord& now = tasks_.at(taskId);
  // A request queued behind the one already shown leaves the key as it was and causes no further
  // notice.
  if (!events.empty() && NotificationKey::of(now) != before && !hiddenByDismissalsLocked(now)) {
    if (auto notice = notificationLocked(now)) events.push_back(Event::makeNotify(std::move(*notice)));
  }
  return events;
}

}  // namespace mobrel::kit
