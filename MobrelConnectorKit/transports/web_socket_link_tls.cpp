/*
 * Builds the link for encrypted WebSocket connections, whose stream is created from the caller's
 * TLS context.
 */
#include "MobrelConnectorKit/transports/web_socket_stream_link.hpp"

#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace mobrel::kit::web_socket_detail {

// Its reading and writing loops are built in web_socket_link_tls_io.cpp.
extern template Awaitable<void> StreamLink<SecureStream>::writeLoop(std::shared_ptr<StreamLink<SecureStream>>);
extern template Awaitable<void> StreamLink<SecureStream>::readLoop(std::shared_ptr<StreamLink<SecureStream>>);

// Only a pointer to the context is passed on, so the owner in `settings` has to keep `tls` alive.
std::shared_ptr<BeastWebSocketConnection::Link> makeSecureLink(LinkSettings settings, TLSClientContext& tls) {
  return std::make_shared<StreamLink<SecureStream>>(std::move(settings), &tls.native());
}

}  // namespace mobrel::kit::web_socket_detail
