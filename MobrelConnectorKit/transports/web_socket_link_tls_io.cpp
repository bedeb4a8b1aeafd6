// The TLS link's reading and writing loops, built apart from its connection set-up
// (web_socket_link_tls.cpp).
#include "MobrelConnectorKit/transports/web_socket_stream_link_io.hpp"

#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace mobrel::kit::web_socket_detail {

template Awaitable<void> StreamLink<SecureStream>::writeLoop(std::shared_ptr<StreamLink<SecureStream>>);
template Awaitable<void> StreamLink<SecureStream>::readLoop(std::shared_ptr<StreamLink<SecureStream>>);

}  // namespace mobrel::kit::web_socket_detail
