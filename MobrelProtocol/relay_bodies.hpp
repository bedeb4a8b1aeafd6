// The JSON bodies of the relay's REST endpoints, shared by this computer, the phones and the
// relay. Only the bodies live here; paths, methods and status handling belong to the REST
// clients. Bodies from the relay are parsed before anything authenticates them:
// decodeRelayBody caps their size and nesting, and every failure is a DecodingError.
#pragma once

#include "MobrelProtocol/Sealing/sealed.hpp"
#include "MobrelProtocol/key_envelope.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/raw_value.hpp"
#include "MobrelProtocol/sealed_records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::protocol {

class Hasher;

struct RelayBodyLimits {
  // A body holds at most a snapshot of sealed members (a phone's snapshot fetch).
  static constexpr std::size_t maxBytes = std::size_t{32} << 20;
  static constexpr std::size_t maxDepth = 16;
};

#define MOBREL_RELAY_BODY(T)                     \
  boost::json::value toJSON() const;             \
  static T fromJSON(const JSONReader& reader);   \
  bool operator==(const T&) const = default;     \
  void hashInto(Hasher& hasher) const;           \
  std::size_t hashValue() const;

// Reply to registering this computer.
struct AgentRegisterResponse {
  std::string agentId;
  std::string agentToken;  // bearer token of this computer; a secret
  std::string code;        // pairing code for a new pair
  std::string expiresAt;
  MOBREL_RELAY_BODY(AgentRegisterResponse)
};

// Reply to asking for a code with which one more phone joins the pair.
struct AgentInviteResponse {
  std::string code;
  std::string expiresAt;
  MOBREL_RELAY_BODY(AgentInviteResponse)
};

// A phone claiming a pairing code (and asking for the pair's computers).
struct PairClaimRequest {
  std::string code;
  std::optional<Sealed> sealedName;  // content key, client context
  std::optional<KeyEnvelope> keyEnvelope;
  MOBREL_RELAY_BODY(PairClaimRequest)
};

struct PairClaimResponse {
  std::string pairId;
  std::string clientToken;
  std::vector<SealedAgent> agents;
  MOBREL_RELAY_BODY(PairClaimResponse)
};

struct PairAgentsResponse {
  SealedAgent agent;
  MOBREL_RELAY_BODY(PairAgentsResponse)
};

struct PairClientsResponse {
  struct Client {
    std::string id;
    std::optional<Sealed> sealedName;
    std::string addedAt;
    bool current = false;  // the phone that asked
    const std::string& identity() const noexcept { return id; }
    MOBREL_RELAY_BODY(Client)
  };
  std::vector<Client> clients;
  MOBREL_RELAY_BODY(PairClientsResponse)
};

// A phone's registration of a device for push notices.
struct DeviceRegistration {
  enum class Platform { ios, watchos, android };
  enum class PushEnvironment { sandbox, production };

  std::string token;
  Platform platform = Platform::ios;
  PushEnvironment environment = PushEnvironment::production;
  Sealed sealedName;
  MOBREL_RELAY_BODY(DeviceRegistration)
};

struct AgentDevicesResponse {
  struct Device {
    Sealed sealedName;
    DeviceRegistration::Platform platform = DeviceRegistration::Platform::ios;
    std::string lastSeenAt;
    std::optional<std::string> clientId;
    MOBREL_RELAY_BODY(Device)
  };
  struct Client {
    std::string id;
    std::optional<Sealed> sealedName;
    std::string addedAt;
    MOBREL_RELAY_BODY(Client)
  };
  std::vector<Device> devices;
  std::vector<Client> clients;
  MOBREL_RELAY_BODY(AgentDevicesResponse)
};

// Reply to posting a sealed command.
struct CommandAccepted {
  std::string commandId;
  bool delivered = false;
  MOBREL_RELAY_BODY(CommandAccepted)
};

struct ArtifactUploadResponse {
  std::string id;
  std::int64_t size = 0;
  std::string expiresAt;
  MOBREL_RELAY_BODY(ArtifactUploadResponse)
};

struct PreviewCreateRequest {
  std::optional<std::string> title;
  MOBREL_RELAY_BODY(PreviewCreateRequest)
};

struct PreviewCreateResponse {
  std::string previewId;
  std::string expiresAt;
  MOBREL_RELAY_BODY(PreviewCreateResponse)
};

struct PreviewSessionResponse {
  std::string url;
  std::string expiresAt;
  MOBREL_RELAY_BODY(PreviewSessionResponse)
};

#undef MOBREL_RELAY_BODY

template <>
struct RawValueTraits<DeviceRegistration::Platform> {
  static constexpr std::string_view typeName = "DeviceRegistration.Platform";
  static constexpr std::array cases{
      RawCase{DeviceRegistration::Platform::ios, std::string_view("ios")},
      RawCase{DeviceRegistration::Platform::watchos, std::string_view("watchos")},
      RawCase{DeviceRegistration::Platform::android, std::string_view("android")},
  };
};

template <>
struct RawValueTraits<DeviceRegistration::PushEnvironment> {
  static constexpr std::string_view typeName = "DeviceRegistration.PushEnvironment";
  static constexpr std::array cases{
      RawCase{DeviceRegistration::PushEnvironment::sandbox, std::string_view("sandbox")},
      RawCase{DeviceRegistration::PushEnvironment::production, std::string_view("production")},
  };
};

// Parses and decodes one body from the relay (or a peer), refusing a body over the size
// limit before parsing and a nesting deeper than the limit while parsing. Throws
// DecodingError. Defined for every body record above and for SealedCommand and
// SealedSnapshot, which travel as whole bodies of the phone-side calls.
template <class Body>
Body decodeRelayBody(std::string_view text);

}  // namespace mobrel::protocol
