#include "connectors/codex/desktop_bridge_http.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace mobrel::connectors::codex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

kit::Awaitable<BridgeHTTPReply> postToBridge(BridgeHTTPRequest request) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(request.timeout);
  co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), request.port),
                                asio::use_awaitable);
  http::request<http::string_body> message(http::verb::post, request.path, 11);
  message.set(http::field::host, "127.0.0.1:" + std::to_string(request.port));
  if (request.authorization) message.set(http::field::authorization, *request.authorization);
  message.set(http::field::content_type, "application/json");
  message.body() = std::move(request.body);
  message.prepare_payload();
  co_await http::async_write(stream, message, asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBridgeReplyBytes);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  auto response = parser.release();
  co_return BridgeHTTPReply{.status = static_cast<int>(response.result_int()), .body = std::move(response.body())};
}

}  // namespace mobrel::connectors::codex
