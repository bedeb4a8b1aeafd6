// Pairing, unpairing and the relay address: how this computer joins a group at the relay and
// leaves it again.
//
// Every attempt carries a generation. Unpairing, a revoked pair and shutdown raise
// pairingGeneration, so an attempt that resumes after one of them changes nothing more,
// except withdrawing at the relay an agent it registered in vain.
//
// Secrets: the pairing link carries the group key (invitation) or the offer public key; the
// offer private key and the group key live only in the credentials and the secret store.
// Nothing here logs the link, a key, a token or a pairing code.
#include "MobrelAgentCore/host/agent_host.hpp"

#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/key_envelope.hpp"
#include "MobrelProtocol/relay_environment.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/log.hpp"

#include <boost/url/parse.hpp>

#include <spdlog/spdlog.h>

#include <exception>

namespace mobrel::core {

using Property = AgentHost::Property;

namespace {

// The settings' relay address as an absolute http(s) URL with a host; nothing otherwise.
// (An address of only spaces trims to nothing and must not pass as a relative reference.)
std::optional<boost::urls::url> parsedRelayAddress(const std::string& text) {
  const std::string trimmed = protocol::unicode::trimmed(text);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return std::nullopt;
  return boost::urls::url(*parsed);
}

// A relay that does not answer is the person's to start or to name, and lastError says so; the
// log keeps its error level for the faults.
void logPairingFailure(spdlog::logger& log, std::string_view what, std::string_view description, bool unanswered) {
  log.log(unanswered ? spdlog::level::info : spdlog::level::err, "{}: {}", what, platform::privateText(description));
}

}  // namespace

// ---- starting an attempt ----

kit::Awaitable<void> AgentHost::startPairing() {
  return kit::MainActor::run([self = shared_from_this()]() { return self->startPairingOnMain(); });
}

bool AgentHost::isCurrentPairing(std::int64_t generation) const {
  return isReady_ && !isShuttingDown_ && generation == pairingGeneration_;
}

kit::Awaitable<void> AgentHost::startPairingOnMain() {
  if (!isReady_ || isPairing_) co_return;
  assign(isPairing_, true, Property::isPairing);
  assign(pairingGeneration_, pairingGeneration_ + 1, Property::pairingGeneration);
  const auto generation = pairingGeneration_;
  try {
    co_await runPairingAttempt(generation);
  } catch (const std::exception& error) {
    // Every relay failure is handled inside; this is a fault of our own.
    log_->error("pairing attempt ended early: {}", platform::privateText(error.what()));
  }
  if (isCurrentPairing(generation)) {
    assign(isPairing_, false, Property::isPairing);
    applyConnectorSettings();
  }
}

kit::Awaitable<void> AgentHost::runPairingAttempt(std::int64_t generation) {
  // The settings' address must parse even for an invitation, which goes to the credentials'
  // own relay: a new registration, which may follow, always uses it.
  const auto address = parsedRelayAddress(settings_->relayURLString());
  if (!address) {
    assign(lastError_, std::optional<std::string>(invalidRelayAddressText), Property::lastError);
    co_return;
  }
  assign(lastError_, std::optional<std::string>{}, Property::lastError);
  lostPairing_.reset();
  const std::string relayURL(address->buffer());
  if (credentials_) {
    const bool registerAnew = co_await requestInvite(*credentials_, generation);
    if (registerAnew && isCurrentPairing(generation)) co_await registerAgent(relayURL, generation);
    co_return;
  }
  if (isCurrentPairing(generation)) co_await registerAgent(relayURL, generation);
}

// ---- invitation into the existing group ----

kit::Awaitable<bool> AgentHost::requestInvite(RelayCredentials credentials, std::int64_t generation) {
  if (!credentials.groupKey()) {
    log_->info("本机没有组密钥（3.0 之前的配对），重新登记");
    co_return true;
  }
  std::exception_ptr failure;
  try {
    const RelayAPI api = dependencies_.api(credentials.relayURL);
    const auto invite = co_await api.invite(credentials);
    if (isCurrentPairing(generation)) {
      // The phones of the group before this invitation: one beyond them has used it.
      invitationBaseline_.reset();
      if (devicesFetched_) {
        std::set<std::string> ids;
        for (const auto& client : pairedClients_) ids.insert(client.id);
        invitationBaseline_ = std::move(ids);
      }
      assign(pairing_, std::optional<PairingOffer>(PairingOffer{PairingOffer::Kind::joinExisting, invite.code,
                                                                invite.expiresAt}),
             Property::pairing);
      assign(hasBeenClaimed_, true, Property::hasBeenClaimed);
    }
    co_return false;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const RelayAPIError& error) {
    if (error.status() == 409) co_return isCurrentPairing(generation);
    if (error.status() == 401) {
      if (!isCurrentPairing(generation)) co_return false;
      log_->info("invite 返回 401，本机已不属于任何组，重新登记");
      co_return true;
    }
    if (isCurrentPairing(generation)) {
      assign(lastError_, std::optional<std::string>(std::string(inviteFailedPrefix) + error.what()),
             Property::lastError);
      log_->error("invite failed: {}", platform::privateText(error.what()));
    }
  } catch (const protocol::ProtocolIncompatibilityError& error) {
    if (isCurrentPairing(generation)) {
      assign(lastError_, std::optional<std::string>(incompatibilityText(error.reason())), Property::lastError);
    }
  } catch (const std::exception& error) {
    if (isCurrentPairing(generation)) {
      assign(lastError_, std::optional<std::string>(std::string(inviteFailedPrefix) + error.what()),
             Property::lastError);
      logPairingFailure(*log_, "invite failed", error.what(), RelayAPI::isUnanswered(error));
    }
  }
  co_return false;
}

// ---- registering a new group ----

kit::Awaitable<std::optional<std::string>> AgentHost::revokeQuietly(RelayCredentials credentials) {
  try {
    const RelayAPI api = dependencies_.api(credentials.relayURL);
    co_await api.revokePair(credentials);
  } catch (const std::exception& error) {
    // Best effort: an agent nobody claims expires at the relay.
    co_return std::string(error.what());
  }
  co_return std::nullopt;
}

kit::Awaitable<void> AgentHost::registerAgent(std::string relayURL, std::int64_t generation) {
  const std::optional<RelayCredentials> previous = credentials_;
  if (auto old = relay_) {
    assignAlways(relay_, nullptr, Property::relay);
    assign(relayGeneration_, relayGeneration_ + 1, Property::relayGeneration);
    co_await old->stop();
  } else {
    assign(relayGeneration_, relayGeneration_ + 1, Property::relayGeneration);
  }
  if (!isCurrentPairing(generation)) co_return;

  std::optional<RelayCredentials> registered;
  std::exception_ptr failure;
  try {
    const RelayAPI api = dependencies_.api(relayURL);
    const auto reply = co_await api.registerAgent();
    const auto fresh = RelayCredentials{.relayURL = relayURL, .agentId = reply.agentId, .agentToken = reply.agentToken}
                           .withNewOfferKey();
    registered = fresh;
    if (!isCurrentPairing(generation)) {
      co_await revokeQuietly(fresh);
      co_return;
    }
    store_->setAgentId(fresh.agentId);
    if (!isCurrentPairing(generation)) {
      co_await revokeQuietly(fresh);  // the store keeps the new agent id
      co_return;
    }
    if (dependencies_.saveCredentials) dependencies_.saveCredentials(fresh);

    invitationBaseline_.reset();
    assign(pairing_, std::optional<PairingOffer>(PairingOffer{PairingOffer::Kind::newPair, reply.code, reply.expiresAt}),
           Property::pairing);
    // The new group's link is opened below; until then it is connecting, not lost.
    if (connectionState_ != RelayConnectionState::connecting()) log_->info("relay state: connecting");
    assign(connectionState_, RelayConnectionState::connecting(), Property::connectionState);
    setCredentials(fresh);
    co_await startPermissionInspection();
    co_await autoStartRemoteControl();
    if (isCurrentPairing(generation) && credentials_ == std::optional<RelayCredentials>(fresh)) {
      assign(hasBeenClaimed_, false, Property::hasBeenClaimed);
      clearPairedLists();
      connectRelay(fresh);
      startDevicePolling();
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }

  // The registration or the save failed.
  if (isCurrentPairing(generation)) {
    std::string text;
    bool unanswered = false;
    try {
      std::rethrow_exception(failure);
    } catch (const protocol::ProtocolIncompatibilityError& error) {
      text = incompatibilityText(error.reason());
    } catch (const std::exception& error) {
      text = std::string(pairingFailedPrefix) + error.what();
      unanswered = RelayAPI::isUnanswered(error);
    } catch (...) {
      text = std::string(pairingFailedPrefix) + "unknown error";
    }
    assign(lastError_, std::optional<std::string>(text), Property::lastError);
    logPairingFailure(*log_, "pairing failed", text, unanswered);
  }
  store_->setAgentId(previous ? previous->agentId : "");
  if (isCurrentPairing(generation) && previous) connectRelay(*previous);
  if (registered) co_await revokeQuietly(*registered);
}

void AgentHost::clearPairedLists() {
  assign(devices_, std::vector<PairedDevice>{}, Property::devices);
  assign(pairedClients_, std::vector<PairedClient>{}, Property::pairedClients);
  devicesFetched_ = false;
}

// ---- ending the offer once a phone used it ----

void AgentHost::clearOfferOnceClaimed() {
  // A new group's code is spent once a phone claimed it and the link reached the relay; the
  // offer (and the link built from it) is no longer shown.
  if (pairing_ && pairing_->kind == PairingOffer::Kind::newPair && credentials_ && credentials_->groupKey() &&
      hasBeenClaimed_) {
    assign(pairing_, std::optional<PairingOffer>{}, Property::pairing);
  }
}

void AgentHost::noteClientsForInvitation() {
  if (!pairing_ || pairing_->kind != PairingOffer::Kind::joinExisting) return;
  std::set<std::string> ids;
  for (const auto& client : pairedClients_) ids.insert(client.id);
  if (!invitationBaseline_) {
    // The invitation was made before any fetch: this fetch is what the group held.
    invitationBaseline_ = std::move(ids);
    return;
  }
  for (const auto& id : ids) {
    if (!invitationBaseline_->count(id)) {
      // The invitation carries the group key itself: once used, it must not stay on show.
      assign(pairing_, std::optional<PairingOffer>{}, Property::pairing);
      invitationBaseline_.reset();
      return;
    }
  }
}

// ---- the link, the stage and the fingerprint ----

std::string AgentHost::pairingLink(const PairingOffer& offer) const {
  boost::urls::url url;
  url.set_scheme("mobrel");
  url.set_encoded_host("pair");
  auto params = url.params();
  params.append({"relay", credentials_ ? credentials_->relayURL : settings_->relayURLString()});
  params.append({"code", offer.code});
  if (offer.kind == PairingOffer::Kind::joinExisting) {
    if (credentials_) {
      if (const auto key = credentials_->groupKey()) params.append({"key", key->encode()});
    }
  } else if (credentials_) {
    if (const auto offerKey = credentials_->offerPrivateKey()) {
      try {
        const auto publicKey = protocol::KeyEnvelope::encodePublicKey(offerKey->publicKey());
        params.append({"agent", credentials_->agentId});
        params.append({"pk", publicKey});
      } catch (const std::exception&) {
        // No public key: the link goes without the offer.
      }
    }
  }
  return std::string(url.buffer());
}

AgentHost::PairingStage AgentHost::pairingStage() const {
  if (!credentials_) return PairingStage::idle;
  return hasBeenClaimed_ ? PairingStage::claimed : PairingStage::awaitingClaim;
}

std::optional<std::string> AgentHost::groupKeyFingerprint() const {
  if (!credentials_) return std::nullopt;
  const auto key = credentials_->groupKey();
  if (!key) return std::nullopt;
  return key->fingerprint();
}

std::string AgentHost::readableFingerprint(std::string_view fingerprint) {
  std::string out;
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back(' ');
    out.push_back(fingerprint[i]);
  }
  return out;
}

// ---- unpairing and the relay address ----

// What unpairing and a revoked pair both end here: the device poll, the paired lists, the
// credentials in memory and the offer on show; the permission watch restarts unpaired. The
// stored credentials are each caller's to remove, and to answer for.
void AgentHost::forgetPairingLocally() {
  if (devicePollTask_) {
    devicePollTask_.cancel();
    keep(std::exchange(devicePollTask_, {}));
    notify(Property::devicePollTask);
  }
  clearPairedLists();
  setCredentials(std::nullopt);
  spawnOnMain([self = shared_from_this()]() -> kit::Awaitable<void> {
    co_await self->startPermissionInspection();
    co_await self->autoStartRemoteControl();
  });
  assign(pairing_, std::optional<PairingOffer>{}, Property::pairing);
  invitationBaseline_.reset();
}

void AgentHost::unpair() {
  if (!isReady_) return;
  // Removed from the disk first: a pairing this computer says it left must not come back at
  // the next start, and one that stays on the disk stays whole (the relay is not told).
  if (credentials_ && dependencies_.deleteCredentials) {
    try {
      dependencies_.deleteCredentials();
    } catch (const std::exception& error) {
      log_->info("unpair: the credentials could not be removed: {}", platform::privateText(error.what()));
      throw StateNotSavedError(std::string("the stored credentials could not be removed: ") + error.what());
    }
  }
  endPairing();
}

void AgentHost::abandonPairing(const std::string& reason) {
  lostPairing_ = reason;
  endPairing();
  // endPairing has begun the withdrawal at the relay; what is left on the disk is the
  // registration before the claim, which the relay then refuses, so the next start forgets it.
  if (dependencies_.deleteCredentials) {
    try {
      dependencies_.deleteCredentials();
    } catch (const std::exception& error) {
      log_->warn("the credentials of the withdrawn pairing stay on the disk: {}", platform::privateText(error.what()));
    }
  }
  assign(lastError_, std::optional<std::string>(std::string(pairKeyNotSavedPrefix) + reason), Property::lastError);
}

void AgentHost::endPairing() {
  assign(pairingGeneration_, pairingGeneration_ + 1, Property::pairingGeneration);
  assign(isPairing_, false, Property::isPairing);
  const std::optional<RelayCredentials> taken = credentials_;
  const std::shared_ptr<RelayClient> client = relay_;
  if (connectorManagement_) {
    connectorManagement_->stopCodexConnector();
    connectorManagement_->stopClaudeConnector();
    connectorManagement_->stopAllPreviews();
  }
  closeAllTerminals();
  stopAllPreviews();
  // The revocation runs after the client has stopped, with the credentials as they were;
  // local state does not wait for it, and its failure is ignored.
  if (taken) {
    // Kept apart so that a caller can tell the person whether the relay heard of it.
    auto withdrawal = kit::spawnTask(kit::MainActor::strand(),
                                     [self = shared_from_this(), client, taken]() -> kit::Awaitable<UnpairWithdrawal> {
                                       co_await self->leaveResults(client, *taken);
                                       const auto failure = co_await self->revokeQuietly(*taken);
                                       co_return UnpairWithdrawal{.withdrawn = !failure, .failure = failure.value_or("")};
                                     });
    unpairWithdrawal_ = withdrawal;
    keep(kit::spawnTask(kit::MainActor::strand(), [withdrawal]() -> kit::Awaitable<void> { (void)co_await withdrawal.wait(); }));
  } else if (client) {
    spawnOnMain([client]() -> kit::Awaitable<void> { co_await client->stop(); });
  }
  assignAlways(relay_, nullptr, Property::relay);
  assign(relayGeneration_, relayGeneration_ + 1, Property::relayGeneration);
  forgetPairingLocally();
  assign(hasBeenClaimed_, false, Property::hasBeenClaimed);
  assign(connectionState_, RelayConnectionState::disconnected(), Property::connectionState);
  assign(lastError_, std::optional<std::string>{}, Property::lastError);
  if (connectorManagement_) connectorManagement_->reconcileSessionConnectors();
  spawnOnMain([store = store_]() -> kit::Awaitable<void> {
    store->setAgentId("");
    co_return;
  });
}

// The results of a pairing that is left can never reach its phones, and the next pairing's
// client would only drop them: they go with it, also from the disk.
kit::Awaitable<void> AgentHost::leaveResults(std::shared_ptr<RelayClient> client, RelayCredentials credentials) {
  if (client) {
    co_await client->leave();
    co_return;
  }
  // No client took the pairing's link (it could not be made): the outbox is cleared here.
  if (!resultOutbox_) resultOutbox_ = CommandResultOutbox::create({.file = dependencies_.commandOutboxURL});
  resultOutbox_->clear(CommandResultOutbox::pairingOf(credentials));
  co_await resultOutbox_->persist();
}

kit::Awaitable<std::optional<AgentHost::UnpairWithdrawal>> AgentHost::unpairWithdrawal() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<std::optional<UnpairWithdrawal>> {
    auto withdrawal = self->unpairWithdrawal_;
    if (!withdrawal) co_return std::nullopt;
    co_return co_await withdrawal.wait();
  };
  co_return co_await kit::MainActor::run(std::move(body));
}

void AgentHost::setRelayURL(boost::urls::url_view url) {
  if (!isReady_) return;
  const auto current = currentRelayURL();
  // Leaving a relay leaves its group; a pairing in flight would register at the old one.
  const bool leaves = (!current || current->buffer() != url.buffer()) && (credentials_ || isPairing_);
  const std::string previous = settings_->relayURLString();
  // The address first: one that cannot be saved changes nothing, the pairing included.
  try {
    settings_->saveRelayURLString(std::string(url.buffer()));
  } catch (const KeyValueStoreError& error) {
    log_->info("relay address not saved: {}", platform::privateText(error.what()));
    throw StateNotSavedError(std::string("the relay address could not be saved: ") + error.what());
  }
  if (!leaves) return;
  try {
    unpair();
  } catch (const StateNotSavedError&) {
    // Still paired at the previous relay: the address goes back with it.
    try {
      settings_->saveRelayURLString(previous);
    } catch (const KeyValueStoreError& error) {
      // The pairing's own address still decides while it lasts.
      log_->error("the previous relay address could not be put back: {}", platform::privateText(error.what()));
    }
    throw;
  }
}

std::optional<boost::urls::url> AgentHost::currentRelayURL() const {
  if (credentials_) {
    auto parsed = boost::urls::parse_uri_reference(credentials_->relayURL);
    if (!parsed) return std::nullopt;
    return boost::urls::url(*parsed);
  }
  return settings_->relayURL();
}

bool AgentHost::canEditRelayURL() const {
  if (settings_->developerMode()) return true;
  const auto current = currentRelayURL();
  if (!current) return true;
  return !protocol::RelayEnvironment::classify(*current).isProduction();
}

}  // namespace mobrel::core
