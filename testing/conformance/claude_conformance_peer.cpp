// Claude Code in the conformance suite: the real pinned claude against the fake Messages API
// for what it can be made to do, the scripted fake claude for the rest.
#include "connectors/claude/claude_connector.hpp"
#include "testing/claude_peer.hpp"
#include "testing/conformance/connector_conformance.hpp"
#include "testing/fake_messages_api.hpp"

namespace mobrel::testing::conformance {
// Inline, so that claudeCase() below, outside it, sees the peer in a batch of files as well.
inline namespace MOBREL_UNITY_ID {

using connectors::claude::ClaudeConnector;
namespace messages = testing::messages;

// Which Claude runs depends on the scenario: usesFake() sends the three process and line faults to
// the scripted program, and the rest to the pinned one with a fake model behind it. Both are
// driven through the same ClaudeConnector options.
class ClaudePeer final : public ConnectorPeer {
 public:
  protocol::TaskSource source() const override { return protocol::TaskSource::claude; }
  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::claude; }
  std::string displayName() const override { return "Claude Code"; }

  std::optional<std::string> unavailable(Scenario scenario) const override {
    // The scripted cases run even where the pinned Claude is not installed; only the others are
    // skipped for it.
    if (usesFake(scenario) || pinnedClaudeExecutable()) return std::nullopt;
    return "the pinned Claude Code (@anthropic-ai/claude-code@2.1.358) is not installed: run scripts/setup";
  }

  kit::Awaitable<std::shared_ptr<kit::TaskConnector>> start(const ConformanceContext& context, Scenario scenario) override {
    std::optional<std::string> binary;
    std::map<std::string, std::string> environment;
    if (usesFake(scenario)) {
      binary = MOBREL_FAKE_CLAUDE;
      // The final arm is malformedLine, the one scenario left of the three that usesFake() lets
      // in. A new scripted scenario needs its own arm, or it would play "garbage".
      const char* mode = scenario == Scenario::exitMidTurn ? "exit-mid-turn"
                         : scenario == Scenario::hugeLine  ? "huge-line"
                                                           : "garbage";
      environment = {{"HOME", context.home.string()}, {"PATH", "/usr/bin:/bin"}, {"MOBREL_FAKE_CLAUDE_MODE", mode},
                     {"MOBREL_FAKE_CLAUDE_ANSWER", kAnswer}};
    } else {
      model_ = FakeModelServer::start(context.executor, messages::messagesScript([scenario](const auto& request, std::size_t) {
        if (scenario == Scenario::slowTurn) return messages::slowText("thinking");
        // The first request of an approval does not end with a tool result, so it gets the touch
        // command. After the command has run, the conversation ends with its result and the model
        // gives the answer, which lets the turn finish.
        if (scenario == Scenario::approval && !messages::endsWithToolResult(request)) {
          return messages::bashWrite("toolu_conf", std::string("touch ") + kApprovedFile);
        }
        return messages::textAnswer(kAnswer);
      }));
      binary = pinnedClaudeExecutable();
      // The model has to be running by now, since its address goes into the environment that leads
      // Claude to it.
      environment = claudePeerEnvironment(context.home, messages::baseURL(*model_));
    }
    // The .claude directory lies under the same home that is passed as HOME, so connector and
    // child process look at the same files. The binary is captured by value because the connector
    // may ask for it after start() has returned.
    connector_ = ClaudeConnector::create(ClaudeConnector::Options{
        .store = context.store,
        .claudeHome = context.home / ".claude",
        .binary = [binary] { return binary; },
        .clock = context.clock,
        .registry = context.contexts,
        .environment = environment,
        .mcpConfigDirectory = context.scratch / "agent-tools",
        .executor = context.executor,
    });
    co_await connector_->start();
    co_return connector_;
  }

  void release() override {
    if (model_) model_->release();
  }

  // The connector is shut down before the model, so that a Claude still in its turn does not lose
  // its model first. With the scripted program model_ stays null.
  kit::Awaitable<void> stop() override {
    if (connector_) co_await connector_->shutdown();
    if (model_) model_->stop();
  }

 private:
  // Shared by unavailable() and start(), which must choose alike: a scenario taken out of this
  // list needs the pinned executable in both places.
  static bool usesFake(Scenario scenario) {
    return scenario == Scenario::exitMidTurn || scenario == Scenario::malformedLine || scenario == Scenario::hugeLine;
  }

  std::shared_ptr<FakeModelServer> model_;
  std::shared_ptr<ClaudeConnector> connector_;
};

}  // namespace MOBREL_UNITY_ID

ConnectorCase claudeCase() {
  return {"Claude", [] { return std::unique_ptr<ConnectorPeer>(new ClaudePeer()); }};
}

}  // namespace mobrel::testing::conformance
