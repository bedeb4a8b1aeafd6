// What a computer offers the phone: its description (AgentInfo), its connectors
// (ConnectorInfo), the models each connector lets the phone choose (ModelOption) and its
// optional services (HostCapabilities). Also the identifier rules that every record carrying
// a connector id, a model id or an effort applies when it is decoded.
//
// Encoders write what they are given; only decoding validates. Producers clean their data
// with the rules and limits below before it reaches the wire.
#pragma once

#include "MobrelProtocol/connector_kind.hpp"
#include "MobrelProtocol/raw_value.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::protocol {

class JSONReader;
class Hasher;

// The computer's operating system. Open: a name this version does not know is kept
// verbatim and written back unchanged. (The case `linux` needs the strict standard mode,
// -std=c++20, in which `linux` is no predefined macro.)
class AgentPlatform {
 public:
  enum Case : std::uint8_t { macos, linux, windows, other };

  AgentPlatform() noexcept = default;
  // `other` built this way holds the empty text.
  AgentPlatform(Case named) noexcept : case_(named) {}
  // Never fails: an exact match of a named raw value gives that case, any other text
  // (the empty text too) gives `other` holding it.
  static AgentPlatform fromRawValue(std::string_view raw);
  static AgentPlatform otherText(std::string text);

  Case caseValue() const noexcept { return case_; }
  std::string_view rawValue() const noexcept;

  bool operator==(const AgentPlatform& o) const noexcept { return rawValue() == o.rawValue(); }
  void hashInto(Hasher& hasher) const;

 private:
  Case case_ = macos;
  std::string text_;  // only for `other`
};

// One model a connector offers.
struct ModelOption {
  static constexpr std::size_t maxIdLength = 64;
  static constexpr std::size_t maxEffortLength = 16;
  static constexpr std::size_t maxEfforts = 8;
  // Producers shorten longer model and ACP connector display names; decoders do not test it.
  static constexpr std::size_t maxDisplayNameLength = 40;

  // 1 to 64 characters, not starting with '-', each an ASCII letter, digit, '.', '_', ':',
  // '/' or '-'.
  static bool isValidModelId(std::string_view id) noexcept;
  // 1 to 16 characters, not starting with '-', each a lowercase ASCII letter, digit or '-'.
  static bool isValidEffort(std::string_view effort) noexcept;

  std::string id;
  std::string displayName;
  std::optional<std::vector<std::string>> efforts;
  std::optional<std::string> defaultEffort;

  boost::json::value toJSON() const;
  static ModelOption fromJSON(const JSONReader& reader);
  bool operator==(const ModelOption&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// One connector as the phone sees it.
struct ConnectorInfo {
  static constexpr std::size_t maxConnectorIdLength = 32;
  static constexpr std::size_t maxModels = 24;

  // 1 to 32 characters, each a lowercase ASCII letter, digit or '-' (a leading '-' allowed).
  static bool isValidAcpConnectorId(std::string_view id) noexcept;

  enum class Status { ok, degraded, error };

  ConnectorKind kind;
  std::optional<std::string> connectorId;  // kind acp only, and required there
  std::string displayName;
  bool available;
  bool enabled;
  Status status;
  std::int64_t taskCount;
  std::optional<std::string> lastError;
  std::optional<bool> canStartTask;
  std::optional<std::vector<ModelOption>> models;
  std::optional<bool> canAutoApprove;
  std::optional<bool> canDeleteTasks;

  // The record's identity in lists: its kind, and its connector id only for kind acp.
  ConnectorRef connectorRef() const;

  boost::json::value toJSON() const;
  static ConnectorInfo fromJSON(const JSONReader& reader);
  bool operator==(const ConnectorInfo&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

template <>
struct RawValueTraits<ConnectorInfo::Status> {
  static constexpr std::string_view typeName = "ConnectorInfo.Status";
  static constexpr std::array cases{
      RawCase<ConnectorInfo::Status>{ConnectorInfo::Status::ok, "ok"},
      RawCase<ConnectorInfo::Status>{ConnectorInfo::Status::degraded, "degraded"},
      RawCase<ConnectorInfo::Status>{ConnectorInfo::Status::error, "error"},
  };
};

// Optional services of the computer. An absent flag means the computer did not say, and
// counts as offered.
struct HostCapabilities {
  std::optional<bool> remoteControl;
  std::optional<bool> previews;
  std::optional<bool> fetchFile;
  std::optional<bool> fetchChanges;

  bool supportsRemoteControl() const noexcept { return remoteControl.value_or(true); }
  bool supportsPreviews() const noexcept { return previews.value_or(true); }
  bool supportsFetchFile() const noexcept { return fetchFile.value_or(true); }
  bool supportsFetchChanges() const noexcept { return fetchChanges.value_or(true); }

  boost::json::value toJSON() const;
  static HostCapabilities fromJSON(const JSONReader& reader);
  bool operator==(const HostCapabilities&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// One computer as the phone sees it. `worktrees`, `workspace`, `canRestartConnectors` and
// `canChooseProjectParent` announce features: pass true or nothing, never false, or the
// peer refuses the record. `canRemoveProjects` may be false.
struct AgentInfo {
  static constexpr std::size_t maxConnectors = 16;

  std::string agentId;
  std::string name;
  AgentPlatform platform;
  bool online;
  std::string lastSeenAt;
  std::string appVersion;
  std::vector<ConnectorInfo> connectors;
  std::optional<std::string> projectsRoot;
  std::optional<bool> worktrees;
  std::optional<HostCapabilities> capabilities;
  std::optional<bool> workspace;
  std::optional<bool> canRemoveProjects;
  std::optional<bool> canRestartConnectors;
  std::optional<bool> canChooseProjectParent;

  boost::json::value toJSON() const;
  static AgentInfo fromJSON(const JSONReader& reader);
  bool operator==(const AgentInfo&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

}  // namespace mobrel::protocol
