// Codex in the conformance suite: the real pinned Codex app-server against the fake
// Responses API. Its protocol is JSON-RPC spoken by Codex itself, so the cases that need an
// agent misbehaving on its own output are left to the Codex client's scripted-peer tests.
#include "connectors/codex/codex_connector.hpp"
#include "connectors/codex/codex_process.hpp"
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "testing/conformance/connector_conformance.hpp"

namespace mobrel::testing::conformance {
// Inline, so that codexCase() below, outside it, sees the peer in a batch of files as well.
inline namespace MOBREL_UNITY_ID {

using connectors::codex::CodexAppServer;
using connectors::codex::CodexConnector;
using connectors::codex::CodexSubprocessLauncher;
namespace peer = connectors::codex::testing::peer;

// Every scenario it accepts runs the real app-server, so start() always brings up a model. Data
// flows from the dispatcher to the connector, through the app-server process to the fake model and
// back.
class CodexPeer final : public ConnectorPeer {
 public:
  protocol::TaskSource source() const override { return protocol::TaskSource::codex; }
  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::codex; }
  std::string displayName() const override { return "Codex"; }

  // The three faults are refused before the installation is looked at, so their reason stays the
  // same on any machine. Delete is not refused: Codex takes part in that case.
  std::optional<std::string> unavailable(Scenario scenario) const override {
    switch (scenario) {
      case Scenario::exitMidTurn:
      case Scenario::malformedLine:
      case Scenario::hugeLine:
        return "the real Codex app-server cannot be made to do this; the Codex client's scripted-peer tests cover it";
      default: break;
    }
    if (!peer::pinnedCodex()) return std::string(peer::kPinnedCodexMissing);
    return std::nullopt;
  }

  kit::Awaitable<std::shared_ptr<kit::TaskConnector>> start(const ConformanceContext& context, Scenario scenario) override {
    model_ = FakeModelServer::start(context.executor, [scenario](const FakeModelServer::Request& request, std::size_t index) {
      if (scenario == Scenario::slowTurn) return FakeModelServer::slowAnswer("thinking");
      // Goes by the request's index, not its content: request 0 of an approval gets the touch
      // command, and request 1, sent once the command has run, gets the answer. An extra model
      // request ahead of the turn's own would use up index 0 and upset the case.
      if (scenario == Scenario::approval && index == 0) {
        return peer::shellCall(request.json(), std::string("touch ") + kApprovedFile);
      }
      return FakeModelServer::textAnswer(kAnswer);
    });
    // Has to stand between the two steps around it: it needs the address of the running model, and
    // the app-server needs the file when it is launched with CODEX_HOME set to this directory.
    peer::writeFakeModelConfig(context.home / ".codex", model_->baseURL());
    std::map<std::string, std::string> environment = {
        {"HOME", context.home.string()},
        {"CODEX_HOME", (context.home / ".codex").string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "C.UTF-8"},
    };
    auto launcher = std::make_shared<CodexSubprocessLauncher>(*peer::pinnedCodex(), std::vector<std::string>{"app-server"},
                                                              environment, context.project);
    auto server = std::make_shared<CodexAppServer>(
        context.executor, launcher,
        CodexAppServer::Configuration{.clientVersion = "0.0.1", .requestTimeout = 20, .restartDelay = 0.2, .exitGrace = 2},
        context.clock);
    // Shared and atomic because the observer is kept by the connector, can outlive this coroutine,
    // and may run on the other of the suite's two threads. It counts the ready reports: a status
    // in another phase adds 0, a ready one adds 1.
    auto ready = std::make_shared<std::atomic<int>>(0);
    connector_ = CodexConnector::create(CodexConnector::Options{
        .server = server,
        .store = context.store,
        .clock = context.clock,
        .statusObserver = [ready](const CodexConnector::Status& s) { *ready += s.phase == CodexConnector::Status::Phase::ready(); },
        .registry = context.contexts,
        .executor = context.executor,
    });
    co_await connector_->start();
    // Waits for the first ready status, so that the case's first command does not race the
    // handshake. A count is enough here, because a later drop does not take it back to zero.
    co_await eventually([ready] { return *ready > 0; }, "the app-server's handshake");
    co_return connector_;
  }

  void release() override {
    if (model_) model_->release();
  }

  // The connector stops before the model, which keeps the model reachable while the app-server
  // winds down.
  kit::Awaitable<void> stop() override {
    if (connector_) co_await connector_->stop();
    if (model_) model_->stop();
  }

 private:
  std::shared_ptr<FakeModelServer> model_;
  std::shared_ptr<CodexConnector> connector_;
};

}  // namespace MOBREL_UNITY_ID

ConnectorCase codexCase() {
  return {"Codex", [] { return std::unique_ptr<ConnectorPeer>(new CodexPeer()); }};
}

}  // namespace mobrel::testing::conformance
