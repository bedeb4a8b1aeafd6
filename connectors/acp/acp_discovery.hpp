// Which ACP agents this computer can run: manifests the user writes (one "<id>.json" per agent
// in ~/.mobrel/agents) and the built-in table of known agents whose executable is installed.
//
// Discovery is a pure function of the folder, the table and an executable resolver: no state,
// never throws, blocks on the file system (run it off any strand that must stay responsive).
// Every rejected manifest becomes one AcpManifestProblem with a reason for the user.
//
// Trust: a manifest names a program to run, so the folder and each manifest must belong to
// this user and be writable by nobody else before a manifest counts; an executable found for
// a table row must be a file owned by this user or root that no one else can write, and a
// row found that way (origin registry) is off until the user switches it on.
#pragma once

#include "connectors/acp/acp_connector.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mobrel::connectors::acp {

std::string_view toRawValue(AcpAgentSpec::Origin origin);
std::optional<AcpAgentSpec::Origin> originFromRawValue(std::string_view text);

// One manifest file's content.
struct AcpManifest {
  std::string id;
  std::string name;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;

  // nullopt when the text is not JSON or the keys have the wrong types.
  static std::optional<AcpManifest> decode(std::string_view json);
  std::string encode() const;
  bool operator==(const AcpManifest&) const = default;
};

struct AcpManifestProblem {
  std::string file;
  std::string reason;
  bool operator==(const AcpManifestProblem&) const = default;
};

struct AcpDiscoveryResult {
  std::vector<AcpAgentSpec> agents;
  std::vector<AcpManifestProblem> problems;
  bool operator==(const AcpDiscoveryResult&) const = default;
};

// One row of the built-in table.
struct AcpRegistryEntry {
  std::string id;
  std::string name;
  std::vector<std::string> binaries;
  std::vector<std::string> args;
  bool defaultEnabled = true;
  std::optional<std::string> npmPackage;
  std::optional<std::string> website;  // https addresses only

  AcpRegistryEntry(std::string id, std::string name, std::vector<std::string> binaries, std::vector<std::string> args,
                   bool defaultEnabled, std::optional<std::string> npmPackage, std::optional<std::string> websiteText);
  bool operator==(const AcpRegistryEntry&) const = default;
};

namespace AcpRegistrySnapshot {
// The 38 known agents, in id order; built once.
const std::vector<AcpRegistryEntry>& entries();
}  // namespace AcpRegistrySnapshot

namespace AcpDiscovery {

using Resolver = std::function<std::optional<std::string>(const std::string& name)>;

// The file-system calls discovery makes, so tests can stand in for the disk.
struct FileManager {
  // The entries of a folder (full paths); nullopt when it cannot be listed.
  std::function<std::optional<std::vector<std::string>>(const std::string& directory)> list;
  // The whole content of a regular file; nullopt when it cannot be read.
  std::function<std::optional<std::string>(const std::string& file)> read;
  std::function<bool(const std::string& path)> isExecutable;
  // A short reason when the path (a manifest or its folder) must not be trusted; nullopt when fine.
  std::function<std::optional<std::string>(const std::string& path)> untrustedManifestPath;
  // Whether a found executable may be run for a table row.
  std::function<bool(const std::string& path)> trustedRegistryExecutable;
  // The link-resolved path; nullopt when it cannot be resolved.
  std::function<std::optional<std::string>(const std::string& path)> resolveLinks;

  static FileManager standard();
};

inline constexpr std::size_t maxIdLength = 32;
inline constexpr std::size_t maxNameLength = 40;

const std::set<std::string>& reservedIds();
const std::set<std::string>& builtinAcpIds();

// ~/.mobrel/agents
std::filesystem::path manifestsDirectory();
// ~/.mobrel/run/acp.sock
std::string reverseSocketPath();

// AgentBinary::locate, with ~/.opencode/bin first for "opencode".
std::optional<std::string> locateCommand(const std::string& name);

AcpDiscoveryResult discover(const std::filesystem::path& directory, const std::vector<AcpRegistryEntry>& registry,
                            const Resolver& resolve, const FileManager& files);
// The command line's entry: locateCommand and the standard file manager.
AcpDiscoveryResult discover(const std::filesystem::path& directory, const std::vector<AcpRegistryEntry>& registry);

std::variant<AcpAgentSpec, AcpManifestProblem> readManifest(const std::string& file, const Resolver& resolve,
                                                            const FileManager& files);
std::optional<std::string> locateRegistryExecutable(const AcpRegistryEntry& entry, const Resolver& resolve,
                                                    const FileManager& files);

// The file browser's order: case ignored, digit runs by value; ties by id.
bool nameOrder(const AcpAgentSpec& a, const AcpAgentSpec& b);

}  // namespace AcpDiscovery

}  // namespace mobrel::connectors::acp
