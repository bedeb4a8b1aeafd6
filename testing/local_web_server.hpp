// A small local web server for the preview tests (Boost.Beast on 127.0.0.1, a free port), the
// kind of server a preview forwards to:
//
// - GET /echo...: 200 with a JSON object of what arrived: "method", "target", "headers"
//   (name -> list of values, names lower-cased) and "body" (any method; the body is read).
// - GET /bytes?n=N: N bytes of a repeating pattern, streamed (chunked) in 64 KiB writes.
// - GET /redirect: 302 to "http://127.0.0.1:<port>/echo?x=1".
// - GET /cookies: two Set-Cookie fields, the first with an expiry date holding a comma.
// - GET /drop: a head promising 100 bytes, 10 bytes, then the connection closes.
// - /ws: a WebSocket echo server; it picks the first offered subprotocol, echoes text as text
//   and binary as binary; the text "close:<code>:<reason>" closes with that code and
//   reason, "big:<n>" answers n binary bytes.
// Every request is counted, and the last WebSocket handshake's headers are kept.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace mobrel::testing {

class LocalWebServer {
 public:
  explicit LocalWebServer(kit::Executor executor);
  ~LocalWebServer();
  LocalWebServer(const LocalWebServer&) = delete;
  LocalWebServer& operator=(const LocalWebServer&) = delete;

  std::uint16_t port() const;
  std::size_t requestCount() const;
  // Headers of the last WebSocket upgrade (names lower-cased, one value each).
  std::map<std::string, std::string> lastUpgradeHeaders() const;
  // The close code and reason the last WebSocket session got from its client (0 if none yet).
  std::pair<int, std::string> lastClientClose() const;
  // Bytes of /bytes answers written so far.
  std::uint64_t bytesWritten() const;
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mobrel::testing
