// Accepting an upgrade request into a ServerWebSocket, one function per stream type, each built
// in a unit of its own. For the loopback servers' .cpp files that read the request (it brings
// Beast's HTTP messages in, not its WebSocket).
#pragma once

#include "testing/loopback_streams.hpp"
#include "testing/server_web_socket.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>

namespace mobrel::testing {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The accepted link, or nullptr when the handshake failed (the connection then closes).
// `request` must outlive the wait.
kit::Awaitable<std::unique_ptr<ServerWebSocket>> acceptServerWebSocket(PlainServerStream stream, const UpgradeRequest& request,
                                                                       ServerWebSocketOptions options);
kit::Awaitable<std::unique_ptr<ServerWebSocket>> acceptServerWebSocket(SecureServerStream stream, const UpgradeRequest& request,
                                                                       ServerWebSocketOptions options);

}  // namespace mobrel::testing
