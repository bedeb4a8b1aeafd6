#include "MobrelAgentCore/relay/relay_api.hpp"

#include "MobrelConnectorKit/transports/http_client.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelProtocol/Sealing/sealer.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/Sealing/sealing_error.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/protocol_version.hpp"
#include "platform/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

namespace mobrel::core {

namespace {

constexpr std::size_t kMaxPathIdLength = 128;
constexpr std::string_view kNoGroupKey = "这台电脑还没有组密钥，请重新配对手机";
constexpr std::string_view kUploadUnopenable = "图片解不开（组密钥不一致或内容被改动过）";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Target {
  bool secure = false;
  std::string host;
  std::string port;
  std::string hostHeader;
  std::string resource;
  bool hostIsAddress = false;
};

std::optional<Target> parseTarget(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  Target target;
  const std::string scheme = lowercased(parsed->scheme());
  if (scheme == "https") {
    target.secure = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  target.hostIsAddress = parsed->host_type() == boost::urls::host_type::ipv4 ||
                         parsed->host_type() == boost::urls::host_type::ipv6;
  target.host = parsed->host_address();
  target.port = parsed->has_port() ? std::string(parsed->port()) : std::string(target.secure ? "443" : "80");
  target.hostHeader = std::string(parsed->encoded_host()) + (parsed->has_port() ? ":" + std::string(parsed->port()) : "");
  target.resource = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target.resource += "?" + std::string(parsed->encoded_query());
  return target;
}

}  // namespace

// ---- the HTTP session ----

struct UncachedURLSession::Shared {
  Shared(kit::Executor executor, const Configuration& configuration)
      : client(std::move(executor), kit::HTTPClientConfiguration{.trustedCertificates = configuration.trustedCertificates,
                                                                 .maxBodyBytes = configuration.maxResponseBytes}) {}
  kit::HTTPClient client;
};

UncachedURLSession::UncachedURLSession(kit::Executor executor, Configuration configuration)
    : shared_(std::make_shared<Shared>(std::move(executor), configuration)) {}

UncachedURLSession::~UncachedURLSession() = default;

kit::Awaitable<RelayHTTPResponse> UncachedURLSession::perform(RelayHTTPRequest request) {
  auto shared = shared_;
  kit::HTTPRequest call;
  call.method = std::move(request.method);
  call.url = std::move(request.url);
  call.headers.emplace_back("Cache-Control", "no-cache");
  for (auto& header : request.headers) call.headers.push_back(std::move(header));
  call.body = std::move(request.body);
  call.timeout = request.timeout;
  call.connectTimeout = request.timeout;
  // The plain-http rule is the REST client's (it may allow a developer's own relay).
  call.allowsPlainHTTPOffLoopback = true;
  auto reply = co_await shared->client.perform(std::move(call));
  co_return RelayHTTPResponse{.status = reply.status, .headers = std::move(reply.headers), .body = std::move(reply.body)};
}

// ---- errors ----

RelayAPIError::RelayAPIError(int status, std::string body)
    : std::runtime_error("relay HTTP " + std::to_string(status) + ": " + body), status_(status), body_(std::move(body)) {}

// ---- the client ----

RelayAPI::RelayAPI(std::string baseURL, std::shared_ptr<RelayHTTPSession> session)
    : baseURL_(std::move(baseURL)), session_(std::move(session)) {}

RelayAPI::Headers RelayAPI::pairHeaders(std::string_view pairId, std::string_view clientToken) {
  return {{"Authorization", "Bearer " + std::string(clientToken)}, {"X-Pair-Id", std::string(pairId)}};
}

bool RelayAPI::isSafePathId(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxPathIdLength || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
  });
}

// Nothing listens at the address, or nothing answers there in time (a malformed answer is a
// relay that answered).
bool RelayAPI::isUnanswered(const std::exception& failure) noexcept {
  namespace errors = boost::asio::error;
  const auto* error = dynamic_cast<const kit::HTTPClientError*>(&failure);
  if (!error) return false;
  if (error->kind() == kit::HTTPClientError::Kind::timedOut) return true;
  if (error->kind() != kit::HTTPClientError::Kind::network) return false;
  const auto code = error->code();
  return code == errors::connection_refused || code == errors::host_unreachable || code == errors::network_unreachable ||
         code == errors::host_not_found || code == errors::host_not_found_try_again || code == errors::timed_out;
}

bool RelayAPI::allowsAddress(std::string_view url, bool developerMode) noexcept {
  const auto target = parseTarget(url);
  if (!target) return false;
  return target->secure || developerMode || kit::LocalHookServer::isLoopbackHost(target->host);
}

namespace {

std::optional<protocol::PairKey> groupKeyOf(const RelayCredentials& credentials) {
  if (!credentials.pairKey) return std::nullopt;
  return protocol::PairKey::decode(*credentials.pairKey);
}

protocol::Sealer contentSealer(const RelayCredentials& credentials) {
  const auto key = groupKeyOf(credentials);
  if (!key) throw RelayAPIError(0, std::string(kNoGroupKey));
  return protocol::Sealer(key->key(protocol::PairKey::Purpose::content), protocol::Sealer::randomNonce());
}

void checkPathId(std::string_view id) {
  if (!RelayAPI::isSafePathId(id)) throw RelayAPIError(0, "id 含有不允许的字符，未发送请求");
}

[[noreturn]] void failWith(const RelayAPI::Raw& raw) { throw RelayAPIError(raw.status, kit::decodeUTF8Lossy(raw.body)); }

template <class T>
T decodeBody(const RelayAPI::Raw& raw) {
  return protocol::decodeRelayBody<T>(raw.body);
}

std::string encodeBody(const boost::json::value& value) { return protocol::ProtocolJSON::encode(value); }


// g++ 12 cannot keep the braced temporaries of a co_await operand in a coroutine frame
// ("array used as initializer"), so the path is given as text and split here.
kit::Awaitable<RelayAPI::Raw> call(const RelayAPI& api, std::string_view method, std::string_view fixedPath,
                                   std::optional<std::string> lastComponent, std::map<std::string, std::string> query,
                                   std::optional<std::string> body, std::string_view contentType,
                                   RelayAPI::Headers headers) {
  std::vector<std::string> components;
  for (std::size_t start = 0; start <= fixedPath.size();) {
    const auto end = std::min(fixedPath.find('/', start), fixedPath.size());
    components.emplace_back(fixedPath.substr(start, end - start));
    start = end + 1;
  }
  if (lastComponent) components.push_back(std::move(*lastComponent));
  return api.perform(std::string(method), std::move(components), std::move(query), std::move(body), contentType,
                     std::move(headers));
}

// The coroutines take the client by value: an operation may outlive the RelayAPI it was
// called on.
kit::Awaitable<protocol::AgentDevicesResponse> doDevices(RelayAPI api, RelayCredentials credentials) {
  auto raw = co_await call(api, "GET", "agent/devices", std::nullopt, {}, std::nullopt, RelayAPI::jsonContentType,
                                  credentials.agentHeaders());
  if (raw.status != 200) failWith(raw);
  co_return decodeBody<protocol::AgentDevicesResponse>(raw);
}

kit::Awaitable<void> doRemoveClient(RelayAPI api, std::string clientId, RelayCredentials credentials) {
  checkPathId(clientId);
  auto raw = co_await call(api, "DELETE", "pair/clients", clientId, {}, std::nullopt, RelayAPI::jsonContentType,
                                  credentials.agentHeaders());
  if (raw.status != 204) failWith(raw);
}

kit::Awaitable<protocol::AgentInviteResponse> doInvite(RelayAPI api, RelayCredentials credentials) {
  auto raw = co_await call(api, "POST", "agent/invite", std::nullopt, {}, std::nullopt, RelayAPI::jsonContentType,
                                  credentials.agentHeaders());
  if (raw.status != 201) failWith(raw);
  co_return decodeBody<protocol::AgentInviteResponse>(raw);
}

kit::Awaitable<protocol::AgentRegisterResponse> doRegister(RelayAPI api) {
  auto raw = co_await call(api, "POST", "agent/register", std::nullopt, {}, std::nullopt, RelayAPI::jsonContentType, {});
  if (raw.status != 201) failWith(raw);
  co_return decodeBody<protocol::AgentRegisterResponse>(raw);
}

kit::Awaitable<void> doRevoke(RelayAPI api, RelayAPI::Headers headers) {
  auto raw = co_await call(api, "POST", "pair/revoke", std::nullopt, {}, std::nullopt, RelayAPI::jsonContentType,
                                  std::move(headers));
  if (raw.status != 204) failWith(raw);
}

kit::Awaitable<FetchedUpload> doFetchUpload(RelayAPI api, std::string uploadId, RelayCredentials credentials) {
  checkPathId(uploadId);
  auto raw = co_await call(api, "GET", "agent/uploads", uploadId, {}, std::nullopt, RelayAPI::jsonContentType,
                                  credentials.agentHeaders());
  if (raw.status == 404) throw RelayAPIError(404, "图片已过期或不存在");
  if (raw.status != 200) failWith(raw);
  auto data = RelayAPI::openUpload(protocol::asBytes(raw.body), uploadId, credentials);
  co_return FetchedUpload{std::move(data), std::string(RelayAPI::uploadContentType)};
}

kit::Awaitable<protocol::ArtifactUploadResponse> doUploadArtifact(RelayAPI api, std::string artifactId,
                                                                  protocol::Bytes data, RelayCredentials credentials) {
  checkPathId(artifactId);
  // Up to 10 MiB: the blob is sealed straight into the body that goes out (the HTTP client
  // sends it from there without a copy) and the plain bytes are let go at once, so an upload
  // holds two copies of the file only while it is sealed, and one while it is sent.
  const auto size = data.size();
  std::string body;
  {
    const auto sealer = contentSealer(credentials);
    body.resize(protocol::Sealer::minimumBlobSize + size);
    sealer.sealDataInto(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()), data,
                        protocol::SealingContext::artifact(credentials.agentId, artifactId));
    protocol::Bytes().swap(data);
  }
  auto raw = co_await call(api, "PUT", "agent/artifacts", artifactId, {}, std::move(body), RelayAPI::uploadContentType,
                           credentials.agentHeaders());
  if (raw.status == 413) throw RelayAPIError(413, "文件超过 Relay 的 10 MiB 上限");
  if (raw.status != 200 && raw.status != 201) failWith(raw);
  auto reply = decodeBody<protocol::ArtifactUploadResponse>(raw);
  reply.size = static_cast<std::int64_t>(size);
  co_return reply;
}

kit::Awaitable<protocol::PairClaimResponse> doClaim(RelayAPI api, protocol::PairClaimRequest request) {
  auto raw = co_await call(api, "POST", "pair/claim", std::nullopt, {}, encodeBody(request.toJSON()), RelayAPI::jsonContentType,
                                  {});
  if (raw.status != 201) failWith(raw);
  co_return decodeBody<protocol::PairClaimResponse>(raw);
}

kit::Awaitable<protocol::PairAgentsResponse> doPairAgents(RelayAPI api, std::string code, protocol::KeyEnvelope envelope,
                                                          std::string pairId, std::string clientToken) {
  protocol::PairClaimRequest request{.code = std::move(code), .sealedName = std::nullopt, .keyEnvelope = std::move(envelope)};
  auto raw = co_await call(api, "POST", "pair/agents", std::nullopt, {}, encodeBody(request.toJSON()), RelayAPI::jsonContentType,
                                  RelayAPI::pairHeaders(pairId, clientToken));
  if (raw.status != 201) failWith(raw);
  co_return decodeBody<protocol::PairAgentsResponse>(raw);
}

kit::Awaitable<std::optional<protocol::SealedSnapshot>> doSnapshot(RelayAPI api, std::string pairId,
                                                                   std::string clientToken, std::int64_t since) {
  std::map<std::string, std::string> query;
  query.emplace("since", std::to_string(since));
  auto raw = co_await call(api, "GET", "client/snapshot", std::nullopt, std::move(query), std::nullopt,
                                  RelayAPI::jsonContentType, RelayAPI::pairHeaders(pairId, clientToken));
  if (raw.status == 304) co_return std::nullopt;
  if (raw.status != 200) failWith(raw);
  const auto root = protocol::ProtocolJSON::parse(raw.body, protocol::RelayBodyLimits::maxDepth);
  if (root.is_null()) co_return std::nullopt;
  co_return decodeBody<protocol::SealedSnapshot>(raw);
}

kit::Awaitable<protocol::CommandAccepted> doSendCommand(RelayAPI api, protocol::SealedCommand command,
                                                        std::string pairId, std::string clientToken) {
  auto raw = co_await call(api, "POST", "client/commands", std::nullopt, {}, encodeBody(command.toJSON()),
                                  RelayAPI::jsonContentType, RelayAPI::pairHeaders(pairId, clientToken));
  if (raw.status != 202) failWith(raw);
  co_return decodeBody<protocol::CommandAccepted>(raw);
}

kit::Awaitable<RelayAPI::Raw> doPerform(std::string baseURL, std::shared_ptr<RelayHTTPSession> session,
                                        std::string method, std::vector<std::string> path,
                                        std::map<std::string, std::string> query, std::optional<std::string> body,
                                        std::string contentType, RelayAPI::Headers headers) {
  auto parsed = boost::urls::parse_absolute_uri(baseURL);
  if (!parsed) throw RelayAPIError(0, "Relay 地址不是有效的 URL");
  if (!RelayAPI::allowsAddress(baseURL, platform::developerMode())) {
    throw RelayAPIError(0, "Relay 地址必须使用 https（明文 http 只允许本机地址）");
  }
  boost::urls::url url(*parsed);
  if (lowercased(url.scheme()) == "http" && !RelayAPI::allowsAddress(baseURL, false)) {
    platform::log("relayapi")->warn("developer mode: sending relay credentials over plain http to {}", url.encoded_host());
  }
  auto segments = url.segments();
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  for (const auto& component : path) segments.push_back(component);
  url.set_path_absolute(true);
  if (!query.empty()) {
    auto params = url.params();
    params.clear();
    for (const auto& [name, value] : query) params.append({name, value});
  }

  RelayHTTPRequest request;
  request.method = std::move(method);
  request.url = std::string(url.buffer());
  request.timeout = RelayAPI::requestTimeout;
  auto setHeader = [&](std::string name, std::string value) {
    auto found = std::find_if(request.headers.begin(), request.headers.end(),
                              [&](const auto& entry) { return equalsIgnoringCase(entry.first, name); });
    if (found != request.headers.end()) {
      found->second = std::move(value);
    } else {
      request.headers.emplace_back(std::move(name), std::move(value));
    }
  };
  if (body) setHeader("Content-Type", std::move(contentType));
  for (const auto& [name, value] : protocol::ProtocolVersion::requestHeaders) setHeader(std::string(name), std::string(value));
  for (auto& [name, value] : headers) setHeader(name, value);
  request.body = std::move(body);

  RelayHTTPResponse reply;
  try {
    reply = co_await session->perform(std::move(request));
  } catch (const kit::HTTPClientError& error) {
    if (!RelayAPI::isUnanswered(error)) throw;
    // Named by its address: the person has to start that relay or name another one.
    throw kit::HTTPClientError(error.kind(), error.code(), "the relay at " + baseURL + std::string(RelayAPI::unansweredText));
  }
  std::optional<std::string_view> version;
  if (reply.status != 0) {
    if (auto found = reply.headers.find(lowercased(protocol::ProtocolVersion::header)); found != reply.headers.end()) {
      version = found->second;
    }
  }
  if (auto problem = protocol::ProtocolVersion::incompatibility(reply.status, version, protocol::ProtocolVersion::minimumRelay)) {
    throw protocol::ProtocolIncompatibilityError(*problem);
  }
  co_return RelayAPI::Raw{reply.status, std::move(reply.body)};
}

}  // namespace

kit::Awaitable<RelayAPI::Raw> RelayAPI::perform(std::string method, std::vector<std::string> path,
                                                std::map<std::string, std::string> query, std::optional<std::string> body,
                                                std::string_view contentType, Headers headers) const {
  return doPerform(baseURL_, session_, std::move(method), std::move(path), std::move(query), std::move(body),
                   std::string(contentType), std::move(headers));
}

kit::Awaitable<protocol::AgentDevicesResponse> RelayAPI::devices(const RelayCredentials& credentials) const {
  return doDevices(*this, credentials);
}
kit::Awaitable<void> RelayAPI::removeClient(std::string clientId, const RelayCredentials& credentials) const {
  return doRemoveClient(*this, std::move(clientId), credentials);
}
kit::Awaitable<protocol::AgentInviteResponse> RelayAPI::invite(const RelayCredentials& credentials) const {
  return doInvite(*this, credentials);
}
kit::Awaitable<protocol::AgentRegisterResponse> RelayAPI::registerAgent() const { return doRegister(*this); }
kit::Awaitable<void> RelayAPI::revokePair(Headers headers) const { return doRevoke(*this, std::move(headers)); }
kit::Awaitable<void> RelayAPI::revokePair(const RelayCredentials& credentials) const {
  return doRevoke(*this, credentials.agentHeaders());
}
kit::Awaitable<void> RelayAPI::revokePairByAgentId(std::string_view agentId, std::string_view token) const {
  return doRevoke(*this, Headers{{"Authorization", "Bearer " + std::string(token)}, {"X-Agent-Id", std::string(agentId)}});
}
kit::Awaitable<void> RelayAPI::revokePairAsClient(std::string_view pairId, std::string_view clientToken) const {
  return doRevoke(*this, pairHeaders(pairId, clientToken));
}
kit::Awaitable<FetchedUpload> RelayAPI::fetchUpload(std::string uploadId, const RelayCredentials& credentials) const {
  return doFetchUpload(*this, std::move(uploadId), credentials);
}
kit::Awaitable<protocol::ArtifactUploadResponse> RelayAPI::uploadArtifact(std::string artifactId, protocol::Bytes data,
                                                                          const RelayCredentials& credentials) const {
  return doUploadArtifact(*this, std::move(artifactId), std::move(data), credentials);
}
kit::Awaitable<protocol::PairClaimResponse> RelayAPI::claim(protocol::PairClaimRequest request) const {
  return doClaim(*this, std::move(request));
}
kit::Awaitable<protocol::PairAgentsResponse> RelayAPI::pairAgents(std::string code, protocol::KeyEnvelope keyEnvelope,
                                                                  std::string pairId, std::string clientToken) const {
  return doPairAgents(*this, std::move(code), std::move(keyEnvelope), std::move(pairId), std::move(clientToken));
}
kit::Awaitable<std::optional<protocol::SealedSnapshot>> RelayAPI::snapshot(std::string pairId, std::string clientToken,
                                                                           std::int64_t since) const {
  return doSnapshot(*this, std::move(pairId), std::move(clientToken), since);
}
kit::Awaitable<protocol::CommandAccepted> RelayAPI::sendCommand(protocol::SealedCommand command, std::string pairId,
                                                                std::string clientToken) const {
  return doSendCommand(*this, std::move(command), std::move(pairId), std::move(clientToken));
}

protocol::Bytes RelayAPI::sealUpload(protocol::ByteView data, std::string_view artifactId,
                                     const RelayCredentials& credentials) {
  const auto sealer = contentSealer(credentials);
  return sealer.sealData(data, protocol::SealingContext::artifact(credentials.agentId, artifactId));
}

protocol::Bytes RelayAPI::openUpload(protocol::ByteView sealed, std::string_view uploadId,
                                     const RelayCredentials& credentials) {
  const auto sealer = contentSealer(credentials);
  try {
    return sealer.openData(sealed, protocol::SealingContext::artifact(credentials.agentId, uploadId));
  } catch (const std::exception&) {
    throw RelayAPIError(0, std::string(kUploadUnopenable));
  }
}

}  // namespace mobrel::core
