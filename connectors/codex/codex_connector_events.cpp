// What the app-server tells the connector unasked (notifications and server requests), the
// live-thread table with its agent-message text, auto-approval, and the model list.
#include "connectors/codex/codex_connector.hpp"
#include "connectors/codex/codex_connector_support.hpp"
#include "connectors/codex/codex_history_support.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/shown_text.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/log.hpp"

#include <algorithm>

namespace mobrel::connectors::codex {

using detail::stringAt;

using kit::Awaitable;
using protocol::TaskStatus;

namespace {

// The one mapping from a request's kind to the task's status: a question gives waitingInput, while
// a command, a file change or a permission gives waitingApproval. Placing a request and applying a
// status notification behind a shown request both go through it, so the two paths agree on what
// the task shows.
TaskStatus waitingStatus(const protocol::PendingRequest& request) {
  return request.kind == protocol::PendingRequest::Kind::input ? TaskStatus::waitingInput : TaskStatus::waitingApproval;
}

std::string_view kindWord(protocol::PendingRequest::Kind kind) {
  switch (kind) {
    case protocol::PendingRequest::Kind::command: return "command";
    case protocol::PendingRequest::Kind::fileChange: return "fileChange";
    case protocol::PendingRequest::Kind::permission: return "permission";
    case protocol::PendingRequest::Kind::input: return "input";
  }
  return "command";
}

}  // namespace

// ---- the table ----

LiveThread* CodexConnector::find(const std::string& threadId) {
  // The pointer leads into threads_, a std::map, so it survives insertions of other threads but
  // not the erasure of its own. After a co_await another operation may have erased the thread,
  // which is why callers look it up again instead of keeping the pointer across the await.
  auto it = threads_.find(threadId);
  return it == threads_.end() ? nullptr : &it->second;
}

// `change` runs synchronously on a copy, so no other operation can interleave between reading the
// thread and storing it back. It must not erase the thread, since `stored` is written through
// afterwards.
bool CodexConnector::update(const std::string& threadId, const std::function<void(LiveThread&)>& change) {
  LiveThread* stored = find(threadId);
  if (stored == nullptr) return false;
  LiveThread copy = *stored;
  const protocol::TaskRecord before = taskRecord(copy);
  change(copy);
  // Compares what the phone would see before and after. A change to connector-only state that
  // taskRecord does not carry leaves updatedAt alone, so bookkeeping does not make a task look
  // recently active.
  if (taskRecord(copy) != before) copy.updatedAt = now();
  *stored = std::move(copy);
  return true;
}

void CodexConnector::forgetThread(const std::string& threadId) {
  cancelUnload(threadId);
  // Must come before the erase: giving back the claim reads turnLost, owned and the thread id from
  // the record itself. The agent-message buffers are not touched here; the "thread/deleted"
  // handler clears them on its own.
  if (LiveThread* thread = find(threadId)) dropLostTurnClaim(*thread);
  threads_.erase(threadId);
  waiting_.erase(threadId);
  std::erase(order_, threadId);
}

void CodexConnector::upsertLiveThread(const std::string& threadId, const std::string& projectPath,
                                      const std::string& title, protocol::TaskOrigin origin) {
  // For a thread already in the table only the path, name, title, timestamp and diagnosis are
  // replaced. Its status, start time, ownership, current turn and shown request carry over, and
  // the `origin` argument is ignored, so a second call cannot reset a thread that is in use.
  const LiveThread* existing = find(threadId);
  // Appended for a new id only, so each id stands in order_ once and keeps the place of its first
  // insertion, which pruning relies on to find the oldest.
  if (existing == nullptr) order_.push_back(threadId);
  LiveThread thread;
  if (existing != nullptr) {
    thread = *existing;
  } else {
    thread.status = TaskStatus::running;
    thread.origin = origin;
    thread.startedAt = now();
  }
  thread.threadId = threadId;
  thread.projectPath = projectPath;
  thread.projectName = history::lastPathComponent(projectPath);
  thread.title = title;
  thread.updatedAt = now();
  thread.diagnosis.reset();
  threads_[threadId] = std::move(thread);
  // Runs after the insertion, with the new id protected. Otherwise a full table of owned threads
  // would drop the very thread that was just added.
  pruneLiveThreads(threadId);
}

void CodexConnector::pruneLiveThreads(const std::string& keep) {
  // With a limit of 256, adding thread 257 removes one: the earliest in order_ that is neither
  // `keep` nor owned. When no such thread exists the table stays above the limit, because dropping
  // an owned thread would lose track of a running turn.
  while (order_.size() > maxTrackedThreads) {
    auto victim = std::find_if(order_.begin(), order_.end(), [&](const std::string& id) {
      if (id == keep) return false;
      const LiveThread* thread = find(id);
      // An id without a record is the first thing to go, as nothing is lost with it.
      return thread == nullptr || !thread->owned;
    });
    if (victim == order_.end()) return;
    // Copied out of order_, because the final erase removes the string that the iterator refers to
    // while the id is still needed.
    const std::string id = *victim;
    cancelUnload(id);
    if (LiveThread* thread = find(id)) dropLostTurnClaim(*thread);
    threads_.erase(id);
    messageBuffers_.erase(id);
    waiting_.erase(id);
    std::erase(order_, id);
  }
}

Awaitable<void> CodexConnector::adoptThread(const std::string& threadId, const std::optional<JSONValue>& snapshot) {
  // A tracked thread takes only a fresh working directory and the model from the snapshot. Its
  // title, origin and status stay as they are, and without a snapshot there is nothing to do.
  if (find(threadId) != nullptr) {
    if (!snapshot) co_return;
    if (const std::string* cwd = stringAt(*snapshot, "cwd"); cwd != nullptr && !cwd->empty()) {
      update(threadId, [&](LiveThread& t) {
        t.projectPath = *cwd;
        t.projectName = history::lastPathComponent(*cwd);
      });
    }
    applyThreadModel(*snapshot, threadId);
    co_return;
  }
  const std::optional<protocol::TaskRecord> stored = store_->task(taskIdOf(threadId));
  if (find(threadId) != nullptr) co_return;  // nothing awaited above, but keep the rule visible

  auto nonBlank = [](const std::string* text) { return text != nullptr && !protocol::unicode::trimmed(*text).empty(); };
  std::string path;
  const JSONValue* threadObject = snapshot ? (*snapshot)["thread"] : nullptr;
  // The path comes from the first source that has one: the snapshot's own cwd, its thread's cwd,
  // the stored record's worktree, then the stored project. A stored record with worktree /w/a and
  // project /p therefore gives /w/a when the snapshot names no directory. With no source at all
  // the path stays empty.
  if (snapshot && nonBlank(stringAt(*snapshot, "cwd"))) {
    path = *stringAt(*snapshot, "cwd");
  } else if (threadObject != nullptr && nonBlank(stringAt(*threadObject, "cwd"))) {
    path = *stringAt(*threadObject, "cwd");
  } else if (stored && stored->worktreePath) {
    path = *stored->worktreePath;
  } else if (stored) {
    path = stored->projectPath;
  }
  std::string title;
  protocol::TaskOrigin origin = protocol::TaskOrigin::desktop;
  // A stored record's title and origin win over the snapshot, so a thread that is adopted again
  // keeps the title and origin it had. An unknown thread counts as one of the desktop's and is
  // titled by its preview, cut to 80 characters, or else by the last part of its path.
  if (stored) {
    title = stored->title;
    origin = stored->origin;
  } else if (threadObject != nullptr && nonBlank(stringAt(*threadObject, "preview"))) {
    title = protocol::unicode::prefixCharacters(detail::collapseWhitespace(*stringAt(*threadObject, "preview")), maxTitleLength);
  } else {
    title = history::lastPathComponent(path);
  }
  upsertLiveThread(threadId, path, title, origin);
  // Needs the upsert first, since update does nothing for an untracked thread. The snapshot's
  // model is applied last, so what Codex reports now has the final word.
  update(threadId, [&](LiveThread& t) { applyStoredRecord(stored, t); });
  if (snapshot) applyThreadModel(*snapshot, threadId);
}

Awaitable<void> CodexConnector::publishThread(const std::string& threadId) {
  const LiveThread* thread = find(threadId);
  // Callers publish after awaits without checking first, so a thread that was forgotten meanwhile
  // is simply skipped.
  if (thread == nullptr) co_return;
  // The claim is renewed before the record goes to the store, so an owned thread's record is
  // written with live ownership in place.
  if (thread->owned) store_->claimLiveOwnership(taskIdOf(threadId));
  (void)store_->upsertAndPublish(taskRecord(*thread), true);
}

Awaitable<void> CodexConnector::claimThread(const std::string& threadId) {
  // Marks the thread as driven by the connector but publishes nothing. Callers change the fields
  // they need and publish afterwards, so the phone gets one record with the complete change.
  LiveThread* thread = find(threadId);
  if (thread == nullptr) co_return;
  thread->owned = true;
  thread->turnLost = false;  // driven again: the store's claim is the owner's now
  // A thread that is driven again must not be unloaded by a timer left from its last idle period.
  cancelUnload(threadId);
  refreshLiveTaskCount();
  store_->claimLiveOwnership(taskIdOf(threadId));
}

Awaitable<void> CodexConnector::releaseThread(const std::string& threadId, bool forget) {
  LiveThread* thread = find(threadId);
  // Releasing a thread that is not owned does nothing, so the end of a turn and the end of a
  // sub-agent's turn may both ask for it.
  if (thread == nullptr || !thread->owned) co_return;
  // The order matters. The flag is cleared first, or publishThread would claim the thread again.
  // The last record is then published while the store's claim still stands, and only after that is
  // the claim given back.
  thread->owned = false;
  refreshLiveTaskCount();
  co_await publishThread(threadId);
  store_->releaseLiveOwnership(taskIdOf(threadId));
  // This tells the app-server client to forget the thread; the connector's own LiveThread stays in
  // the table. The end of a turn passes true, a process exit passes false.
  if (forget) co_await server_->forgetThread(threadId);
}

void CodexConnector::appendAgentMessageDelta(const std::string& threadId, const std::string& itemId,
                                             const std::string& delta) {
  const LiveThread* thread = find(threadId);
  // Once the turn has its final answer, later streamed text must not replace it on the phone. The
  // flag is reset when the next turn starts.
  if (thread != nullptr && thread->hasFinalAnswer) return;
  std::string& buffer = messageBuffers_[threadId][itemId];
  // Caps the buffer by its length before the append. At 499 characters a delta of 40 is still
  // taken and makes 539, of which 500 are shown; the next delta is dropped. The buffer can thus
  // exceed the limit by one delta at most, and a long message costs no further updates.
  if (!protocol::unicode::hasAtMostCharacters(buffer, maxLastMessageLength - 1)) return;
  buffer += delta;
  if (thread == nullptr) return;
  const std::string shown = protocol::unicode::prefixCharacters(buffer, maxLastMessageLength);
  update(threadId, [&](LiveThread& t) { t.lastMessage = shown; });
}

void CodexConnector::completeAgentMessage(const std::string& threadId, const CodexItem& item) {
  if (item.type != "agentMessage") return;
  // The streamed buffer goes whatever the completed item holds, since the item's own text replaces
  // the pieces. The thread's entry is removed with its last item, so finished messages leave
  // nothing behind.
  if (auto it = messageBuffers_.find(threadId); it != messageBuffers_.end()) {
    it->second.erase(item.id);
    if (it->second.empty()) messageBuffers_.erase(it);
  }
  // A blank completed text leaves the streamed text on show instead of wiping it.
  if (!item.text || protocol::unicode::trimmed(*item.text).empty()) return;
  const std::string* phase = stringAt(item.raw, "phase");
  const bool final = phase != nullptr && *phase == "final_answer";
  const LiveThread* thread = find(threadId);
  if (thread == nullptr) return;
  // Intermediate messages may replace one another, but not a final answer. A second final answer
  // does replace the first.
  if (!final && thread->hasFinalAnswer) return;
  const std::string shown = protocol::unicode::prefixCharacters(*item.text, maxLastMessageLength);
  update(threadId, [&](LiveThread& t) {
    t.lastMessage = shown;
    if (final) t.hasFinalAnswer = true;
  });
}

// ---- unloading idle threads ----

bool CodexConnector::isIdle(const LiveThread& thread) {
  // loadedGeneration is part of the test because a thread that is already unloaded has nothing to
  // unsubscribe from. A lost turn keeps the thread out as well, until the connector drives it
  // again.
  return thread.loadedGeneration && !thread.owned && !thread.currentTurnId && !thread.pendingKey &&
         !thread.pendingRequest && !thread.turnLost;
}

void CodexConnector::scheduleUnload(const std::string& threadId) {
  // The desktop app's threads are its own to keep loaded.
  if (sharedDesktop_) return;
  // Callers may ask without checking: an untracked or busy thread is left alone. That is why the
  // end of a turn releases the thread first and schedules afterwards; while it is owned, no timer
  // would be set.
  const LiveThread* thread = find(threadId);
  if (thread == nullptr || !isIdle(*thread)) return;
  cancelUnload(threadId);
  // Each timer gets a number of its own, so that a body which wakes after being replaced can tell
  // that it is no longer the current one.
  const std::uint64_t serial = ++unloadSerial_;
  // The sleeping task holds the connector weakly, so a pending timer does not keep it alive. If
  // the connector is gone after the sleep, the task just ends.
  std::weak_ptr<CodexConnector> weak = weak_from_this();
  auto body = [weak, threadId, serial, clock = clock_, delay = unloadDelay_]() -> Awaitable<void> {
    co_await clock->sleep(delay);
    if (auto self = weak.lock()) co_await self->unloadIfIdle(threadId, serial);
  };
  unloadTimers_[threadId] = UnloadTimer{serial, kit::spawnTask(strand_, std::move(body))};
}

void CodexConnector::cancelUnload(const std::string& threadId) {
  // Reaches a timer only until its body starts to unload. From then on the thread is found in
  // unloading_ instead, and awaitUnload is the way to deal with it.
  auto it = unloadTimers_.find(threadId);
  if (it == unloadTimers_.end()) return;
  it->second.task.cancel();
  unloadTimers_.erase(it);
}

Awaitable<void> CodexConnector::unloadIfIdle(std::string threadId, std::uint64_t serial) {
  // A timer that was cancelled or replaced after its sleep ended does nothing.
  auto timer = unloadTimers_.find(threadId);
  // For example, timer 7 is replaced by timer 8 just after its sleep ended: the body of 7 finds
  // serial 8 in the table and returns, leaving the new delay to run out in full.
  if (timer == unloadTimers_.end() || timer->second.serial != serial) co_return;
  // Taken out before the request, so that a later cancelUnload finds no timer and does not cancel
  // an unsubscribe that is already on its way. Waiters depend on the code below reaching
  // `done.set()`.
  unloadTimers_.erase(timer);
  const LiveThread* thread = find(threadId);
  // The state is checked again because the thread may have been claimed, given a request or
  // forgotten during the sleep.
  if (thread == nullptr || !isIdle(*thread) || unloading_.contains(threadId)) co_return;
  // Unloaded from now on: a follow-up resumes it, after waiting for the answer below.
  kit::AsyncEvent done;
  unloading_.emplace(threadId, done);
  // Cleared before the await, so that operations interleaving with the request already see the
  // thread as not loaded.
  update(threadId, [](LiveThread& t) { t.loadedGeneration.reset(); });
  try {
    JSONValue params = JSONValue::object({{"threadId", threadId}});
    const JSONValue result = co_await server_->request("thread/unsubscribe", std::move(params));
    const std::string* status = stringAt(result, "status");
    log_->info("{} 已空闲，卸载（{}）", threadId, status ? *status : std::string("?"));
  } catch (const std::exception& error) {
    // A failure is logged and nothing more. The thread stays marked as not loaded, and the event
    // below is still set, so a waiting follow-up goes on to its resume and does not hang.
    log_->error("卸载 {} 失败：{}", threadId, describeError(error));
  }
  // Erased before the event is set, so a waiter that resumes no longer finds an unload under way.
  unloading_.erase(threadId);
  done.set();
}

Awaitable<void> CodexConnector::awaitUnload(const std::string& threadId) {
  auto it = unloading_.find(threadId);
  if (it == unloading_.end()) co_return;
  // A copy, because unloadIfIdle erases the map entry before it sets the event; a reference into
  // the map would dangle during the wait.
  const kit::AsyncEvent done = it->second;
  co_await done.wait();
}

// ---- notifications ----

void CodexConnector::endTurn(LiveThread& thread, const std::string& turnId) {
  // An empty turn id ends whatever turn is current. Otherwise the id must match: the late end of
  // turn t1 does not clear a current turn t2.
  if (turnId.empty() || thread.currentTurnId == turnId) thread.currentTurnId.reset();
  thread.phoneTurn = false;
  // A sub-agent's request outlives its parent's turn: the sub-agent's own turn goes on.
  if (thread.pendingFrom) return;
  // Only the request is cleared here. The thread's status follows in handleNotification, from the
  // status that the same notification carries.
  thread.pendingKey.reset();
  thread.pendingRequest.reset();
  thread.statusBehindRequest.reset();
}

Awaitable<void> CodexConnector::handleNotification(CodexNotification notification) {
  using N = CodexNotification;
  // Handled ahead of the lookups below, so that a deleted thread is hidden in the store even when
  // the connector does not track it, and is not adopted just because it was named.
  if (auto* other = std::get_if<N::Other>(&notification.value); other != nullptr && other->method == "thread/deleted") {
    if (const std::string* id = stringAt(other->params, "threadId")) {
      const std::string threadId = *id;
      forgetThread(threadId);
      messageBuffers_.erase(threadId);
      (void)store_->hideTask(taskIdOf(threadId));
    }
    co_return;
  }
  if (auto* other = std::get_if<N::Other>(&notification.value); other != nullptr && other->method == "thread/closed") {
    if (const std::string* id = stringAt(other->params, "threadId")) {
      // Wakes a resume that waits for this close. Unlike a deletion, the notification then goes on
      // through the general path below.
      if (auto waiter = closeWaiters_.find(*id); waiter != closeWaiters_.end()) waiter->second.set();
    }
  }
  if (std::holds_alternative<N::ServerError>(notification.value)) co_return;
  const std::optional<std::string> maybeId = notification.threadId();
  if (!maybeId) co_return;
  const std::string threadId = *maybeId;

  // Checked before any adoption, so that a known sub-agent's thread does not become a task of its
  // own.
  if (find(threadId) == nullptr && subAgents_.contains(threadId)) {
    co_await handleSubAgentNotification(threadId, notification);
    co_return;
  }
  if (find(threadId) == nullptr) {
    // On the private app-server an unknown thread is none of the connector's tasks and is ignored.
    // On the desktop's app-server it is adopted, so that threads the user runs there appear on the
    // phone.
    if (!sharedDesktop_) co_return;
    // A sub-agent's thread is not a task of its own: it asks on its parent's.
    auto asSubAgent = [&](const JSONValue* thread) {
      const std::string* parent = thread ? stringAt(*thread, "parentThreadId") : nullptr;
      if (parent == nullptr || *parent == threadId) return false;
      const std::string* nickname = stringAt(*thread, "agentNickname");
      // Stored as already looked up, since the parent and the nickname were just read from Codex's
      // own thread object; lookUpSubAgentTask then sends no further "thread/read" for it.
      subAgents_.insert_or_assign(threadId, SubAgent{*parent, nickname ? std::optional(*nickname) : std::nullopt, true});
      return true;
    };
    if (auto* started = std::get_if<N::ThreadStarted>(&notification.value)) {
      if (asSubAgent(&started->thread)) {
        co_await handleSubAgentNotification(threadId, notification);
        co_return;
      }
      const JSONValue* cwd = started->thread["cwd"];
      // Puts cwd at the top level, where adoptThread looks first. A missing cwd becomes an empty
      // string, which adoptThread treats as blank and passes over for its next source.
      JSONValue snapshot = JSONValue::object({{"thread", started->thread}, {"cwd", cwd ? *cwd : JSONValue("")}});
      co_await adoptThread(threadId, snapshot);
    } else {
      std::optional<JSONValue> snapshot;
      try {
        JSONValue params = JSONValue::object({{"threadId", threadId}, {"includeTurns", false}});
        // When the read fails the snapshot stays empty, and the thread is adopted from its stored
        // record alone.
        snapshot = co_await server_->request("thread/read", std::move(params));
      } catch (const std::exception&) {
      }
      // Looked up again because a command may have added the thread during the read; a thread that
      // is tracked by now is not turned into a sub-agent.
      if (snapshot && find(threadId) == nullptr && asSubAgent((*snapshot)["thread"])) {
        co_await handleSubAgentNotification(threadId, notification);
        co_return;
      }
      co_await adoptThread(threadId, snapshot);
    }
    if (find(threadId) == nullptr) co_return;
    const std::int64_t generation = co_await server_->generation();
    update(threadId, [&](LiveThread& t) { t.loadedGeneration = generation; });
  }

  if (auto* turn = std::get_if<N::TurnStarted>(&notification.value)) {
    // The model and effort of a desktop thread can change between turns without the connector's
    // doing, so they are read afresh at each turn start. If the read fails, the known values stay.
    const LiveThread* thread = find(threadId);
    if (thread != nullptr && sharedDesktop_ && thread->origin == protocol::TaskOrigin::desktop) {
      try {
        JSONValue params = JSONValue::object({{"threadId", threadId}, {"includeTurns", false}});
        const JSONValue snapshot = co_await server_->request("thread/read", std::move(params));
        applyThreadModel(snapshot, threadId);
      } catch (const std::exception&) {
      }
    }
    const std::string turnId = turn->turnId;
    // Resetting hasFinalAnswer lets the new turn's messages replace the last turn's answer, and
    // the old diagnosis goes with the turn it described.
    update(threadId, [&](LiveThread& t) {
      t.currentTurnId = turnId.empty() ? std::nullopt : std::optional<std::string>(turnId);
      t.hasFinalAnswer = false;
      t.diagnosis.reset();
    });
    // Besides taking ownership this clears turnLost, before the status step below, which would
    // otherwise hold the thread at its old failure.
    co_await claimThread(threadId);
  } else if (auto* completed = std::get_if<N::TurnCompleted>(&notification.value)) {
    messageBuffers_.erase(threadId);
    const std::string turnId = completed->turnId;
    // Ends the turn before the queue is looked at. endTurn clears the thread's own shown request,
    // which makes room for a waiting sub-agent request. If one is shown, the status below goes to
    // statusBehindRequest and the task keeps waiting for the phone.
    update(threadId, [&](LiveThread& t) { endTurn(t, turnId); });
    // The thread's own requests went with its turn; a sub-agent's that waited may show now.
    co_await withdrawRequests(threadId, threadId, std::nullopt);
  } else if (auto* delta = std::get_if<N::AgentMessageDelta>(&notification.value)) {
    appendAgentMessageDelta(threadId, delta->itemId, delta->delta);
  } else if (auto* itemStarted = std::get_if<N::ItemStarted>(&notification.value)) {
    noteSubAgents(threadId, itemStarted->item);
    if (itemStarted->item.type == "agentMessage") {
      // The same item starting again begins with an empty buffer, so old pieces are not joined to
      // the new text.
      if (auto it = messageBuffers_.find(threadId); it != messageBuffers_.end()) {
        it->second.erase(itemStarted->item.id);
        if (it->second.empty()) messageBuffers_.erase(it);
      }
    }
  } else if (auto* itemCompleted = std::get_if<N::ItemCompleted>(&notification.value)) {
    noteSubAgents(threadId, itemCompleted->item);
    completeAgentMessage(threadId, itemCompleted->item);
  } else if (auto* other = std::get_if<N::Other>(&notification.value); other && other->method == "serverRequest/resolved") {
    // Events arrive in order and an exit clears every shown request, so the JSON-RPC id
    // names the shown request of the server that sent this.
    const JSONValue* id = other->params["requestId"];
    const std::optional<std::string> rpcId = id ? CodexAppServer::requestIdDescription(*id) : std::nullopt;
    if (rpcId) co_await withdrawRequests(threadId, threadId, rpcId);
  }

  // Holds back status changes only, so that what the thread reports while it is being resumed does
  // not replace the follow-up's state on the phone. Turn starts and messages still apply.
  const bool resumingForFollowUp =
      std::holds_alternative<N::ThreadStatusChanged>(notification.value) && followUpResumes_.contains(threadId);
  // Codex marks the thread failed a moment before the end of the turn that failed, and only
  // that end carries Codex's error: the task turns failed with it, so that its record and its
  // failure notice (which goes with the first failed record) say what went wrong.
  const auto failsBeforeItsTurnEnds = [&](TaskStatus status) {
    // Example: a running thread with a current turn reports failed. That status is passed over;
    // the turn's completion then brings failed together with the error text, and both go out in
    // one record. With no current turn there is no such end to wait for, and failed applies at
    // once.
    const LiveThread* thread = find(threadId);
    return std::holds_alternative<N::ThreadStatusChanged>(notification.value) && status == TaskStatus::failed &&
           thread != nullptr && thread->currentTurnId &&
           (thread->status == TaskStatus::running || thread->status == TaskStatus::waitingApproval ||
            thread->status == TaskStatus::waitingInput);
  };
  if (auto status = notification.statusCode(); status && !resumingForFollowUp && find(threadId) != nullptr &&
                                               !find(threadId)->turnLost && !failsBeforeItsTurnEnds(*status)) {
    // A thread whose turn died keeps its failure: the resumed thread reports itself idle.
    // While the task shows a request it waits for the phone, whatever the thread is doing:
    // a sub-agent's request can outlast its parent's turn.
    update(threadId, [&](LiveThread& t) {
      if (t.pendingRequest) {
        t.statusBehindRequest = *status;
        t.status = waitingStatus(*t.pendingRequest);
      } else {
        t.status = *status;
      }
    });
  }
  if (auto* completed = std::get_if<N::TurnCompleted>(&notification.value); completed && find(threadId) != nullptr) {
    // Assigned on each completion, so a turn that ends well clears an earlier diagnosis. The error
    // text replaces the last message only when the turn failed and the text is not empty.
    const bool failed = completed->status.value == CodexTurnStatus::Case::failed;
    const auto diagnosis = failed ? failureDiagnosis(completed->errorInfo) : std::nullopt;
    const auto error = completed->error;
    update(threadId, [&](LiveThread& t) {
      t.diagnosis = diagnosis;
      if (failed && error && !error->empty()) t.lastMessage = protocol::unicode::prefixCharacters(*error, maxLastMessageLength);
    });
  }
  // Published once, after all the steps above, so the phone does not see a half-applied
  // notification such as a failed status without its reason.
  co_await publishThread(threadId);
  if (std::holds_alternative<N::TurnCompleted>(notification.value)) {
    // A sub-agent still asking keeps the task driven; its turn's end lets it go.
    if (const LiveThread* thread = find(threadId); thread != nullptr && thread->pendingFrom) co_return;
    // Ownership must go before the unload is scheduled, because an owned thread does not count as
    // idle.
    co_await releaseThread(threadId, true);
    scheduleUnload(threadId);
  }
}

// ---- server requests ----

Awaitable<void> CodexConnector::handleServerRequest(CodexServerRequest request) {
  const auto pendingKind = request.kind.pendingKind();
  // A kind with no form on the phone. The private app-server has nobody else to answer it, so it
  // is declined; on the desktop's app-server the connector leaves it unanswered.
  if (!pendingKind) {
    if (!sharedDesktop_) co_await declineServerRequest(request);
    co_return;
  }
  // A sub-agent's request is asked on the task of the thread that started the sub-agent.
  if (request.threadId && find(*request.threadId) == nullptr) {
    // Tried before the adoption below, which would otherwise turn a sub-agent's thread into a
    // separate task on the desktop's app-server.
    if (auto task = co_await lookUpSubAgentTask(*request.threadId)) {
      const std::string name = subAgentName(*request.threadId);
      co_await placeRequest(*task, request, name);
      co_return;
    }
  }
  if (sharedDesktop_ && request.threadId && find(*request.threadId) == nullptr) {
    co_await adoptThread(*request.threadId, std::nullopt);
  }
  // After the adoption attempt the request still has no task. A private app-server's turn would
  // wait on it without end, so it is declined with a note; on the desktop's app-server it is left
  // alone.
  if (!request.threadId || find(*request.threadId) == nullptr) {
    if (!sharedDesktop_) {
      log_->error("收到不属于任何实时任务的审批请求 {}，按拒绝处理", request.method);
      co_await declineUnplaced(request);
    }
    co_return;
  }
  const std::string threadId = *request.threadId;
  co_await placeRequest(threadId, request, std::nullopt);
}

Awaitable<void> CodexConnector::placeRequest(const std::string& threadId, const CodexServerRequest& request,
                                             std::optional<std::string> subAgent) {
  const auto pendingKind = request.kind.pendingKind();
  if (!pendingKind) co_return;
  // Questions skip auto-approval, since they need an answer and not a permission. Approval is
  // tried before the check of what the phone can show, so in an auto-approve project a request too
  // long for the phone can still be let through.
  if (request.kind.value != CodexServerRequest::Kind::Case::userInput) {
    if (co_await autoApproveIfAllowed(request, threadId)) co_return;
  }
  if (auto reason = unshownReason(request, subAgent)) {
    // What the phone cannot show whole it cannot allow: declined, and the task says why.
    log_->info("审批请求 {} {} 在手机上显示不全，按拒绝处理", request.method, request.key);
    co_await declineServerRequest(request);
    store_->holdDeclinedNote(taskIdOf(threadId), *reason);
    update(threadId, [&](LiveThread& t) { t.lastMessage = *reason; });
    co_await publishThread(threadId);
    co_return;
  }
  // Looked up only now, since the awaits above may have changed or removed the thread.
  const LiveThread* thread = find(threadId);
  if (thread == nullptr) co_return;
  if (thread->pendingKey) {
    // One question at a time on a task: the others wait their turn, in order.
    log_->info("审批请求 {} {} 排在 {} 之后", request.method, request.key, *thread->pendingKey);
    // Kept with the sub-agent's name, because showWaiting later sends it through placeRequest
    // again. The auto-approve setting is therefore judged anew when its turn comes.
    waiting_[threadId].push_back(WaitingRequest{request, std::move(subAgent)});
    co_return;
  }
  protocol::PendingRequest pending = makePendingRequest(request, *pendingKind, subAgent);
  // The desktop may have started this turn itself, so the thread need not be owned yet. It is
  // claimed before the request is published, so that the waiting state goes out under live
  // ownership.
  if (sharedDesktop_) co_await claimThread(threadId);
  const std::string key = request.key;
  // Set only for a sub-agent's request. endTurn and withdrawRequests use it to tell whose turn the
  // shown request belongs to.
  const std::optional<std::string> from =
      subAgent && request.threadId ? request.threadId : std::optional<std::string>();
  update(threadId, [&](LiveThread& t) {
    t.pendingKey = key;
    t.pendingFrom = from;
    t.pendingRequest = pending;
    t.status = waitingStatus(pending);
  });
  log_->info("挂起审批 {} {} kind={}", request.method, key, kindWord(*pendingKind));
  co_await publishThread(threadId);
}

Awaitable<void> CodexConnector::showWaiting(const std::string& threadId) {
  // Runs until a request is shown or the queue is empty. With two waiting, if the first is
  // approved automatically the task still shows nothing, so the second is placed; its key then
  // ends the loop. Thread and queue are looked up in each round, because the awaits may have
  // changed both.
  for (;;) {
    const LiveThread* thread = find(threadId);
    auto queue = waiting_.find(threadId);
    if (thread == nullptr || thread->pendingKey || queue == waiting_.end()) co_return;
    if (queue->second.empty()) {
      waiting_.erase(queue);
      co_return;
    }
    // Taken off the queue before the awaits, so that an operation running meanwhile cannot place
    // the same request twice.
    WaitingRequest next = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty()) waiting_.erase(queue);
    // Still open? Codex may have resolved it, or its turn ended, while it waited.
    if (!co_await server_->serverRequest(next.request.key)) continue;
    co_await placeRequest(threadId, next.request, std::move(next.subAgent));
  }
}

Awaitable<void> CodexConnector::withdrawRequests(const std::string& threadId, const std::string& fromThread,
                                                 const std::optional<std::string>& rpcId) {
  auto matches = [&](const std::string& key) { return !rpcId || CodexAppServer::requestIdOfKey(key) == *rpcId; };
  // The queue is cleaned before the shown request is cleared. Clearing brings up the next waiting
  // one, which could otherwise be a request that is being withdrawn.
  if (auto queue = waiting_.find(threadId); queue != waiting_.end()) {
    std::erase_if(queue->second, [&](const WaitingRequest& w) {
      // A request that names no thread counts as the task's own, the same rule that pendingFrom
      // follows for the shown one.
      return w.request.threadId.value_or(threadId) == fromThread && matches(w.request.key);
    });
    if (queue->second.empty()) waiting_.erase(queue);
  }
  const LiveThread* thread = find(threadId);
  if (thread != nullptr && thread->pendingKey && thread->pendingFrom.value_or(threadId) == fromThread &&
      matches(*thread->pendingKey)) {
    // Copied, since clearPendingRequest takes the key by reference and resets the very field it
    // would refer to.
    const std::string key = *thread->pendingKey;
    co_await clearPendingRequest(threadId, key);
  } else {
    // Needed even when nothing shown was withdrawn: endTurn may already have cleared the shown
    // request without bringing up the next. If the task still shows one, this returns at once.
    co_await showWaiting(threadId);
  }
}

Awaitable<void> CodexConnector::declineUnplaced(const CodexServerRequest& request) {
  co_await declineServerRequest(request);
  // The request came from a turn of this app-server, so from one of the tasks it runs (or a
  // sub-agent of one): each of them says what was declined, so the phone does not stay silent.
  std::vector<std::string> asking;
  // The ids are collected first and the notes published afterwards, because order_ may change
  // during the awaits of the second loop.
  for (const std::string& id : order_) {
    const LiveThread* thread = find(id);
    if (thread != nullptr && (thread->currentTurnId || thread->owned)) asking.push_back(id);
  }
  // With no running task to blame, the most recently updated thread carries the note. On equal
  // times the first in id order stays, and with no threads at all only the log tells of it.
  if (asking.empty()) {
    const LiveThread* latest = nullptr;
    for (const auto& [id, thread] : threads_) {
      if (latest == nullptr || thread.updatedAt > latest->updatedAt) latest = &thread;
    }
    if (latest != nullptr) asking.push_back(latest->threadId);
  }
  const std::string note = protocol::shown::declinedNote(
      request.threadId ? "Codex 线程 " + protocol::shown::escaped(*request.threadId, false) +
                             " 发来的请求不属于任何任务（也不是哪个任务的子 agent），没法在手机上问你"
                       : std::string("Codex 发来的请求没说属于哪个线程，没法在手机上问你"));
  for (const std::string& id : asking) {
    store_->holdDeclinedNote(taskIdOf(id), note);
    update(id, [&](LiveThread& t) { t.lastMessage = note; });
    co_await publishThread(id);
  }
}

// ---- sub-agents ----

void CodexConnector::noteSubAgents(const std::string& threadId, const CodexItem& item) {
  // Codex's multi-agent tools show as "collabAgentToolCall" items of the calling thread:
  // a spawn (or a resume of a closed agent) names the sub-agent's thread in `receiverThreadIds`.
  if (item.type != "collabAgentToolCall") return;
  const std::string* tool = stringAt(item.raw, "tool");
  // Other tools of this item type name agents that were already noted when they were spawned or
  // resumed.
  if (tool == nullptr || (*tool != "spawnAgent" && *tool != "resumeAgent")) return;
  const JSONValue* receivers = item.raw["receiverThreadIds"];
  if (receivers == nullptr || receivers->arrayValue() == nullptr) return;
  for (const JSONValue& receiver : *receivers->arrayValue()) {
    const std::string* child = receiver.stringValue();
    // A thread named as its own child would make the parent chain circular, and a tracked thread
    // is a task that shows its own requests.
    if (child == nullptr || child->empty() || *child == threadId || find(*child) != nullptr) continue;
    auto known = subAgents_.find(*child);
    // The same spawn is seen when its item starts and again when it completes. Leaving the entry
    // alone keeps a nickname already read; a different parent replaces it, and the nickname is
    // asked for again.
    if (known != subAgents_.end() && known->second.parentThreadId == threadId) continue;
    subAgents_.insert_or_assign(*child, SubAgent{threadId, std::nullopt, false});
    // Codex's thread ids are time-ordered (UUIDv7): the first ones are the oldest.
    while (subAgents_.size() > maxSubAgents) subAgents_.erase(subAgents_.begin());
  }
}

std::optional<std::string> CodexConnector::subAgentTask(const std::string& threadId) const {
  std::string current = threadId;
  // Walks up parent by parent. If C was started by B and B by the tracked thread A, depth 0 looks
  // at C, depth 1 at B and depth 2 returns A. The bound of 8 steps up also ends a circular chain.
  // An unknown link gives nothing, as this version sends no request.
  for (std::size_t depth = 0; depth <= maxSubAgentDepth; ++depth) {
    if (threads_.contains(current)) return current;
    auto known = subAgents_.find(current);
    if (known == subAgents_.end()) return std::nullopt;
    current = known->second.parentThreadId;
  }
  return std::nullopt;
}

Awaitable<std::optional<std::string>> CodexConnector::lookUpSubAgentTask(const std::string& threadId) {
  std::string current = threadId;
  for (std::size_t depth = 0; depth <= maxSubAgentDepth; ++depth) {
    // A thread that is itself tracked is no sub-agent, so depth 0 gives nothing. This also covers
    // a thread that became tracked while the caller was on its way here.
    if (find(current) != nullptr) co_return depth == 0 ? std::nullopt : std::optional(current);
    auto known = subAgents_.find(current);
    // An entry made by noteSubAgents knows its parent but not its nickname, so it too is read
    // once.
    if (known == subAgents_.end() || !known->second.lookedUp) {
      // Asked once per thread: its parent (when it is a sub-agent) and its nickname.
      std::optional<JSONValue> snapshot;
      try {
        JSONValue params = JSONValue::object({{"threadId", current}, {"includeTurns", false}});
        snapshot = co_await server_->request("thread/read", std::move(params));
      } catch (const std::exception& error) {
        log_->warn("读取 Codex 线程 {} 失败：{}", current, describeError(error));
      }
      const JSONValue* thread = snapshot ? (*snapshot)["thread"] : nullptr;
      const std::string* parent = thread ? stringAt(*thread, "parentThreadId") : nullptr;
      const std::string* nickname = thread ? stringAt(*thread, "agentNickname") : nullptr;
      // Found again after the await, during which the entry may have been added, replaced or
      // evicted; the earlier iterator could be invalid.
      known = subAgents_.find(current);
      if (known == subAgents_.end()) {
        // No usable parent means that the thread is not a sub-agent as far as Codex says. Nothing
        // is stored for it, and the chain ends without a task.
        if (parent == nullptr || parent->empty() || *parent == current) co_return std::nullopt;
        known = subAgents_.insert_or_assign(current, SubAgent{*parent, std::nullopt, false}).first;
        while (subAgents_.size() > maxSubAgents) {
          // The entry just added must survive, since `known` is used below. If its id sorts first,
          // the table stays one over the limit for now.
          if (subAgents_.begin() == known) break;
          subAgents_.erase(subAgents_.begin());
        }
      }
      // Set after a failed read as well, so a known sub-agent whose read failed is not asked about
      // at each request. Its parent link still works; only the nickname is missing.
      known->second.lookedUp = true;
      if (nickname != nullptr && !protocol::unicode::trimmed(*nickname).empty()) known->second.nickname = *nickname;
    }
    current = known->second.parentThreadId;
  }
  co_return std::nullopt;
}

std::string CodexConnector::subAgentName(const std::string& threadId) const {
  auto known = subAgents_.find(threadId);
  if (known != subAgents_.end() && known->second.nickname) return *known->second.nickname + "（" + threadId + "）";
  return threadId;
}

Awaitable<void> CodexConnector::handleSubAgentNotification(const std::string& threadId,
                                                           const CodexNotification& notification) {
  using N = CodexNotification;
  // Its own sub-agents belong to the same task.
  if (auto* started = std::get_if<N::ItemStarted>(&notification.value)) noteSubAgents(threadId, started->item);
  if (auto* completed = std::get_if<N::ItemCompleted>(&notification.value)) noteSubAgents(threadId, completed->item);
  // Resolved after the items were noted and from known links only, so ordinary sub-agent traffic
  // costs no request to the app-server.
  const std::optional<std::string> task = subAgentTask(threadId);
  if (!task) co_return;
  if (std::holds_alternative<N::TurnCompleted>(notification.value)) {
    // Codex drops the requests of a turn that has ended: so does the task.
    co_await withdrawRequests(*task, threadId, std::nullopt);
    // A task whose own turn ended while its sub-agent asked is let go once nothing is left.
    if (const LiveThread* thread = find(*task);
        thread != nullptr && thread->owned && !thread->currentTurnId && !thread->pendingKey) {
      // The counterpart of the early return in handleNotification, which left the task owned while
      // a sub-agent was still asking. Again the release comes before the unload is scheduled.
      co_await releaseThread(*task, true);
      scheduleUnload(*task);
    }
  } else if (auto* other = std::get_if<N::Other>(&notification.value); other && other->method == "serverRequest/resolved") {
    const JSONValue* id = other->params["requestId"];
    if (const auto rpcId = id ? CodexAppServer::requestIdDescription(*id) : std::nullopt) {
      co_await withdrawRequests(*task, threadId, rpcId);
    }
  }
  // Everything else of a sub-agent (its messages, its status) is its parent's business, not
  // the task's record.
}

Awaitable<bool> CodexConnector::autoApproveIfAllowed(const CodexServerRequest& request, const std::string& threadId) {
  const LiveThread* thread = find(threadId);
  // On the desktop's app-server only turns marked as the phone's are approved automatically; a
  // turn the user started at the desktop keeps asking.
  if (sharedDesktop_ && (thread == nullptr || !thread->phoneTurn)) co_return false;
  const std::optional<std::string> projectPath = thread ? std::optional<std::string>(thread->projectPath) : std::nullopt;
  if (!store_->isAutoApproved(taskIdOf(threadId), projectPath)) co_return false;
  // An auto-approve project trusts what happens inside it, not more: a permission request
  // that reaches past the project (or asks for the network) is the user's to decide.
  if (request.kind.value == CodexServerRequest::Kind::Case::permissions &&
      !permissionsInsideProject(request.params["permissions"], projectPath.value_or(""))) {
    co_return false;
  }
  // A request with no accept reply cannot be approved here and takes the ordinary way to the
  // phone. True is returned only once the reply has been sent.
  auto reply = decisionParams(request, CodexApprovalDecision::accept);
  if (!reply) co_return false;
  const std::string key = request.key;
  try {
    co_await server_->respond(key, std::move(*reply));
  } catch (const std::exception& error) {
    // Shown on the phone instead: an unanswered request would leave the turn waiting unseen.
    log_->error("自动批准 {} 失败：{}", key, describeError(error));
    co_return false;
  }
  log_->info("项目已开自动批准，放行 {} {}", request.method, key);
  co_return true;
}

Awaitable<void> CodexConnector::declineServerRequest(const CodexServerRequest& request) {
  const std::string key = request.key;
  try {
    if (auto reply = declineParams(request)) {
      co_await server_->respond(key, std::move(*reply));
    } else {
      // With no decline reply of its own, the request gets JSON-RPC's "method not found" error, so
      // that Codex receives an answer either way. A failed send is logged and not thrown, which
      // lets callers go on to write their note on the task.
      co_await server_->respondWithError(key, unimplementedRequestCode, "Mobrel 不实现 " + request.method);
    }
    log_->info("拒绝服务端请求 {} {}", request.method, key);
  } catch (const std::exception& error) {
    log_->error("回复服务端请求 {} 失败：{}", key, describeError(error));
  }
}

Awaitable<std::optional<CodexServerRequest>> CodexConnector::pendingQuestionRequest(const std::string& threadId) {
  const LiveThread* thread = find(threadId);
  // Gives the shown request only while the app-server still has it open and it is a question; an
  // approval cannot be answered with free text.
  if (thread == nullptr || !thread->pendingKey) co_return std::nullopt;
  auto request = co_await server_->serverRequest(*thread->pendingKey);
  if (!request || request->kind.value != CodexServerRequest::Kind::Case::userInput) co_return std::nullopt;
  co_return request;
}

Awaitable<bool> CodexConnector::answerQuestionsWithFollowUp(const CodexServerRequest& request, const std::string& text) {
  std::vector<std::string> ids;
  if (const JSONValue* questions = request.params["questions"]; questions && questions->arrayValue()) {
    for (const JSONValue& q : *questions->arrayValue()) {
      if (const std::string* id = stringAt(q, "id")) ids.push_back(*id);
    }
  }
  const std::string key = request.key;
  // With no question ids there is nothing to attach the text to. An empty answer closes the
  // request, and false tells the caller that the text was not delivered. A failed reply is ignored
  // here, while below it reaches the caller as an exception.
  if (ids.empty()) {
    try {
      JSONValue none = JSONValue::object({{"answers", JSONValue::object()}});
      co_await server_->respond(key, std::move(none));
    } catch (const std::exception&) {
    }
    co_return false;
  }
  JSONValue answers = JSONValue::object();
  // Each question gets the same text. For ids q1 and q2 and the text "yes" the reply is
  // {"answers":{"q1":{"answers":["yes"]},"q2":{"answers":["yes"]}}}.
  for (const auto& id : ids) answers.set(id, JSONValue::object({{"answers", JSONValue::array({text})}}));
  JSONValue reply = JSONValue::object({{"answers", std::move(answers)}});
  co_await server_->respond(key, std::move(reply));
  log_->info("用 followUp 回答了 {} 个问题 {}", ids.size(), key);
  co_return true;
}

Awaitable<void> CodexConnector::clearPendingRequest(const std::string& threadId, const std::string& key) {
  const LiveThread* thread = find(threadId);
  // The key must still be the shown one. A caller that comes back from an await late would
  // otherwise clear the request that has taken its place.
  if (thread == nullptr || thread->pendingKey != key) co_return;
  update(threadId, [](LiveThread& t) { dropShownRequest(t); });
  co_await publishThread(threadId);
  co_await showWaiting(threadId);
}

void CodexConnector::dropShownRequest(LiveThread& thread) {
  thread.pendingKey.reset();
  thread.pendingFrom.reset();
  thread.pendingRequest.reset();
  auto waiting = [](TaskStatus status) { return status == TaskStatus::waitingApproval || status == TaskStatus::waitingInput; };
  // Only a waiting status is replaced. If the thread reported failed while the request was shown,
  // failed appears now; if it reported nothing, or only another waiting state, it goes back to
  // running. A status that has already moved on is kept.
  if (waiting(thread.status)) {
    const auto behind = thread.statusBehindRequest;
    thread.status = behind && !waiting(*behind) ? *behind : TaskStatus::running;
  }
  thread.statusBehindRequest.reset();
}

Awaitable<void> CodexConnector::resetAfterExit(const CodexProcessExit& exit) {
  messageBuffers_.clear();
  waiting_.clear();  // the requests died with the process
  // The exit unloaded every thread.
  for (auto& [id, timer] : unloadTimers_) timer.task.cancel();
  unloadTimers_.clear();
  const std::string lost = lostTurnText(exit);
  // A copy, because the awaits in the loop let other operations add or remove threads; an id that
  // is gone by then is skipped.
  const auto ids = order_;
  for (const auto& id : ids) {
    bool turnDied = false;
    update(id, [&](LiveThread& t) {
      // A private app-server took its turns with it; the desktop's may still be running its own.
      turnDied = !sharedDesktop_ && (t.currentTurnId || t.status == TaskStatus::running ||
                                     t.status == TaskStatus::waitingApproval || t.status == TaskStatus::waitingInput);
      // Cleared only after turnDied has been worked out, since that test reads the current turn
      // and the waiting status.
      t.pendingRequest.reset();
      t.pendingKey.reset();
      t.pendingFrom.reset();
      t.statusBehindRequest.reset();
      t.currentTurnId.reset();
      t.loadedGeneration.reset();
      t.phoneTurn = false;
      if (turnDied) {
        t.status = TaskStatus::failed;
        t.lastMessage = lost;
        t.diagnosis.reset();
        t.turnLost = true;
      }
    });
    if (!turnDied) {
      // A thread without a lost turn is let go in the ordinary way, which does nothing when it was
      // not owned.
      co_await releaseThread(id, false);
      continue;
    }
    // Unowned (nothing drives it now), but the store's claim stays: the observer would read
    // the dead turn from Codex's history as running.
    LiveThread* thread = find(id);
    if (thread == nullptr) continue;
    log_->warn("{} 的这一轮随 app-server 一起结束：{}", id, lost);
    // Cleared by hand, because releaseThread would also give back the store's claim, which has to
    // stay. The claim is then taken explicitly, as publishThread renews it only for owned threads.
    thread->owned = false;
    refreshLiveTaskCount();
    store_->claimLiveOwnership(taskIdOf(id));
    co_await publishThread(id);
  }
}

void CodexConnector::dropLostTurnClaim(LiveThread& thread) {
  if (!thread.turnLost) return;
  thread.turnLost = false;
  // If the thread is owned again, the claim belongs to its new turn and must not be given back
  // with the old one.
  if (!thread.owned) store_->releaseLiveOwnership(taskIdOf(thread.threadId));
}

// ---- models ----

Awaitable<void> CodexConnector::refreshModels() {
  JSONValue result;
  try {
    JSONValue params = JSONValue::object({{"limit", modelListLimit}});
    result = co_await server_->request("model/list", std::move(params));
  } catch (const std::exception& error) {
    log_->error("model/list 失败：{}", describeError(error));
    // A failed request keeps the list the phone already has. A reply without a `data` array, in
    // contrast, is taken as an empty list.
    co_return;
  }
  std::vector<protocol::ModelOption> models;
  if (const JSONValue* data = result["data"]; data && data->arrayValue()) {
    for (const JSONValue& entry : *data->arrayValue()) {
      if (auto option = modelOption(entry)) models.push_back(std::move(*option));
    }
  }
  const auto& registry = store_->connectorRegistry();
  // The snapshot is published only when setModels returns true, so a refresh need not send the
  // phone anything.
  if (registry && registry->setModels(std::move(models), protocol::ConnectorKind::codex)) {
    (void)store_->publishSnapshot();
  }
}

void CodexConnector::validateModelSelection(const std::optional<std::string>& model,
                                            const std::optional<std::string>& effort,
                                            const std::optional<std::string>& threadId) const {
  const auto& registry = store_->connectorRegistry();
  if (!registry) return;
  const auto stored = registry->models(protocol::ConnectorKind::codex);
  // Without a model list there is nothing to check against, so the selection passes and Codex
  // itself decides.
  if (!stored || stored->empty()) return;
  auto entryOf = [&](const std::string& id) -> const protocol::ModelOption* {
    for (const auto& option : *stored) {
      if (option.id == id) return &option;
    }
    return nullptr;
  };
  if (model && entryOf(*model) == nullptr) throw kit::ConnectorError("Codex 没有「" + *model + "」这个模型");
  if (!effort) return;
  // The effort is checked against the model that will apply: the one named, else the thread's
  // known model, else for a new task the first in the list. If the thread's model is unknown or
  // not listed, the effort passes unchecked.
  std::optional<std::string> applies = model;
  if (!applies && threadId) {
    auto it = threads_.find(*threadId);
    if (it != threads_.end()) applies = it->second.model;
  } else if (!applies) {
    applies = stored->front().id;
  }
  if (!applies) return;
  const protocol::ModelOption* entry = entryOf(*applies);
  if (entry == nullptr) return;
  // A model that lists no efforts refuses any that is asked for.
  const bool offered = entry->efforts && std::find(entry->efforts->begin(), entry->efforts->end(), *effort) !=
                                             entry->efforts->end();
  if (!offered) throw kit::ConnectorError(entry->displayName + " 不支持「" + *effort + "」这档思考强度");
}

void CodexConnector::applyThreadModel(const JSONValue& snapshot, const std::string& threadId) {
  const JSONValue* threadObject = snapshot["thread"];
  const JSONValue* model = snapshot["model"];
  // Replies differ in where they put the values: the top level is read first, then the thread
  // object inside.
  if (model == nullptr && threadObject != nullptr) model = (*threadObject)["model"];
  const JSONValue* effort = snapshot["reasoningEffort"];
  if (effort == nullptr && threadObject != nullptr) effort = (*threadObject)["reasoningEffort"];
  LiveThread* thread = find(threadId);
  if (thread == nullptr) return;
  LiveThread copy = *thread;
  // A missing or invalid model id leaves the known model in place.
  if (model && model->stringValue() && protocol::ModelOption::isValidModelId(*model->stringValue())) {
    copy.model = *model->stringValue();
  }
  // Absent and empty differ. A snapshot without `reasoningEffort` keeps the known effort, while
  // one that carries null or an invalid value clears it, meaning that none is set.
  if (effort) {
    if (effort->stringValue() && protocol::ModelOption::isValidEffort(*effort->stringValue())) {
      copy.effort = *effort->stringValue();
    } else {
      copy.effort.reset();
    }
  }
  // Touches the timestamp only on a real change, so repeated snapshots do not reorder tasks by
  // time. Nothing is published here; that is left to the caller.
  if (copy.model != thread->model || copy.effort != thread->effort) {
    copy.updatedAt = now();
    *thread = std::move(copy);
  }
}

}  // namespace mobrel::connectors::codex
