// The agent's small loopback HTTP/1.1 server (the Claude hook route, the local tool service,
// the Codex desktop bridge endpoint).
//
// It listens on 127.0.0.1 only and refuses peers that are not on loopback. Every connection
// carries exactly one POST: the server reads the head and exactly Content-Length body bytes
// (under a read deadline), checks the optional shared secret, hands the request to the
// owner's handler, writes one response with "Connection: close" and closes. There is no route
// table: the handler looks at the path and checks its own credentials. A handler may park a
// request (a Hold) and answer it later; a parked request has no read deadline.
//
// Threading: start() and stop() may be called from any thread (state is guarded by a
// mutex; neither blocks on the network). Each connection runs as its own coroutine on its
// own strand; the handler and the error responder are called from there, concurrently for
// different connections, so both must be safe to call concurrently. start() resumes on the
// caller's executor.
//
// The state directory, the port file and the secret file are described with their
// operations below.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace mobrel::kit {

class LocalHookServer : public std::enable_shared_from_this<LocalHookServer> {
 public:
  // ---- Requests and responses ----

  struct Request {
    std::string method;  // upper-cased; always "POST" for a request that reaches a handler
    std::string target;  // exactly as sent, query included
    std::string path;    // target up to its first "?", not decoded
    std::map<std::string, std::string, std::less<>> headers;  // names lower-cased, values trimmed; last wins
    std::string body;                                         // exactly Content-Length bytes

    // Value for a header name in any case, or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    // The body as UTF-8, ill-formed sequences replaced by U+FFFD.
    std::string bodyText() const;
  };

  struct Response {
    int status = 200;
    std::optional<std::string> contentType;
    std::string body;

    static Response json(std::string_view text);
    static Response jsonData(std::string bytes);
    static Response text(int status, std::string_view text);
    static Response noContent();          // 204
    static Response serviceUnavailable(); // 503, empty
    static Response forbidden();          // 403, empty
    bool operator==(const Response&) const = default;
  };

  // A parked request. The owner keeps it, returns it from the handler, and later calls
  // resolve(). The first of resolve, the time-out (answered with fallback()), the peer going
  // away or stop() (both answered 503) decides the response; later ones find it answered.
  class Hold {
   public:
    using Fallback = std::function<Response()>;
    static std::shared_ptr<Hold> make(std::chrono::steady_clock::duration timeout, Fallback fallback);

    // True when this call answered the request.
    bool resolve(Response response) { return box_->resumeReturning(std::move(response)); }
    // The response, once decided (a failed box counts as 503). Awaited by the server, once.
    Awaitable<Response> wait();

    std::chrono::steady_clock::duration timeout() const { return timeout_; }
    Response fallback() const { return fallback_ ? fallback_() : Response::serviceUnavailable(); }

   private:
    Hold(std::chrono::steady_clock::duration timeout, Fallback fallback)
        : timeout_(timeout), fallback_(std::move(fallback)), box_(OneShotContinuation<Response>::make()) {}
    std::chrono::steady_clock::duration timeout_;
    Fallback fallback_;
    std::shared_ptr<OneShotContinuation<Response>> box_;
  };

  // What the handler answers: a response now, or a parked request.
  class Reply {
   public:
    static Reply now(Response response) { return Reply(std::move(response)); }
    static Reply hold(std::shared_ptr<Hold> hold) { return Reply(std::move(hold)); }
    const Response* response() const { return std::get_if<Response>(&value_); }
    const std::shared_ptr<Hold>* parked() const { return std::get_if<std::shared_ptr<Hold>>(&value_); }

   private:
    explicit Reply(std::variant<Response, std::shared_ptr<Hold>> value) : value_(std::move(value)) {}
    std::variant<Response, std::shared_ptr<Hold>> value_;
  };

  // The error of start().
  class Failure : public std::runtime_error {
   public:
    enum class Kind { listenerFailed, alreadyRunning, noPortAssigned };
    static Failure listenerFailed(std::string description) { return Failure(Kind::listenerFailed, std::move(description)); }
    static Failure alreadyRunning() { return Failure(Kind::alreadyRunning, {}); }
    static Failure noPortAssigned() { return Failure(Kind::noPortAssigned, {}); }
    Kind kind() const noexcept { return kind_; }
    const std::string& description() const noexcept { return description_; }
    bool operator==(const Failure& other) const { return kind_ == other.kind_ && description_ == other.description_; }

   private:
    Failure(Kind kind, std::string description);
    Kind kind_;
    std::string description_;
  };

  // A malformed request: its status and message go to the error responder.
  class BadRequest : public std::runtime_error {
   public:
    BadRequest(int status, std::string message);
    int status() const noexcept { return status_; }
    const std::string& message() const noexcept { return message_; }

   private:
    int status_;
    std::string message_;
  };

  // A per-run secret that every request must carry in the "X-Mobrel-Hook-Secret" header.
  // A request without it, or with another value, is refused 403. (There is deliberately no
  // mode that lets a request without the header through: a secret that may be left out
  // protects nothing.)
  struct SharedSecret {
    static constexpr std::string_view defaultFileName = "agent-secret.curlrc";
    enum class Enforcement { required };
    std::string fileName = std::string(defaultFileName);
    Enforcement enforcement = Enforcement::required;
    bool operator==(const SharedSecret&) const = default;
  };

  using Handler = std::function<Awaitable<Reply>(Request)>;
  using ErrorResponder = std::function<Response(int status, const std::string& message)>;

  // ---- Constants ----

  static constexpr std::chrono::seconds defaultHoldTimeout{1800};
  static constexpr std::size_t defaultMaxBodyBytes = 1'048'576;
  static constexpr std::string_view secretHeaderName = "X-Mobrel-Hook-Secret";
  static constexpr std::string_view secretFileName = "agent-secret.curlrc";
  static constexpr std::string_view defaultPortFileName = "agent.json";
  // A head (request line and headers) may be at most this long.
  static constexpr std::size_t kMaxHeadBytes = 16'384;
  // The head and body of a request must arrive within this time of the connection's accept.
  static constexpr std::chrono::seconds kDefaultReadTimeout{30};
  // Connections beyond this many (parked ones included) are refused at accept.
  static constexpr std::size_t kDefaultMaxConnections = 256;

  struct Configuration {
    // Where the port file and the secret file go (the Claude hook server passes
    // defaultSupportDirectory()).
    std::filesystem::path supportDirectory;
    // When set, the bound port is published in this file after each start and removed at stop.
    std::optional<std::string> portFileName;
    // A request whose Content-Length exceeds this is refused 413 before its body is read.
    std::size_t maxBodyBytes = defaultMaxBodyBytes;
    // When set, exactly this port on 127.0.0.1; otherwise any free port.
    std::optional<std::uint16_t> requestedPort;
    std::optional<SharedSecret> sharedSecret;
    // Builds the answer to a malformed request (called once per such request).
    ErrorResponder errorResponder;
    // Called once for each request that parsed and passed the secret check.
    Handler handler;
    // Hold time-outs and read deadlines run on this clock (default: the real one).
    std::shared_ptr<Clock> clock;
    std::chrono::steady_clock::duration readTimeout = kDefaultReadTimeout;
    std::size_t maxConnections = kDefaultMaxConnections;
  };

  // Nothing is bound and no file is touched until start().
  static std::shared_ptr<LocalHookServer> create(Executor executor, Configuration configuration);
  ~LocalHookServer();
  LocalHookServer(const LocalHookServer&) = delete;
  LocalHookServer& operator=(const LocalHookServer&) = delete;

  // Binds 127.0.0.1 (the requested port, or any), makes a new secret when one is
  // configured, writes the secret file and the port file (failures there are logged and do
  // not fail the start) and returns the bound port, never 0. Throws Failure.
  Awaitable<std::uint16_t> start();
  // Stops listening, cancels every open connection (parked requests are answered 503),
  // removes the port file and the secret file and forgets the secret. Any state; never fails.
  void stop();
  // The bound port while running.
  std::optional<std::uint16_t> port() const;
  // Connections open now (being read, in the handler, parked or being answered).
  std::size_t liveConnections() const;

  // ---- Secret, port file and state directory ----

  // The agent's state directory: $XDG_DATA_HOME/Mobrel (default ~/.local/share/Mobrel).
  // Not created here.
  static std::filesystem::path defaultSupportDirectory();
  std::optional<std::filesystem::path> portFileURL() const;
  std::optional<std::filesystem::path> secretFileURL() const;
  // 64 lowercase hexadecimal characters from the system's secure random source.
  static std::string makeSecret();
  // Constant-time comparison (the length is not secret).
  static bool secretsMatch(std::string_view a, std::string_view b);
  // nullopt: accept; otherwise the response to send instead of calling the handler.
  std::optional<Response> checkSecret(const Request& request) const;
  // The current run's secret (nullopt before start, after stop, without a shared secret).
  std::optional<std::string> activeSecret() const;

  // ---- Helpers shared with other owners ----

  // Whether a host text names this machine's loopback: "localhost" in any case, 127.0.0.0/8,
  // ::1 and the IPv4-mapped 127.x (a "%zone" suffix is ignored).
  static bool isLoopbackHost(std::string_view host);
  // The wire form of a response (HTTP/1.1, "Connection: close"; a 204 has no body).
  static std::string encodeResponse(const Response& response);
  static std::string_view reasonPhrase(int status);

  struct Impl;

 private:
  LocalHookServer(Executor executor, Configuration configuration);
  std::shared_ptr<Impl> impl_;
};

}  // namespace mobrel::kit
