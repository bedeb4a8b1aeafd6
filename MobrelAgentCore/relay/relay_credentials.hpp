// This computer's identity at the relay and the key material of its pairing, and the stores
// that keep it between runs.
//
// The record holds secrets (the bearer token, the group key, the offer key): it has no
// text form other than its JSON, which only the credential store writes, and nothing here
// logs any part of it.
#pragma once

#include "MobrelProtocol/Sealing/pair_key.hpp"
#include "MobrelProtocol/Sealing/x25519.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace mobrel::platform {
class SecretStore;
}

namespace mobrel::core {

struct RelayCredentials {
  std::string relayURL;  // absolute http or https URL of the relay
  std::string agentId;
  std::string agentToken;
  std::optional<std::string> pairId;   // route hint, learned from the relay's hello
  std::optional<std::string> pairKey;  // Base64URL of the 32-byte group key
  std::optional<std::string> offerKey;  // Base64URL of the X25519 private key, until the group key arrives

  // Authorization, X-Agent-Id, X-Protocol-Version, and X-Pair-Hint when a pair id is known.
  std::map<std::string, std::string> agentHeaders() const;
  // The relay URL with "agent" and "ws" appended and the scheme "ws" for "http" ("wss" for
  // any other); nullopt when the relay URL cannot be taken apart.
  std::optional<std::string> webSocketURL() const;
  std::optional<protocol::PairKey> groupKey() const;
  std::optional<protocol::X25519PrivateKey> offerPrivateKey() const;
  // A copy with a freshly generated offer key. Throws CryptoError when the random source fails.
  RelayCredentials withNewOfferKey() const;
  // A copy holding the group key, without the offer key.
  RelayCredentials withPairKey(const protocol::PairKey& key) const;

  // The JSON form kept in the keychain item. Throws EncodingError only on a broken value.
  std::string toJSONText() const;
  // Throws protocol::DecodingError unless the text is a record (relayURL must be a URL).
  static RelayCredentials fromJSONText(std::string_view text);

  bool operator==(const RelayCredentials&) const = default;
};

// Names of the keychain item.
namespace Keychain {
inline constexpr std::string_view service = "mobrel.agent";
inline constexpr std::string_view account = "relay-credentials";
}  // namespace Keychain

// The keychain's statuses that the store reports.
namespace KeychainStatus {
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t decode = -26275;        // data that cannot be read
inline constexpr std::int32_t notAvailable = -25291;  // the store itself cannot be used
}  // namespace KeychainStatus

struct CredentialLoad {
  struct Credentials {
    RelayCredentials credentials;
  };
  struct Failed {
    std::string text;
  };
  struct Unpaired {
    // Why nothing is stored when the store found its file damaged and set it aside (naming
    // both files); nothing for a computer that never paired or was unpaired.
    std::optional<std::string> notice;
  };
  struct ProtocolUpgraded {};
  std::variant<Credentials, Failed, Unpaired, ProtocolUpgraded> value;

  const RelayCredentials* credentials() const {
    auto* found = std::get_if<Credentials>(&value);
    return found ? &found->credentials : nullptr;
  }
  const std::string* failure() const {
    auto* found = std::get_if<Failed>(&value);
    return found ? &found->text : nullptr;
  }
  bool unpaired() const { return std::holds_alternative<Unpaired>(value); }
  bool protocolUpgraded() const { return std::holds_alternative<ProtocolUpgraded>(value); }
};

class KeychainError : public std::runtime_error {
 public:
  explicit KeychainError(std::int32_t status);
  // "Keychain error <status> (<detail>)": the store's own reason (the file and the errno's
  // text of the file-backed store).
  KeychainError(std::int32_t status, const std::string& detail);
  std::int32_t status() const noexcept { return status_; }

 private:
  std::int32_t status_;
};

class UnconfiguredCredentialStoreError : public std::runtime_error {
 public:
  UnconfiguredCredentialStoreError();
};

// Where the credentials live. Every operation blocks on the disk; run it off a strand.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Never throws: every failure is a `failed` outcome.
  virtual CredentialLoad load() = 0;
  virtual void save(const RelayCredentials& credentials) = 0;
  // Throws when the stored record could not be removed (it is still stored then): a pairing
  // this computer says it forgot must be gone from the disk.
  virtual void remove() = 0;
};

// The keychain store: one item of the secret store holding the record's JSON form (the
// file-backed store keeps it in a 0600 file in a 0700 folder).
class KeychainCredentialStore final : public CredentialStore {
 public:
  explicit KeychainCredentialStore(std::shared_ptr<platform::SecretStore> secrets);

  // A file-backed store names its file in a failure's text; a damaged file it set aside is an
  // `unpaired` load carrying its notice.
  CredentialLoad load() override;
  // Throws KeychainError with the store's reason.
  void save(const RelayCredentials& credentials) override;
  void remove() override;

 private:
  std::shared_ptr<platform::SecretStore> secrets_;
};

// Stores nothing: load fails with "没有配置凭据存储", save throws, delete does nothing.
class UnconfiguredCredentialStore final : public CredentialStore {
 public:
  CredentialLoad load() override;
  void save(const RelayCredentials& credentials) override;
  void remove() override {}
};

}  // namespace mobrel::core
