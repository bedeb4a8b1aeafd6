// The relay's REST endpoints: the computer's own calls (register, invite, devices, remove a
// phone, revoke, phone uploads, artifact uploads) and the phone-side calls (claim, add an
// agent, snapshot, post a command) that share the client.
//
// Every call goes through one runner that adds the protocol-version header, checks the
// relay's version, and hands the raw reply to the endpoint, which applies its own accepted
// statuses. Errors: RelayAPIError {status, body} (status 0 for failures found here),
// protocol::ProtocolIncompatibilityError for a refused or outdated relay, DecodingError for
// a reply that is not the expected record, and the HTTP session's own errors for transport
// failures (boost::system::system_error, time-outs after 60 s).
//
// Safety at this edge: a plain "http" relay address is used only for loopback hosts (or in
// developer mode, with a warning), because the bearer token would travel in the clear; ids
// that end up in a request path must be made of [A-Za-z0-9._~-] and are refused otherwise.
#pragma once

#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelProtocol/Sealing/bytes.hpp"
#include "MobrelProtocol/key_envelope.hpp"
#include "MobrelProtocol/relay_bodies.hpp"
#include "MobrelProtocol/sealed_records.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mobrel::core {

// One HTTP exchange as the REST client sees it.
struct RelayHTTPRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // names unique (case-insensitive)
  std::optional<std::string> body;
  kit::Clock::Duration timeout = std::chrono::seconds(60);
};

struct RelayHTTPResponse {
  int status = 0;                              // 0: the reply was not HTTP
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Sends one request and returns the reply (any status). Transport failures are thrown.
class RelayHTTPSession {
 public:
  virtual ~RelayHTTPSession() = default;
  virtual kit::Awaitable<RelayHTTPResponse> perform(RelayHTTPRequest request) = 0;
};

// The HTTP session the relay calls use: the kit's HTTP client (connections kept alive per
// origin while the session lives, nothing cached, TLS verified against the system store or the
// given CA bundle and the host name). It refuses no scheme itself: that is the REST client's.
class UncachedURLSession final : public RelayHTTPSession {
 public:
  struct Configuration {
    std::optional<std::filesystem::path> trustedCertificates;
    std::size_t maxResponseBytes = std::size_t{32} << 20;
  };
  // Throws std::runtime_error when the trusted certificates cannot be loaded.
  UncachedURLSession(kit::Executor executor, Configuration configuration);
  explicit UncachedURLSession(kit::Executor executor) : UncachedURLSession(std::move(executor), Configuration{}) {}
  ~UncachedURLSession() override;

  kit::Awaitable<RelayHTTPResponse> perform(RelayHTTPRequest request) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

class RelayAPIError : public std::runtime_error {
 public:
  RelayAPIError(int status, std::string body);
  int status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

 private:
  int status_;
  std::string body_;
};

struct FetchedUpload {
  protocol::Bytes data;
  std::string contentType;  // always "application/octet-stream"
};

class RelayAPI {
 public:
  using Headers = std::map<std::string, std::string>;

  static constexpr std::string_view uploadContentType = "application/octet-stream";
  static constexpr std::string_view jsonContentType = "application/json";
  static constexpr auto requestTimeout = std::chrono::seconds(60);

  RelayAPI(std::string baseURL, std::shared_ptr<RelayHTTPSession> session);

  const std::string& baseURL() const noexcept { return baseURL_; }

  static Headers pairHeaders(std::string_view pairId, std::string_view clientToken);

  // ---- the computer's calls ----
  kit::Awaitable<protocol::AgentDevicesResponse> devices(const RelayCredentials& credentials) const;
  kit::Awaitable<void> removeClient(std::string clientId, const RelayCredentials& credentials) const;
  kit::Awaitable<protocol::AgentInviteResponse> invite(const RelayCredentials& credentials) const;
  kit::Awaitable<protocol::AgentRegisterResponse> registerAgent() const;
  kit::Awaitable<void> revokePair(Headers headers) const;
  kit::Awaitable<void> revokePair(const RelayCredentials& credentials) const;
  kit::Awaitable<void> revokePairByAgentId(std::string_view agentId, std::string_view token) const;
  kit::Awaitable<void> revokePairAsClient(std::string_view pairId, std::string_view clientToken) const;
  kit::Awaitable<FetchedUpload> fetchUpload(std::string uploadId, const RelayCredentials& credentials) const;
  kit::Awaitable<protocol::ArtifactUploadResponse> uploadArtifact(std::string artifactId, protocol::Bytes data,
                                                                  const RelayCredentials& credentials) const;

  // ---- the phone's calls ----
  kit::Awaitable<protocol::PairClaimResponse> claim(protocol::PairClaimRequest request) const;
  kit::Awaitable<protocol::PairAgentsResponse> pairAgents(std::string code, protocol::KeyEnvelope keyEnvelope,
                                                          std::string pairId, std::string clientToken) const;
  kit::Awaitable<std::optional<protocol::SealedSnapshot>> snapshot(std::string pairId, std::string clientToken,
                                                                   std::int64_t since) const;
  kit::Awaitable<protocol::CommandAccepted> sendCommand(protocol::SealedCommand command, std::string pairId,
                                                        std::string clientToken) const;

  // ---- sealing of the upload bodies (synchronous; RelayAPIError with status 0) ----
  static protocol::Bytes sealUpload(protocol::ByteView data, std::string_view artifactId,
                                    const RelayCredentials& credentials);
  static protocol::Bytes openUpload(protocol::ByteView sealed, std::string_view uploadId,
                                    const RelayCredentials& credentials);

  // Whether an id may stand as one path component of a relay URL.
  static bool isSafePathId(std::string_view id) noexcept;
  // Whether the bearer token may be sent to this address: https, or http to a loopback host
  // (or to any host in developer mode).
  static bool allowsAddress(std::string_view url, bool developerMode) noexcept;
  // Whether a request failed because no relay answers at its address (nothing listens there,
  // the host is not found or not reached, or the request timed out): the calls then throw a
  // kit::HTTPClientError that names the address ("the relay at <url> does not answer: ..."),
  // whose text holds unansweredText.
  static bool isUnanswered(const std::exception& error) noexcept;
  static constexpr std::string_view unansweredText = " does not answer";

  struct Raw {
    int status = 0;
    std::string body;
  };
  // The runner (exposed for the test relay's tests and the host's other relay calls).
  kit::Awaitable<Raw> perform(std::string method, std::vector<std::string> path, std::map<std::string, std::string> query,
                              std::optional<std::string> body, std::string_view contentType, Headers headers) const;

 private:
  std::string baseURL_;
  std::shared_ptr<RelayHTTPSession> session_;
};

}  // namespace mobrel::core
