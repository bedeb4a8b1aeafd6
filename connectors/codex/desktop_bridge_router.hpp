// The decision logic of the desktop bridge's three-way relay between the Codex desktop
// application ("desktop"), the real app-server child ("upstream") and at most one agent
// session ("agent").
//
// For each message from one party the router returns the deliveries to carry out, in order,
// and keeps the little state this needs: request ids renumbered so the desktop's and the
// agent's can never collide upstream, the app-server's pending requests (approvals and
// questions), the running turns, the desktop's initialize result and the current agent
// session. A plain value: no I/O, no locking, never suspends; its owner calls one operation
// at a time.
//
// Beyond the bare relay:
// - A pending server request pushed out by the 129th is no longer replayed to a connecting
//   agent, but it stays answerable (the newest kMaxEvictedServerRequests of them): an answer
//   from the desktop (or, for an approval, from the agent) still reaches upstream, so the
//   turn that waits for it does not hang.
// - A server request that arrives again under an id already pending replaces the entry but
//   keeps its place in the order, so it is replayed once.
#pragma once

#include "MobrelConnectorKit/runtime/json_value.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace mobrel::connectors::codex {

class CodexBridgeRouter {
 public:
  using JSONValue = kit::JSONValue;

  static constexpr std::size_t kMaxOutbound = 1024;
  static constexpr std::size_t kMaxServerRequests = 128;
  static constexpr std::size_t kMaxEvictedServerRequests = 1024;
  static constexpr std::int64_t kRequestLimitCode = -32000;
  static constexpr std::string_view kRequestLimitMessage = "Codex bridge request limit exceeded";

  struct Origin {
    std::optional<std::string> session;  // absent: the desktop
    JSONValue originalID;
    std::string method;
  };

  struct ServerRequest {
    std::string method;
    std::optional<std::string> threadId;
    std::optional<std::string> turnId;
    JSONValue message;
  };

  struct Delivery {
    enum class Target { upstream, desktop, agent };
    Target target;
    JSONValue message;
    std::string session;  // only for `agent`

    static Delivery upstream(JSONValue message) { return {Target::upstream, std::move(message), {}}; }
    static Delivery desktop(JSONValue message) { return {Target::desktop, std::move(message), {}}; }
    static Delivery agent(std::string session, JSONValue message) {
      return {Target::agent, std::move(message), std::move(session)};
    }
    friend bool operator==(const Delivery&, const Delivery&) = default;
  };

  enum class Failure { notReady, staleSession, forbiddenMethod, unknownApproval, tooManyRequests };

  // fromAgent's outcome: the deliveries, or the refusal (the router is then unchanged).
  using AgentResult = std::variant<std::vector<Delivery>, Failure>;

  static bool isApprovalMethod(std::string_view method);
  static bool isAgentMethod(std::string_view method);

  std::vector<Delivery> fromDesktop(const JSONValue& message);
  AgentResult fromAgent(const JSONValue& message, std::string_view session);
  std::vector<Delivery> fromUpstream(const JSONValue& message);
  // Makes `session` the agent session and returns what to hand it before anything else:
  // the running turns' "turn/started" notices (by thread id), then the pending approvals.
  std::vector<JSONValue> connectAgent(std::string session);
  // Forgets the agent (its delivery queue overflowed): no session, its requests dropped.
  void forgetAgent();

  const std::optional<JSONValue>& initializeResult() const noexcept { return initializeResult_; }
  const std::optional<std::string>& agentSession() const noexcept { return agentSession_; }
  std::size_t outboundCount() const noexcept { return outbound_.size(); }
  std::size_t pendingServerRequestCount() const noexcept { return serverRequests_.size(); }
  const std::vector<JSONValue>& serverRequestOrder() const noexcept { return serverRequestOrder_; }

 private:
  JSONValue renumber(const JSONValue& message, std::optional<std::string> session, std::string method);
  // The entry for `id`, pending or evicted, removed; nullopt when neither holds it.
  std::optional<ServerRequest> takeServerRequest(const JSONValue& id, bool approvalsOnly);
  void removeFromOrder(const JSONValue& id);
  void evict(const JSONValue& id, ServerRequest request);
  void dropAgentRequests();

  std::int64_t nextID_ = 1;
  std::unordered_map<JSONValue, Origin> outbound_;
  std::unordered_map<JSONValue, ServerRequest> serverRequests_;
  std::vector<JSONValue> serverRequestOrder_;
  std::map<std::string, JSONValue> activeTurns_;
  std::optional<JSONValue> initializeResult_;
  std::optional<std::string> agentSession_;
  // Requests pushed out of serverRequests_, oldest first; their messages are not kept.
  std::unordered_map<JSONValue, ServerRequest> evicted_;
  std::deque<JSONValue> evictedOrder_;
};

std::string_view toRawValue(CodexBridgeRouter::Failure failure) noexcept;

}  // namespace mobrel::connectors::codex
