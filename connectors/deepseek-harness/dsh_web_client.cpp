#include "connectors/deepseek-harness/dsh_web_client.hpp"

#include "MobrelConnectorKit/transports/http_client.hpp"
#include "connectors/deepseek-harness/dsh_web_mux.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace mobrel::connectors::dsh {

std::string randomUUIDText() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// MARK: transport

kit::Awaitable<DshHTTPTransport::Response> KitDshHTTPTransport::post(std::string url,
                                                                      std::map<std::string, std::string> headers,
                                                                      std::string body) {
  kit::HTTPRequest request;
  request.method = "POST";
  request.url = std::move(url);
  for (auto& [name, value] : headers) request.headers.emplace_back(name, std::move(value));
  request.body = std::move(body);
  request.timeout = requestTimeout;
  request.connectTimeout = requestTimeout;
  request.maxRedirects = 0;
  const auto response = co_await client_->perform(std::move(request));
  co_return Response{response.status, response.body};
}

// MARK: errors

DshWebError::DshWebError(Kind kind, std::string userText) : std::runtime_error(std::move(userText)), kind_(kind) {}

DshWebError DshWebError::httpStatus(int status) {
  DshWebError error(Kind::httpStatus, "DeepSeek Harness 网页端返回 HTTP " + std::to_string(status));
  error.status_ = status;
  return error;
}
DshWebError DshWebError::malformedResponse(std::string method) {
  DshWebError error(Kind::malformedResponse, "看不懂 DeepSeek Harness 网页端的回应：" + method);
  error.method_ = std::move(method);
  return error;
}
DshWebError DshWebError::remote(std::optional<std::string> code, std::string message) {
  DshWebError error(Kind::remote, message);
  error.code_ = std::move(code);
  error.message_ = std::move(message);
  return error;
}
DshWebError DshWebError::streamFailed(std::optional<std::string> code, std::string message) {
  DshWebError error(Kind::streamFailed, message);
  error.code_ = std::move(code);
  error.message_ = std::move(message);
  return error;
}
DshWebError DshWebError::unauthorized() { return {Kind::unauthorized, "DeepSeek Harness 网页端拒绝了 Mobrel 的登录"}; }
DshWebError DshWebError::disconnected() { return {Kind::disconnected, "和 DeepSeek Harness 网页端的连接断开了"}; }
DshWebError DshWebError::timeout() { return {Kind::timeout, "DeepSeek Harness 网页端没有及时回应"}; }

std::string DshWebError::logDescription() const {
  switch (kind_) {
    case Kind::httpStatus: return "http " + std::to_string(status_);
    case Kind::malformedResponse: return "malformed " + method_;
    case Kind::remote: return "remote " + code_.value_or("?");
    case Kind::streamFailed: return "stream " + code_.value_or("?");
    case Kind::unauthorized: return "unauthorized";
    case Kind::disconnected: return "disconnected";
    case Kind::timeout: return "timeout";
  }
  return "?";
}

bool DshWebError::operator==(const DshWebError& other) const {
  return kind_ == other.kind_ && status_ == other.status_ && method_ == other.method_ && code_ == other.code_ &&
         message_ == other.message_;
}

// MARK: answers

JSONValue DshQuestionAnswer::jsonValue() const {
  JSONValue::Array labels(selected.begin(), selected.end());
  auto value = JSONValue::object({{"id", id}, {"selected", std::move(labels)}});
  if (custom) value.set("custom", *custom);
  return value;
}

// MARK: client

DshWebClient::DshWebClient(DshWebEndpoint endpoint, DshWebSecret secret, std::shared_ptr<DshHTTPTransport> http, Now now)
    : endpoint_(endpoint), secret_(std::move(secret)), http_(std::move(http)), now_(std::move(now)) {}

std::string DshWebClient::cookieHeader() const {
  return DshWebCookie::header(secret_, endpoint_.authority(), now_(), cookieLifetime);
}

kit::Awaitable<JSONValue> DshWebClient::call(std::string method, JSONValue args) const {
  JSONValue wrapped = method == "$events/result" ? std::move(args)
                      : method == "session/list" ? JSONValue::object({{"_request", std::move(args)}})
                                                 : JSONValue::object({{"request", std::move(args)}});
  const auto envelope = JSONValue::object({{"type", "client-request"},
                                           {"rpcId", randomUUIDText()},
                                           {"method", method},
                                           {"payload", JSONValue::object({{"args", std::move(wrapped)}})}});
  std::map<std::string, std::string> headers{{"Cookie", cookieHeader()}, {"Content-Type", "application/json"}};
  const auto response = co_await http_->post(endpoint_.apiURL(method), std::move(headers), envelope.jsonText());
  if (response.status == 401 || response.status == 403) throw DshWebError::unauthorized();
  if (response.status < 200 || response.status > 299) throw DshWebError::httpStatus(response.status);
  JSONValue body;
  try {
    body = JSONValue::parse(response.body);
  } catch (...) {
    throw DshWebError::malformedResponse(method);
  }
  const auto* result = body["result"];
  if (result == nullptr) throw DshWebError::malformedResponse(method);
  const auto* ok = (*result)["ok"];
  if (ok == nullptr || ok->kind() != JSONValue::Kind::boolean) throw DshWebError::malformedResponse(method);
  if (*ok->boolValue()) {
    const auto* value = (*result)["value"];
    co_return value != nullptr ? *value : JSONValue();
  }
  throw DshWebError::remote(DshJSON::string(result->lookup({"error", "code"})),
                            DshJSON::string(result->lookup({"error", "message"})).value_or("DeepSeek Harness 报错"));
}

kit::Awaitable<void> DshWebClient::createSession(std::string sessionId, std::string path) const {
  const auto workspace = co_await call("workspace/create", JSONValue::object({{"path", std::move(path)}}));
  const auto workspaceId = DshJSON::nonEmptyString(workspace.lookup({"workspace", "workspaceId"}));
  if (!workspaceId) throw DshWebError::malformedResponse("workspace/create");
  const auto created =
      co_await call("session/create", JSONValue::object({{"sessionId", sessionId}, {"workspaceId", *workspaceId}}));
  if (DshJSON::string(created["sessionId"]) != sessionId) throw DshWebError::malformedResponse("session/create");
}

kit::Awaitable<bool> DshWebClient::prompt(std::string sessionId, std::string text, std::string requestId) const {
  auto content = JSONValue::array({JSONValue::object({{"type", "text"}, {"text", std::move(text)}})});
  const auto result = co_await call("session/prompt", JSONValue::object({{"requestId", std::move(requestId)},
                                                                         {"sessionId", std::move(sessionId)},
                                                                         {"mode", "queue"},
                                                                         {"content", std::move(content)}}));
  const auto* accepted = result["accepted"];
  if (accepted == nullptr || accepted->kind() != JSONValue::Kind::boolean) co_return true;
  co_return *accepted->boolValue();
}

kit::Awaitable<void> DshWebClient::cancel(std::string sessionId) const {
  co_await call("session/cancel", JSONValue::object({{"sessionId", std::move(sessionId)}}));
}

kit::Awaitable<std::vector<DshWebSessionSummary>> DshWebClient::listSessions() const {
  const auto result = co_await call("session/list", JSONValue::object());
  const auto* items = result["items"];
  if (items == nullptr || items->arrayValue() == nullptr) throw DshWebError::malformedResponse("session/list");
  std::vector<DshWebSessionSummary> out;
  for (const auto& item : *items->arrayValue()) {
    if (auto summary = DshWebSessionSummary::decode(item)) out.push_back(std::move(*summary));
  }
  co_return out;
}

kit::Awaitable<DshWebClient::Page> DshWebClient::page(std::string sessionId, std::int64_t throughSeq,
                                                      std::optional<std::int64_t> beforeSeq,
                                                      std::int64_t maxMessages) const {
  auto args = JSONValue::object({{"address", JSONValue::object({{"kind", "session"}, {"sessionId", std::move(sessionId)}})},
                                 {"throughSeq", throughSeq},
                                 {"maxMessages", maxMessages}});
  if (beforeSeq) args.set("beforeSeq", *beforeSeq);
  const auto result = co_await call("session/page", std::move(args));
  const auto* records = result["records"];
  if (records == nullptr || records->arrayValue() == nullptr) throw DshWebError::malformedResponse("session/page");
  Page page;
  for (const auto& record : *records->arrayValue()) {
    if (auto event = DshSessionEvent::decode(record)) page.records.push_back(std::move(*event));
  }
  page.hasMore = DshJSON::boolean(result["hasMore"]);
  co_return page;
}

kit::Awaitable<DshWebClient::Page> DshWebClient::latestPage(std::string sessionId, std::int64_t maxMessages) const {
  std::optional<std::int64_t> cursor;
  try {
    co_return co_await page(sessionId, latestSeq, std::nullopt, maxMessages);
  } catch (const DshWebError& error) {
    if (error.kind() != DshWebError::Kind::remote || error.code() != "gateway/bad-request") throw;
    cursor = cursorFromPastCursorError(error.message());
    if (!cursor) throw;
  }
  if (*cursor < 0) co_return Page{};
  co_return co_await page(std::move(sessionId), *cursor, std::nullopt, maxMessages);
}

kit::Awaitable<void> DshWebClient::postEventResult(std::string clientId, std::string eventId, JSONValue value) const {
  co_await call("$events/result",
                JSONValue::object({{"clientId", std::move(clientId)},
                                   {"eventId", std::move(eventId)},
                                   {"outcome", JSONValue::object({{"kind", "result"}, {"value", std::move(value)}})}}));
}

kit::Awaitable<void> DshWebClient::answerApproval(std::string clientId, std::string eventId, bool allow) const {
  co_await postEventResult(std::move(clientId), std::move(eventId), allow ? "allowed-once" : "rejected");
}

kit::Awaitable<void> DshWebClient::answerQuestions(std::string clientId, std::string eventId,
                                                   std::vector<DshQuestionAnswer> answers) const {
  JSONValue::Array list;
  for (const auto& answer : answers) list.push_back(answer.jsonValue());
  co_await postEventResult(std::move(clientId), std::move(eventId), JSONValue::object({{"answers", std::move(list)}}));
}

kit::Awaitable<void> DshWebClient::answerQuestions(std::string clientId, std::string eventId,
                                                   std::map<std::string, std::vector<std::string>> selections) const {
  std::vector<DshQuestionAnswer> answers;
  for (auto& [id, labels] : selections) answers.push_back({id, std::move(labels), std::nullopt});  // map: ascending ids
  co_await answerQuestions(std::move(clientId), std::move(eventId), std::move(answers));
}

std::optional<std::int64_t> DshWebClient::cursorFromPastCursorError(std::string_view message) {
  static constexpr std::string_view kMarker = "past cursor ";
  const auto at = message.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = message.substr(at + kMarker.size());
  std::size_t n = 0;
  while (n < rest.size() && (rest[n] == '-' || (rest[n] >= '0' && rest[n] <= '9'))) ++n;
  const auto run = rest.substr(0, n);
  if (run.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  if (ec != std::errc() || ptr != run.data() + run.size()) return std::nullopt;
  return value;
}

std::shared_ptr<DshWebMux> DshWebClient::makeMux(kit::Executor executor,
                                                 std::shared_ptr<kit::WebSocketTransport> transport) const {
  auto copy = *this;
  return DshWebMux::make(std::move(executor), endpoint_, [copy] { return copy.cookieHeader(); }, std::move(transport));
}

}  // namespace mobrel::connectors::dsh
