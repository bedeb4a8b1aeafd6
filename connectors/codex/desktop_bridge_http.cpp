#include "connectors/codex/desktop_bridge_http.hpp"

#include "MobrelConnectorKit/transports/http_client.hpp"

namespace mobrel::connectors::codex {

kit::Awaitable<BridgeHTTPReply> postToBridge(BridgeHTTPRequest request) {
  // A client of its own per call: the bridge is on loopback, so there is no TLS to share, and
  // the caller's executor is the one the exchange runs on.
  kit::HTTPClient client(co_await boost::asio::this_coro::executor,
                         kit::HTTPClientConfiguration{.maxBodyBytes = kMaxBridgeReplyBytes});
  kit::HTTPRequest call;
  call.method = "POST";
  call.url = "http://127.0.0.1:" + std::to_string(request.port) + request.path;
  if (request.authorization) call.headers.emplace_back("Authorization", *request.authorization);
  call.headers.emplace_back("Content-Type", "application/json");
  call.body = std::move(request.body);
  call.timeout = request.timeout;
  call.connectTimeout = request.timeout;
  auto reply = co_await client.perform(std::move(call));
  co_return BridgeHTTPReply{.status = reply.status, .body = std::move(reply.body)};
}

}  // namespace mobrel::connectors::codex
