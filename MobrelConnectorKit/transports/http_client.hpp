// The one HTTP/1.1 client for every outbound call: the relay's REST endpoints, update
// downloads, the desktop bridge's loopback endpoint, the WebSocket transport's status probe,
// and whatever else speaks HTTP to a server.
//
// - TLS verifies the peer certificate against the system's trust store (or a CA bundle given
//   in the configuration, for tests) and the host name, through the process's shared
//   TLSClientContext. Plain http is only for loopback hosts, unless a request asks otherwise.
// - A request that carries credentials (Authorization, Cookie) over plain http goes out only
//   once the listening socket is known to be this user's (see loopback_peer.hpp).
// - Connections are kept alive and reused per origin (scheme, host, port), a few per origin;
//   an idle connection that the server closed is noticed before reuse. A request that fails
//   on a reused connection before any byte of the answer came is sent once more on a new one.
// - Limits: the response head and body are size-capped (the body per request or by the
//   configuration); the connect phase (resolving, TCP, TLS) and the whole exchange have
//   time-outs, and reads and writes may have an idle time-out of their own.
// - Redirects are followed only when the request allows some (maxRedirects), under the same
//   plain-http rule; credentials are dropped when a redirect leaves the origin.
//
// perform() resumes on the caller's executor. Cancelling the caller, or a time-out, abandons
// the exchange at once: nothing of it goes on afterwards (no connection, no request written).
// Every failure is an HTTPClientError; any HTTP status is an answer, not an error.
// The client is safe to share between callers and threads.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"

#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mobrel::kit {

class TLSClientContext;

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  // Set one by one: a later header replaces an earlier one of the same name (any case).
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // The whole exchange, redirects included; nullopt: no limit beyond the others.
  std::optional<Clock::Duration> timeout = std::chrono::seconds(60);
  // Resolving, connecting and the TLS handshake of a new connection.
  Clock::Duration connectTimeout = std::chrono::seconds(30);
  // A single read or write that makes no progress for this long fails.
  std::optional<Clock::Duration> idleTimeout;
  // Largest body kept or handed over; default: the client's.
  std::optional<std::uint64_t> maxBodyBytes;
  int maxRedirects = 0;
  // Only the status and headers are read (the connection is then not reused).
  bool headOnly = false;
  // When set, the body of a 2xx answer is handed here piece by piece instead of kept in the
  // response; other answers' bodies are not read.
  std::function<void(std::string_view)> bodySink;
  // Lets plain http reach hosts off this machine (the developer's own risk).
  bool allowsPlainHTTPOffLoopback = false;
  // Refuses plain http altogether (on redirects too).
  bool requiresHTTPS = false;
};

struct HTTPResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; a repeated name keeps the last
  std::string body;
  std::string url;  // the URL that gave this answer (differs after a redirect)
};

class HTTPClientError : public boost::system::system_error {
 public:
  enum class Kind {
    invalidRequest,    // not an http(s) URL, a header that could end its line
    insecureURL,       // plain http off loopback, or a redirect there
    foreignPeer,       // the loopback port is another user's: credentials not sent
    network,           // resolving, connecting, TLS, reading, writing; a malformed answer
    timedOut,          // a time-out of the request (code: timed_out)
    cancelled,         // the caller was cancelled (code: operation_aborted)
    tooLarge,          // the answer's head or body passed its limit
    tooManyRedirects,
  };
  HTTPClientError(Kind kind, boost::system::error_code code, const std::string& what);
  Kind kind() const noexcept { return kind_; }
  // The text and the code's message ("the request failed: Connection refused"), without the
  // source location and function signature the code carries: the text reaches people.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Kind kind_;
  std::string text_;
};

struct HTTPClientConfiguration {
  // The whole-exchange time-out runs on this clock (default: the real one).
  std::shared_ptr<Clock> clock;
  // PEM file of the certificate authorities to trust instead of the system store (tests).
  std::optional<std::filesystem::path> trustedCertificates;
  std::uint64_t maxBodyBytes = std::uint64_t{32} << 20;
  std::uint32_t maxHeaderBytes = 64 * 1024;
  std::size_t maxIdleConnectionsPerOrigin = 4;
  // An idle connection older than this is closed rather than reused.
  Clock::Duration idleConnectionLifetime = std::chrono::seconds(30);
};

class HTTPClient {
 public:
  using Configuration = HTTPClientConfiguration;
  // Throws std::runtime_error when the trusted certificates cannot be loaded.
  explicit HTTPClient(Executor executor, Configuration configuration = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  Awaitable<HTTPResponse> perform(HTTPRequest request);

  // Idle connections now kept (all origins).
  std::size_t idleConnections() const;
  void closeIdleConnections();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Whether `text` may stand as a header name or value (nothing that could end its line).
bool isSafeHeaderText(std::string_view text) noexcept;

}  // namespace mobrel::kit
