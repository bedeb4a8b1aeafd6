/*
 * Builds the link for unencrypted WebSocket connections, whose stream needs no TLS context, hence
 * the null.
 */
#include "MobrelConnectorKit/transports/web_socket_stream_link_io.hpp"

namespace mobrel::kit::web_socket_detail {

std::shared_ptr<BeastWebSocketConnection::Link> makePlainLink(LinkSettings settings) {
  return std::make_shared<StreamLink<PlainStream>>(std::move(settings), nullptr);
}

}  // namespace mobrel::kit::web_socket_detail
