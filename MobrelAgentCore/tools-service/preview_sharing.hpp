// The preview sharing service as the local tool service calls it. The preview manager that
// implements it (tunnels, dev-server supervision) comes with its own subsystem; until then the
// host offers none and the tool service answers preview requests as unavailable.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelProtocol/artifact.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mobrel::core {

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
    bool operator==(const Command&) const = default;
  };
  std::variant<Port, Directory, Command> value;

  // "port:<n>" for port and command origins, "dir:<standardised path>" for folders.
  std::string key() const;
  bool operator==(const PreviewOrigin&) const = default;
};

struct ActivePreview {
  std::string previewId;
  std::string taskId;
};

class PreviewSharing {
 public:
  virtual ~PreviewSharing() = default;
  // The preview artifact; errors carry their own description (answered 500).
  virtual kit::Awaitable<protocol::Artifact> share(std::string taskId, PreviewOrigin origin,
                                                   std::optional<std::string> title) = 0;
  // Never fails.
  virtual kit::Awaitable<void> stop(std::string previewId) = 0;
  virtual kit::Awaitable<std::vector<ActivePreview>> activePreviews() = 0;
};

}  // namespace mobrel::core
