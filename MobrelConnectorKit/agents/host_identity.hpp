// Who this computer is to the phone (AgentIdentity) and what kind of host it is
// (HostIdentity). Plain values, safe to copy between threads.
#pragma once

#include "MobrelProtocol/agent_info.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::kit {

class AgentIdentity {
 public:
  static constexpr std::size_t maxNameLength = 60;
  static constexpr std::size_t maxAppVersionLength = 20;

  // Keeps the first 60 characters of `name` and the first 20 of `appVersion` (whole
  // grapheme clusters; nothing is appended at a cut). `agentId` is kept unchanged.
  AgentIdentity(std::string agentId, std::string name, std::string appVersion);

  const std::string& agentId() const noexcept { return agentId_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& appVersion() const noexcept { return appVersion_; }

  bool operator==(const AgentIdentity&) const = default;
  std::size_t hashValue() const;

  // The default display name: the name the user gave the computer (PRETTY_HOSTNAME in
  // /etc/machine-info) when it is set, else the network host name without one trailing
  // ".local".
  static std::string localHostName();
  // The rule of localHostName over given sources.
  static std::string displayName(const std::optional<std::string>& userGivenName, std::string_view networkHostName);
  // PRETTY_HOSTNAME of a machine-info text (shell-style KEY=VALUE lines), or nullopt.
  static std::optional<std::string> prettyHostName(std::string_view machineInfo);

  // The application's short version: the version this build was made with, or "0".
  static std::string currentAppVersion();

 private:
  std::string agentId_;
  std::string name_;
  std::string appVersion_;
};

struct HostIdentity {
  protocol::AgentPlatform platform;
  // None: the host states nothing (which differs from present with every flag absent).
  std::optional<protocol::HostCapabilities> capabilities;
  // The oldest phone protocol accepted, as dot-separated decimal numbers.
  std::optional<std::string> minClientProtocol;

  static const HostIdentity& macOS();
  static const HostIdentity& linux();
  static const HostIdentity& windows();
  // The identity of the platform this program was built for (linux here).
  static const HostIdentity& current();

  // Platforms by raw text (an `other` "linux" equals linux); capabilities flag by flag.
  bool operator==(const HostIdentity&) const = default;
};

}  // namespace mobrel::kit
