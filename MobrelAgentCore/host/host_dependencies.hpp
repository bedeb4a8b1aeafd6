// The one value through which the shell configures the agent host: the factories of the
// relay REST client and of the relay link's WebSocket transport, the credential-writing
// hooks, the locations of every state file the host's services keep, the Codex desktop
// bridge lookup, the identity the host reports about itself, and the platform hooks.
//
// standard() gives every field its usual value: state files directly in the state directory
// ($XDG_DATA_HOME/Mobrel), the ACP folder and socket under ".mobrel" in the home folder, the
// DeepSeek Harness home ".dsh", credentials in the keychain store. The host copies the value
// once and never changes its copy. No factory caches its product: each call of `transport`
// makes a new transport.
//
// Calling context: the closures are called on the main actor, except
// `permissionScreenshotUpload`, which may be called from any thread.
#pragma once

#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelAgentCore/remote-control/system_permission_capture.hpp"
#include "MobrelAgentCore/terminals/pseudo_terminal.hpp"
#include "MobrelAgentCore/tools-service/preview_sharing.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/agents/host_identity.hpp"
#include "MobrelProtocol/Sealing/bytes.hpp"
#include "MobrelProtocol/relay_bodies.hpp"
#include "connectors/codex/desktop_bridge_descriptor.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mobrel::kit {
class WebSocketTransport;
}

namespace mobrel::core {

struct HostDependencies {
  using Path = std::filesystem::path;
  using PermissionScreenshotUpload = std::function<kit::Awaitable<protocol::ArtifactUploadResponse>(
      RelayCredentials credentials, std::string artifactId, protocol::Bytes png)>;

  // The REST client for one relay address (pairing, device list, unpairing).
  std::function<RelayAPI(const std::string& relayURL)> api;
  // One new transport per relay client the host creates.
  std::function<std::shared_ptr<kit::WebSocketTransport>()> transport;
  // Called whenever the stored credentials change; a throw is reported by the caller.
  std::function<void(const RelayCredentials&)> saveCredentials;
  // Called on unpairing and revocation; throws when the stored credentials are still there
  // (an unpairing is then not made; after a revocation the failure is said).
  std::function<void()> deleteCredentials;

  // State files. An absent attachment index, inbox root or fetch index means the service
  // that keeps it is not made.
  std::optional<Path> artifactsURL;
  std::optional<Path> phoneTasksURL;
  std::optional<Path> autoApproveURL;
  std::optional<Path> attachmentIndexURL;
  std::optional<Path> attachmentInboxRoot;
  std::optional<Path> fileFetchIndexURL;
  std::optional<Path> worktreesURL;
  std::optional<Path> mobrelWorktreesURL;
  std::optional<Path> hiddenTasksURL;
  std::optional<Path> turnsInFlightURL;
  std::optional<Path> acpSessionsURL;
  std::optional<Path> acpManifestDirectory;
  std::optional<std::string> acpSocketPath;
  // Absent: no DeepSeek Harness connector.
  std::optional<Path> dshHome;
  std::optional<Path> dshSessionsURL;
  // The ids of the phone commands admitted lately, kept across restarts so a replayed command
  // never runs twice; absent: kept in memory only.
  std::optional<Path> commandReplayURL;
  // The results of phone commands that have not reached the relay yet, kept across restarts
  // so that the phone still learns how its command ended; absent: kept in memory only.
  std::optional<Path> commandOutboxURL;
  // The agent-tools program handed to agents; absent: bundledToolsCLIPath().
  std::optional<std::string> toolsCLIPath;

  // The descriptor of a running Codex desktop bridge, if one is published.
  std::function<std::optional<connectors::codex::CodexBridgeDescriptor>()> codexBridgeDescriptor;

  // Its minimum client protocol goes to every relay client; it is also the task store's
  // host identity and its capabilities decide whether previews and the workspace exist.
  kit::HostIdentity host = kit::HostIdentity::current();

  // Starts a phone terminal's child on a new pseudo-terminal (it blocks); absent: the host
  // makes no terminal registry and the workspace offers no terminals.
  PseudoTerminalFactory terminalFactory;

  // Looks for a system permission dialog on the screen; absent: the host offers no
  // permission inspector. standard() uses this platform's capture.
  std::function<kit::Awaitable<std::optional<SystemPermissionCapture>>()> systemPermissionCapture;

  // Uploads the PNG of a permission dialog as an artifact. The shell must provide it.
  PermissionScreenshotUpload permissionScreenshotUpload;

  // PNG bytes of a freshly shared preview's page, shared on its task as an image; absent: no
  // picture. standard() uses a headless Chromium when one is installed.
  std::function<kit::Awaitable<protocol::Bytes>(PreviewOrigin origin)> previewThumbnail;

  // Every field at its standard value. `executor` runs the default HTTP session and
  // transports.
  static HostDependencies standard(kit::Executor executor, PermissionScreenshotUpload permissionScreenshotUpload);

  // "mobrel" beside the running executable (the application's own helper tools).
  static std::string bundledToolsCLIPath();
  // The keychain store (the file-backed secret store on this platform).
  static std::shared_ptr<CredentialStore> defaultCredentialStore();
};

}  // namespace mobrel::core
