/*
 * Turns the pairing record into what a relay connection needs and keeps it as JSON in one item of
 * the secret store. The record's methods are const: the with... methods return changed copies, so
 * a new key reaches the disk only when a caller passes the copy to save(). load() reads the item
 * and sorts the result into credentials, failure, unpaired or protocol upgrade. save() and
 * remove() report the store's own errors as KeychainError, while load() puts them into its return
 * value.
 */
#include "MobrelAgentCore/relay/relay_credentials.hpp"

#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/protocol_version.hpp"
#include "platform/secret_store.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace mobrel::core {
namespace json = boost::json;
using protocol::JSONReader;

// An empty pair id counts as none, so no blank X-Pair-Hint is sent.
std::map<std::string, std::string> RelayCredentials::agentHeaders() const {
  std::map<std::string, std::string> headers;
  headers["Authorization"] = "Bearer " + agentToken;
  headers["X-Agent-Id"] = agentId;
  for (const auto& [name, value] : protocol::ProtocolVersion::requestHeaders) headers[std::string(name)] = std::string(value);
  if (pairId && !pairId->empty()) headers["X-Pair-Hint"] = *pairId;
  return headers;
}

std::optional<std::string> RelayCredentials::webSocketURL() const {
  auto parsed = boost::urls::parse_uri_reference(relayURL);
  if (!parsed) return std::nullopt;
  try {
    boost::urls::url url(*parsed);
    auto segments = url.segments();
    // "/base/" ends in an empty segment; appending after it would give "/base//agent".
    if (!segments.empty() && segments.back().empty()) segments.pop_back();
    segments.push_back("agent");
    segments.push_back("ws");
    if (!url.is_path_absolute()) url.set_path_absolute(true);
    const bool plain = url.has_scheme() && url.scheme() == "http";
    url.set_scheme(plain ? "ws" : "wss");
    return std::string(url.buffer());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<protocol::PairKey> RelayCredentials::groupKey() const {
  if (!pairKey) return std::nullopt;
  return protocol::PairKey::decode(*pairKey);
}

// A missing offer key and one that is not valid Base64URL both give nullopt, so a caller cannot
// tell them apart.
std::optional<protocol::X25519PrivateKey> RelayCredentials::offerPrivateKey() const {
  if (!offerKey) return std::nullopt;
  auto bytes = protocol::Base64URL::decode(*offerKey);
  if (!bytes) return std::nullopt;
  return protocol::X25519PrivateKey::fromRaw(*bytes);
}

// Replaces an earlier offer key and leaves a group key in place.
RelayCredentials RelayCredentials::withNewOfferKey() const {
  RelayCredentials copy = *this;
  const auto key = protocol::X25519PrivateKey::generate();
  copy.offerKey = protocol::Base64URL::encode(key.raw());
  return copy;
}

RelayCredentials RelayCredentials::withPairKey(const protocol::PairKey& key) const {
  RelayCredentials copy = *this;
  copy.pairKey = key.encode();
  // toJSONText() leaves out unset members, so saving this copy also removes the private offer key
  // from the stored record.
  copy.offerKey.reset();
  return copy;
}

// Unset optional members are left out rather than written as null.
std::string RelayCredentials::toJSONText() const {
  json::object object;
  object["relayURL"] = relayURL;
  object["agentId"] = agentId;
  object["agentToken"] = agentToken;
  if (pairId) object["pairId"] = *pairId;
  if (pairKey) object["pairKey"] = *pairKey;
  if (offerKey) object["offerKey"] = *offerKey;
  return protocol::ProtocolJSON::encode(json::value(std::move(object)));
}

RelayCredentials RelayCredentials::fromJSONText(std::string_view text) {
  const json::value root = protocol::ProtocolJSON::parse(text);
  const JSONReader reader(root);
  RelayCredentials out;
  out.relayURL = reader.string("relayURL");
  auto url = boost::urls::parse_absolute_uri(out.relayURL);
  if (!url || !url->has_authority() || url->encoded_host().empty()) reader.failAt("relayURL", "not a URL");
  out.agentId = reader.string("agentId");
  out.agentToken = reader.string("agentToken");
  out.pairId = reader.optionalString("pairId");
  out.pairKey = reader.optionalString("pairKey");
  out.offerKey = reader.optionalString("offerKey");
  return out;
}

// ---- stores ----

KeychainError::KeychainError(std::int32_t status)
    : std::runtime_error("Keychain error " + std::to_string(status)), status_(status) {}

KeychainError::KeychainError(std::int32_t status, const std::string& detail)
    : std::runtime_error("Keychain error " + std::to_string(status) + " (" + detail + ")"), status_(status) {}

UnconfiguredCredentialStoreError::UnconfiguredCredentialStoreError() : std::runtime_error("没有配置凭据存储") {}

namespace {

// Gives the same text as KeychainError(status) without throwing, for example "Keychain error
// -26275" for the decode status.
CredentialLoad failedWith(std::int32_t status) {
  return CredentialLoad{CredentialLoad::Failed{"Keychain error " + std::to_string(status)}};
}

// An item written before the key exchange existed: a pair id and no agent id.
bool isPre3Record(std::string_view data) {
  try {
    const json::value root = protocol::ProtocolJSON::parse(data);
    const auto* object = root.if_object();
    if (!object) return false;
    const auto* pairId = object->if_contains("pairId");
    // A match makes load() delete the item, so the test is narrow: {"pairId":"p1"} matches, but a
    // record that also has an agentId, even a damaged one, does not.
    return pairId && pairId->is_string() && !object->contains("agentId");
  } catch (const protocol::DecodingError&) {
    return false;
  }
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(std::shared_ptr<platform::SecretStore> secrets)
    : secrets_(std::move(secrets)) {}

CredentialLoad KeychainCredentialStore::load() {
  std::optional<std::string> data;
  try {
    data = secrets_->get(Keychain::service, Keychain::account);
  } catch (const std::exception& error) {
    // The exception object is built only for its text and is not thrown.
    return CredentialLoad{CredentialLoad::Failed{KeychainError(KeychainStatus::notAvailable, error.what()).what()}};
  }
  if (!data) return CredentialLoad{CredentialLoad::Unpaired{.notice = secrets_->notice()}};
  try {
    return CredentialLoad{CredentialLoad::Credentials{RelayCredentials::fromJSONText(*data)}};
  } catch (const protocol::DecodingError&) {
  }
  // Reached only when decoding failed. Anything but the old format stays stored, so a damaged
  // pairing is reported rather than erased.
  if (!isPre3Record(*data)) {
    const auto where = secrets_->location();
    if (where.empty()) return failedWith(KeychainStatus::decode);
    // The file is sound but its pairing record is not: it stays, and the person is told where.
    return CredentialLoad{CredentialLoad::Failed{
        KeychainError(KeychainStatus::decode, "the pairing stored in " + where +
                                                  " cannot be read; move that file aside to pair this computer anew")
            .what()}};
  }
  // A failed removal is ignored: the outcome is the same, and an old record still stored is
  // recognised again at the next load.
  try {
    secrets_->remove(Keychain::service, Keychain::account);
  } catch (const std::exception&) {
  }
  return CredentialLoad{CredentialLoad::ProtocolUpgraded{}};
}

void KeychainCredentialStore::save(const RelayCredentials& credentials) {
  // Encoding comes before the try block, so an encoding error leaves under its own type and the
  // stored item is untouched.
  const std::string data = credentials.toJSONText();
  try {
    secrets_->set(Keychain::service, Keychain::account, data);
  } catch (const platform::SecretStoreError& error) {
    throw KeychainError(KeychainStatus::notAvailable, error.what());
  }
}

// Unlike the clean-up in load(), a failure here reaches the caller.
void KeychainCredentialStore::remove() {
  try {
    secrets_->remove(Keychain::service, Keychain::account);
  } catch (const platform::SecretStoreError& error) {
    throw KeychainError(KeychainStatus::notAvailable, error.what());
  }
}

// Returns as a value the same text that save() throws, because load() must not throw.
CredentialLoad UnconfiguredCredentialStore::load() { return CredentialLoad{CredentialLoad::Failed{"没有配置凭据存储"}}; }

void UnconfiguredCredentialStore::save(const RelayCredentials&) { throw UnconfiguredCredentialStoreError(); }

}  // namespace mobrel::core
