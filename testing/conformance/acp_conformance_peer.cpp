// ACP in the conformance suite, through the ACP hub as the dispatcher sees it: the real pinned codex-acp
// against the fake Responses API for what it can be made to do, and the scripted agent on the
// ACP SDK (with a fixed script per case) for an agent that crashes or writes malformed or
// huge lines. ACP tasks have no delete.
#include "connectors/acp/acp_connector.hpp"
#include "connectors/acp/acp_hub.hpp"
#include "connectors/acp/tests/acp_peer_support.hpp"
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "testing/conformance/connector_conformance.hpp"

#include <fstream>

namespace mobrel::testing::conformance {
// Inline, so that acpCase() below, outside it, sees the peer in a batch of files as well.
inline namespace MOBREL_UNITY_ID {

using connectors::acp::AcpHub;
using connectors::acp::AcpAgentSpec;
using connectors::acp::AcpConnector;
using connectors::acp::AcpSessionArchive;
namespace acpPeer = connectors::acp::testing;
namespace codexPeer = connectors::codex::testing::peer;

// One agent id for both peers: the store's registry is made before the case is known.
constexpr const char* kAgentId = "conformance";

// The dispatcher is given the hub, not the connector: start() hands the hub a factory, and the
// connector is made inside it when the hub wants its agent. One peer plays one scenario, either
// with codex-acp and a fake model or with the scripted agent and no model at all.
class AcpPeer final : public ConnectorPeer {
 public:
  protocol::TaskSource source() const override { return protocol::TaskSource::acp; }
  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::acp; }
  std::string displayName() const override { return "ACP"; }
  std::optional<std::string> connectorId() const override { return std::string(kAgentId); }

  // Starts with no plain connectors and adds a single ACP entry. Its id has to equal both
  // connectorId(), which a start names, and the id of the spec given to the hub; if one changes
  // alone, the task no longer points at this agent.
  std::shared_ptr<kit::ConnectorRegistry> registry() const override {
    auto registry = std::make_shared<kit::ConnectorRegistry>(std::vector<kit::ConnectorDescriptor>{});
    registry->setAcpEntries({kit::ConnectorRegistry::AcpEntry{.id = kAgentId, .displayName = "Conformance agent"}});
    return registry;
  }

  // Delete is ruled out first, so its skip reason is the same whether or not the tools are
  // installed. The scripted cases need node and the SDK together, the others only codex-acp.
  // start() dereferences these lookups without testing them, so it may run only after this has
  // returned nothing.
  std::optional<std::string> unavailable(Scenario scenario) const override {
    if (scenario == Scenario::deleteAfterTurn) return "ACP tasks cannot be deleted from the phone";
    if (usesScriptedAgent(scenario)) {
      if (!acpPeer::sdkModule() || !acpPeer::nodeBinary()) {
        return "the pinned @agentclientprotocol/sdk@2.12.1 or node is missing: run scripts/setup";
      }
    } else if (!acpPeer::codexAcpBinary()) {
      return "the pinned @zed-industries/codex-acp@0.16.0 is missing: run scripts/setup";
    }
    return std::nullopt;
  }

  kit::Awaitable<std::shared_ptr<kit::TaskConnector>> start(const ConformanceContext& context, Scenario scenario) override {
    AcpAgentSpec spec;
    spec.id = kAgentId;
    spec.name = "Conformance agent";
    if (usesScriptedAgent(scenario)) {
      spec.executable = *acpPeer::nodeBinary();
      spec.arguments = {MOBREL_ACP_SCRIPTED_AGENT};
      // The agent is told what to do through one string: "crash", "garbage the conformance answer"
      // or "huge the conformance answer". The last arm stands for hugeLine only because
      // usesScriptedAgent() admits three scenarios; a fourth one added there would silently play
      // "huge" until it gets an arm here.
      const std::string script = scenario == Scenario::exitMidTurn     ? std::string("crash")
                                 : scenario == Scenario::malformedLine ? std::string("garbage ") + kAnswer
                                                                       : std::string("huge ") + kAnswer;
      spec.environment = {{"MOBREL_ACP_SDK", *acpPeer::sdkModule()}, {"MOBREL_ACP_PROMPT", script}};
    } else {
      // The model server comes up first because the config below needs its base URL. The script
      // captures the scenario by value, as it answers requests long after start() has returned.
      model_ = FakeModelServer::start(context.executor, [scenario](const FakeModelServer::Request& request, std::size_t) {
        if (scenario == Scenario::slowTurn) return FakeModelServer::slowAnswer("thinking");
        // An approval takes two rounds. The first request holds no tool output and is answered
        // with the touch command; once the command has run, the next request carries its output
        // and falls through to the answer. Without the output test the model would ask for the
        // command again and again.
        if (scenario == Scenario::approval && !codexPeer::hasToolOutput(request.json())) {
          return codexPeer::shellCall(request.json(), std::string("touch ") + kApprovedFile);
        }
        return FakeModelServer::textAnswer(kAnswer);
      });
      // The config makes the approval happen: under a read-only sandbox with on-request approval,
      // a touch in the project has to be asked for. Retries are set to zero so that a failed model
      // request shows at once. The stream that writes the file is a temporary, closed at the end
      // of its statement and so before the agent can be launched.
      const auto codexHome = context.home / ".codex";
      std::filesystem::create_directories(codexHome);
      // A model name codex-acp knows: an unknown one adds a warning chunk to every answer.
      std::ofstream(codexHome / "config.toml") << "model = \"gpt-5.4-mini\"\n"
                                                  "model_provider = \"fake\"\n"
                                                  "approval_policy = \"on-request\"\n"
                                                  "sandbox_mode = \"read-only\"\n"
                                                  "[model_providers.fake]\n"
                                                  "name = \"Fake\"\n"
                                                  "base_url = \""
                                               << model_->baseURL()
                                               << "\"\n"
                                                  "wire_api = \"responses\"\n"
                                                  "request_max_retries = 0\n"
                                                  "stream_max_retries = 0\n";
      spec.executable = *acpPeer::codexAcpBinary();
      // Both variables lead to the case's own home, so codex-acp reads the config just written and
      // not the one of the user running the tests.
      spec.environment = {{"HOME", context.home.string()}, {"CODEX_HOME", codexHome.string()}};
    }
    // The factory below captures these shared handles by value, so that it does not depend on the
    // context reference after start() is done. It does capture this, so the peer has to outlive
    // the hub's use of the factory.
    auto store = context.store;
    auto contexts = context.contexts;
    auto clock = context.clock;
    auto executor = context.executor;
    hub_ = AcpHub::create(
        executor, store,
        [this, store, contexts, clock, executor](const AcpAgentSpec& agent, AcpConnector::HealthCallback onHealth,
                                                 AcpConnector::TasksChangedCallback onTasksChanged) {
          connector_ = AcpConnector::create(AcpConnector::Options{
              .spec = agent,
              .store = store,
              .registry = contexts,
              .archive = std::make_shared<AcpSessionArchive>(std::nullopt, [] { return std::chrono::system_clock::now(); }),
              .clock = clock,
              .onHealth = std::move(onHealth),
              .onTasksChanged = std::move(onTasksChanged),
              .executor = executor,
          });
          return connector_;
        },
        clock);
    // The hub learns its one agent before it is returned, and so before the suite registers it and
    // sends a start. The spec is moved away here and must not be read afterwards.
    co_await hub_->reconcile({std::move(spec)});
    co_return hub_;
  }

  void release() override {
    if (model_) model_->release();
  }

  // The hub goes first, while the model it may still be talking to is up. In the scripted cases
  // there is no model, hence the null test.
  kit::Awaitable<void> stop() override {
    if (hub_) co_await hub_->shutdown();
    if (model_) model_->stop();
  }

 private:
  // Both unavailable() and start() decide by this one test. They have to agree, or start() would
  // use an executable whose presence was never checked.
  static bool usesScriptedAgent(Scenario scenario) {
    return scenario == Scenario::exitMidTurn || scenario == Scenario::malformedLine || scenario == Scenario::hugeLine;
  }

  std::shared_ptr<FakeModelServer> model_;
  std::shared_ptr<AcpConnector> connector_;
  std::shared_ptr<AcpHub> hub_;
};

}  // namespace MOBREL_UNITY_ID

// Each call of make gives a new peer, so no model, hub or connector is carried from one case to
// the next.
ConnectorCase acpCase() {
  return {"ACP", [] { return std::unique_ptr<ConnectorPeer>(new AcpPeer()); }};
}

}  // namespace mobrel::testing::conformance
