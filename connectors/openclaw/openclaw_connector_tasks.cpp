// The phone's operations on OpenClaw tasks: a new session with a first prompt, a follow-up,
// answers to exec approvals (once, for good, or deny) and interrupts, each through the
// gateway the connector holds when the operation starts.
#include "connectors/openclaw/openclaw_connector.hpp"

#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "connectors/openclaw/openclaw_gateway.hpp"
#include "platform/log.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdio>

namespace mobrel::connectors::openclaw {

using kit::Awaitable;
using kit::ConnectorError;
using kit::ConnectorOutcome;
using kit::JSONValue;
using protocol::TaskStatus;

namespace {

// The gateway has a constant with the same text for requests made while it is not connected. This
// one is for an operation that finds no gateway held at all.
constexpr const char* kNotConnected = "OpenClaw Gateway 没有连上";
constexpr const char* kNoImages = "这个 Agent 暂不支持发图";

// A random UUID (version 4) in its standard upper-case text form.
std::string randomUUID() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 on success. Any other result throws, so a key is never built from a
  // buffer that was not filled.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for an idempotency key");
  }
  // The top four bits of byte 6 become the version (0xAB turns into 0x4B) and the top two bits of
  // byte 8 the variant (0xFF turns into 0xBF). The other 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  // Room for two hex digits and the terminating zero that snprintf writes.
  char piece[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(piece, sizeof piece, "%02X", bytes[i]);
    out += piece;
  }
  return out;
}

}  // namespace

// Takes off one prefix at most: "openclaw:abc" and "abc" both give "abc", while "openclaw:" alone
// or a blank id throws. Trimming is only for the blank check; the key is returned with its spaces,
// since it must match the gateway's key exactly.
std::string OpenClawConnector::sessionKey(const std::string& taskId) {
  constexpr std::string_view prefix = "openclaw:";
  std::string key = taskId.starts_with(prefix) ? taskId.substr(prefix.size()) : taskId;
  if (protocol::unicode::trimmed(key).empty()) throw ConnectorError("任务 id 不合法：" + taskId);
  return key;
}

// A denial wins over whatever the answers say. A permanent allowance needs the "scope" answer to
// hold exactly one value, equal to kAllowAlways; a missing scope, two values or another text fall
// back to the narrower "allow-once".
std::string OpenClawConnector::approvalDecision(bool deny, const std::optional<kit::ApprovalAnswers>& answers) {
  if (deny) return "deny";
  if (answers) {
    if (auto scope = answers->find("scope"); scope != answers->end() && scope->second.size() == 1 &&
                                             scope->second.front() == kAllowAlways) {
      return "allow-always";
    }
  }
  return "allow-once";
}

ConnectorOutcome OpenClawConnector::outcome(const std::string& key) const {
  return ConnectorOutcome{.taskId = taskId(key), .retainsLiveOwnership = true, .runsUnderMobrel = true};
}

// Only a requestFailed error, meaning the gateway answered and refused, becomes a ConnectorError
// with the gateway's own message. Timeouts, a closed connection and ConnectorErrors thrown by the
// body pass through unchanged, so callers can still tell them apart.
template <class Body>
Awaitable<ConnectorOutcome> OpenClawConnector::mapped(Body body) {
  std::optional<std::string> refusal;
  try {
    co_return co_await body();
  } catch (const OpenClawGatewayError& error) {
    if (error.kind() != OpenClawGatewayError::Kind::requestFailed) throw;
    refusal = error.message();
  }
  throw ConnectorError("OpenClaw 拒绝了这个操作：" + *refusal);
}

// Not a coroutine itself: it hands back the gateway's awaitable, which holds its own reference to
// the gateway, so the `gateway` parameter need not outlive this call.
Awaitable<JSONValue> OpenClawConnector::request(const std::shared_ptr<OpenClawGateway>& gateway, std::string method,
                                                JSONValue params) {
  return gateway->request(std::move(method), std::move(params));
}

Awaitable<ConnectorOutcome> OpenClawConnector::startTask(std::string projectPath, std::string prompt,
                                                         kit::LocalImages images) {
  // The body owns the connector and its arguments, because it runs later on the strand, when the
  // caller's copies may be gone. Of the images only their presence is kept, as that alone decides
  // the refusal.
  auto body = [self = shared_from_this(), projectPath = std::move(projectPath), prompt = std::move(prompt),
               withImages = !images.empty()]() mutable -> Awaitable<ConnectorOutcome> {
    // Refused before anything is sent, so no session is left behind on the gateway by a prompt
    // with images.
    if (withImages) throw ConnectorError(kNoImages);
    co_return co_await self->mapped([&]() { return self->createSessionAndSend(projectPath, prompt); });
  };
  return kit::onStrand(strand_, std::move(body));
}

Awaitable<ConnectorOutcome> OpenClawConnector::followUp(std::string taskId, std::string prompt, kit::LocalImages images) {
  auto body = [self = shared_from_this(), taskId = std::move(taskId), prompt = std::move(prompt),
               withImages = !images.empty()]() mutable -> Awaitable<ConnectorOutcome> {
    // The whole follow-up is refused instead of sending the text without its images.
    if (withImages) throw ConnectorError(kNoImages);
    co_return co_await self->mapped([&]() { return self->sendFollowUp(taskId, prompt); });
  };
  return kit::onStrand(strand_, std::move(body));
}

// This form carries no answers, so an allow is for this one time only; a permanent allowance can
// come only through approveWithAnswers.
Awaitable<ConnectorOutcome> OpenClawConnector::approve(std::string taskId, std::string requestId,
                                                       protocol::CommandApprove::Decision decision) {
  const bool deny = decision == protocol::CommandApprove::Decision::deny;
  auto body = [self = shared_from_this(), taskId = std::move(taskId), requestId = std::move(requestId),
               deny]() mutable -> Awaitable<ConnectorOutcome> {
    co_return co_await self->mapped(
        [&]() { return self->resolveApproval(taskId, requestId, deny ? "deny" : "allow-once"); });
  };
  return kit::onStrand(strand_, std::move(body));
}

Awaitable<ConnectorOutcome> OpenClawConnector::approveWithAnswers(std::string taskId, std::string requestId,
                                                                  protocol::CommandApprove::Decision decision,
                                                                  std::optional<kit::ApprovalAnswers> answers) {
  // Worked out before the switch to the strand, which is fine because approvalDecision reads
  // nothing but its arguments.
  const auto text = approvalDecision(decision == protocol::CommandApprove::Decision::deny, answers);
  auto body = [self = shared_from_this(), taskId = std::move(taskId), requestId = std::move(requestId),
               text]() mutable -> Awaitable<ConnectorOutcome> {
    co_return co_await self->mapped([&]() { return self->resolveApproval(taskId, requestId, text); });
  };
  return kit::onStrand(strand_, std::move(body));
}

// The session key is checked inside abortRun, so a malformed id surfaces when the returned
// awaitable is awaited, not at this call.
Awaitable<ConnectorOutcome> OpenClawConnector::interrupt(std::string taskId) {
  auto body = [self = shared_from_this(), taskId = std::move(taskId)]() mutable -> Awaitable<ConnectorOutcome> {
    co_return co_await self->mapped([&]() { return self->abortRun(taskId); });
  };
  return kit::onStrand(strand_, std::move(body));
}

// Takes the gateway by value so that it lives across the await even if the connector drops its
// own. Each call makes a new idempotency key, so sending the same text twice counts as two
// messages. If no random bytes can be had, it throws before anything is sent.
Awaitable<void> OpenClawConnector::chatSend(std::string message, std::string key,
                                            std::shared_ptr<OpenClawGateway> gateway) {
  co_await gateway->request("chat.send", JSONValue::object({{"sessionKey", std::move(key)},
                                                            {"message", std::move(message)},
                                                            {"idempotencyKey", randomUUID()}}));
}

Awaitable<ConnectorOutcome> OpenClawConnector::createSessionAndSend(std::string projectPath, std::string prompt) {
  // A local copy, because gateway_ can be replaced or cleared while this operation is suspended.
  // Creating the session and sending its prompt must go through the same connection.
  auto gateway = gateway_;
  if (!gateway) throw ConnectorError(kNotConnected);
  const auto folder = protocol::unicode::trimmed(projectPath);
  JSONValue reply;
  if (!folder.empty()) {
    // The retry waits for a flag because co_await is not allowed inside a catch block. Only a
    // refusal by the gateway leads to a second try without the folder; after a timeout or a lost
    // connection the first request may still have taken effect, so that error is passed on.
    bool fallback = false;
    try {
      reply = co_await gateway->request("sessions.create", JSONValue::object({{"cwd", folder}}));
    } catch (const OpenClawGatewayError& error) {
      if (error.kind() != OpenClawGatewayError::Kind::requestFailed) throw;
      platform::log("openclaw")->error("sessions.create 带 cwd 失败，改用默认工作区：{}", error.message());
      fallback = true;
    }
    if (fallback) reply = co_await gateway->request("sessions.create", JSONValue::object());
  } else {
    reply = co_await gateway->request("sessions.create", JSONValue::object());
  }
  const auto* keyValue = reply["key"];
  const auto* key = keyValue ? keyValue->stringValue() : nullptr;
  // Without a key the session can be neither addressed nor mirrored, so the operation ends before
  // any state is changed.
  if (!key || key->empty()) throw ConnectorError("OpenClaw 没有返回新会话的 key");
  const std::string sessionKey = *key;
  // The path shown is the one the gateway reports, or else the configured workspace. The folder
  // asked for is not used, since the fallback above may have created the session elsewhere.
  std::string path = workspace_;
  if (const auto* dir = reply.lookup({"entry", "workspaceDir"}); dir && dir->stringValue() &&
                                                                 !protocol::unicode::trimmed(*dir->stringValue()).empty()) {
    path = *dir->stringValue();
  }
  // The key and the session are recorded before the prompt is sent, because events for this run
  // can be handled while chatSend is suspended and should find the session in the map.
  ownKeys_.insert(sessionKey);
  const auto now = options_.clock->now();
  auto title = kit::SessionFormatting::clipped(prompt, 80);
  // A prompt that clips to nothing would leave the task without a title, so the project's name
  // stands in.
  if (title.empty()) title = kit::SessionFormatting::projectName(path);
  sessions_[sessionKey] = Session{.key = sessionKey,
                                  .title = title,
                                  .projectPath = path,
                                  .runStatus = TaskStatus::running,
                                  .lastMessage = std::nullopt,
                                  .startedAt = now,
                                  .updatedAt = now,
                                  .stateAt = gatewayTime_};
  // The failure is kept so that the session can be set back and published before the error goes on
  // to `mapped`.
  std::exception_ptr failure;
  try {
    co_await chatSend(prompt, sessionKey, gateway);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Looked up again because the map may have changed during the await. The session stays
    // mirrored as idle instead of being removed: the gateway has created it, and only its first
    // prompt failed.
    if (auto found = sessions_.find(sessionKey); found != sessions_.end()) found->second.runStatus = TaskStatus::idle;
    publish(false);
    std::rethrow_exception(failure);
  }
  publish(false);
  co_return outcome(sessionKey);
}

Awaitable<ConnectorOutcome> OpenClawConnector::sendFollowUp(std::string taskId, std::string prompt) {
  const auto key = sessionKey(taskId);
  auto gateway = gateway_;
  if (!gateway) throw ConnectorError(kNotConnected);
  // Nothing is changed locally until the gateway has accepted the message, so a refused follow-up
  // leaves the session's state as it was.
  co_await chatSend(prompt, key, gateway);
  auto found = sessions_.find(key);
  // The message went through although the session is not mirrored, so this counts as success.
  // There is no row to update, and a refresh is scheduled to load it.
  if (found == sessions_.end()) {
    scheduleRefresh(options_.timing.refreshDelay);
    co_return outcome(key);
  }
  // Newer than every row the gateway sent so far (the last run's end among them).
  found->second.runStatus = TaskStatus::running;
  found->second.updatedAt = options_.clock->now();
  found->second.stateAt = gatewayTime_;
  publish(false);
  co_return outcome(key);
}

Awaitable<ConnectorOutcome> OpenClawConnector::resolveApproval(std::string taskId, std::string approvalId,
                                                               std::string decision) {
  const auto key = sessionKey(taskId);
  auto gateway = gateway_;
  if (!gateway) throw ConnectorError(kNotConnected);
  // A denial skips these checks, so a request that was never shown, or is no longer in the map,
  // can still be denied. An allow must name a known approval of this very session.
  if (decision != "deny") {
    // Only what the phone was shown can be allowed, and only in the ways it was offered.
    auto found = approvals_.find(approvalId);
    if (found == approvals_.end() || found->second.sessionKey != key || found->second.unshown) {
      throw ConnectorError("没有待审批的请求（可能已经处理过了）");
    }
    if (decision == "allow-always" && !found->second.allowAlways) {
      throw ConnectorError("这个请求没有「" + std::string(kAllowAlways) + "」这个选项");
    }
  }
  // No await lies between the checks above and this call, so the approval cannot change in between
  // on the strand.
  co_await gateway->request("exec.approval.resolve", JSONValue::object({{"id", approvalId}, {"decision", decision}}));
  // Erased only after the gateway has accepted the answer; a refused one stays pending and can be
  // answered again. Erasing by id does no harm if an event removed the entry during the await.
  approvals_.erase(approvalId);
  publish(false);
  co_return outcome(key);
}

Awaitable<ConnectorOutcome> OpenClawConnector::abortRun(std::string taskId) {
  const auto key = sessionKey(taskId);
  auto gateway = gateway_;
  if (!gateway) throw ConnectorError(kNotConnected);
  co_await gateway->request("chat.abort", JSONValue::object({{"sessionKey", key}}));
  auto found = sessions_.find(key);
  // The abort was accepted, but without a mirrored session there is no state to change and nothing
  // to publish.
  if (found == sessions_.end()) co_return outcome(key);
  found->second.runStatus = TaskStatus::interrupted;
  found->second.updatedAt = options_.clock->now();
  // Stamped with the gateway's time, not the local clock, because withNewerRunState compares it
  // with the times in session rows. A row that is not newer then cannot undo the interruption.
  found->second.stateAt = gatewayTime_;
  publish(false);
  co_return outcome(key);
}

}  // namespace mobrel::connectors::openclaw
