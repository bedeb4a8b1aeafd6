// What the agent says unasked (permission requests, session updates) and the phone's answers
// to it: approvals and interrupts.
#include "connectors/acp/acp_connector_internal.hpp"

#include "MobrelConnectorKit/runtime/raw_json.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"
#include "MobrelProtocol/shown_text.hpp"

namespace mobrel::connectors::acp {

using kit::Awaitable;
using kit::ConnectorOutcome;
using kit::JSONRPCError;
using protocol::CommandApprove;

// Wraps the call in a closure for run, so that handleAgentRequestOnStrand does the work together
// with the connector's other strand work. The closure owns self and the moved arguments, since the
// work can outlast this call. A set link names the link the request came over; the own process
// takes handleProcessRequest instead.
Awaitable<JSONValue> AcpConnector::handleAgentRequest(std::string method, JSONValue params, std::optional<LinkID> link,
                                                      std::string text) {
  auto body = [self = shared_from_this(), method = std::move(method), params = std::move(params), link = std::move(link),
               text = std::move(text)]() mutable {
    return self->handleAgentRequestOnStrand(std::move(method), std::move(params), std::move(link), std::move(text));
  };
  return run(std::move(body));
}

Awaitable<void> AcpConnector::handleAgentNotification(std::string method, JSONValue params, std::optional<LinkID> link,
                                                      std::string text) {
  auto body = [self = shared_from_this(), method = std::move(method), params = std::move(params), link = std::move(link),
               text = std::move(text)]() mutable {
    return self->handleAgentNotificationOnStrand(std::move(method), std::move(params), std::move(link), std::move(text));
  };
  return run(std::move(body));
}

// The own process's way in. The generation says which run of the process sent the request, and
// nullopt as the link tells the strand handler that no link is involved.
Awaitable<JSONValue> AcpConnector::handleProcessRequest(std::string method, JSONValue params, std::int64_t generation,
                                                        std::string text) {
  auto body = [self = shared_from_this(), method = std::move(method), params = std::move(params), generation,
               text = std::move(text)]() mutable -> Awaitable<JSONValue> {
    // A permission request from an earlier process is answered as cancelled before any session is
    // looked at, so it cannot be attached to a turn of the current process. Other methods fall
    // through and get the usual methodNotFound, whatever their generation.
    if (generation != self->generation_ && method == "session/request_permission") {
      co_return AcpPermissionOutcome::cancelled().encode();
    }
    co_return co_await self->handleAgentRequestOnStrand(std::move(method), std::move(params), std::nullopt, std::move(text));
  };
  return run(std::move(body));
}

Awaitable<void> AcpConnector::handleProcessNotification(std::string method, JSONValue params, std::int64_t generation) {
  auto body = [self = shared_from_this(), method = std::move(method), params = std::move(params),
               generation]() mutable -> Awaitable<void> {
    // An update still queued when the process was replaced is dropped, otherwise it would change
    // sessions that the new process now drives.
    if (generation != self->generation_) co_return;
    co_await self->handleAgentNotificationOnStrand(std::move(method), std::move(params), std::nullopt);
  };
  return run(std::move(body));
}

// Leaves a note on the task and sends nothing to the agent; the answer to the agent is built apart
// from it by unreadableRequestAnswer.
Awaitable<void> AcpConnector::noteUnreadableProcessRequest(std::string method, std::string text, std::string why,
                                                          std::int64_t generation) {
  auto body = [self = shared_from_this(), method = std::move(method), text = std::move(text), why = std::move(why),
               generation]() -> Awaitable<void> {
    if (generation == self->generation_) self->noteUnreadableRequestOnStrand(method, text, why, std::nullopt);
    co_return;
  };
  return run(std::move(body));
}

// No generation is compared here: the link's identity is checked against the session's owner in
// noteUnreadableRequestOnStrand.
Awaitable<void> AcpConnector::noteUnreadableLinkRequest(std::string method, std::string text, std::string why, LinkID link) {
  auto body = [self = shared_from_this(), method = std::move(method), text = std::move(text), why = std::move(why),
               link = std::move(link)]() -> Awaitable<void> {
    self->noteUnreadableRequestOnStrand(method, text, why, link);
    co_return;
  };
  return run(std::move(body));
}

// Gives the same codes and texts as handleAgentRequestOnStrand does for an unreadable permission
// request and an unknown method. Change the two together, or the agent gets different answers to
// the same mistake.
JSONRPCError AcpConnector::unreadableRequestAnswer(const std::string& method) {
  if (method == "session/request_permission") return JSONRPCError(JSONRPCError::invalidParams, "看不懂的审批请求");
  return JSONRPCError(JSONRPCError::methodNotFound, "Mobrel 不支持 " + method);
}

void AcpConnector::noteUnreadableRequestOnStrand(const std::string& method, const std::string& text, const std::string& why,
                                                 const std::optional<LinkID>& link) {
  if (method != "session/request_permission") return;
  // The session id is picked out of the raw message text because the request as a whole could not
  // be read. Without an id there is no task to carry the note.
  const auto sessionId = kit::RawJSON::text(text, {"params", "sessionId"});
  if (!sessionId) return;
  // An absent owner means no link holds the session. With a link L2, both an owner L1 and an
  // absent owner differ from it and end the method; without a link, an owner or a missing turn
  // does.
  std::optional<LinkID> owner;
  if (auto found = reverseOwner_.find(*sessionId); found != reverseOwner_.end()) owner = found->second;
  // As a readable request: a link asks only for its own sessions, the own process only in a
  // turn the phone drives.
  if (link ? owner != link : owner || !turns_.contains(*sessionId)) return;
  auto found = sessions_.find(*sessionId);
  if (found == sessions_.end()) return;
  auto reason = protocol::shown::declinedNote(kit::unreadableRequestReason(spec_.name, why));
  // The store gets the note while reason still holds its text; the next line moves it into the
  // record.
  if (store_) store_->holdDeclinedNote(found->second.record.id, reason);
  found->second.record.lastMessage = std::move(reason);
  found->second.record.updatedAt = nowText();
  publish(found->second.record);
}

// Works through a batch in its order, awaiting one notification before the next begins, so that
// text pieces and tool call updates reach the session in the order they were given.
Awaitable<void> AcpConnector::handleAgentNotifications(std::vector<kit::JSONRPCNotification> notifications,
                                                       std::weak_ptr<kit::JSONRPCPeer> peer, std::int64_t generation) {
  auto body = [self = shared_from_this(), notifications = std::move(notifications), peer = std::move(peer),
               generation]() mutable -> Awaitable<void> {
    for (auto& notification : notifications) {
      // Checked again for each item, because the peer can close or the process can be replaced
      // while the previous one is awaited. The rest of the batch is then dropped. Holding live
      // keeps the peer in existence for one item, not for the whole batch.
      auto live = peer.lock();
      if (!live || live->isClosed() || generation != self->generation_) co_return;
      // The try sits inside the loop so that one update that fails is logged and the ones after it
      // are still handled.
      try {
        co_await self->handleAgentNotificationOnStrand(std::move(notification.method), std::move(notification.params),
                                                       std::nullopt, std::move(notification.text));
      } catch (const std::exception& e) {
        acpLog()->error("agent notification not handled: {}", platform::privateText(e.what()));
      }
    }
  };
  return run(std::move(body));
}

// A plain yes or no is the answers variant with no answers, so both go through the same checks in
// approveOnStrand.
Awaitable<ConnectorOutcome> AcpConnector::approve(std::string taskId, std::string requestId, CommandApprove::Decision decision) {
  return approveWithAnswers(std::move(taskId), std::move(requestId), decision, std::nullopt);
}

Awaitable<ConnectorOutcome> AcpConnector::approveWithAnswers(std::string taskId, std::string requestId,
                                                             CommandApprove::Decision decision,
                                                             std::optional<kit::ApprovalAnswers> answers) {
  auto body = [self = shared_from_this(), taskId = std::move(taskId), requestId = std::move(requestId), decision,
               answers = std::move(answers)]() mutable {
    return self->approveOnStrand(std::move(taskId), std::move(requestId), decision, std::move(answers));
  };
  return run(std::move(body));
}

Awaitable<ConnectorOutcome> AcpConnector::interrupt(std::string taskId) {
  auto body = [self = shared_from_this(), taskId = std::move(taskId)]() mutable {
    return self->interruptOnStrand(std::move(taskId));
  };
  return run(std::move(body));
}

// The request's params as the agent holds them: read from its message's text, since `params`
// has already made one member of keys the agent keeps apart.
std::optional<AcpPermissionRequest> AcpConnector::readPermissionRequest(const JSONValue& params, const std::string& text) const {
  try {
    // With no message text the already parsed params are written out again and read from that. A
    // failure in either reader becomes nullopt, which the caller turns into invalidParams.
    auto reader = text.empty() ? kit::RequestReader::parse(params.jsonText()) : kit::RequestReader::forMessage(text);
    return AcpPermissionRequest::read(reader, protocol::shown::summary(spec_.name));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Answers the one method supported, the permission request, by suspending until
// awaitPermissionOutcome has a result. A link gets an error when nobody answered, while the own
// process gets the outcome encoded as a normal result.
Awaitable<JSONValue> AcpConnector::handleAgentRequestOnStrand(std::string method, JSONValue params, std::optional<LinkID> link,
                                                              std::string text) {
  if (method != "session/request_permission") throw JSONRPCError(JSONRPCError::methodNotFound, "Mobrel 不支持 " + method);
  auto request = readPermissionRequest(params, text);
  if (!request) throw JSONRPCError(JSONRPCError::invalidParams, "看不懂的审批请求");
  std::optional<LinkID> owner;
  if (auto found = reverseOwner_.find(request->sessionId); found != reverseOwner_.end()) owner = found->second;
  if (link) {
    // Also refuses a session that no link owns, since an absent owner never equals a set link.
    if (owner != link) throw JSONRPCError(AcpProtocol::noAnswerCode, std::string(AcpProtocol::noAnswerMessage));
    auto outcome = co_await awaitPermissionOutcome(std::move(*request));
    if (outcome.kind == AcpPermissionOutcome::Kind::unanswered) {
      throw JSONRPCError(AcpProtocol::noAnswerCode, std::string(AcpProtocol::noAnswerMessage));
    }
    co_return outcome.encode();
  }
  // From the own process: only a turn the phone drives may ask the phone.
  if (owner || !turns_.contains(request->sessionId)) co_return AcpPermissionOutcome::cancelled().encode();
  auto outcome = co_await awaitPermissionOutcome(std::move(*request));
  co_return outcome.encode();
}

// Puts the request on the task and suspends until the phone answers, an interrupt cancels it, or
// something else settles the waiter. A session has one waiter at most. The result is unanswered
// when the session is unknown or the request was already settled elsewhere.
Awaitable<AcpPermissionOutcome> AcpConnector::awaitPermissionOutcome(AcpPermissionRequest request) {
  const std::string s = request.sessionId;
  auto found = sessions_.find(s);
  if (found == sessions_.end()) co_return AcpPermissionOutcome::unanswered();
  // The mark holds the tool call id last settled outside the phone. If this request carries that
  // id, showing it would ask for a decision already made.
  if (auto resolved = resolvedElsewhere_.find(s);
      resolved != resolvedElsewhere_.end() && resolved->second == request.toolCall.toolCallId) {
    co_return AcpPermissionOutcome::unanswered();
  }
  // An earlier request still waiting in this session is released first; overwriting its entry in
  // waiters_ would leave its coroutine suspended with nobody able to find it.
  resumeWaiter(s, AcpPermissionOutcome::unanswered());
  // Any mark still here belongs to another tool call, since a matching one returned above.
  resolvedElsewhere_.erase(s);
  // A working copy, taken after the earlier waiter was settled and written back to sessions_
  // before it is published.
  AcpSessionState state = found->second;
  if (auto reason = state.unshownReason(request)) {
    // What the phone cannot show whole it cannot allow: declined, and the task says why.
    acpLog()->info("acp agent {}: permission request {} does not show whole on the phone; rejected", id_,
                   request.toolCall.toolCallId);
    if (store_) store_->holdDeclinedNote(state.record.id, *reason);
    state.record.lastMessage = std::move(*reason);
    state.record.updatedAt = nowText();
    sessions_[s] = state;
    publish(state.record);
    // The agent's own reject option is used if it offered one; otherwise the request is cancelled.
    // No waiter is created on this path, so the phone has nothing to approve.
    const auto reject = request.defaultOption(CommandApprove::Decision::deny);
    co_return reject ? AcpPermissionOutcome::selected(*reject) : AcpPermissionOutcome::cancelled();
  }
  // The pending request and its waiter are both stored before publish. approveOnStrand demands
  // both, so an approval sent in reply to the published record must find them in place.
  state.setPending(request, nowText());
  sessions_[s] = state;
  auto box = kit::OneShotContinuation<AcpPermissionOutcome>::make();
  waiters_[s] = box;
  publish(state.record);
  try {
    // Suspends here while the strand goes on with other work. The box is shared with waiters_, and
    // whoever settles it takes it out of the map first. A wait that ends in an exception counts as
    // unanswered.
    co_return co_await box->value();
  } catch (const std::exception&) {
  }
  co_return AcpPermissionOutcome::unanswered();
}

// Applies a session/update to the session it names. Malformed updates and those for unknown
// sessions are dropped silently, as a notification has no reply to carry an error.
Awaitable<void> AcpConnector::handleAgentNotificationOnStrand(std::string method, JSONValue params, std::optional<LinkID> link,
                                                              std::string text) {
  if (method != "session/update") {
    if (link) co_await handleLinkNotification(std::move(method), std::move(params), *link);
    co_return;
  }
  const JSONValue* sessionMember = params["sessionId"];
  const JSONValue* update = params["update"];
  if (!params.objectValue() || !sessionMember || !sessionMember->stringValue() || !update) co_return;
  const std::string sessionId = *sessionMember->stringValue();
  if (!link) {
    // While loadSession waits for the agent, updates from the own process are history being
    // replayed. They build up the separate copy in replays_ and publish nothing, so the phone does
    // not see an old conversation run through again.
    if (auto replay = replays_.find(sessionId); replay != replays_.end()) {
      replay->second.apply(AcpSessionUpdate::decode(*update), nowStamp());
      co_return;
    }
  }
  std::optional<LinkID> owner;
  if (auto found = reverseOwner_.find(sessionId); found != reverseOwner_.end()) owner = found->second;
  // An update counts when it comes from the side that holds the session: its owning link, or the
  // own process when there is no owner.
  if (owner != link) co_return;
  auto found = sessions_.find(sessionId);
  if (found == sessions_.end()) co_return;
  // Kept to compare afterwards: an update that changes the transcript but not the record is stored
  // without a publish.
  const protocol::TaskRecord before = found->second.record;
  auto decoded = AcpSessionUpdate::decode(*update);
  // A tool call's input is what a later permission request may show: read as the agent holds it.
  if (decoded.toolCall && decoded.toolCall->rawInput) {
    decoded.toolCall->readRawInputExactly(text, protocol::shown::summary(spec_.name));
  }
  found->second.apply(std::move(decoded), nowStamp());
  if (found->second.record != before) publish(found->second.record);
}

// Settles the waiting request with the option that fits the phone's decision. The request id must
// match the pending tool call: with call_2 pending, a late tap on call_1 is refused and call_2
// stays open.
Awaitable<ConnectorOutcome> AcpConnector::approveOnStrand(std::string taskId, std::string requestId,
                                                          CommandApprove::Decision decision,
                                                          std::optional<kit::ApprovalAnswers> answers) {
  const std::string s = sessionIDOrThrow(taskId);
  auto found = sessions_.find(s);
  auto waiter = waiters_.find(s);
  if (found == sessions_.end() || !found->second.pending || found->second.pending->toolCall.toolCallId != requestId ||
      waiter == waiters_.end()) {
    if (auto resolved = resolvedElsewhere_.find(s); resolved != resolvedElsewhere_.end() && resolved->second == requestId) {
      throw plainError("这个请求已在电脑上处理");
    }
    throw plainError("没有待审批的请求（可能已经处理过了）");
  }
  // Chosen before anything is changed. If the agent offered no option for this decision, the
  // request stays pending and the other decision can still be given.
  auto option = found->second.pending->chooseOption(decision, answers);
  if (!option) {
    throw plainError(spec_.name + " 没有提供「" + (decision == CommandApprove::Decision::allow ? "允许" : "拒绝") + "」选项");
  }
  lastCommandActivity_ = clock_->steadyNow();
  // The box is copied out because the erase destroys the map's entry. Removing the waiter,
  // clearing the request and publishing come before the resume, so the resumed code and a second
  // tap both find the request settled.
  auto box = waiter->second;
  waiters_.erase(waiter);
  found->second.clearPending(nowText());
  publish(found->second.record);
  box->resumeReturning(AcpPermissionOutcome::selected(*option));
  co_return ConnectorOutcome{taskId, turns_.contains(s) || reverseOwner_.contains(s), true};
}

// Answers the session's waiting request as cancelled, and does nothing when there is none. Uses
// the same order as approveOnStrand: out of the map, cleared, published, then resumed.
void AcpConnector::cancelWaitingRequest(const std::string& sessionId) {
  if (auto waiter = waiters_.find(sessionId); waiter != waiters_.end()) {
    auto box = waiter->second;
    waiters_.erase(waiter);
    if (auto found = sessions_.find(sessionId); found != sessions_.end()) {
      found->second.clearPending(nowText());
      publish(found->second.record);
    }
    box->resumeReturning(AcpPermissionOutcome::cancelled());
  }
}

// Asks the agent to cancel the running turn. The turn itself ends later in finishTurn, when the
// prompt returns.
Awaitable<ConnectorOutcome> AcpConnector::interruptOnStrand(std::string taskId) {
  const std::string s = sessionIDOrThrow(taskId);
  if (reverseOwner_.contains(s)) co_return co_await cancelOverLink(s, taskId);
  if (!turns_.contains(s) || !running_) throw plainError("这个会话现在没有在 Mobrel 里运行，只能在电脑上中断");
  lastCommandActivity_ = clock_->steadyNow();
  // An agent suspended on a permission request gets its answer before the cancel is sent.
  cancelWaitingRequest(s);
  // A copy, since running_ may be replaced or emptied while the cancel is awaited.
  auto client = running_->client;
  // The turn ends as interrupted whatever stop reason the agent then gives: some answer a
  // cancel with end_turn, and the phone would see its interrupt as a finished turn. Marked
  // before the cancel goes out, since the agent's answer can end the turn before this resumes.
  cancelledTurns_.insert(s);
  try {
    co_await client.cancel(s);
  } catch (...) {
    // The cancel did not go through, so the turn may still end normally and must not be reported
    // as interrupted.
    cancelledTurns_.erase(s);
    throw;
  }
  // If the turn ended during the wait, a mark left behind would make the session's next turn end
  // as interrupted.
  if (!turns_.contains(s)) cancelledTurns_.erase(s);
  co_return ConnectorOutcome{taskId, true, true};
}

}  // namespace mobrel::connectors::acp
