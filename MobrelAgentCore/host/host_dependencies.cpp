#include "MobrelAgentCore/host/host_dependencies.hpp"

#include "MobrelAgentCore/previews/preview_thumbnail.hpp"

#include "MobrelAgentCore/relay/command_replay_guard.hpp"
#include "MobrelAgentCore/relay/command_result_outbox.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelProtocol/relay_frames.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"

#include <mutex>
#include <system_error>

namespace mobrel::core {

namespace {

// The state directory's path without creating it: building dependencies must not touch the
// disk; the services create their folders when they first write.
std::filesystem::path stateFile(std::string_view name) { return platform::stateDirectoryPath() / name; }

}  // namespace

std::string HostDependencies::bundledToolsCLIPath() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "mobrel";
  return (executable.parent_path() / "mobrel").string();
}

std::shared_ptr<CredentialStore> HostDependencies::defaultCredentialStore() {
  return std::make_shared<KeychainCredentialStore>(std::make_shared<platform::FileSecretStore>());
}

HostDependencies HostDependencies::standard(kit::Executor executor, PermissionScreenshotUpload upload) {
  HostDependencies d;
  // One uncached HTTP session for the process's relay calls, made on first use.
  auto session = std::make_shared<std::shared_ptr<UncachedURLSession>>();
  auto sessionLock = std::make_shared<std::mutex>();
  d.api = [executor, session, sessionLock](const std::string& relayURL) {
    std::lock_guard lock(*sessionLock);
    if (!*session) *session = std::make_shared<UncachedURLSession>(executor);
    return RelayAPI(relayURL, *session);
  };
  d.transport = [executor]() -> std::shared_ptr<kit::WebSocketTransport> {
    // The link reads every frame the protocol allows, so that a command over the command
    // limit still arrives whole and is refused by name instead of ending the link.
    return std::make_shared<kit::BeastWebSocketTransport>(
        executor, kit::WebSocketTransportConfiguration{.maximumMessageSize = protocol::RelayFrameLimits::maxTextBytes});
  };
  auto store = defaultCredentialStore();
  d.saveCredentials = [store](const RelayCredentials& credentials) { store->save(credentials); };
  d.deleteCredentials = [store]() { store->remove(); };

  d.artifactsURL = stateFile("artifacts.json");
  d.phoneTasksURL = stateFile("phone-tasks.json");
  d.autoApproveURL = stateFile("auto-approve.json");
  const auto artifactsFolder = d.artifactsURL->parent_path();
  d.attachmentIndexURL = artifactsFolder / "attachment-index.json";
  d.attachmentInboxRoot = artifactsFolder / "attachments" / "";
  d.fileFetchIndexURL = artifactsFolder / "fetch-index.json";
  d.worktreesURL = stateFile("worktrees.json");
  d.mobrelWorktreesURL = stateFile("mobrel-worktrees.json");
  d.hiddenTasksURL = stateFile("hidden-tasks.json");
  d.turnsInFlightURL = stateFile("turns-in-flight.json");
  d.acpSessionsURL = stateFile("acp-sessions.json");
  const auto home = platform::homeDirectory();
  d.acpManifestDirectory = home / ".mobrel" / "agents";
  d.acpSocketPath = (home / ".mobrel" / "run" / "acp.sock").string();
  d.dshHome = home / ".dsh";
  d.dshSessionsURL = stateFile("dsh-sessions.json");
  d.commandReplayURL = stateFile(CommandReplayGuard::fileName);
  d.commandOutboxURL = stateFile(CommandResultOutbox::fileName);

  d.codexBridgeDescriptor = []() {
    return connectors::codex::CodexBridgeDescriptor::read(platform::stateDirectoryPath() /
                                                          connectors::codex::CodexBridgeDescriptor::defaultDirectoryName);
  };
  d.host = kit::HostIdentity::current();
  if (auto chromium = ChromiumPreviewThumbnail::findChromium()) {
    d.previewThumbnail = [thumbnail = ChromiumPreviewThumbnail{.chromiumPath = *chromium}](PreviewOrigin origin) {
      return ChromiumPreviewThumbnail::capture(thumbnail, std::move(origin));
    };
  }
  d.systemPermissionCapture = []() -> kit::Awaitable<std::optional<SystemPermissionCapture>> {
    co_return captureSystemPermission();
  };
  d.permissionScreenshotUpload = std::move(upload);
  return d;
}

}  // namespace mobrel::core
