// The caller's side of ACP: one operation per method this system sends to an agent, over one
// JSON-RPC peer. No state of its own, no retries. Requests and notifications the agent sends
// do not pass through it (the connector installs its own handlers on the peer).
//
// Every operation may be awaited from any coroutine and resumes on the caller's executor.
// Failures: kit::JSONRPCError for an error answer, kit::JSONRPCPeerError for a time-out, a
// closed peer or parameters that cannot be encoded, kit::ConnectorError for the client's own
// refusals ("不支持的 ACP 版本：<n>", "agent 没有返回会话 id", "消息不能为空").
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "connectors/acp/acp_messages.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace mobrel::kit {
class JSONRPCPeer;
}

namespace mobrel::connectors::acp {

struct AcpSessionList {
  std::vector<AcpSessionInfo> sessions;
  bool complete = false;
};

class AcpClient {
 public:
  static constexpr std::chrono::seconds defaultInitializeTimeout{10};
  static constexpr std::chrono::seconds requestTimeout{60};

  AcpClient() = default;  // no peer: for default-made holders only
  explicit AcpClient(std::shared_ptr<kit::JSONRPCPeer> peer) : peer_(std::move(peer)) {}
  const std::shared_ptr<kit::JSONRPCPeer>& peer() const noexcept { return peer_; }

  kit::Awaitable<AcpCapabilities> initialize(std::string clientVersion, std::chrono::duration<double> timeout) const;
  kit::Awaitable<std::string> newSession(std::string cwd, std::vector<AcpMcpServer> servers) const;
  // No time-out: lasts as long as the agent's turn.
  kit::Awaitable<AcpStopReason> prompt(std::string sessionId, std::string text, std::vector<AcpImage> images) const;
  kit::Awaitable<void> loadSession(std::string sessionId, std::string cwd, std::vector<AcpMcpServer> servers) const;
  kit::Awaitable<void> resumeSession(std::string sessionId, std::string cwd, std::vector<AcpMcpServer> servers) const;
  // Ends the session in the agent (and what it runs for it); a later load or resume reopens it.
  kit::Awaitable<void> closeSession(std::string sessionId) const;
  // A notification; never fails.
  kit::Awaitable<void> cancel(std::string sessionId) const;
  // At most `pageLimit` pages; complete when the last page named no further cursor.
  kit::Awaitable<AcpSessionList> listSessions(int pageLimit) const;

  static JSONValue initializeParams(const std::string& clientVersion);
  static JSONValue promptParams(const std::string& sessionId, const std::string& text, const std::vector<AcpImage>& images);
  static JSONValue sessionParams(const std::string& sessionId, const std::string& cwd, const std::vector<AcpMcpServer>& servers);

 private:
  std::shared_ptr<kit::JSONRPCPeer> peer_;
};

}  // namespace mobrel::connectors::acp
