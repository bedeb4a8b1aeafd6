// Forwards the tunnelled traffic of one tunnel connection to a server on `localhost` at one
// port: every HTTP exchange becomes a request to that server whose answer streams back as
// a response head, data frames of at most 256 KiB and an end (or an error frame with a
// message for the phone), and every tunnelled WebSocket becomes a WebSocket to the same
// server (the local WebSocket proxy).
//
// Used for port and dev-server previews (a fresh forwarder per tunnel connection) and by
// origins of their own that pass part of their traffic to a loopback server (the workspace
// reaching the remote-control server): make one with the port and the sink, hand it the
// frames, and shut it down once before dropping it.
//
// Back-pressure: each exchange reads the next piece of the answer only after the previous
// data frame went out, so a slow phone slows the reading from the local server and memory
// stays flat. Redirects are not followed: the 3xx reaches the phone, its location rewritten
// to a path when it points at this port on loopback. Interim answers (1xx but 101) are skipped.
//
// Connections to the local server are kept alive and used again by later exchanges of the same
// forwarder (a bounded number, each for a few seconds of idleness); a request whose kept-alive
// connection turns out closed before any answer goes once more on a new connection.
//
// Refused before anything reaches the local server: a method that is not a token, a header
// with a control character (a CR or LF would split the request). Response header values that
// are not UTF-8 reach the phone one character per byte (Latin-1).
#pragma once

#include "MobrelAgentCore/previews/preview_tunnel_handler.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mobrel::core {

class LocalHTTPForwarder final : public PreviewTunnelHandler {
 public:
  static constexpr std::size_t maxRequestBody = 16777216;

  static std::shared_ptr<LocalHTTPForwarder> create(kit::Executor executor, int port, std::shared_ptr<PreviewFrameSink> sink);
  ~LocalHTTPForwarder() override;

  kit::Awaitable<void> handle(PreviewTunnelFrame frame) override;
  kit::Awaitable<void> shutDown() override;

  int port() const;

  // ---- the pure rules, exposed for tests ----
  // GET, HEAD, OPTIONS and TRACE, or a content-length of "0": the request starts on its head.
  static bool expectsNoBody(std::string_view method, const PreviewHeaders& headers);
  // The headers sent to the local server (nullopt when the path cannot be a request to
  // localhost:<port>): hop-by-hop, proxy-, connection-named, host, content-length,
  // accept-encoding and expect headers dropped; cookies joined; origin pinned to the local
  // server; "Accept-Encoding: identity" and "Host: localhost:<port>" set.
  static std::optional<PreviewHeaders> requestHeaders(std::string_view path, const PreviewHeaders& headers, int port);
  // The headers sent to the phone: lower-cased, sorted by name, hop-by-hop, proxy-,
  // connection-named and content-length dropped, a loopback location on this port rewritten.
  static PreviewHeaders responseHeaders(std::vector<std::pair<std::string, std::string>> fields, int port);
  static std::string rewriteLocation(std::string_view value, int port);
  // Only these of the phone's headers reach a local WebSocket server (origin pinned).
  static PreviewHeaders webSocketHeaders(const PreviewHeaders& headers, const std::vector<std::string>& protocols, int port);
  // The close code the phone gets for a close code of the local server (nullopt: none).
  static std::optional<int> phoneCloseCode(int localCode);

  struct State;

 private:
  explicit LocalHTTPForwarder(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace mobrel::core
