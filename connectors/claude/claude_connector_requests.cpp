// Permission prompts and questions: holding them for the phone, answering them, and what
// ends a hold without the phone.
#include "connectors/claude/claude_connector.hpp"
#include "connectors/claude/claude_session_history.hpp"

#include "MobrelConnectorKit/runtime/raw_json.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/shown_text.hpp"
#include "connectors/claude/claude_connector_internal.hpp"
#include "connectors/claude/claude_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/spdlog.h>

namespace mobrel::connectors::claude {

namespace asio = boost::asio;
using kit::Awaitable;
using kit::ConnectorError;
using kit::ConnectorOutcome;
using kit::JSONValue;
using kit::LocalHookServer;
using protocol::TaskStatus;

namespace {

// Random, so two holds do not share a token even when they share a key; holdHookRequest also uses
// it as the key when an event carries no tool use ID.
std::string freshToken() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// Puts one request on the session, either as a question waiting for input or as a permission
// waiting for approval. The key becomes the request's ID, which is how the later steps match an
// answer, an expiry or a cancel to this session. A permission with no tool name falls back to a
// fixed title.
void markPendingRequest(ClaudeConnector::Session& session, const std::string& key, const std::optional<std::string>& tool,
                        const std::optional<std::string>& detail, const std::optional<ClaudeAskedQuestions>& asked) {
  if (asked) {
    auto request = protocol::shown::pendingRequest(key, protocol::PendingRequest::Kind::input, asked->title(), std::nullopt);
    request.question = asked->questionTexts();
    request.questions = asked->questions;
    session.pendingRequest = std::move(request);
    session.status = TaskStatus::waitingInput;
  } else {
    session.pendingRequest =
        protocol::shown::pendingRequest(key, protocol::PendingRequest::Kind::permission, tool.value_or("请求权限"), detail);
    session.status = TaskStatus::waitingApproval;
  }
  session.failureDiagnosis.reset();
}

void markRequestAnswered(ClaudeConnector::Session& session, const std::string& key) {
  // Cleared only while it is still the answered request; a newer one under another ID stays on the
  // session.
  if (session.pendingRequest && session.pendingRequest->id == key) session.pendingRequest.reset();
  session.status = TaskStatus::running;
  session.failureDiagnosis.reset();
}

}  // namespace

// Finished timers are dropped on each call, so the list holds those still waiting plus the new one
// instead of growing with every request.
void ClaudeConnector::keepTimer(kit::SpawnedTask<void> timer) {
  std::erase_if(timers_, [](const kit::SpawnedTask<void>& task) { return task.done(); });
  timers_.push_back(std::move(timer));
}

// Ends a hold that the phone did not answer: replaced, expired, or its turn is over. A control
// request gets the given decision, while a hook gets an empty reply whatever the decision says.
// The send result is ignored here; approveBody and deliverDecision send their replies themselves
// because they must know whether delivery worked.
void ClaudeConnector::answerHold(const PendingHold& hold, const ClaudePermissionDecision& decision) {
  if (hold.channel == PendingHold::Channel::control) {
    if (hold.control) (void)hold.control->send(ClaudeControlOutput::success(hold.requestID, decision, hold.input));
  } else if (hold.hook) {
    (void)hold.hook->resolve(LocalHookServer::Response::noContent());
  }
}

// Takes one control line from a claude process. A cancel drops the matching hold, an unsupported
// or unreadable request is answered at once, and a tool permission is allowed by the project's
// setting, denied, or held for the phone. Apart from a line that does not parse, a cancel and a
// request without an ID, each request is either answered here or stored in holds_ for a later
// answer.
Awaitable<void> ClaudeConnector::handleControlRequest(std::string line, std::optional<std::string> sessionID,
                                                      std::shared_ptr<ClaudeControlChannel> channel, std::string projectPath) {
  if (shutDown_) co_return;
  auto parsed = ClaudeControlRequest::parse(line);
  if (!parsed) co_return;
  if (const auto* cancel = std::get_if<ClaudeControlRequest::Cancel>(&parsed->value)) {
    // A cancel names the request ID, but holds_ is keyed by tool use ID where there is one, so the
    // entry has to be searched for. The channel is compared too, so a cancel from one process
    // cannot remove a hold that belongs to another.
    for (auto it = holds_.begin(); it != holds_.end(); ++it) {
      if (it->second.channel == PendingHold::Channel::control && it->second.control == channel &&
          it->second.requestID == cancel->requestID) {
        // Copied before the erase, which destroys the string inside the map entry. No answer is
        // sent, since the sender withdrew the request itself.
        const std::string key = it->first;
        holds_.erase(it);
        questionHolds_.erase(key);
        if (resumeAfterRequest(key)) publish(true);
        break;
      }
    }
    co_return;
  }
  if (const auto* unsupported = std::get_if<ClaudeControlRequest::Unsupported>(&parsed->value)) {
    log_->info("claude 发来不认识的控制请求 {}", unsupported->subtype);
    (void)channel->send(ClaudeControlOutput::error(unsupported->requestID, "Mobrel 不处理 " + unsupported->subtype));
    co_return;
  }
  if (const auto* unreadable = std::get_if<ClaudeControlRequest::Unreadable>(&parsed->value)) {
    // Claude Code waits for an answer to it all the same: a tool call is denied with the
    // reason on the task, any other request answered with an error.
    if (unreadable->requestID.empty()) {
      log_->error("claude 发来读不了的控制请求（{}），也读不出它的 request_id，没法回答", unreadable->why);
      co_return;
    }
    if (unreadable->subtype != "can_use_tool") {
      log_->info("claude 发来读不了的控制请求（{}），回了错误", unreadable->why);
      (void)channel->send(ClaudeControlOutput::error(unreadable->requestID,
                                                     "Mobrel 读不了这条控制请求（" + unreadable->why + "）"));
      co_return;
    }
    // The same text goes to the task and back to claude, so both sides give one reason for the
    // refusal.
    const std::string reason =
        protocol::shown::declinedNote(kit::unreadableRequestReason("Claude Code", unreadable->why));
    if (sessionID) {
      // The folder already known for the session wins over the one passed in.
      if (auto found = sessions_.find(*sessionID); found != sessions_.end()) projectPath = found->second.projectPath;
      declineUnshown(*sessionID, projectPath, unreadable->toolName.value_or("工具"), reason);
    } else {
      log_->info("claude 发来读不了的权限请求（{}），按拒绝处理", unreadable->why);
    }
    (void)channel->send(ClaudeControlOutput::success(unreadable->requestID, ClaudePermissionDecision::deny(reason), "{}"));
    co_return;
  }
  const auto request = std::get<ClaudeControlRequest::CanUseTool>(parsed->value);
  // Without a session there is no task to show the request on, so it is denied at once instead of
  // held.
  if (!sessionID) {
    (void)channel->send(ClaudeControlOutput::success(request.requestID,
                                                     ClaudePermissionDecision::deny("Mobrel 还没认出这个会话"), request.input));
    co_return;
  }
  // Input that fails to parse leaves this value as it was built, and the question parser gets a
  // null pointer unless the value is an object. The raw text in request.input is still what goes
  // back with the answer.
  JSONValue input;
  try {
    input = JSONValue::parse(request.input);
  } catch (const std::exception&) {
  }
  const JSONValue* inputObject = input.objectValue() != nullptr ? &input : nullptr;
  auto asked = ClaudeAskedQuestions::parse(request.toolName, inputObject);
  if (auto found = sessions_.find(*sessionID); found != sessions_.end()) projectPath = found->second.projectPath;
  // The key and the request ID can differ. With tool use ID "t1" and request ID "r7", the hold and
  // the phone use "t1" while the reply to claude carries "r7"; without a tool use ID, "r7" serves
  // for both.
  const std::string key = request.toolUseID.value_or(request.requestID);
  // A question is left out of automatic approval because a bare allow would carry no chosen
  // answers.
  if (!asked && options_.store && options_.store->isAutoApproved(taskId(*sessionID), projectPath)) {
    log_->info("项目已开自动批准，放行 {}", request.toolName);
    (void)channel->send(ClaudeControlOutput::success(request.requestID, ClaudePermissionDecision::allow(), request.input));
    co_return;
  }
  // Read again from the line itself, as claude holds the input: what the phone is shown. A
  // question is asked whatever its length, but not with keys claude keeps apart.
  const auto reading = claudeReadControlPermission(line, request.toolName);
  // A permission stops on the declined reason, a question only on the unreadable one, so a
  // question with just a declined reason still goes to the phone.
  if (const auto& reason = asked ? reading.unreadable : reading.declined) {
    declineUnshown(*sessionID, projectPath, request.toolName, *reason);
    (void)channel->send(ClaudeControlOutput::success(request.requestID, ClaudePermissionDecision::deny(*reason),
                                                     request.input));
    co_return;
  }
  if (auto previous = holds_.find(key); previous != holds_.end()) {
    // The older request under this key would otherwise wait for an answer that never comes.
    auto older = std::move(previous->second);
    // Taken out of the map before it is answered, so the entry written below starts fresh under
    // the same key.
    holds_.erase(previous);
    answerHold(older, ClaudePermissionDecision::deny("这个请求已经被新的请求替换"));
  }
  // Marks this particular hold. If the key is used again, the earlier timer still wakes with its
  // old token, finds a different one in the map and leaves the newer request alone.
  const std::string token = freshToken();
  holds_[key] = PendingHold{PendingHold::Channel::control, nullptr, channel, request.requestID, request.input, token};
  // Kept beside the hold because approveBody needs the parsed questions to turn the phone's
  // choices into an updated input.
  if (asked) questionHolds_[key] = QuestionHold{*sessionID, *asked};
  auto event = ClaudeHookEvent::synthetic(ClaudeHookEvent::Kind::permissionRequest, *sessionID, projectPath);
  upsertSession(event, [&](Session& session, const ClaudeHookEvent&) {
    markPendingRequest(session, key, request.toolName, reading.detail, asked);
  });
  publish(true);
  // The timer is stored in the connector's own list, so a strong pointer here would keep the
  // connector alive for the whole wait.
  std::weak_ptr<ClaudeConnector> weak = weak_from_this();
  // The option is a number of seconds that may have a fraction: 0.5 becomes half a second in the
  // clock's own unit.
  auto timeout = std::chrono::duration_cast<kit::Clock::Duration>(std::chrono::duration<double>(options_.approvalTimeout));
  keepTimer(kit::spawnTask(strand_, [weak, key, token, timeout, clock = options_.clock]() -> Awaitable<void> {
    try {
      co_await clock->sleep(timeout);
    } catch (const std::exception&) {
    }
    if (auto self = weak.lock()) self->expireApproval(key, token);
  }));
}

// Holds a permission hook from a session outside this connector's own processes until the phone
// answers or the hold runs out. The reply handed back is either immediate or tied to the hold
// object, which approveBody or deliverDecision later resolves through holds_.
Awaitable<LocalHookServer::Reply> ClaudeConnector::holdHookRequest(ClaudeHookEvent event) {
  // A session that this connector launches or runs is not held here; its hook gets an empty reply
  // at once.
  if (runsOwnProcess(event.sessionID)) {
    co_return LocalHookServer::Reply::now(LocalHookServer::Response::noContent());
  }
  // A permission request that was not read from the hook's own text has nothing to show. A
  // question is asked whatever its length, but not with keys Claude Code keeps apart.
  const auto unread = protocol::shown::declinedNote("Claude Code 的请求没有读到，没法让你看清批准会做什么");
  // When the event has no reading, both reasons are filled with the same note, so the check below
  // refuses a plain permission and a question alike.
  const auto reading = event.permission.value_or(ClaudePermissionReading{std::nullopt, unread, unread});
  if (const auto& reason = event.askedQuestions ? reading.unreadable : reading.declined) {
    declineUnshown(event.sessionID, event.cwd, event.toolName.value_or(""), *reason);
    co_return LocalHookServer::Reply::now(
        LocalHookServer::Response::json(ClaudeHookOutput::permissionDecision(ClaudePermissionDecision::deny(*reason))));
  }
  // With no tool use ID a random key is made. It also becomes the pending request's ID, so the
  // phone's answer still finds this hold.
  const std::string key = event.toolUseID.value_or(freshToken());
  // The hold gets 1800 seconds and an empty reply to fall back on, which carries no decision.
  auto hold = LocalHookServer::Hold::make(std::chrono::seconds(1800), [] { return LocalHookServer::Response::noContent(); });
  const std::string token = freshToken();
  holds_[key] = PendingHold{PendingHold::Channel::hook, hold, nullptr, {}, {}, token};
  if (event.askedQuestions) questionHolds_[key] = QuestionHold{event.sessionID, *event.askedQuestions};
  upsertSession(event, [&](Session& session, const ClaudeHookEvent& e) {
    markPendingRequest(session, key, e.toolName, reading.detail, e.askedQuestions);
  });
  publish(true);
  std::weak_ptr<ClaudeConnector> weak = weak_from_this();
  // Wakes at 1801 seconds, one second past the hold's own limit, and only removes the map entry.
  // The session keeps its pending request, so an answer from the phone after that goes through
  // answerLateRequest.
  keepTimer(kit::spawnTask(strand_, [weak, key, token, clock = options_.clock]() -> Awaitable<void> {
    try {
      co_await clock->sleep(std::chrono::seconds(1801));
    } catch (const std::exception&) {
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (auto found = self->holds_.find(key); found != self->holds_.end() && found->second.token == token) {
      self->holds_.erase(found);
    }
  }));
  co_return LocalHookServer::Reply::hold(hold);
}

// What the phone cannot show whole it cannot allow: the agent is told no, and the task says why.
void ClaudeConnector::declineUnshown(const std::string& sessionID, const std::string& projectPath,
                                     const std::string& toolName, const std::string& reason) {
  log_->info("{} 的权限请求在手机上显示不全，按拒绝处理", toolName);
  if (options_.store) options_.store->holdDeclinedNote(taskId(sessionID), reason);
  // Writes the reason as the last message and sets no pending request here, because the refusal
  // leaves nothing for the phone to answer.
  upsertSession(ClaudeHookEvent::synthetic(ClaudeHookEvent::Kind::permissionRequest, sessionID, projectPath),
                [&reason](Session& session, const ClaudeHookEvent&) { session.lastMessage = reason; });
  publish(true);
}

// Runs when a control request's timer ends. It does nothing if the hold was already answered or
// the key now belongs to a newer hold; otherwise it denies the request and keeps a copy, so that
// the phone can still answer late.
void ClaudeConnector::expireApproval(const std::string& key, const std::string& token) {
  auto found = holds_.find(key);
  if (found == holds_.end() || found->second.token != token) return;
  auto hold = std::move(found->second);
  holds_.erase(found);
  questionHolds_.erase(key);
  answerHold(hold, ClaudePermissionDecision::deny("手机上一直没有回应，这次没有执行"));
  // The copy has to be made before resumeAfterRequest, which clears the pending request from the
  // session. The empty transcript path makes answerLateRequest skip its transcript check.
  for (const auto& [id, session] : sessions_) {
    if (session.pendingRequest && session.pendingRequest->id == key) {
      rememberLateRequest(ClaudeLateRequest{id, *session.pendingRequest, std::nullopt, nowText()}, key);
      break;
    }
  }
  if (resumeAfterRequest(key)) publish(true);
}

void ClaudeConnector::rememberLateRequest(ClaudeLateRequest request, const std::string& key) {
  lateRequests_[key] = std::move(request);
  // Keeps the map within its limit by removing the entry with the smallest time, found by a full
  // pass because the map is ordered by key and not by age.
  while (lateRequests_.size() > maxLateRequests) {
    auto oldest = lateRequests_.begin();
    for (auto it = lateRequests_.begin(); it != lateRequests_.end(); ++it) {
      if (it->second.since < oldest->second.since) oldest = it;
    }
    lateRequests_.erase(oldest);
  }
}

// Puts the session that shows this request back to running. It returns false when no session shows
// the key, and callers then skip publishing because nothing changed.
bool ClaudeConnector::resumeAfterRequest(const std::string& key) {
  for (const auto& [id, session] : sessions_) {
    if (session.pendingRequest && session.pendingRequest->id == key) {
      // Copied, and the loop is left right after the update, so nothing here relies on the map's
      // iterator once upsertSession has run.
      const std::string sessionID = id;
      upsertSession(ClaudeHookEvent::synthetic(ClaudeHookEvent::Kind::userPromptSubmit, sessionID, session.projectPath),
                    [](Session& s, const ClaudeHookEvent&) {
                      s.pendingRequest.reset();
                      s.failureDiagnosis.reset();
                      s.status = TaskStatus::running;
                    });
      return true;
    }
  }
  return false;
}

// Applies the phone's decision. It tries the live hold first, a question before a plain
// permission, and when there is none or the reply cannot be delivered it hands over to
// answerLateRequest, which answers with a follow-up message instead.
Awaitable<ConnectorOutcome> ClaudeConnector::approveBody(std::string taskId, std::string requestId,
                                                         protocol::CommandApprove::Decision decision,
                                                         std::optional<kit::ApprovalAnswers> answers) {
  const std::string sessionID = claudeSessionID(taskId);
  const bool allow = decision == protocol::CommandApprove::Decision::allow;
  // A question has an entry in holds_ as well, so it must be looked up first; the plain path would
  // allow it without the chosen answers.
  if (auto question = questionHolds_.find(requestId); question != questionHolds_.end()) {
    ClaudePermissionDecision answer = ClaudePermissionDecision::deny("用户在手机上跳过了这个问题");
    if (allow) {
      auto mapping = question->second.asked.answers(answers.value_or(kit::ApprovalAnswers{}));
      // Thrown before any hold is touched, so the question stays open and can be submitted again
      // with a choice.
      if (mapping.empty()) throw ConnectorError("没有收到选项，请先选好再提交");
      answer = ClaudePermissionDecision::allow(question->second.asked.updatedInput(mapping));
    }
    if (deliverDecision(requestId, sessionID, answer)) co_return answeredOutcome(sessionID);
    co_return co_await answerLateRequest(std::move(taskId), std::move(requestId), decision, std::move(answers));
  }
  if (auto found = holds_.find(requestId); found != holds_.end()) {
    auto hold = std::move(found->second);
    // Removed before sending, so a second answer for the same request cannot reach this hold
    // again.
    holds_.erase(found);
    const auto answer = allow ? ClaudePermissionDecision::allow() : ClaudePermissionDecision::deny("用户在手机上拒绝了");
    bool delivered = false;
    if (hold.channel == PendingHold::Channel::control) {
      // A missing channel counts as not delivered, the same as a failed send, and leads to the
      // late path.
      delivered = hold.control && hold.control->send(ClaudeControlOutput::success(hold.requestID, answer, hold.input));
    } else if (hold.hook) {
      delivered = hold.hook->resolve(LocalHookServer::Response::json(ClaudeHookOutput::permissionDecision(answer)));
    }
    if (delivered) {
      // A denial through a hook marks the session interrupted; a denial over the control channel
      // leaves it running, as an allow does.
      const bool deniedHook = !allow && hold.channel == PendingHold::Channel::hook;
      auto session = sessions_.find(sessionID);
      const std::string folder = session != sessions_.end() ? session->second.projectPath : std::string();
      upsertSession(ClaudeHookEvent::synthetic(ClaudeHookEvent::Kind::userPromptSubmit, sessionID, folder),
                    [deniedHook](Session& s, const ClaudeHookEvent&) {
                      s.pendingRequest.reset();
                      s.failureDiagnosis.reset();
                      s.status = deniedHook ? TaskStatus::interrupted : TaskStatus::running;
                    });
      publish(true);
      co_return answeredOutcome(sessionID);
    }
  }
  co_return co_await answerLateRequest(std::move(taskId), std::move(requestId), decision, std::move(answers));
}

// Sends the decision for a held question and marks the session running. False means that there was
// no hold or that the reply did not get through. Both entries are gone by then, so the caller must
// take the late path instead of trying again.
bool ClaudeConnector::deliverDecision(const std::string& key, const std::string& sessionID,
                                      const ClaudePermissionDecision& decision) {
  questionHolds_.erase(key);
  auto found = holds_.find(key);
  if (found == holds_.end()) return false;
  auto hold = std::move(found->second);
  holds_.erase(found);
  bool delivered = false;
  if (hold.channel == PendingHold::Channel::control) {
    delivered = hold.control && hold.control->send(ClaudeControlOutput::success(hold.requestID, decision, hold.input));
  } else if (hold.hook) {
    delivered = hold.hook->resolve(LocalHookServer::Response::json(ClaudeHookOutput::permissionDecision(decision)));
  }
  if (!delivered) return false;
  auto session = sessions_.find(sessionID);
  const std::string folder = session != sessions_.end() ? session->second.projectPath : std::string();
  upsertSession(ClaudeHookEvent::synthetic(ClaudeHookEvent::Kind::userPromptSubmit, sessionID, folder),
                [&key](Session& s, const ClaudeHookEvent&) { markRequestAnswered(s, key); });
  publish(true);
  return true;
}

// Handles an answer whose hold is gone. The request is taken from the late list or, by preference,
// from the session if it still shows it; the decision is then turned into text and sent as a
// follow-up to the session.
Awaitable<ConnectorOutcome> ClaudeConnector::answerLateRequest(std::string taskId, std::string requestId,
                                                               protocol::CommandApprove::Decision decision,
                                                               std::optional<kit::ApprovalAnswers> answers) {
  const std::string sessionID = claudeSessionID(taskId);
  std::optional<ClaudeLateRequest> late;
  if (auto found = lateRequests_.find(requestId); found != lateRequests_.end()) late = found->second;
  if (auto session = sessions_.find(sessionID);
      session != sessions_.end() && session->second.pendingRequest && session->second.pendingRequest->id == requestId) {
    // Only a session outside this connector's processes gets a transcript path, since its request
    // may have been answered at the computer in the meantime.
    const bool owned = runsOwnProcess(sessionID);
    late = ClaudeLateRequest{sessionID, *session->second.pendingRequest,
                             owned ? std::nullopt : session->second.transcriptPath, nowText()};
  }
  if (!late) throw ConnectorError("这条审批已经处理过了");
  // Worked out before the entries are removed, from a copy, so clearing the session's request
  // below does not affect it.
  const auto text = late->answerText(decision, answers);
  lateRequests_.erase(requestId);
  questionHolds_.erase(requestId);
  if (auto session = sessions_.find(late->sessionID);
      session != sessions_.end() && session->second.pendingRequest && session->second.pendingRequest->id == requestId) {
    session->second.pendingRequest.reset();
  }
  // The request is removed and the change published before the wait below, so a second answer
  // arriving during the read finds nothing and gets the already-handled error.
  publish(true);
  if (late->transcriptPath) {
    // A read of the transcript: on the blocking pool.
    const bool answered = co_await options_.blocking->run(
        [requestId, path = *late->transcriptPath, projects = projectsDirectory()] {
          return ClaudeSessionHistory::hasToolResult(requestId, path, projects);
        });
    // A tool result under this ID shows that the call was settled, so no follow-up is sent for it.
    if (answered) throw ConnectorError("这条请求已经在电脑上处理过了");
  }
  // Some decisions give no text; then no message is sent and only the outcome is returned.
  if (text) co_return co_await followUpBody(std::move(taskId), *text, {}, {});
  co_return answeredOutcome(sessionID);
}

// Sessions still launching count as well, so hooks that arrive during a launch are treated like
// those of a running process.
bool ClaudeConnector::runsOwnProcess(const std::string& sessionID) const {
  return launching_.contains(sessionID) || ownProcesses_.contains(sessionID);
}

// What an answered approval leads to. The turn runs under this agent only in a `claude` of
// its own; a held hook belongs to a session in the user's terminal, whose turn goes on there
// (and is not one a stop of this agent would cut off).
ConnectorOutcome ClaudeConnector::answeredOutcome(const std::string& sessionID) const {
  return ConnectorOutcome{.taskId = sessionID, .retainsLiveOwnership = true, .runsUnderMobrel = runsOwnProcess(sessionID)};
}

// Ends the hold behind the session's pending request, if there is one. It reads nothing but that
// request's ID and does not change the session, so it also works on a copy whose table entry is
// already erased, as in sweepPresence.
void ClaudeConnector::releaseHold(const Session& session) {
  if (!session.pendingRequest) return;
  const std::string key = session.pendingRequest->id;
  questionHolds_.erase(key);
  auto found = holds_.find(key);
  if (found == holds_.end()) return;
  auto hold = std::move(found->second);
  holds_.erase(found);
  answerHold(hold, ClaudePermissionDecision::deny("这一轮已经结束"));
}

}  // namespace mobrel::connectors::claude
