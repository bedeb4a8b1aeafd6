// One suite for every connector: each connector, driven through the real task store and
// command dispatcher with its own peer, goes through the same cases (start, one turn to
// completion, an approval answered, an interrupt mid-turn, the agent's process exiting
// mid-turn, a malformed line, a huge line, delete). A connector joins by giving a
// ConnectorPeer; what only one connector does goes in that connector's own tests.
#pragma once

#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "testing/connector_test_support.hpp"
#include "testing/fake_model_server.hpp"

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mobrel::testing::conformance {

enum class Scenario {
  textTurn,     // the agent answers with kAnswer
  approval,     // the agent asks to run a command that writes kApprovedFile, then answers kAnswer
  slowTurn,     // the agent's answer starts and then hangs
  exitMidTurn,  // the agent's process ends in the middle of its turn
  malformedLine,  // the agent writes lines that are not its protocol, then answers kAnswer
  hugeLine,     // the agent writes a line of several MiB, then answers kAnswer
  deleteAfterTurn,  // as textTurn; the finished task is then deleted
};

inline constexpr const char* kAnswer = "the conformance answer";
inline constexpr const char* kApprovedFile = "approved.txt";

// What every peer gets from the suite.
struct ConformanceContext {
  kit::Executor executor;
  std::shared_ptr<kit::Clock> clock;
  std::shared_ptr<kit::TaskStore> store;
  std::shared_ptr<kit::TaskContextRegistry> contexts;
  std::filesystem::path home;
  std::filesystem::path project;
  std::filesystem::path scratch;
};

class ConnectorPeer {
 public:
  virtual ~ConnectorPeer() = default;
  virtual protocol::TaskSource source() const = 0;
  virtual protocol::ConnectorKind kind() const = 0;
  // The connector's name in the registry the store is made with.
  virtual std::string displayName() const = 0;
  // The registry the store is made with; default: this one connector, enabled and available.
  virtual std::shared_ptr<kit::ConnectorRegistry> registry() const {
    return singleConnectorRegistry(kind(), displayName());
  }
  // The agent a start names, for a connector that fronts several agents.
  virtual std::optional<std::string> connectorId() const { return std::nullopt; }
  // Nothing when the peer can play `scenario`; otherwise why not (the case is skipped).
  virtual std::optional<std::string> unavailable(Scenario scenario) const = 0;
  // Arranges the peer for `scenario` and builds the connector (not yet registered).
  virtual kit::Awaitable<std::shared_ptr<kit::TaskConnector>> start(const ConformanceContext& context,
                                                                     Scenario scenario) = 0;
  // Lets held model streams end (before stop).
  virtual void release() {}
  virtual kit::Awaitable<void> stop() = 0;
};

struct ConnectorCase {
  std::string name;
  std::function<std::unique_ptr<ConnectorPeer>()> make;
};

// Each connector's peer, in its own file.
ConnectorCase codexCase();
ConnectorCase claudeCase();
ConnectorCase piCase();
ConnectorCase hermesCase();
ConnectorCase acpCase();
ConnectorCase openClawCase();

}  // namespace mobrel::testing::conformance
