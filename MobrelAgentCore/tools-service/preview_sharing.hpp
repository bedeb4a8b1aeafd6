// The preview sharing service as the local tool service, the host and the workspace call it;
// PreviewManager (MobrelAgentCore/previews/preview_manager.hpp) implements it. A host without
// one answers preview requests as unavailable.
#pragma once

#include "MobrelAgentCore/previews/preview_tunnel_handler.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelProtocol/artifact.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mobrel::core {

class DevServerCommand;

struct PreviewOrigin {
  struct Port {
    std::int64_t port = 0;
    bool operator==(const Port&) const = default;
  };
  struct Directory {
    std::filesystem::path folder;
    bool operator==(const Directory&) const = default;
  };
  struct Command {
    std::string command;
    std::filesystem::path cwd;
    std::int64_t port = 0;
    std::optional<std::string> path;  // the executable search path
    // What the command runs, settled for the phone's question; the launch starts exactly it
    // (none: settled at the launch).
    std::shared_ptr<const DevServerCommand> prepared = nullptr;
    // The same command is the same origin, however often it was settled.
    bool operator==(const Command& other) const {
      return command == other.command && cwd == other.cwd && port == other.port && path == other.path;
    }
  };
  // A handler inside the agent (the workspace uses the key "workspace"); equal by key alone.
  struct InProcess {
    std::string key;
    PreviewHandlerFactory makeHandler;
    bool operator==(const InProcess& other) const { return key == other.key; }
  };
  std::variant<Port, Directory, Command, InProcess> value;

  // "port:<n>" for port and command origins, "dir:<standardised path>" for folders,
  // "inproc:<key>" for in-process origins.
  std::string key() const;
  bool operator==(const PreviewOrigin&) const = default;
};

struct ActivePreview {
  std::string previewId;
  std::string taskId;
  std::string title;
  PreviewOrigin origin;
  std::chrono::system_clock::time_point expiresAt;
  bool connected = false;  // the tunnel was connected when the list was made
  bool operator==(const ActivePreview&) const = default;
};

class PreviewSharing {
 public:
  virtual ~PreviewSharing() = default;
  // The preview artifact; errors carry their own description (answered 500).
  virtual kit::Awaitable<protocol::Artifact> share(std::string taskId, PreviewOrigin origin,
                                                   std::optional<std::string> title) = 0;
  // Never fails.
  virtual kit::Awaitable<void> stop(std::string previewId) = 0;
  // The unexpired previews, newest first.
  virtual kit::Awaitable<std::vector<ActivePreview>> activePreviews() = 0;
  // What a command origin would run, settled now for its question (held until it starts).
  // Throws PreviewError when it names nothing that can start. The default, for sharing that
  // launches nothing itself, settles it as the host's launcher would.
  virtual std::shared_ptr<const DevServerCommand> prepareCommand(const PreviewOrigin::Command& command);
  // Refuses every later share and ends every preview.
  virtual kit::Awaitable<void> stopAll() { co_return; }
};

}  // namespace mobrel::core
