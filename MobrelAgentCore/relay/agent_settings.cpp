/*
 * Loads the preferences from a key-value store, falling back to a default for whatever is absent
 * or of the wrong type, and keeps them in memory from then on. The helpers at the top find the
 * home and documents folders behind the default paths. Each change of a property goes through
 * assign, which compares, stores and then tells the observers. Operations that persist build their
 * values first, write the store, and only then assign, so a throwing write leaves memory and
 * observers untouched. The derived getters parse or expand the stored text anew on each call.
 */
#include "MobrelAgentCore/relay/agent_settings.hpp"

#include "platform/log.hpp"

#include "MobrelProtocol/unicode_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mobrel::core {
namespace fs = std::filesystem;
using protocol::ConnectorKind;

namespace {

// Turns a failed home lookup into an empty path, so the constructor can compute its defaults
// without throwing. Callers that need a real home test empty() themselves.
fs::path homeOrEmpty() {
  try {
    return platform::homeDirectory();
  } catch (const std::exception&) {
    return {};
  }
}

// Stops at one character, so "/" stays "/", while "/data/docs//" becomes "/data/docs".
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The documents folder of xdg-user-dirs: XDG_DOCUMENTS_DIR="$HOME/Documents" in
// $XDG_CONFIG_HOME/user-dirs.dirs. Only absolute paths and paths below $HOME count.
std::optional<fs::path> userDirsDocuments(const fs::path& home) {
  fs::path config;
  // A relative or empty XDG_CONFIG_HOME is passed over and the folder below the home is used
  // instead.
  if (const char* base = std::getenv("XDG_CONFIG_HOME"); base != nullptr && *base == '/') {
    config = fs::path(base) / "user-dirs.dirs";
  } else if (!home.empty()) {
    config = home / ".config" / "user-dirs.dirs";
  } else {
    return std::nullopt;
  }
  std::optional<std::string> text;
  try {
    // A file that cannot be read counts as one without an entry; the caller then falls back to
    // "Documents".
    text = platform::readFileIfExists(config, 64 * 1024);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  constexpr std::string_view kPrefix = "XDG_DOCUMENTS_DIR=\"";
  while (std::getline(lines, line)) {
    // The prefix must start the line, so a commented or indented entry does not match. The first
    // line that matches decides: every path below this test returns.
    if (line.rfind(kPrefix, 0) != 0) continue;
    const auto end = line.find('"', kPrefix.size());
    if (end == std::string::npos) return std::nullopt;
    std::string value = line.substr(kPrefix.size(), end - kPrefix.size());
    if (value.rfind("$HOME", 0) == 0) {
      if (home.empty()) return std::nullopt;
      // 5 is the length of "$HOME": with the home "/home/u", "$HOME/Docs" becomes "/home/u" plus
      // "/Docs".
      value = home.string() + value.substr(5);
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    // "$HOME/" alone means the folder is switched off; the home folder is no documents folder.
    if (withoutTrailingSlash(value) == withoutTrailingSlash(home.string())) return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

// A map whose every value is a Bool, else nullopt.
std::optional<std::map<std::string, bool>> booleanMap(const std::optional<PropertyListValue>& value) {
  // One member of another type rejects the whole map rather than just that member. For the
  // connector states this makes the constructor turn to the older list.
  if (!value) return std::nullopt;
  const auto* map = value->getIf<PropertyListValue::Dictionary>();
  if (map == nullptr) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& [key, member] : *map) {
    const auto* flag = member.getIf<bool>();
    if (flag == nullptr) return std::nullopt;
    out.emplace(key, *flag);
  }
  return out;
}

template <class T>
bool differs(const T& a, const T& b) {
  // Needs only == of the type. For a double, NaN differs even from itself.
  return !(a == b);
}

}  // namespace

std::string AgentSettings::defaultRelayURLString() { return std::string(protocol::RelayEndpoint::productionURLText); }

std::string AgentSettings::defaultProjectsRoot() {
  const fs::path home = homeOrEmpty();
  fs::path documents;
  // Only an absolute value of the variable wins; anything else moves on to the user-dirs file. For
  // example "/data/docs" gives "/data/docs/MobrelProjects".
  if (const char* env = std::getenv("XDG_DOCUMENTS_DIR"); env != nullptr && *env == '/') {
    documents = env;
  } else if (auto fromConfig = userDirsDocuments(home)) {
    documents = *fromConfig;
  } else {
    documents = home / "Documents";
  }
  return withoutTrailingSlash((documents / "MobrelProjects").string());
}

std::string AgentSettings::defaultCodexHomePath() { return (homeOrEmpty() / ".codex").string(); }

// The constructor gives each of these kinds an explicit state when it reads the older list. A kind
// that is not here gets no entry from that list.
const std::vector<ConnectorKind>& AgentSettings::legacyConnectorKinds() {
  static const std::vector<ConnectorKind> kinds{ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::hermes,
                                                ConnectorKind::pi, ConnectorKind::openclaw};
  return kinds;
}

AgentSettings::AgentSettings() : AgentSettings(UserDefaultsKeyValueStore::standard()) {}

AgentSettings::AgentSettings(std::shared_ptr<KeyValueStore> defaults, Now now)
    : defaults_(std::move(defaults)), now_(std::move(now)) {
  // Must come before the since-date below, which calls the clock; calling an empty std::function
  // would throw.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  const KeyValueStore& store = *defaults_;

  relayURLString_ = store.stringForKey(kRelayURLKey).value_or(defaultRelayURLString());

  const auto developer = store.objectForKey(kDeveloperModeKey);
  // Off unless a real Bool true is stored; the Claude desktop sync further down takes the opposite
  // default.
  developerMode_ = developer && developer->getIf<bool>() ? *developer->getIf<bool>() : false;

  codexHomePath_ = store.stringForKey(kCodexHomeKey).value_or(defaultCodexHomePath());
  projectsRootPath_ = store.stringForKey(kProjectsRootKey).value_or(defaultProjectsRoot());

  const double interval = store.doubleForKey(kPollIntervalKey);
  // "Not greater than 0" also takes in NaN, which would otherwise stall the poll loop.
  pollIntervalSeconds_ = interval > 0 ? interval : kDefaultPollIntervalSeconds;

  const auto sync = store.objectForKey(kClaudeDesktopSyncKey);
  claudeDesktopSyncEnabled_ = sync && sync->getIf<bool>() ? *sync->getIf<bool>() : true;

  const auto since = store.objectForKey(kClaudeDesktopSyncSinceKey);
  if (since && since->getIf<PropertyListDate>()) {
    claudeDesktopSyncSince_ = *since->getIf<PropertyListDate>();
  } else {
    // First start, or an unusable value: the date is stored at once so that later starts read the
    // same one instead of moving it forward each time.
    claudeDesktopSyncSince_ = currentMoment();
    try {
      defaults_->set(PropertyListValue(claudeDesktopSyncSince_), kClaudeDesktopSyncSinceKey);
    } catch (const KeyValueStoreError& error) {
      // Construction never fails: the date holds for this run, and the next start tries again.
      platform::log("settings")->warn("cannot store the Claude desktop sync's start date: {}",
                                      platform::privateText(error.what()));
    }
  }

  // The map takes precedence over the older list even when it is empty; the list is read only if
  // the map is absent or holds a value that is no Bool.
  if (auto enabled = booleanMap(store.objectForKey(kConnectorEnabledKey))) {
    for (const auto& [raw, flag] : *enabled) {
      const auto kind = protocol::fromRawValue<ConnectorKind>(raw);
      // Names that match no kind are dropped, and so is acp, which keeps connectorStates_ free of
      // it.
      if (kind && *kind != ConnectorKind::acp) connectorStates_[*kind] = flag;
    }
  } else if (auto legacy = store.arrayForKey(kEnabledConnectorsKey)) {
    std::set<ConnectorKind> kinds;
    bool allStrings = true;
    for (const auto& element : *legacy) {
      const auto* raw = element.getIf<std::string>();
      if (raw == nullptr) {
        allStrings = false;
        break;
      }
      if (auto kind = protocol::fromRawValue<ConnectorKind>(*raw)) kinds.insert(*kind);
    }
    // The older list names only what is on, so absence from it means off: a list with just codex
    // and pi stores false for claude, hermes and openclaw. A list with any element that is not a
    // string is ignored entirely.
    if (allStrings) {
      for (const auto kind : legacyConnectorKinds()) connectorStates_[kind] = kinds.count(kind) > 0;
    }
  }

  if (auto overrides = booleanMap(store.objectForKey(kAcpEnabledKey))) acpEnabledOverrides_ = std::move(*overrides);
}

PropertyListDate AgentSettings::currentMoment() const { return PropertyListDate::fromTimePoint(now_()); }

// The field is changed before the observers run, so an observer that reads the property back sees
// the new value.
template <class T>
void AgentSettings::assign(T& field, T value, Property property) {
  if (!differs(field, value)) return;
  field = std::move(value);
  notify(property);
}

void AgentSettings::notify(Property property) {
  // A copy, so an observer may add or remove observers while being told.
  const auto observers = observers_;
  for (const auto& [id, observer] : observers) {
    // Looked up again in the live map: an observer removed by an earlier one in this round is not
    // called. One added during the round is not in the copy and hears the next change first.
    if (observers_.count(id) > 0) observer(property);
  }
}

void AgentSettings::setRelayURLString(std::string value) {
  assign(relayURLString_, std::move(value), Property::relayURLString);
}
void AgentSettings::setDeveloperMode(bool value) { assign(developerMode_, value, Property::developerMode); }
void AgentSettings::setPersistsRelayURL(bool value) { assign(persistsRelayURL_, value, Property::persistsRelayURL); }
void AgentSettings::setCodexHomePath(std::string value) {
  assign(codexHomePath_, std::move(value), Property::codexHomePath);
}
void AgentSettings::setPollIntervalSeconds(double value) {
  assign(pollIntervalSeconds_, value, Property::pollIntervalSeconds);
}
void AgentSettings::setProjectsRootPath(std::string value) {
  assign(projectsRootPath_, std::move(value), Property::projectsRootPath);
}

// Takes the address as a parameter so that saveRelayURLString can write a new one while the member
// still holds the old.
KeyValueStore::Changes AgentSettings::savedValues(const std::string& relayURLString) const {
  KeyValueStore::Changes changes;
  // While persistence of the address is off, the key is left out of the changes, so this write
  // does not touch the address stored earlier.
  if (persistsRelayURL_) changes.emplace_back(kRelayURLKey, PropertyListValue(relayURLString));
  changes.emplace_back(kDeveloperModeKey, PropertyListValue(developerMode_));
  changes.emplace_back(kCodexHomeKey, PropertyListValue(codexHomePath_));
  changes.emplace_back(kPollIntervalKey, PropertyListValue(pollIntervalSeconds_));
  changes.emplace_back(kProjectsRootKey, PropertyListValue(projectsRootPath_));
  return changes;
}

void AgentSettings::save() { defaults_->setAll(savedValues(relayURLString_)); }

void AgentSettings::saveRelayURLString(std::string value) {
  // The write uses a copy, and the value is moved only afterwards. If the write throws, the next
  // line is not reached and observers hear nothing.
  defaults_->setAll(savedValues(value));
  setRelayURLString(std::move(value));
}

void AgentSettings::setConnectorStates(const std::set<ConnectorKind>& enabledKinds) {
  std::map<ConnectorKind, bool> states;
  PropertyListValue::Dictionary stored;
  PropertyListValue::Array enabledRaw;
  // Walks all kinds, not just the enabled ones, so that a kind switched off is stored as false and
  // does not fall back to its default.
  for (const auto kind : protocol::allCases<ConnectorKind>()) {
    if (kind == ConnectorKind::acp) continue;
    const bool enabled = enabledKinds.count(kind) > 0;
    states[kind] = enabled;
    stored.emplace(std::string(protocol::toRawValue(kind)), enabled);
  }
  std::vector<std::string> raws;
  for (const auto kind : enabledKinds) {
    if (kind != ConnectorKind::acp) raws.emplace_back(protocol::toRawValue(kind));
  }
  // The set is ordered by enum value; sorting the text keeps the stored list independent of the
  // order in which the enum declares its kinds.
  std::sort(raws.begin(), raws.end());
  for (auto& raw : raws) enabledRaw.emplace_back(std::move(raw));

  // Both keys in one write: the map and the older list never disagree on disk.
  defaults_->setAll({{std::string(kConnectorEnabledKey), PropertyListValue(std::move(stored))},
                     {std::string(kEnabledConnectorsKey), PropertyListValue(std::move(enabledRaw))}});
  // The write above happens even for an unchanged selection, but observers are told only if the
  // map differs.
  assign(connectorStates_, std::move(states), Property::connectorStates);
}

void AgentSettings::setAcpEnabledOverrides(std::map<std::string, bool> overrides) {
  PropertyListValue::Dictionary stored;
  // Copies the entries, because the map itself is still needed for the assignment after the write.
  for (const auto& [id, enabled] : overrides) stored.emplace(id, enabled);
  defaults_->set(PropertyListValue(std::move(stored)), kAcpEnabledKey);
  assign(acpEnabledOverrides_, std::move(overrides), Property::acpEnabledOverrides);
}

void AgentSettings::setClaudeDesktopSyncEnabled(bool enabled) {
  if (enabled == claudeDesktopSyncEnabled_) return;
  KeyValueStore::Changes changes{{std::string(kClaudeDesktopSyncKey), PropertyListValue(enabled)}};
  // Switching off keeps the old date, so the second assignment below finds it equal and sends no
  // notification.
  const PropertyListDate since = enabled ? currentMoment() : claudeDesktopSyncSince_;
  if (enabled) changes.emplace_back(kClaudeDesktopSyncSinceKey, PropertyListValue(since));
  defaults_->setAll(changes);
  // Switching on can send two notifications, the switch first. An observer that reads the date
  // during the first still gets the previous one.
  assign(claudeDesktopSyncEnabled_, enabled, Property::claudeDesktopSyncEnabled);
  assign(claudeDesktopSyncSince_, since, Property::claudeDesktopSyncSince);
}

void AgentSettings::resetClaudeDesktopSyncSince() {
  const PropertyListDate since = currentMoment();
  defaults_->set(PropertyListValue(since), kClaudeDesktopSyncSinceKey);
  assign(claudeDesktopSyncSince_, since, Property::claudeDesktopSyncSince);
}

std::optional<boost::urls::url> AgentSettings::relayURL() const {
  const std::string text = protocol::unicode::trimmed(relayURLString_);
  if (text.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  // The parse result is only a view into the local text, so an owning url has to be built before
  // the function returns.
  return boost::urls::url(*parsed);
}

std::optional<protocol::RelayEnvironment> AgentSettings::relayEnvironment() const {
  return protocol::RelayEnvironment::parse(relayURLString_);
}

fs::path AgentSettings::codexHomeURL() const {
  const std::string& path = codexHomePath_;
  if (path == "~") return homeOrEmpty();
  // Drops the slash along with the tilde: joining an absolute path such as "/x" would replace the
  // home folder instead of extending it. A form like "~name/x" is not expanded.
  if (path.rfind("~/", 0) == 0) return homeOrEmpty() / path.substr(2);
  return fs::path(path);
}

AgentSettings::ObserverID AgentSettings::addObserver(Observer observer) {
  // Ids count up from 1 and are not reused after a removal. The map is sorted by id, so observers
  // are called in the order they were added.
  const ObserverID id = nextObserverID_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

// An id that is unknown or already removed is ignored.
void AgentSettings::removeObserver(ObserverID id) { observers_.erase(id); }

}  // namespace mobrel::core
