// The DeepSeek Harness web host's request/response side: one HTTP POST per call to
// http://127.0.0.1:<port>/api/<method>, logged in with a freshly signed "dsh-auth-" cookie on
// every request, and the typed operations built on it.
//
// DshWebClient is an immutable value, safe to copy and to use from any task; calls are
// independent and unordered. Failures are thrown: DshWebError for what the web host answered,
// the transport's own error (kit::HTTPClientError for KitDshHTTPTransport) unchanged.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "connectors/deepseek-harness/dsh_records.hpp"
#include "connectors/deepseek-harness/dsh_web_credentials.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mobrel::kit {
class HTTPClient;
class WebSocketTransport;
}  // namespace mobrel::kit

namespace mobrel::connectors::dsh {

class DshWebMux;

struct DshWebEndpoint {
  int port = 0;
  std::string authority() const { return "127.0.0.1:" + std::to_string(port); }
  std::string apiURL(std::string_view method) const { return baseURL() + "/api/" + std::string(method); }
  std::string baseURL() const { return "http://" + authority(); }
  std::string muxURL() const { return "ws://" + authority() + "/api/remote.mux"; }
  bool operator==(const DshWebEndpoint&) const = default;
};

class DshHTTPTransport {
 public:
  virtual ~DshHTTPTransport() = default;
  struct Response {
    int status = 0;
    std::string body;
  };
  virtual kit::Awaitable<Response> post(std::string url, std::map<std::string, std::string> headers, std::string body) = 0;
};

// Over the kit's HTTP client: 15 s per request, no redirects, no cookie store, no proxy; the
// Cookie header goes out only to a listener of this user (checked on the connected socket).
class KitDshHTTPTransport final : public DshHTTPTransport {
 public:
  static constexpr std::chrono::seconds requestTimeout{15};
  explicit KitDshHTTPTransport(std::shared_ptr<kit::HTTPClient> client) : client_(std::move(client)) {}
  kit::Awaitable<Response> post(std::string url, std::map<std::string, std::string> headers, std::string body) override;

 private:
  std::shared_ptr<kit::HTTPClient> client_;
};

class DshWebError : public std::runtime_error {
 public:
  enum class Kind { httpStatus, malformedResponse, remote, streamFailed, unauthorized, disconnected, timeout };

  static DshWebError httpStatus(int status);
  static DshWebError malformedResponse(std::string method);
  static DshWebError remote(std::optional<std::string> code, std::string message);
  static DshWebError streamFailed(std::optional<std::string> code, std::string message);
  static DshWebError unauthorized();
  static DshWebError disconnected();
  static DshWebError timeout();

  Kind kind() const noexcept { return kind_; }
  int status() const noexcept { return status_; }
  const std::string& method() const noexcept { return method_; }
  const std::optional<std::string>& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  // what() is the user's text; this one never holds the host's message.
  std::string logDescription() const;
  bool isHostReported() const noexcept { return kind_ == Kind::remote || kind_ == Kind::streamFailed; }
  bool operator==(const DshWebError& other) const;

 private:
  DshWebError(Kind kind, std::string userText);
  Kind kind_;
  int status_ = 0;
  std::string method_;
  std::optional<std::string> code_;
  std::string message_;
};

struct DshQuestionAnswer {
  std::string id;
  std::vector<std::string> selected;
  std::optional<std::string> custom;

  JSONValue jsonValue() const;
  bool isEmpty() const { return selected.empty() && (!custom || custom->empty()); }
  bool operator==(const DshQuestionAnswer&) const = default;
};

class DshWebClient {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  // Each request's cookie is minted for it and expires soon after (the host checks expiry).
  static constexpr std::chrono::seconds cookieLifetime{60};
  static constexpr std::int64_t latestSeq = 9007199254740991;

  DshWebClient(DshWebEndpoint endpoint, DshWebSecret secret, std::shared_ptr<DshHTTPTransport> http, Now now);

  const DshWebEndpoint& endpoint() const noexcept { return endpoint_; }
  std::string cookieHeader() const;

  kit::Awaitable<JSONValue> call(std::string method, JSONValue args) const;

  kit::Awaitable<void> createSession(std::string sessionId, std::string path) const;
  kit::Awaitable<bool> prompt(std::string sessionId, std::string text, std::string requestId) const;
  kit::Awaitable<void> cancel(std::string sessionId) const;
  kit::Awaitable<std::vector<DshWebSessionSummary>> listSessions() const;
  struct Page {
    std::vector<DshSessionEvent> records;
    bool hasMore = false;
  };
  kit::Awaitable<Page> page(std::string sessionId, std::int64_t throughSeq, std::optional<std::int64_t> beforeSeq,
                            std::int64_t maxMessages) const;
  // The newest page; a "past cursor" refusal is retried once at the cursor it names.
  kit::Awaitable<Page> latestPage(std::string sessionId, std::int64_t maxMessages) const;
  kit::Awaitable<void> postEventResult(std::string clientId, std::string eventId, JSONValue value) const;
  kit::Awaitable<void> answerApproval(std::string clientId, std::string eventId, bool allow) const;
  kit::Awaitable<void> answerQuestions(std::string clientId, std::string eventId,
                                       std::vector<DshQuestionAnswer> answers) const;
  kit::Awaitable<void> answerQuestions(std::string clientId, std::string eventId,
                                       std::map<std::string, std::vector<std::string>> selections) const;

  static std::optional<std::int64_t> cursorFromPastCursorError(std::string_view message);

  // A multiplexer for this host whose every connection attempt carries a fresh cookie.
  std::shared_ptr<DshWebMux> makeMux(kit::Executor executor, std::shared_ptr<kit::WebSocketTransport> transport) const;

 private:
  DshWebEndpoint endpoint_;
  DshWebSecret secret_;
  std::shared_ptr<DshHTTPTransport> http_;
  Now now_;
};

// A random UUID in its upper-case text form.
std::string randomUUIDText();

}  // namespace mobrel::connectors::dsh
