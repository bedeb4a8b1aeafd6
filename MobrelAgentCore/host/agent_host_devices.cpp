// The group's phones and devices as the relay lists them, with the names the phones sealed
// under the group key opened here, and the removal of one phone from the group.
#include "MobrelAgentCore/host/agent_host.hpp"

#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelProtocol/Sealing/sealer.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

namespace mobrel::core {

using Property = AgentHost::Property;
using Platform = protocol::DeviceRegistration::Platform;

// The views point at string literals, so a caller may keep them without owning storage.
std::string_view symbolName(Platform platform) {
  switch (platform) {
    case Platform::ios:
      return "iphone";
    case Platform::watchos:
      return "applewatch";
    case Platform::android:
      return "rectangle.portrait";
  }
  // Reached when the value is none of the three enumerators, which a cast from a number can
  // produce.
  return "iphone";
}

namespace {

std::string fallbackName(Platform platform) {
  switch (platform) {
    case Platform::ios:
      return "iPhone";
    case Platform::watchos:
      return "Apple Watch";
    case Platform::android:
      return "Android";
  }
  return "iPhone";
}

// The opened name, or nothing when it does not open, is not a JSON string, or is empty.
std::optional<std::string> openName(const std::optional<protocol::Sealer>& sealer, const protocol::Sealed& sealed) {
  if (!sealer) return std::nullopt;
  try {
    const auto value = sealer->openJSONValue(sealed, protocol::SealingContext::client());
    if (!value.is_string() || value.as_string().empty()) return std::nullopt;
    return std::string(value.as_string());
  } catch (const std::exception&) {
    // The failure stays with this one name. makePairedLists has no handler, so an exception
    // leaving here would cost the whole refresh and not just one label.
    return std::nullopt;
  }
}

}  // namespace

// Empty when the phone has no devices.
std::optional<std::string> AgentHost::PairedPhone::lastSeenAt() const {
  std::optional<std::string> latest;
  for (const auto& device : devices) {
    // Compared as text, which matches time order as long as the stamps share one format and zone:
    // "2026-01-01T10:00:00Z" sorts after "2026-01-01T09:59:59Z".
    if (!latest || device.lastSeenAt > *latest) latest = device.lastSeenAt;
  }
  return latest;
}

std::vector<AgentHost::PairedDevice> AgentHost::PairedPhone::watches() const {
  std::vector<PairedDevice> out;
  for (const auto& device : devices) {
    if (device.platform == Platform::watchos) out.push_back(device);
  }
  return out;
}

// Works from its arguments alone and keeps the relay's order in both lists. A name that can't be
// opened never drops its entry, so the result has as many devices and clients as the response.
std::pair<std::vector<AgentHost::PairedDevice>, std::vector<AgentHost::PairedClient>> AgentHost::makePairedLists(
    const protocol::AgentDevicesResponse& response, const std::optional<protocol::PairKey>& key) {
  std::optional<protocol::Sealer> sealer;
  // Names are opened with the key derived for the content purpose, not with the pair key itself.
  // No key leaves the sealer empty.
  if (key) {
    const auto content = key->key(protocol::PairKey::Purpose::content);
    sealer.emplace(protocol::ByteView(content.data(), content.size()));
  }
  std::vector<PairedDevice> devices;
  devices.reserve(response.devices.size());
  for (const auto& device : response.devices) {
    devices.push_back(PairedDevice{openName(sealer, device.sealedName).value_or(fallbackName(device.platform)),
                                   device.platform, device.lastSeenAt, device.clientId});
  }
  std::vector<PairedClient> clients;
  clients.reserve(response.clients.size());
  for (const auto& client : response.clients) {
    std::optional<std::string> name;
    // A client may come without a sealed name. That case and a name that does not open both end as
    // "iPhone" below.
    if (client.sealedName) name = openName(sealer, *client.sealedName);
    clients.push_back(PairedClient{client.id, name.value_or("iPhone"), client.addedAt});
  }
  return {std::move(devices), std::move(clients)};
}

// Joins the two stored lists anew on each call. A client with no devices still yields a phone with
// an empty list; a device whose clientId matches no listed client appears neither here nor in
// unassignedDevices.
std::vector<AgentHost::PairedPhone> AgentHost::pairedPhones() const {
  std::vector<PairedPhone> phones;
  phones.reserve(pairedClients_.size());
  for (const auto& client : pairedClients_) {
    PairedPhone phone{client, {}};
    for (const auto& device : devices_) {
      if (device.clientId == client.id) phone.devices.push_back(device);
    }
    phones.push_back(std::move(phone));
  }
  return phones;
}

std::vector<AgentHost::PairedDevice> AgentHost::unassignedDevices() const {
  std::vector<PairedDevice> out;
  for (const auto& device : devices_) {
    if (!device.clientId) out.push_back(device);
  }
  return out;
}

// ---- fetching ----

kit::Awaitable<void> AgentHost::refreshDevices() {
  return kit::MainActor::run([self = shared_from_this()]() { return self->refreshDevicesOnMain(); });
}

// Runs on the main actor: refreshDevices hops there first, and removeClientOnMain is there
// already. A failed request leaves the previous lists in place.
kit::Awaitable<void> AgentHost::refreshDevicesOnMain() {
  if (!credentials_) co_return;
  // Copied because credentials_ can change while the request is suspended; the copy is also what
  // the answer is checked against afterwards.
  const RelayCredentials used = *credentials_;
  protocol::AgentDevicesResponse response;
  try {
    const RelayAPI api = dependencies_.api(used.relayURL);
    response = co_await api.devices(used);
  } catch (const boost::system::system_error& error) {
    // A cancelled poll ends here too; the loop checks its own cancellation.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    log_->debug("devices poll failed: {}", error.what());
    co_return;
  } catch (const std::exception& error) {
    log_->debug("devices poll failed: {}", error.what());
    co_return;
  }
  // Unpaired or paired anew meanwhile: the answer belongs to another pairing.
  if (isShuttingDown_ || credentials_ != std::optional<RelayCredentials>(used)) co_return;
  auto [devices, clients] = makePairedLists(response, used.groupKey());
  assign(devices_, std::move(devices), Property::devices);
  assign(pairedClients_, std::move(clients), Property::pairedClients);
  // Tells a fetched empty list from one never fetched. requestInvite takes pairedClients_ as its
  // baseline only when this is set, and clearPairedLists resets it.
  devicesFetched_ = true;
  // Must follow the assignment of pairedClients_, which it reads: with a baseline of {a} and a
  // fetched list of {a, b}, the invitation counts as used and is withdrawn from show.
  noteClientsForInvitation();
}

// ---- removing a phone ----

kit::Awaitable<std::optional<std::string>> AgentHost::removeClient(std::string clientId) {
  return kit::MainActor::run(
      [self = shared_from_this(), clientId = std::move(clientId)]() { return self->removeClientOnMain(clientId); });
}

// Returns the text of a refusal or failure. An empty result means the phone is gone, or that
// nothing was tried because there is no pairing or another removal is still running.
kit::Awaitable<std::optional<std::string>> AgentHost::removeClientOnMain(std::string clientId) {
  if (!credentials_ || removingClientId_) co_return std::nullopt;
  const RelayCredentials used = *credentials_;
  // Set before the first suspension, so a second call arriving during the request meets the guard
  // above.
  assign(removingClientId_, std::optional<std::string>(clientId), Property::removingClientId);
  std::optional<std::string> refusal;
  bool removed = false;
  try {
    const RelayAPI api = dependencies_.api(used.relayURL);
    co_await api.removeClient(clientId, used);
    removed = true;
  } catch (const RelayAPIError& error) {
    if (error.status() == 404) {
      log_->info("client already removed: {}", error.status());
      // The relay no longer knows this client, which is the state asked for, so the local lists
      // are cleaned as after a normal removal.
      removed = true;
    } else if (error.status() == 409) {
      refusal = std::string(lastPhoneText);
    } else {
      refusal = std::string(removeFailedPrefix) + error.what();
    }
  } catch (const std::exception& error) {
    refusal = std::string(removeFailedPrefix) + error.what();
  }
  if (removed) {
    // Every phone of the group shares one key and removing one does not replace it: what this
    // phone sealed, or seals later, still opens here if the relay or another phone delivers it.
    log_->warn(
        "phone {} removed: the relay no longer lets it in, but it still holds the group key; to lock it out, "
        "run `mobrel-agent unpair` and then `mobrel-agent pair` (a new group key) and pair every remaining phone again",
        clientId);
  }
  // After a change of pairing the lists describe another group and must not be edited for this
  // one.
  if (removed && !isShuttingDown_ && credentials_ == std::optional<RelayCredentials>(used)) {
    auto clients = pairedClients_;
    std::erase_if(clients, [&](const PairedClient& client) { return client.id == clientId; });
    auto devices = devices_;
    // A device without a clientId stays, since an empty optional never equals an id.
    std::erase_if(devices, [&](const PairedDevice& device) { return device.clientId == clientId; });
    assign(pairedClients_, std::move(clients), Property::pairedClients);
    assign(devices_, std::move(devices), Property::devices);
    // The phone is already gone from the local lists, so it stays out of them even if this fetch
    // gets no answer.
    co_await refreshDevicesOnMain();
  }
  assign(removingClientId_, std::optional<std::string>{}, Property::removingClientId);
  co_return refusal;
}

// ---- display ----

std::string AgentHost::lastSeenText(const std::string& lastSeenAt, kit::Clock::WallTime reference) {
  // ISO 8601 internet date and time with a zone, whole seconds: "2026-01-01T10:00:00Z" or
  // "...+02:00".
  std::tm parts{};
  int offsetSign = 0, offsetHours = 0, offsetMinutes = 0;
  const char* text = lastSeenAt.c_str();
  // strptime returns the first unread character, or null on a mismatch. Text that can't be read is
  // handed back unchanged, including fractional seconds, where ".5Z" would remain.
  const char* rest = ::strptime(text, "%Y-%m-%dT%H:%M:%S", &parts);
  if (!rest) return lastSeenAt;
  if (*rest == 'Z' && rest[1] == '\0') {
    offsetSign = 0;
  } else if ((*rest == '+' || *rest == '-') && std::strlen(rest) == 6 && rest[3] == ':' &&
             std::sscanf(rest + 1, "%2d:%2d", &offsetHours, &offsetMinutes) == 2) {
    offsetSign = *rest == '+' ? 1 : -1;
  } else {
    return lastSeenAt;
  }
  // timegm reads the fields as UTC, so the offset is taken off: 10:00:00+02:00 gives 10:00 minus
  // 7200 s, which is 08:00 UTC.
  const std::time_t utc = ::timegm(&parts) - offsetSign * (offsetHours * 3600 + offsetMinutes * 60);
  const auto seen = std::chrono::system_clock::from_time_t(utc);
  // Negative when the stamp lies before the reference; the sign picks the direction of the phrase
  // further down.
  const double seconds = std::chrono::duration<double>(seen - reference).count();

  // The largest unit in which the distance is at least one, as a relative formatter picks it.
  struct Unit {
    double seconds;
    UDateRelativeUnit unit;
  };
  // Ordered from largest to smallest because the loop stops at the first match. Months count as 30
  // days and years as 365, so 360 days reads as 12 months.
  static constexpr Unit units[] = {
      {365.0 * 86400, UDAT_RELATIVE_YEARS},  {30.0 * 86400, UDAT_RELATIVE_MONTHS}, {7.0 * 86400, UDAT_RELATIVE_WEEKS},
      {86400, UDAT_RELATIVE_DAYS},           {3600, UDAT_RELATIVE_HOURS},         {60, UDAT_RELATIVE_MINUTES},
      {1, UDAT_RELATIVE_SECONDS},
  };
  const double magnitude = std::fabs(seconds);
  // The seconds row, kept when the distance is under one second and no row matches. The index
  // depends on the table's length.
  Unit chosen = units[6];
  for (const auto& unit : units) {
    if (magnitude >= unit.seconds) {
      chosen = unit;
      break;
    }
  }
  // Rounded towards zero: 5400 s matches hours, 5400 / 3600 is 1.5, and the text says 1 hour.
  const double amount = std::trunc(magnitude / chosen.seconds);
  UErrorCode status = U_ZERO_ERROR;
  icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), nullptr, UDAT_STYLE_SHORT,
                                           UDISPCTX_CAPITALIZATION_NONE, status);
  if (U_FAILURE(status)) return lastSeenAt;
  icu::UnicodeString out;
  // A distance of exactly zero counts as the future direction.
  formatter.format(amount, seconds < 0 ? UDAT_DIRECTION_LAST : UDAT_DIRECTION_NEXT, chosen.unit, out, status);
  if (U_FAILURE(status)) return lastSeenAt;
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

}  // namespace mobrel::core
