// Reverse links: sessions of an agent the user runs at the computer, the link's extension
// notifications, and the phone's commands sent over a link.
#include "connectors/acp/acp_connector_internal.hpp"

#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace mobrel::connectors::acp {

namespace asio = boost::asio;
using kit::Awaitable;
using kit::ConnectorOutcome;
using protocol::TaskRecord;

// Goes through run() because links_ is also read and changed by the other link methods. Assigning
// by id means that attaching an id already present replaces its peer, capabilities and close
// callback, while sessions already mapped to that id in reverseOwner_ keep their owner.
Awaitable<void> AcpConnector::attachReverseLink(LinkID link, std::shared_ptr<kit::JSONRPCPeer> peer,
                                                AcpHello::Capabilities capabilities, std::function<void()> close) {
  // Holding self as a shared pointer keeps the connector alive until the body has run; mutable is
  // needed because peer and close are moved out of the captures.
  auto body = [self = shared_from_this(), link = std::move(link), peer = std::move(peer), capabilities,
               close = std::move(close)]() mutable -> Awaitable<void> {
    self->links_[link] = ReverseLink{std::move(peer), capabilities, std::move(close)};
    co_return;
  };
  return run(std::move(body));
}

// Only hops to the strand. The work sits in detachReverseLinkOnStrand so that claimSession can
// await it directly. Yields false for an unknown link, so detaching twice does nothing the second
// time.
Awaitable<bool> AcpConnector::detachReverseLink(LinkID link) {
  return run([self = shared_from_this(), link = std::move(link)]() { return self->detachReverseLinkOnStrand(link); });
}

// Counted afresh from reverseOwner_ on each call, so there is no separate counter to keep in step
// when sessions are claimed or released.
std::size_t AcpConnector::linkSessionCount(const LinkID& link) const {
  std::size_t count = 0;
  for (const auto& [sessionId, owner] : reverseOwner_) count += owner == link ? 1 : 0;
  return count;
}

// Reads and changes the session maps without going through run(), so it has to be called on the
// strand already. A missing, non-string or empty sessionId drops the notification, and an unknown
// method falls through without effect.
Awaitable<void> AcpConnector::handleLinkNotification(std::string method, JSONValue params, LinkID link) {
  const JSONValue* member = params["sessionId"];
  if (!member || !member->stringValue() || member->stringValue()->empty()) co_return;
  // Copied out of params because the claim branch moves params away while still needing the id.
  const std::string sessionId = *member->stringValue();
  if (method == "_mobrel/session") {
    co_await claimSession(sessionId, std::move(params), std::move(link));
  } else if (method == "_mobrel/turn") {
    if (applyLinkTurn(sessionId, params, link)) co_await publishSession(sessionId);
  } else if (method == "_mobrel/permission_resolved") {
    auto owner = reverseOwner_.find(sessionId);
    const JSONValue* tool = params["toolCallId"];
    if (owner == reverseOwner_.end() || owner->second != link || !tool || !tool->stringValue()) co_return;
    const std::string toolCallId = *tool->stringValue();
    // Stored before any waiter is looked up, so the resolution is remembered even when no request
    // is pending here. There is one slot per session: a later tool call id replaces the earlier
    // one.
    resolvedElsewhere_[sessionId] = toolCallId;
    auto found = sessions_.find(sessionId);
    auto waiter = waiters_.find(sessionId);
    // The id must match the request now pending. If "b" is pending and a notice for "a" arrives
    // late, "a" is recorded above but the prompt for "b" stays open.
    if (found != sessions_.end() && found->second.pending && found->second.pending->toolCall.toolCallId == toolCallId &&
        waiter != waiters_.end()) {
      // The box is taken out and its map entry erased before resuming, so the same waiter cannot
      // be found and resumed twice. The record without the pending request is also published
      // first.
      auto box = waiter->second;
      waiters_.erase(waiter);
      found->second.clearPending(nowText());
      publish(found->second.record);
      box->resumeReturning(AcpPermissionOutcome::unanswered());
    }
  }
}

// Makes a link the owner of a session, building or fetching its state if needed. Requests that
// break a rule are dropped without an error to the link. Both co_awaits let other strand work run,
// so the checks made before them are repeated afterwards.
Awaitable<void> AcpConnector::claimSession(std::string sessionId, JSONValue params, LinkID link) {
  const JSONValue* cwdMember = params["cwd"];
  if (!links_.contains(link) || !cwdMember || !cwdMember->stringValue() || cwdMember->stringValue()->empty()) co_return;
  const std::string cwd = *cwdMember->stringValue();
  if (turns_.contains(sessionId)) co_return;
  if (auto owner = reverseOwner_.find(sessionId); owner != reverseOwner_.end() && owner->second != link) {
    auto other = links_.find(owner->second);
    // A closed peer that has not been detached yet would otherwise block a new link from taking
    // over. Detaching it here releases all of its sessions, not just this one, and the claim then
    // continues.
    if (other != links_.end() && other->second.peer && other->second.peer->isClosed()) {
      co_await detachReverseLinkOnStrand(owner->second);
    } else {
      acpLog()->info("acp reverse link tried to claim a session owned by another live link; ignored");
      co_return;
    }
  }
  // Worked out after the possible detach, which can change the owner. The limit applies only to
  // sessions new to this link: one already holding maxLinkSessions can still announce a session it
  // owns again, for example to change its title.
  const bool owns = [&] {
    auto owner = reverseOwner_.find(sessionId);
    return owner != reverseOwner_.end() && owner->second == link;
  }();
  if (!owns && linkSessionCount(link) >= maxLinkSessions) {
    acpLog()->info("acp reverse link {} reached {} sessions; ignored", link, maxLinkSessions);
    co_return;
  }
  const std::string taskId = identity_.taskId(sessionId);
  std::optional<AcpSessionState> fetched;
  if (!sessions_.contains(sessionId)) {
    try {
      // A failed lookup is swallowed on purpose: fetched stays empty and a new record is built
      // from cwd below.
      fetched = co_await requireSession(sessionId, taskId);
    } catch (...) {
    }
  }
  // During the lookup the link may have been detached, a turn may have started, or another link
  // may have claimed the session. From here to the end nothing is awaited, so ownership and state
  // change as one step for other work on the strand.
  if (!links_.contains(link) || turns_.contains(sessionId)) co_return;
  if (auto owner = reverseOwner_.find(sessionId); owner != reverseOwner_.end() && owner->second != link) co_return;
  // Any owner left at this point is this link, since the line above returned for every other one.
  const bool ownsNow = reverseOwner_.contains(sessionId);
  if (!ownsNow && linkSessionCount(link) >= maxLinkSessions) co_return;
  if (fetched) fetched->record = settledTaskRecord(std::move(fetched->record), now());

  AcpSessionState state;
  // State in memory wins over the fetched copy, because an entry may have been added during the
  // lookup and would be newer.
  if (auto current = sessions_.find(sessionId); current != sessions_.end()) {
    state = current->second;
  } else if (fetched) {
    state = std::move(*fetched);
  } else {
    TaskRecord record{};
    record.id = taskId;
    record.source = identity_.source();
    record.projectPath = cwd;
    record.projectName = kit::SessionFormatting::projectName(cwd);
    std::string title;
    if (const JSONValue* t = params["title"]; t && t->stringValue()) title = cleanTitle(*t->stringValue());
    // Falls back in order: cleaned title, project name, then session id, so a title that is empty
    // after cleaning is never used.
    record.title = !title.empty() ? title : !record.projectName.empty() ? record.projectName : sessionId;
    record.status = protocol::TaskStatus::idle;
    record.origin = protocol::TaskOrigin::desktop;
    record.controllable = false;
    record.startedAt = record.updatedAt = nowText();
    record.connectorId = identity_.connectorId();
    state = AcpSessionState::init(std::move(record));
  }
  // A phone-started session belongs to whoever the phone started it with: a link may take
  // over only the ones a link created.
  if (!ownsNow && state.record.origin == protocol::TaskOrigin::watch && !linkCreated_.contains(sessionId)) {
    acpLog()->info("acp reverse link tried to claim a session started from the phone; ignored");
    co_return;
  }
  // A non-empty title from the link replaces even a stored one and locks it; an empty one leaves
  // title and lock as they were.
  if (const JSONValue* t = params["title"]; t && t->stringValue()) {
    const std::string title = cleanTitle(*t->stringValue());
    if (!title.empty()) {
      state.record.title = title;
      state.titleLocked = true;
    }
  }
  // at() cannot throw here: the link was found in links_ after the last co_await.
  state.record.controllable = links_.at(link).capabilities.prompt;
  reverseOwner_[sessionId] = link;
  loaded_.erase(sessionId);
  idleClosed_.erase(sessionId);
  cancelClose(sessionId);
  const TaskRecord record = state.record;
  sessions_[sessionId] = std::move(state);
  trimTranscripts(sessionId);
  if (store_) store_->claimLiveOwnership(taskId, liveOwnerToken_);
  // Looked up again after trimming; if the entry is gone, the copy taken before the state was
  // moved is published instead.
  auto current = sessions_.find(sessionId);
  publish(current != sessions_.end() ? current->second.record : record);
}

// Returns true only when the session state was updated, which tells the caller to publish. Notices
// from a link that is not the owner, for an unknown session or with an unknown state change
// nothing.
bool AcpConnector::applyLinkTurn(const std::string& sessionId, const JSONValue& params, const LinkID& link) {
  auto owner = reverseOwner_.find(sessionId);
  auto found = sessions_.find(sessionId);
  const JSONValue* stateMember = params["state"];
  if (owner == reverseOwner_.end() || owner->second != link || found == sessions_.end() || !stateMember ||
      !stateMember->stringValue()) {
    return false;
  }
  const std::string& value = *stateMember->stringValue();
  if (value == "started") {
    // Returning before reverseTurns_ is touched keeps the marker of a prompt sent from the phone
    // when the link reports a start for a session already running.
    if (found->second.running) return false;
    resumeWaiter(sessionId, AcpPermissionOutcome::unanswered());
    // Without its marker, a late reply to an earlier prompt is ignored by finishLinkTurn and
    // cannot end the turn that starts here.
    reverseTurns_.erase(sessionId);
    found->second.recordPrompt("", {}, nowText());
    return true;
  }
  if (value == "ended") {
    // The prompt's own reply may still arrive after this notice; with the marker gone it will not
    // finish the turn a second time.
    reverseTurns_.erase(sessionId);
    resumeWaiter(sessionId, AcpPermissionOutcome::unanswered());
    if (found->second.running) {
      std::optional<AcpStopReason> reason;
      if (const JSONValue* stop = params["stopReason"]; stop && stop->stringValue()) reason = acpStopReasonFromRaw(*stop->stringValue());
      // A notice without a stopReason string counts as endTurn.
      found->second.finishTurn(reason.value_or(AcpStopReason::endTurn), std::nullopt, nowText());
    } else {
      found->second.clearPending(nowText());
    }
    return true;
  }
  return false;
}

// Does nothing if the session has been dropped. Only records with origin watch also go to the
// archive.
Awaitable<void> AcpConnector::publishSession(std::string sessionId) {
  auto found = sessions_.find(sessionId);
  if (found == sessions_.end()) co_return;
  const TaskRecord record = found->second.record;
  publish(record);
  if (record.origin == protocol::TaskOrigin::watch) archive_->record(id_, record);
}

// Works in two passes: the first releases every session of the link and settles its state, the
// second publishes the results. Erasing the link first makes a repeated call return false at once.
Awaitable<bool> AcpConnector::detachReverseLinkOnStrand(LinkID link) {
  if (links_.erase(link) == 0) co_return false;
  const std::string stamp = nowText();
  std::vector<std::string> released;
  for (auto it = reverseOwner_.begin(); it != reverseOwner_.end();) {
    if (it->second != link) {
      ++it;
      continue;
    }
    // Must be a copy, since erasing the entry on the next line destroys the key that it->first
    // refers to.
    const std::string sessionId = it->first;
    it = reverseOwner_.erase(it);
    reverseTurns_.erase(sessionId);
    resolvedElsewhere_.erase(sessionId);
    resumeWaiter(sessionId, AcpPermissionOutcome::cancelled());
    if (auto found = sessions_.find(sessionId); found != sessions_.end()) {
      if (found->second.running) {
        found->second.finishTurn(AcpStopReason::cancelled, std::nullopt, stamp);
      } else {
        found->second.clearPending(stamp);
      }
      // Recomputed after the owner entry is gone, so the value no longer reflects the link's
      // prompt capability.
      found->second.record.controllable = isControllable(sessionId, false);
      released.push_back(sessionId);
    }
  }
  for (const auto& sessionId : released) {
    // Ownership and presence are checked again, so a session that has an owner once more is left
    // to that owner.
    if (reverseOwner_.contains(sessionId)) continue;
    auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) continue;
    const TaskRecord record = found->second.record;
    if (record.origin == protocol::TaskOrigin::watch) archive_->record(id_, record);
    publish(record);
    refreshLiveOwnership(record.id, sessionId);
  }
  if (!released.empty()) trimTranscripts(released.front());
  co_return true;
}

// ---- phone commands over a link ----

Awaitable<ConnectorOutcome> AcpConnector::startTaskOverLink(std::string projectPath, std::string prompt, kit::LocalImages images) {
  // Takes the first link in the order of links_ that can create sessions; the others are not tried
  // if it fails.
  std::optional<LinkID> chosen;
  for (const auto& [link, entry] : links_) {
    if (entry.capabilities.newSession) {
      chosen = link;
      break;
    }
  }
  if (!chosen) throw plainError(spec_.name + " 没有配置启动命令，也没有在电脑上运行，没法从手机新建任务");
  if (!images.empty()) throw plainError("这个 Agent 暂不支持发图");
  if (prompt.empty()) throw plainError("消息不能为空");
  // A copy, so the peer stays alive across the awaits below even if the link is removed from
  // links_ meanwhile.
  const ReverseLink linkEntry = links_.at(*chosen);
  std::optional<kit::AgentToolsInjection> injection;
  auto servers = co_await mcpServersFor(injection, std::nullopt);
  std::string sessionId;
  // C++ does not allow co_await inside a catch handler, so the exception is kept and diagnosed
  // after the block.
  std::exception_ptr failure;
  try {
    sessionId = co_await AcpClient(linkEntry.peer).newSession(projectPath, std::move(servers));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(co_await diagnoseFailure(failure));
  if (!links_.contains(*chosen)) throw plainError("电脑上的连接已断开，没能新建任务");
  // The session id comes from the agent and may already be in use. It is refused if another link
  // owns it or turns_ holds it, but accepted if the chosen link itself claimed it while newSession
  // was awaited.
  if (auto owner = reverseOwner_.find(sessionId);
      (owner != reverseOwner_.end() && owner->second != *chosen) || turns_.contains(sessionId)) {
    throw plainError("agent 返回的会话 " + sessionId + " 已由另一条连接或 Mobrel 自己在驱动，没能新建任务");
  }
  const std::string taskId = identity_.taskId(sessionId);
  const std::string stamp = nowText();
  AcpSessionState state;
  if (auto found = sessions_.find(sessionId); found != sessions_.end()) {
    state = found->second;
  } else {
    TaskRecord record{};
    record.id = taskId;
    record.source = identity_.source();
    record.projectPath = projectPath;
    record.projectName = kit::SessionFormatting::projectName(projectPath);
    record.title = record.projectName.empty() ? sessionId : record.projectName;
    record.status = protocol::TaskStatus::idle;
    record.origin = protocol::TaskOrigin::watch;
    record.startedAt = record.updatedAt = stamp;
    record.connectorId = identity_.connectorId();
    state = AcpSessionState::init(std::move(record));
  }
  // Set for reused state too: a claim by the link during the wait would have created the record
  // with origin desktop.
  state.record.origin = protocol::TaskOrigin::watch;
  state.record.controllable = linkEntry.capabilities.prompt;
  state.recordPrompt(prompt, {}, stamp);
  reverseOwner_[sessionId] = *chosen;
  linkCreated_.insert(sessionId);
  loaded_.erase(sessionId);
  idleClosed_.erase(sessionId);
  cancelClose(sessionId);
  // Identifies this prompt's turn. If the marker is 7 and the link reports "ended", the marker is
  // erased, and the reply carrying 7 then finds nothing to finish.
  const std::uint64_t turnId = nextId_++;
  reverseTurns_[sessionId] = turnId;
  sessions_[sessionId] = std::move(state);
  trimTranscripts(sessionId);
  // Can only happen now, because the task id is derived from the session id the agent returned.
  if (injection && registry_) (void)co_await registry_->bind(injection->token, taskId);
  if (store_) store_->claimLiveOwnership(taskId, liveOwnerToken_);
  co_await publishSession(sessionId);
  // The awaits above may have let a detach or a turn notice through. The prompt is sent only if
  // the link still owns the session and the marker is still this turn's.
  auto owner = reverseOwner_.find(sessionId);
  auto marker = reverseTurns_.find(sessionId);
  if (owner == reverseOwner_.end() || owner->second != *chosen || marker == reverseTurns_.end() || marker->second != turnId) {
    throw plainError("电脑上的连接已断开，没能新建任务");
  }
  // Not awaited: the outcome is returned once the prompt is launched, and the end of the turn is
  // published later by finishLinkTurn.
  runLinkPrompt(linkEntry.peer, sessionId, prompt, turnId);
  co_return ConnectorOutcome{taskId, true, true};
}

Awaitable<ConnectorOutcome> AcpConnector::promptOverLink(std::string sessionId, std::string taskId, std::string prompt,
                                                         kit::LocalImages images) {
  auto owner = reverseOwner_.find(sessionId);
  if (owner == reverseOwner_.end() || !links_.contains(owner->second) || !links_.at(owner->second).capabilities.prompt) {
    throw plainError("这个会话正在电脑上运行，请在电脑上继续");
  }
  const LinkID link = owner->second;
  if (!images.empty()) throw plainError("这个 Agent 暂不支持发图");
  if (prompt.empty()) throw plainError("消息不能为空");
  auto found = sessions_.find(sessionId);
  if (found == sessions_.end() || found->second.running) throw plainError("这个会话正在运行，等它这一轮结束再续聊");
  // The prompt and its marker are recorded before the first co_await, so no other strand work can
  // slip in between the running check and the new turn.
  found->second.recordPrompt(prompt, {}, nowText());
  const std::uint64_t turnId = nextId_++;
  reverseTurns_[sessionId] = turnId;
  co_await publishSession(sessionId);
  auto again = reverseOwner_.find(sessionId);
  auto marker = reverseTurns_.find(sessionId);
  if (again == reverseOwner_.end() || again->second != link || marker == reverseTurns_.end() || marker->second != turnId ||
      !links_.contains(link)) {
    throw plainError("电脑上的连接已断开，这条消息没有发出去");
  }
  runLinkPrompt(links_.at(link).peer, sessionId, prompt, turnId);
  co_return ConnectorOutcome{taskId, true, true};
}

// Sends a notification and leaves the turn itself open; it is finished by the prompt's reply, an
// "ended" notice or a detach. A waiting permission request is cancelled before the agent is told.
Awaitable<ConnectorOutcome> AcpConnector::cancelOverLink(std::string sessionId, std::string taskId) {
  auto owner = reverseOwner_.find(sessionId);
  if (owner == reverseOwner_.end() || !links_.contains(owner->second) || !links_.at(owner->second).capabilities.cancel) {
    throw plainError("这个会话正在电脑上运行，只能在电脑上中断");
  }
  auto peer = links_.at(owner->second).peer;
  cancelWaitingRequest(sessionId);
  co_await peer->notify("session/cancel", JSONValue::object({{"sessionId", sessionId}}));
  co_return ConnectorOutcome{taskId, true, true};
}

void AcpConnector::runLinkPrompt(std::shared_ptr<kit::JSONRPCPeer> peer, std::string sessionId, std::string prompt,
                                 std::uint64_t turnId) {
  // A turn can last long, so only a weak pointer is held while waiting for the reply; if the
  // connector is gone by then, the result is dropped.
  std::weak_ptr<AcpConnector> weak = weak_from_this();
  auto body = [weak, peer, sessionId, prompt, turnId]() -> Awaitable<void> {
    std::optional<AcpStopReason> reason;
    std::optional<std::string> errorText;
    try {
      reason = co_await AcpClient(peer).prompt(sessionId, prompt, {});
    } catch (...) {
      // asio::detached discards exceptions, so the failure is carried on as text for
      // finishLinkTurn to record.
      errorText = userFacingErrorText(std::current_exception());
    }
    auto self = weak.lock();
    if (!self) co_return;
    auto finish = [self, sessionId, turnId, reason, errorText]() {
      return self->finishLinkTurn(sessionId, turnId, reason, errorText);
    };
    // The coroutine runs on executor_, so it has to return to the strand before session state is
    // touched.
    co_await self->run(std::move(finish));
  };
  asio::co_spawn(executor_, std::move(body), asio::detached);
}

// Ends the turn only if its marker is still current, the session still has an owner and it is
// still running. Removing the marker first means one turn id can finish at most once. With an
// error text the turn ends without a stop reason.
Awaitable<void> AcpConnector::finishLinkTurn(std::string sessionId, std::uint64_t turnId, std::optional<AcpStopReason> reason,
                                             std::optional<std::string> errorText) {
  auto marker = reverseTurns_.find(sessionId);
  if (marker == reverseTurns_.end() || marker->second != turnId) co_return;
  reverseTurns_.erase(marker);
  if (!reverseOwner_.contains(sessionId)) co_return;
  auto found = sessions_.find(sessionId);
  if (found == sessions_.end() || !found->second.running) co_return;
  resumeWaiter(sessionId, AcpPermissionOutcome::unanswered());
  if (errorText) {
    found->second.finishTurn(std::nullopt, errorText, nowText());
  } else {
    found->second.finishTurn(reason, std::nullopt, nowText());
  }
  co_await publishSession(sessionId);
}

}  // namespace mobrel::connectors::acp
