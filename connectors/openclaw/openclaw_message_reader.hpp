// The transcript reader of OpenClaw tasks ("openclaw:<session key>"): asks the gateway for
// the session's history ("chat.history") and turns its messages into transcript entries:
// user prompts with their images, agent text, and one short tool line per tool call.
//
// It keeps no state: every read is a fresh request, through the connector's gateway while the
// connector holds one, otherwise through a short-lived gateway of its own (closed whatever
// happens). The mapping functions are pure and never fail on odd input.
#pragma once

#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "connectors/openclaw/openclaw_config.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::connectors::openclaw {

class OpenClawConnector;

class OpenClawMessageReader final : public kit::MessageReader {
 public:
  using Fetch = std::function<kit::Awaitable<kit::JSONValue>(std::string sessionKey, int limit)>;
  using ConfigProvider = std::function<OpenClawConfig()>;

  explicit OpenClawMessageReader(Fetch fetch) : fetch_(std::move(fetch)) {}
  // Through the connector's gateway when it holds one, else an own gateway per read.
  static std::shared_ptr<OpenClawMessageReader> make(std::shared_ptr<OpenClawConnector> connector,
                                                     ConfigProvider configProvider,
                                                     std::shared_ptr<kit::WebSocketTransport> transport,
                                                     std::string clientVersion, kit::Executor executor);
  // Always through an own gateway.
  static std::shared_ptr<OpenClawMessageReader> make(ConfigProvider configProvider,
                                                     std::shared_ptr<kit::WebSocketTransport> transport,
                                                     std::string clientVersion, kit::Executor executor);

  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::openclaw; }
  kit::Awaitable<kit::TranscriptPage> readMessages(std::string taskId, int limit) override;

  // "chat.history" over a gateway opened for this one request.
  static kit::Awaitable<kit::JSONValue> fetchWithOwnGateway(const OpenClawConfig& config,
                                                            std::shared_ptr<kit::WebSocketTransport> transport,
                                                            std::string clientVersion, kit::Executor executor,
                                                            std::string sessionKey, int limit);

  // ---- the mapping ----
  static std::vector<kit::TranscriptEntry> historyEntries(const kit::JSONValue& payload);
  static std::vector<kit::TranscriptEntry> messageEntries(const kit::JSONValue& message);
  // The text of message content (a string, an array of blocks, an object with content/text).
  static std::optional<std::string> contentText(const kit::JSONValue& content);
  static std::string toolSummary(const kit::JSONValue& block);

 private:
  Fetch fetch_;
};

// OpenClaw times: milliseconds since 1970 (> 0) or ISO 8601 text, with or without fractional
// seconds.
std::optional<std::chrono::system_clock::time_point> openClawTime(const kit::JSONValue* value);

}  // namespace mobrel::connectors::openclaw
