/*
 * Builds the ACP parameters of each operation, sends them through the peer and turns answers into
 * typed values. A wrong protocol version or a missing session id throws, while an unknown stop
 * reason or an undecodable list entry is tolerated. ACP expects initialize first, and a session id
 * from newSession or an earlier run before a prompt; nothing here checks that order. Operations
 * copy the peer pointer before they wait, so a started one no longer needs the client object.
 */
#include "connectors/acp/acp_client.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"

#include <stdexcept>

namespace mobrel::connectors::acp {

using kit::Awaitable;

namespace {

JSONValue serverArray(const std::vector<AcpMcpServer>& servers) {
  JSONValue::Array out;
  for (const auto& server : servers) out.push_back(server.encode());
  return JSONValue(std::move(out));
}

}  // namespace

// Declaring file access and terminals as false tells the agent not to send the client requests for
// them.
JSONValue AcpClient::initializeParams(const std::string& clientVersion) {
  return JSONValue::object({
      {"protocolVersion", AcpProtocol::protocolVersion},
      {"clientCapabilities",
       JSONValue::object({{"fs", JSONValue::object({{"readTextFile", false}, {"writeTextFile", false}})},
                          {"terminal", false}})},
      {"clientInfo", JSONValue::object({{"name", "mobrel"}, {"version", clientVersion}})},
  });
}

JSONValue AcpClient::promptParams(const std::string& sessionId, const std::string& text,
                                  const std::vector<AcpImage>& images) {
  JSONValue::Array blocks;
  // An empty text gets no block, so a message of images alone holds image blocks only. The text
  // "hi" with two images gives three blocks, text first.
  if (!text.empty()) blocks.push_back(JSONValue::object({{"type", "text"}, {"text", text}}));
  for (const auto& image : images) {
    blocks.push_back(JSONValue::object({{"type", "image"}, {"mimeType", image.mimeType}, {"data", image.base64}}));
  }
  return JSONValue::object({{"sessionId", sessionId}, {"prompt", JSONValue(std::move(blocks))}});
}

JSONValue AcpClient::sessionParams(const std::string& sessionId, const std::string& cwd,
                                   const std::vector<AcpMcpServer>& servers) {
  return JSONValue::object({{"sessionId", sessionId}, {"cwd", cwd}, {"mcpServers", serverArray(servers)}});
}

Awaitable<AcpCapabilities> AcpClient::initialize(std::string clientVersion, std::chrono::duration<double> timeout) const {
  auto peer = peer_;
  JSONValue result = co_await peer->request("initialize", initializeParams(clientVersion), timeout);
  AcpCapabilities capabilities = AcpCapabilities::decode(result);
  // ACP lets an agent answer with a version other than the one requested, so success alone proves
  // nothing. A higher version is refused just as a lower one is.
  if (capabilities.protocolVersion != AcpProtocol::protocolVersion) {
    throw kit::ConnectorError("不支持的 ACP 版本：" + std::to_string(capabilities.protocolVersion));
  }
  co_return capabilities;
}

Awaitable<std::string> AcpClient::newSession(std::string cwd, std::vector<AcpMcpServer> servers) const {
  auto peer = peer_;
  JSONValue params = JSONValue::object({{"cwd", cwd}, {"mcpServers", serverArray(servers)}});
  JSONValue result = co_await peer->request("session/new", std::move(params), requestTimeout);
  const JSONValue* id = result["sessionId"];
  // An empty id is refused like a missing one, because later calls name the session by it.
  if (!id || !id->stringValue() || id->stringValue()->empty()) throw kit::ConnectorError("agent 没有返回会话 id");
  co_return *id->stringValue();
}

Awaitable<AcpStopReason> AcpClient::prompt(std::string sessionId, std::string text, std::vector<AcpImage> images) const {
  // Refused before anything is sent; promptParams would otherwise build an empty block list.
  if (text.empty() && images.empty()) throw kit::ConnectorError("消息不能为空");
  auto peer = peer_;
  JSONValue result = co_await peer->request("session/prompt", promptParams(sessionId, text, images));
  if (const JSONValue* stop = result["stopReason"]; stop && stop->stringValue()) {
    if (auto reason = acpStopReasonFromRaw(*stop->stringValue())) co_return *reason;
  }
  // A missing, non-string or unknown reason counts as a normal end, since the agent did answer the
  // request. An error answer throws above and never gets here.
  co_return AcpStopReason::endTurn;
}

// The answer's body is dropped: in ACP the history comes as session/update notifications ahead of
// it, and those reach the handlers installed on the peer.
Awaitable<void> AcpClient::loadSession(std::string sessionId, std::string cwd, std::vector<AcpMcpServer> servers) const {
  auto peer = peer_;
  (void)co_await peer->request("session/load", sessionParams(sessionId, cwd, servers), requestTimeout);
}

Awaitable<void> AcpClient::resumeSession(std::string sessionId, std::string cwd, std::vector<AcpMcpServer> servers) const {
  auto peer = peer_;
  (void)co_await peer->request("session/resume", sessionParams(sessionId, cwd, servers), requestTimeout);
}

Awaitable<void> AcpClient::closeSession(std::string sessionId) const {
  auto peer = peer_;
  (void)co_await peer->request("session/close", JSONValue::object({{"sessionId", sessionId}}), requestTimeout);
}

// Returning does not mean the turn has ended. The prompt request stays open until the agent
// answers it.
Awaitable<void> AcpClient::cancel(std::string sessionId) const {
  auto peer = peer_;
  co_await peer->notify("session/cancel", JSONValue::object({{"sessionId", sessionId}}));
}

Awaitable<AcpSessionList> AcpClient::listSessions(int pageLimit) const {
  if (pageLimit < 0) throw std::invalid_argument("listSessions: negative page limit");
  AcpSessionList out;
  // Nothing was asked, so the empty list stays marked incomplete.
  if (pageLimit == 0) co_return out;
  auto peer = peer_;
  JSONValue params = JSONValue::object();
  for (int page = 1;; ++page) {
    // A page that fails throws out of the whole call, and the sessions gathered from earlier pages
    // are lost with it.
    JSONValue result = co_await peer->request("session/list", params, requestTimeout);
    if (const JSONValue* sessions = result["sessions"]; sessions && sessions->arrayValue()) {
      for (const JSONValue& item : *sessions->arrayValue()) {
        if (auto info = AcpSessionInfo::decode(item)) out.sessions.push_back(std::move(*info));
      }
    }
    const JSONValue* cursor = result["nextCursor"];
    // Tested before the page limit, so a list that ends exactly on the last allowed page still
    // counts as complete. With a limit of 2, a second page without a cursor gives complete, one
    // with a cursor gives incomplete.
    if (!cursor || !cursor->stringValue() || cursor->stringValue()->empty()) {
      out.complete = true;
      co_return out;
    }
    if (page == pageLimit) co_return out;
    // The cursor points into this page's result, so its text is copied into the new parameters
    // before that result goes away.
    params = JSONValue::object({{"cursor", *cursor->stringValue()}});
  }
}

}  // namespace mobrel::connectors::acp
