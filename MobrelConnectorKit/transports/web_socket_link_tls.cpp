#include "MobrelConnectorKit/transports/web_socket_stream_link.hpp"

#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace mobrel::kit::web_socket_detail {

std::shared_ptr<BeastWebSocketConnection::Link> makeSecureLink(LinkSettings settings, TLSClientContext& tls) {
  return std::make_shared<StreamLink<SecureStream>>(std::move(settings), &tls.native());
}

}  // namespace mobrel::kit::web_socket_detail
