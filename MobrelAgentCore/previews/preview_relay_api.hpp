// The relay's preview endpoints (create, delete, the tunnel's WebSocket address), the tunnel
// transport over the kit's WebSocket client, and the error of preview sharing.
#pragma once

#include "MobrelAgentCore/previews/preview_tunnel.hpp"
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelProtocol/relay_bodies.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mobrel::kit {
class WebSocketTransport;
}

namespace mobrel::core {

// The error of preview sharing: one message, for the user.
class PreviewError : public std::runtime_error {
 public:
  explicit PreviewError(std::string message) : std::runtime_error(std::move(message)) {}
  std::string message() const { return what(); }
};

class PreviewRelayAPI {
 public:
  virtual ~PreviewRelayAPI() = default;
  // POST agent/previews. Throws RelayAPIError (201 "invalid previewId" for an id that fails
  // isValidPreviewId), protocol::ProtocolIncompatibilityError, DecodingError, transport errors.
  virtual kit::Awaitable<protocol::PreviewCreateResponse> createPreview(std::optional<std::string> title,
                                                                        RelayCredentials credentials) = 0;
  // DELETE agent/previews/<id>; 200, 204 and 404 succeed; an invalid id sends nothing.
  virtual kit::Awaitable<void> deletePreview(std::string previewId, RelayCredentials credentials) = 0;
  // The relay URL + agent/previews/<id>/tunnel, "ws" for an "http" relay, else "wss".
  virtual PreviewTunnelEndpoint tunnelEndpoint(const std::string& previewId, const RelayCredentials& credentials) = 0;
};

// 1 to 64 characters of ASCII letters, digits, "-" and "_".
bool isValidPreviewId(std::string_view id) noexcept;

class RelayPreviewAPI final : public PreviewRelayAPI {
 public:
  explicit RelayPreviewAPI(std::shared_ptr<RelayHTTPSession> session);
  // Through the host's own REST client for a relay address (its session and trust).
  explicit RelayPreviewAPI(std::function<RelayAPI(const std::string& relayURL)> makeAPI);

  kit::Awaitable<protocol::PreviewCreateResponse> createPreview(std::optional<std::string> title,
                                                                RelayCredentials credentials) override;
  kit::Awaitable<void> deletePreview(std::string previewId, RelayCredentials credentials) override;
  PreviewTunnelEndpoint tunnelEndpoint(const std::string& previewId, const RelayCredentials& credentials) override;

  // A create or delete that has no answer by then fails with RelayAPIError(0, "timed out"):
  // a share waits on it, so it is held shorter than the client's own limit.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(15)};

 private:
  kit::Awaitable<RelayAPI::Raw> performBounded(RelayAPI api, std::string method, std::vector<std::string> path,
                                               std::optional<std::string> body, RelayAPI::Headers headers) const;
  std::function<RelayAPI(const std::string& relayURL)> makeAPI_;
};

// Tunnel sockets over the kit's Beast WebSocket transport, with the message limit raised to
// PreviewTunnelFrame::maxMessageBytes on every connection.
class WebSocketPreviewTunnelTransport final : public PreviewTunnelTransport {
 public:
  explicit WebSocketPreviewTunnelTransport(std::shared_ptr<kit::WebSocketTransport> base);
  kit::Awaitable<std::shared_ptr<PreviewTunnelConnection>> connect(std::string url,
                                                                   std::map<std::string, std::string> headers) override;

 private:
  std::shared_ptr<kit::WebSocketTransport> base_;
};

}  // namespace mobrel::core
