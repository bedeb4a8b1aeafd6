#include "connectors/codex/desktop_bridge_router.hpp"

#include <algorithm>
#include <array>

namespace mobrel::connectors::codex {

namespace {

using JSONValue = kit::JSONValue;

constexpr std::array<std::string_view, 4> kApprovalMethods = {
    "item/commandExecution/requestApproval", "item/fileChange/requestApproval",
    "item/permissions/requestApproval", "item/tool/requestUserInput"};

constexpr std::array<std::string_view, 9> kAgentMethods = {
    "thread/start", "thread/resume", "thread/read", "thread/loaded/list", "turn/start",
    "turn/steer",   "turn/interrupt", "thread/archive", "thread/delete"};

const std::string* stringMethod(const JSONValue& message) {
  const JSONValue* method = message["method"];
  return method ? method->stringValue() : nullptr;
}

std::optional<std::string> stringAt(const JSONValue& message, std::initializer_list<std::string_view> path) {
  const JSONValue* value = message.lookup(path);
  if (value == nullptr || value->stringValue() == nullptr) return std::nullopt;
  return *value->stringValue();
}

JSONValue withID(const JSONValue& message, JSONValue id) {
  JSONValue copy = message;
  copy.set("id", std::move(id));
  return copy;
}

JSONValue resolvedNotice(const JSONValue& requestID, const CodexBridgeRouter::ServerRequest& request) {
  return JSONValue::object({{"method", "serverRequest/resolved"},
                            {"params", JSONValue::object({{"requestId", requestID},
                                                          {"threadId", request.threadId.value_or("")}})}});
}

bool matchesCompletedTurn(const CodexBridgeRouter::ServerRequest& request, const std::optional<std::string>& thread,
                          const std::optional<std::string>& turn) {
  if (request.threadId != thread) return false;
  return !turn || !request.turnId || *request.turnId == *turn;
}

}  // namespace

bool CodexBridgeRouter::isApprovalMethod(std::string_view method) {
  return std::find(kApprovalMethods.begin(), kApprovalMethods.end(), method) != kApprovalMethods.end();
}

bool CodexBridgeRouter::isAgentMethod(std::string_view method) {
  return std::find(kAgentMethods.begin(), kAgentMethods.end(), method) != kAgentMethods.end();
}

JSONValue CodexBridgeRouter::renumber(const JSONValue& message, std::optional<std::string> session, std::string method) {
  JSONValue newID("mobrel-" + std::to_string(nextID_++));
  outbound_[newID] = Origin{.session = std::move(session), .originalID = *message["id"], .method = std::move(method)};
  return withID(message, std::move(newID));
}

void CodexBridgeRouter::removeFromOrder(const JSONValue& id) {
  std::erase(serverRequestOrder_, id);
}

void CodexBridgeRouter::evict(const JSONValue& id, ServerRequest request) {
  request.message = JSONValue();
  if (evicted_.insert_or_assign(id, std::move(request)).second) evictedOrder_.push_back(id);
  while (evictedOrder_.size() > kMaxEvictedServerRequests) {
    evicted_.erase(evictedOrder_.front());
    evictedOrder_.pop_front();
  }
}

std::optional<CodexBridgeRouter::ServerRequest> CodexBridgeRouter::takeServerRequest(const JSONValue& id,
                                                                                     bool approvalsOnly) {
  if (auto found = serverRequests_.find(id); found != serverRequests_.end()) {
    if (approvalsOnly && !isApprovalMethod(found->second.method)) return std::nullopt;
    ServerRequest request = std::move(found->second);
    serverRequests_.erase(found);
    removeFromOrder(id);
    return request;
  }
  if (auto found = evicted_.find(id); found != evicted_.end()) {
    if (approvalsOnly && !isApprovalMethod(found->second.method)) return std::nullopt;
    ServerRequest request = std::move(found->second);
    evicted_.erase(found);
    std::erase(evictedOrder_, id);
    return request;
  }
  return std::nullopt;
}

std::vector<CodexBridgeRouter::Delivery> CodexBridgeRouter::fromDesktop(const JSONValue& message) {
  const std::string* method = stringMethod(message);
  const JSONValue* id = message["id"];
  if (method != nullptr && id != nullptr) {
    if (outbound_.size() >= kMaxOutbound) {
      return {Delivery::desktop(JSONValue::object(
          {{"id", *id},
           {"error", JSONValue::object({{"code", kRequestLimitCode}, {"message", kRequestLimitMessage}})}}))};
    }
    return {Delivery::upstream(renumber(message, std::nullopt, *method))};
  }
  if (method != nullptr) return {Delivery::upstream(message)};
  if (id == nullptr) return {};
  std::optional<ServerRequest> answered = takeServerRequest(*id, false);
  if (!answered) return {};
  std::vector<Delivery> deliveries{Delivery::upstream(message)};
  if (isApprovalMethod(answered->method) && agentSession_) {
    deliveries.push_back(Delivery::agent(*agentSession_, resolvedNotice(*id, *answered)));
  }
  return deliveries;
}

CodexBridgeRouter::AgentResult CodexBridgeRouter::fromAgent(const JSONValue& message, std::string_view session) {
  if (!initializeResult_) return Failure::notReady;
  if (!agentSession_ || *agentSession_ != session) return Failure::staleSession;
  const JSONValue* id = message["id"];
  if (const std::string* method = stringMethod(message)) {
    if (!isAgentMethod(*method) || id == nullptr) return Failure::forbiddenMethod;
    if (outbound_.size() >= kMaxOutbound) return Failure::tooManyRequests;
    return std::vector<Delivery>{Delivery::upstream(renumber(message, *agentSession_, *method))};
  }
  if (id == nullptr) return Failure::unknownApproval;
  std::optional<ServerRequest> answered = takeServerRequest(*id, true);
  if (!answered) return Failure::unknownApproval;
  return std::vector<Delivery>{Delivery::upstream(message), Delivery::desktop(resolvedNotice(*id, *answered))};
}

std::vector<CodexBridgeRouter::Delivery> CodexBridgeRouter::fromUpstream(const JSONValue& message) {
  const JSONValue* id = message["id"];
  const JSONValue* methodMember = message["method"];
  if (id != nullptr && methodMember == nullptr) {
    auto found = outbound_.find(*id);
    if (found == outbound_.end()) return {};
    Origin origin = std::move(found->second);
    outbound_.erase(found);
    JSONValue restored = withID(message, origin.originalID);
    if (!origin.session) {
      if (origin.method == "initialize") {
        if (const JSONValue* result = message["result"]) initializeResult_ = *result;
      }
      return {Delivery::desktop(std::move(restored))};
    }
    if (agentSession_ && *origin.session == *agentSession_) return {Delivery::agent(*agentSession_, std::move(restored))};
    return {};
  }
  const std::string* method = stringMethod(message);
  if (method == nullptr) return {Delivery::desktop(message)};

  if (id != nullptr) {
    ServerRequest request{.method = *method,
                          .threadId = stringAt(message, {"params", "threadId"}),
                          .turnId = stringAt(message, {"params", "turnId"}),
                          .message = message};
    // An id seen again keeps its place, so the request is replayed once.
    const bool isNew = serverRequests_.insert_or_assign(*id, std::move(request)).second;
    if (isNew) serverRequestOrder_.push_back(*id);
    if (auto old = evicted_.find(*id); old != evicted_.end()) {
      evicted_.erase(old);
      std::erase(evictedOrder_, *id);
    }
    while (serverRequestOrder_.size() > kMaxServerRequests) {
      JSONValue oldest = serverRequestOrder_.front();
      serverRequestOrder_.erase(serverRequestOrder_.begin());
      if (auto entry = serverRequests_.find(oldest); entry != serverRequests_.end()) {
        ServerRequest forgotten = std::move(entry->second);
        serverRequests_.erase(entry);
        evict(oldest, std::move(forgotten));
      }
    }
    std::vector<Delivery> deliveries{Delivery::desktop(message)};
    if (isApprovalMethod(*method) && agentSession_) deliveries.push_back(Delivery::agent(*agentSession_, message));
    return deliveries;
  }

  if (*method == "turn/started") {
    if (auto thread = stringAt(message, {"params", "threadId"})) activeTurns_[*thread] = message;
  } else if (*method == "turn/completed") {
    const std::optional<std::string> thread = stringAt(message, {"params", "threadId"});
    const std::optional<std::string> turn = stringAt(message, {"params", "turn", "id"});
    if (thread) activeTurns_.erase(*thread);
    std::erase_if(serverRequests_, [&](const auto& entry) { return matchesCompletedTurn(entry.second, thread, turn); });
    std::erase_if(serverRequestOrder_, [&](const JSONValue& key) { return !serverRequests_.contains(key); });
    std::erase_if(evicted_, [&](const auto& entry) { return matchesCompletedTurn(entry.second, thread, turn); });
    std::erase_if(evictedOrder_, [&](const JSONValue& key) { return !evicted_.contains(key); });
  } else if (*method == "serverRequest/resolved") {
    if (const JSONValue* requestID = message.lookup({"params", "requestId"})) takeServerRequest(*requestID, false);
  }
  std::vector<Delivery> deliveries{Delivery::desktop(message)};
  if (agentSession_) deliveries.push_back(Delivery::agent(*agentSession_, message));
  return deliveries;
}

void CodexBridgeRouter::dropAgentRequests() {
  std::erase_if(outbound_, [](const auto& entry) { return entry.second.session.has_value(); });
}

std::vector<JSONValue> CodexBridgeRouter::connectAgent(std::string session) {
  agentSession_ = std::move(session);
  dropAgentRequests();
  std::vector<JSONValue> replay;
  for (const auto& [thread, notice] : activeTurns_) replay.push_back(notice);
  for (const JSONValue& id : serverRequestOrder_) {
    const ServerRequest& request = serverRequests_.at(id);
    if (isApprovalMethod(request.method)) replay.push_back(request.message);
  }
  return replay;
}

void CodexBridgeRouter::forgetAgent() {
  agentSession_.reset();
  dropAgentRequests();
}

std::string_view toRawValue(CodexBridgeRouter::Failure failure) noexcept {
  switch (failure) {
    case CodexBridgeRouter::Failure::notReady: return "notReady";
    case CodexBridgeRouter::Failure::staleSession: return "staleSession";
    case CodexBridgeRouter::Failure::forbiddenMethod: return "forbiddenMethod";
    case CodexBridgeRouter::Failure::unknownApproval: return "unknownApproval";
    case CodexBridgeRouter::Failure::tooManyRequests: return "tooManyRequests";
  }
  return "unknown";
}

}  // namespace mobrel::connectors::codex
