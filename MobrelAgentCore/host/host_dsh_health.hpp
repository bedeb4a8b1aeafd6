// What the host does with a health report of its DeepSeek Harness connector.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelProtocol/agent_info.hpp"

#include <memory>
#include <optional>
#include <string>

namespace mobrel::kit {
class TaskStore;
}

namespace mobrel::core {

class AgentHost;

// Stores the status and text on the registry's dsh entry; only when that changed, refreshes
// the host from the store (while the host exists) and publishes a full snapshot, so that the
// phone sees the connector's new state. Answers whether a snapshot went out.
kit::Awaitable<bool> handleDshHealth(std::weak_ptr<AgentHost> host, std::weak_ptr<kit::TaskStore> store,
                                     protocol::ConnectorInfo::Status status, std::optional<std::string> text);

}  // namespace mobrel::core
