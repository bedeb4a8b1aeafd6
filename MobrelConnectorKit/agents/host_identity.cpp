/*
 * Works out how this computer presents itself: a display name, an application version and the
 * abilities of its platform. `localHostName` gathers the two name sources, has `prettyHostName`
 * parse the first and lets `displayName` choose, so the parsing and the choice can be run without
 * touching the system. The platform identities are function-local statics, built once on first use
 * and handed out by reference for the rest of the run.
 */
#include "MobrelConnectorKit/agents/host_identity.hpp"

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/atomic_file.hpp"

#include <unistd.h>

#include <climits>
#include <utility>

namespace mobrel::kit {

// The cuts happen on construction, so equality and hash see the shortened text: two names that
// differ only after character 60 give equal identities if the rest matches.
AgentIdentity::AgentIdentity(std::string agentId, std::string name, std::string appVersion)
    : agentId_(std::move(agentId)),
      name_(protocol::unicode::prefixCharacters(name, maxNameLength)),
      appVersion_(protocol::unicode::prefixCharacters(appVersion, maxAppVersionLength)) {}

std::size_t AgentIdentity::hashValue() const {
  protocol::Hasher h;
  h.feed(agentId_);
  h.feed(name_);
  h.feed(appVersion_);
  return h.value();
}

std::string AgentIdentity::displayName(const std::optional<std::string>& userGivenName,
                                       std::string_view networkHostName) {
  // An empty name counts as not set. A name given by the user is returned as it is, even if it
  // ends in ".local".
  if (userGivenName && !userGivenName->empty()) return *userGivenName;
  // Six is the length of ".local", and one suffix is removed at most: "desk.local" gives "desk",
  // "desk.local.local" gives "desk.local".
  if (networkHostName.ends_with(".local")) networkHostName.remove_suffix(6);
  return std::string(networkHostName);
}

// An assignment with nothing after the "=" yields an empty string, not nullopt; `displayName`
// treats both alike.
std::optional<std::string> AgentIdentity::prettyHostName(std::string_view machineInfo) {
  std::optional<std::string> found;
  while (!machineInfo.empty()) {
    const auto end = machineInfo.find('\n');
    std::string_view line = machineInfo.substr(0, end);
    // The view shrinks by one line per round. A last line without a line break leaves it empty,
    // which ends the loop.
    machineInfo = end == std::string_view::npos ? std::string_view{} : machineInfo.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (!line.starts_with(key)) continue;
    std::string_view raw = line.substr(key.size());
    std::string value;
    // Shell quoting as systemd writes it: "..." with backslash escapes, or '...' verbatim.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Drops the backslash and takes the next character literally, so `a\"b` becomes `a"b` and
        // `\\` becomes one backslash. A backslash at the very end has nothing to escape and is
        // kept.
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      value = std::string(raw.substr(1, raw.size() - 2));
    } else {
      // Unquoted text is taken verbatim, and so is text with a quote at one end only.
      value = std::string(raw);
    }
    found = std::move(value);  // the last assignment wins, as in the shell
  }
  return found;
}

std::string AgentIdentity::localHostName() {
  std::optional<std::string> userGiven;
  try {
    // Reads at most 64 KiB. A file that is missing or fails to read leaves `userGiven` unset, and
    // the network name is used.
    if (auto text = platform::readFileIfExists("/etc/machine-info", 64u << 10)) userGiven = prettyHostName(*text);
  } catch (const std::exception&) {
  }
  char buffer[HOST_NAME_MAX + 1] = {};
  std::string network;
  // The buffer starts zeroed and its last byte is withheld from the call, so the text is
  // terminated even if the name was cut. On failure `network` stays empty, and the result may then
  // be empty too.
  if (::gethostname(buffer, sizeof buffer - 1) == 0) network = buffer;
  return displayName(userGiven, network);
}

std::string AgentIdentity::currentAppVersion() {
#ifdef MOBREL_APP_VERSION
  return MOBREL_APP_VERSION;
#else
  return "0";
#endif
}

namespace {
// Says "no" to both abilities explicitly, which is a different statement from leaving
// `capabilities` unset as `macOS` does.
HostIdentity limitedHost(protocol::AgentPlatform platform) {
  protocol::HostCapabilities capabilities;
  capabilities.remoteControl = false;
  capabilities.previews = false;
  return HostIdentity{.platform = platform, .capabilities = capabilities, .minClientProtocol = "3.5"};
}
}  // namespace

const HostIdentity& HostIdentity::macOS() {
  static const HostIdentity identity{.platform = protocol::AgentPlatform::macos};
  return identity;
}

// This agent is the Linux host: it serves remote control through its X11 layers and shares
// previews, so it says so, or a phone would hide both and remote control would never start
// by itself for a task.
const HostIdentity& HostIdentity::linux() {
  static const HostIdentity identity{.platform = protocol::AgentPlatform::linux,
                                     .capabilities = protocol::HostCapabilities{.remoteControl = true, .previews = true},
                                     .minClientProtocol = "3.5"};
  return identity;
}

const HostIdentity& HostIdentity::windows() {
  static const HostIdentity identity = limitedHost(protocol::AgentPlatform::windows);
  return identity;
}

// Chosen at compile time. Any target other than Apple's or Windows counts as Linux.
const HostIdentity& HostIdentity::current() {
#if defined(__APPLE__)
  return macOS();
#elif defined(_WIN32)
  return windows();
#else
  return linux();
#endif
}

}  // namespace mobrel::kit
