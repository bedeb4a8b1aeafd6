// The six built-in connectors (Codex, Claude Code, Hermes, Pi, OpenClaw, DeepSeek Harness) as
// the connector registry lists them, with the presence probe of each agent.
//
// Probes are synchronous, look only at files and folders (and run the executable lookups),
// never fail and may run on any thread. Every input is a closure called anew at each probe
// run, never when the descriptors are built: a changed Codex home reaches the next run.
#pragma once

#include "MobrelConnectorKit/store/connector_registry.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::core {

using ExecutableLookup = std::function<std::optional<std::string>()>;
using PathLookup = std::function<std::filesystem::path()>;

struct BuiltInConnectorInputs {
  PathLookup codexHome;
  ExecutableLookup codexExecutable;
  PathLookup claudeHome;
  ExecutableLookup claudeExecutable;
  std::function<bool()> claudeHooksInstalled;
  PathLookup hermesHome;
  ExecutableLookup hermesExecutable;
  PathLookup piAgentDirectory;
  ExecutableLookup piExecutable;
  PathLookup openClawStateDirectory;
  ExecutableLookup openClawExecutable;
  PathLookup dshHome;
  // The DeepSeek Harness installation found on this computer (its executable), or nothing.
  ExecutableLookup dshInstallation;

  // The standard locations under the home folder and the standard executable lookups; the
  // Claude hooks check and the Codex home are the host's. No DeepSeek Harness home: that
  // connector is off, and its probe looks at nothing.
  static BuiltInConnectorInputs standard(PathLookup codexHome, std::function<bool()> claudeHooksInstalled,
                                         std::optional<std::filesystem::path> dshHome);
};

// Codex, Claude Code, Hermes, Pi, OpenClaw, DeepSeek Harness, in that order. OpenClaw is the
// only one off by default; Codex and Claude Code are listed even when absent.
std::vector<kit::ConnectorDescriptor> builtInConnectorDescriptors(BuiltInConnectorInputs inputs);

kit::ConnectorProbe probeCodexAgent(const std::filesystem::path& codexHome, const ExecutableLookup& executable);
kit::ConnectorProbe probeHermesAgent(const std::filesystem::path& hermesHome, const ExecutableLookup& executable);
kit::ConnectorProbe probePiAgent(const std::filesystem::path& agentDirectory, const ExecutableLookup& executable);
kit::ConnectorProbe probeOpenClawAgent(const std::filesystem::path& stateDirectory, const ExecutableLookup& executable);
kit::ConnectorProbe probeDshAgent(const std::filesystem::path& dshHome, const ExecutableLookup& installation);

}  // namespace mobrel::core
