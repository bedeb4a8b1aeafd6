// The agent's persisted preferences: relay address, developer mode, Codex home, projects
// folder, Codex poll interval, the Claude desktop sync switch and start date, the enabled
// built-in connectors and the per-agent enable overrides of ACP agents.
//
// The store is read once, at construction (later changes others make to it are not seen).
// Plain setters change memory only; save() and the set... operations below say which keys
// they write. A stored value of an unexpected type reads as absent and takes its default.
// Every operation that writes does so before it changes memory, in one write of the store: a
// write that fails throws KeyValueStoreError and leaves both the store and this object as they
// were (only construction goes on when its one write fails: the date holds for the run).
//
// Observable: addObserver(f) calls f(property) synchronously, on the assigning thread, after a
// property changed value (an assignment of an equal value tells nobody; a NaN poll interval
// always counts as a change). The object holds no lock: the host uses it on the main actor
// only, and a closure running elsewhere hops there to read it. The store underneath may be
// used from any thread.
#pragma once

#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelProtocol/connector_kind.hpp"
#include "MobrelProtocol/relay_environment.hpp"

#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mobrel::core {

class AgentSettings {
 public:
  enum class Property {
    claudeDesktopSyncEnabled,
    claudeDesktopSyncSince,
    relayURLString,
    developerMode,
    persistsRelayURL,
    codexHomePath,
    pollIntervalSeconds,
    projectsRootPath,
    connectorStates,
    acpEnabledOverrides,
  };
  using Observer = std::function<void(Property)>;
  using ObserverID = std::uint64_t;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Keys of the store.
  static constexpr std::string_view kRelayURLKey = "relayURL";
  static constexpr std::string_view kDeveloperModeKey = "developerMode";
  static constexpr std::string_view kCodexHomeKey = "codexHome";
  static constexpr std::string_view kProjectsRootKey = "projectsRoot";
  static constexpr std::string_view kPollIntervalKey = "pollInterval";
  static constexpr std::string_view kClaudeDesktopSyncKey = "claudeDesktopSync";
  static constexpr std::string_view kClaudeDesktopSyncSinceKey = "claudeDesktopSyncSince";
  static constexpr std::string_view kConnectorEnabledKey = "connectorEnabled";
  static constexpr std::string_view kEnabledConnectorsKey = "enabledConnectors";
  static constexpr std::string_view kAcpEnabledKey = "acpEnabled";

  static constexpr double kDefaultPollIntervalSeconds = 2.0;

  // The built-in production relay.
  static std::string defaultRelayURLString();
  // "MobrelProjects" in the user's documents folder ($XDG_DOCUMENTS_DIR, else the
  // xdg-user-dirs entry, else "Documents" in the home folder); no trailing slash.
  static std::string defaultProjectsRoot();
  // ".codex" in the home folder.
  static std::string defaultCodexHomePath();
  // The kinds the older "enabledConnectors" list could switch.
  static const std::vector<protocol::ConnectorKind>& legacyConnectorKinds();

  // Reads every key of `defaults` (the only write: "claudeDesktopSyncSince" when absent).
  // `now` is the clock of the since-date (default: the system clock).
  explicit AgentSettings(std::shared_ptr<KeyValueStore> defaults, Now now = {});
  // Over the process's standard user defaults.
  AgentSettings();

  AgentSettings(const AgentSettings&) = delete;
  AgentSettings& operator=(const AgentSettings&) = delete;

  // ---- properties ----
  bool claudeDesktopSyncEnabled() const noexcept { return claudeDesktopSyncEnabled_; }
  PropertyListDate claudeDesktopSyncSince() const noexcept { return claudeDesktopSyncSince_; }
  const std::string& relayURLString() const noexcept { return relayURLString_; }
  bool developerMode() const noexcept { return developerMode_; }
  bool persistsRelayURL() const noexcept { return persistsRelayURL_; }
  const std::string& codexHomePath() const noexcept { return codexHomePath_; }
  double pollIntervalSeconds() const noexcept { return pollIntervalSeconds_; }
  const std::string& projectsRootPath() const noexcept { return projectsRootPath_; }
  // Never holds acp; a kind without an entry takes its descriptor's default.
  const std::map<protocol::ConnectorKind, bool>& connectorStates() const noexcept { return connectorStates_; }
  const std::map<std::string, bool>& acpEnabledOverrides() const noexcept { return acpEnabledOverrides_; }
  const std::shared_ptr<KeyValueStore>& defaults() const noexcept { return defaults_; }

  // Plain assignments: memory only.
  void setRelayURLString(std::string value);
  void setDeveloperMode(bool value);
  void setPersistsRelayURL(bool value);
  void setCodexHomePath(std::string value);
  void setPollIntervalSeconds(double value);
  void setProjectsRootPath(std::string value);

  // ---- operations that write ----
  // "relayURL" (only while persistsRelayURL), "developerMode", "codexHome", "pollInterval"
  // (a double) and "projectsRoot", in this order; nothing else. Throws KeyValueStoreError.
  void save();
  // save() with `value` as the relay address; the address is assigned only once it is saved.
  void saveRelayURLString(std::string value);
  // One entry per built-in kind (acp excluded): whether `enabledKinds` holds it; written
  // under "connectorEnabled", and the enabled kinds' raw values, sorted, under
  // "enabledConnectors".
  void setConnectorStates(const std::set<protocol::ConnectorKind>& enabledKinds);
  // Assigned, then written whole under "acpEnabled".
  void setAcpEnabledOverrides(std::map<std::string, bool> overrides);
  // Nothing happens for the current value. Otherwise written under "claudeDesktopSync";
  // switching on also moves the since-date to now and writes it.
  void setClaudeDesktopSyncEnabled(bool enabled);
  // The since-date becomes now and is written.
  void resetClaudeDesktopSyncSince();

  // ---- derived values ----
  // relayURLString trimmed of white space and line breaks, parsed as a URL reference.
  std::optional<boost::urls::url> relayURL() const;
  std::optional<protocol::RelayEnvironment> relayEnvironment() const;
  // codexHomePath with a leading "~" (alone or before "/") expanded to the home folder.
  std::filesystem::path codexHomeURL() const;

  ObserverID addObserver(Observer observer);
  void removeObserver(ObserverID id);

 private:
  template <class T>
  void assign(T& field, T value, Property property);
  KeyValueStore::Changes savedValues(const std::string& relayURLString) const;
  void notify(Property property);
  PropertyListDate currentMoment() const;

  bool claudeDesktopSyncEnabled_ = true;
  PropertyListDate claudeDesktopSyncSince_;
  std::string relayURLString_;
  bool developerMode_ = false;
  bool persistsRelayURL_ = true;
  std::string codexHomePath_;
  double pollIntervalSeconds_ = kDefaultPollIntervalSeconds;
  std::string projectsRootPath_;
  std::map<protocol::ConnectorKind, bool> connectorStates_;
  std::map<std::string, bool> acpEnabledOverrides_;
  std::shared_ptr<KeyValueStore> defaults_;

  Now now_;
  std::map<ObserverID, Observer> observers_;
  ObserverID nextObserverID_ = 1;
};

}  // namespace mobrel::core
