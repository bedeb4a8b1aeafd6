// The one place where previews start, are listed and end. A share validates the origin, ends
// the same task's earlier previews of the same target, keeps the number of previews under a
// limit, creates the relay preview, starts a managed dev server for a command origin, opens the
// preview's tunnel with the origin's handler and waits a few seconds for it to connect. A
// preview ends when it expires, when its tunnel ends for good, when it is replaced, or when a
// caller stops it; ending stops the tunnel and the dev server, deletes the relay preview where
// that applies, and calls `onEnded`.
//
// An actor: operations may be called from any executor and resume on the caller's.
#pragma once

#include "MobrelAgentCore/previews/dev_server_launcher.hpp"
#include "MobrelAgentCore/previews/preview_relay_api.hpp"
#include "MobrelAgentCore/previews/preview_tunnel.hpp"
#include "MobrelAgentCore/tools-service/preview_sharing.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace mobrel::core {

class PreviewManager final : public PreviewSharing, public std::enable_shared_from_this<PreviewManager> {
 public:
  struct Options {
    std::shared_ptr<PreviewRelayAPI> api;
    // The current pairing credentials; none while the computer is not paired.
    std::function<kit::Awaitable<std::optional<RelayCredentials>>()> credentials;
    std::shared_ptr<PreviewTunnelTransport> transport;
    std::shared_ptr<DevServerLaunching> devServers;  // none: command origins cannot start
    std::shared_ptr<kit::Clock> clock;
    int maxActive = 5;
    PreviewTunnel::Configuration tunnelConfiguration;
    double connectWaitTimeout = 5;
    // Told (task id, preview id, origin) after every preview that ends.
    std::function<void(std::string, std::string, PreviewOrigin)> onEnded;
    kit::Executor executor;
  };

  static std::shared_ptr<PreviewManager> create(Options options);
  ~PreviewManager() override;

  kit::Awaitable<protocol::Artifact> share(std::string taskId, PreviewOrigin origin, std::optional<std::string> title) override;
  kit::Awaitable<void> stop(std::string previewId) override;
  kit::Awaitable<std::vector<ActivePreview>> activePreviews() override;
  kit::Awaitable<void> stopAll() override;
  // Settled by the launcher that will start it.
  std::shared_ptr<const DevServerCommand> prepareCommand(const PreviewOrigin::Command& command) override;

  // The title a preview gets: the trimmed title, else from the origin; at most 80 characters.
  static std::string makeTitle(const std::optional<std::string>& title, const PreviewOrigin& origin);

  struct State;

 private:
  explicit PreviewManager(Options options);
  std::shared_ptr<State> state_;
};

}  // namespace mobrel::core
