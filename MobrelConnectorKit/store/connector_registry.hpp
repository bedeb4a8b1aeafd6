// The connectors this computer has, which are switched on, how each is doing, the models each
// offers and the ACP agents attached through the hub. Everything the phone sees about
// connectors (the ConnectorInfo list of a snapshot) is built here.
//
// A plain object behind one mutex, not an actor: every operation is synchronous and may be
// called from any thread, actor or lock. Nothing is called out while the lock is held
// (probes, model normalisation and sorting run outside it), so callers may hold their own
// locks while calling in. Nothing is persisted here: the host saves flags and overrides.
#pragma once

#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/connector_kind.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace mobrel::kit {

// One built-in connector's state as its probe sees it.
struct ConnectorProbe {
  bool available = false;
  protocol::ConnectorInfo::Status status = protocol::ConnectorInfo::Status::ok;
  std::optional<std::string> lastError;
  bool canStartTask = true;

  bool operator==(const ConnectorProbe&) const = default;
};

// One built-in connector known to the registry. `probe` must be callable from any thread.
struct ConnectorDescriptor {
  protocol::ConnectorKind kind;
  std::string displayName;
  bool defaultEnabled = true;
  bool reportsWhenUnavailable = false;
  std::function<ConnectorProbe()> probe;
};

class ConnectorRegistry {
 public:
  static constexpr std::size_t maxConnectors = 16;
  static constexpr std::size_t maxModels = 24;
  static constexpr std::size_t maxEfforts = 8;
  static constexpr std::size_t maxDisplayNameLength = 40;
  static constexpr std::size_t maxLastErrorLength = 200;

  // One ACP agent attached through the hub.
  struct AcpEntry {
    std::string id;
    std::string displayName;
    bool defaultEnabled = true;
    bool canStartTask = true;
    protocol::ConnectorInfo::Status status = protocol::ConnectorInfo::Status::ok;
    std::optional<std::string> lastError;

    bool operator==(const AcpEntry&) const = default;
  };

  // Runs every kept descriptor's probe once. The first descriptor of a kind wins; a kind's
  // flag is `enabledFlags[kind]` when given, else its descriptor's default. ACP overrides
  // are kept as given, ids the registry does not know included.
  ConnectorRegistry(std::vector<ConnectorDescriptor> descriptors,
                    std::map<protocol::ConnectorKind, bool> enabledFlags = {},
                    std::map<std::string, bool> acpOverrides = {});

  ConnectorRegistry(const ConnectorRegistry&) = delete;
  ConnectorRegistry& operator=(const ConnectorRegistry&) = delete;

  // The descriptors' kinds in registration order.
  std::vector<protocol::ConnectorKind> kinds() const;
  // acp is always on (each ACP agent has its own flag); a kind without a descriptor is off.
  bool isEnabled(protocol::ConnectorKind kind) const;
  std::set<protocol::ConnectorKind> enabledKinds() const;
  // Answers whether the flag changed; kinds without a descriptor (acp included) never do.
  bool setEnabled(protocol::ConnectorKind kind, bool enabled);
  // acp: at least one ACP entry exists; otherwise the kind's probe says available.
  bool isAvailable(protocol::ConnectorKind kind) const;
  void refreshProbes();
  // A running connector's health report. Ignored (false) for a kind whose probe says it
  // is not available; true when status or error changed.
  bool reportStatus(protocol::ConnectorInfo::Status status, std::optional<std::string> lastError,
                    protocol::ConnectorKind kind);

  std::optional<std::vector<protocol::ModelOption>> models(protocol::ConnectorKind kind) const;
  // Normalises the list (valid distinct ids, at most 24, clean efforts and names) and
  // stores it; answers whether the stored value changed.
  bool setModels(std::optional<std::vector<protocol::ModelOption>> models, protocol::ConnectorKind kind);
  // The normalisation of setModels on its own (absent for an empty result).
  static std::optional<std::vector<protocol::ModelOption>> normalizedModels(
      const std::optional<std::vector<protocol::ModelOption>>& models);

  // How many ACP agents fit beside the built-in connectors in the phone's list of 16.
  std::size_t acpCapacity() const;
  // Drops repeated ids (the first given wins), sorts by display name as a file browser
  // does (case ignored, digit runs as numbers; ties by id) and keeps acpCapacity() entries.
  bool setAcpEntries(std::vector<AcpEntry> entries);
  std::vector<std::string> acpEntryIds() const;
  std::optional<std::string> acpDisplayName(const std::string& id) const;
  bool isAcpEnabled(const std::string& id) const;
  // False, storing nothing, for an id without an entry; never stores an override equal to
  // the current value.
  bool setAcpEnabled(bool enabled, const std::string& id);
  std::map<std::string, bool> acpEnabledOverrides() const;

  // The phone's connector list: built-in connectors in registration order (those that are
  // available or report when unavailable), then the ACP agents in stored order.
  std::vector<protocol::ConnectorInfo> connectorInfos(
      const std::unordered_map<protocol::ConnectorRef, std::int64_t>& taskCounts) const;

  // The file browser's order of display names: < 0, 0, > 0.
  static int compareDisplayNames(const std::string& a, const std::string& b);

 private:
  std::vector<ConnectorDescriptor> descriptors_;  // fixed after construction
  mutable std::mutex mutex_;
  std::map<protocol::ConnectorKind, ConnectorProbe> probes_;
  std::map<protocol::ConnectorKind, bool> enabled_;
  std::vector<AcpEntry> acpEntries_;
  std::map<protocol::ConnectorKind, std::vector<protocol::ModelOption>> models_;
  std::map<std::string, bool> acpEnabled_;
};

}  // namespace mobrel::kit
