// Pi in the conformance suite: the real pinned Pi (on the pinned Node) against the fake
// chat-completions API. Pi runs its tools without asking and has no delete; the cases that
// need an agent misbehaving on its own output are left to the Pi readers' own tests.
#include "connectors/pi-hermes/pi_connector.hpp"
#include "connectors/pi-hermes/tests/pi_peer_support.hpp"
#include "testing/conformance/connector_conformance.hpp"
#include "testing/fake_chat_completions.hpp"

namespace mobrel::testing::conformance {
// Inline, so that piCase() below, outside it, sees the peer in a batch of files as well.
inline namespace MOBREL_UNITY_ID {

using connectors::pi::PiConnector;
namespace peer = connectors::pi::testing::peer;
namespace chat = testing::FakeChatCompletions;

class PiPeer final : public ConnectorPeer {
 public:
  protocol::TaskSource source() const override { return protocol::TaskSource::pi; }
  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::pi; }
  std::string displayName() const override { return "Pi"; }

  std::optional<std::string> unavailable(Scenario scenario) const override {
    switch (scenario) {
      case Scenario::approval: return "Pi runs its tools without asking";
      case Scenario::deleteAfterTurn: return "Pi tasks cannot be deleted from the phone";
      case Scenario::exitMidTurn:
      case Scenario::malformedLine:
      case Scenario::hugeLine:
        return "the real Pi cannot be made to do this; the Pi readers' scripted tests cover it";
      default: break;
    }
    if (!peer::pinnedPi()) return std::string(peer::kPinnedPiMissing);
    return std::nullopt;
  }

  kit::Awaitable<std::shared_ptr<kit::TaskConnector>> start(const ConformanceContext& context, Scenario scenario) override {
    model_ = FakeModelServer::start(context.executor, [scenario](const FakeModelServer::Request&, std::size_t) {
      if (scenario == Scenario::slowTurn) return chat::slowAnswer("thinking");
      return chat::textAnswer(kAnswer);
    });
    peer::writeFakeModelAgent(context.home, model_->baseURL());
    const auto home = context.home;
    auto pi = peer::pinnedPi();
    connector_ = PiConnector::create(PiConnector::Options{
        .store = context.store,
        .paths = [home] { return kit::PiPaths{home / ".pi" / "agent"}; },
        .binary = [pi] { return pi; },
        .clock = context.clock,
        .registry = context.contexts,
        .directoryProbe = kit::DirectoryProbe(home.string(), std::chrono::seconds(2), context.clock),
        .baseEnvironment = peer::offlineEnvironment(home),
        .executor = context.executor,
    });
    co_return connector_;
  }

  void release() override {
    if (model_) model_->release();
  }

  kit::Awaitable<void> stop() override {
    if (connector_) co_await connector_->shutdown();
    if (model_) model_->stop();
  }

 private:
  std::shared_ptr<FakeModelServer> model_;
  std::shared_ptr<PiConnector> connector_;
};

}  // namespace MOBREL_UNITY_ID

ConnectorCase piCase() {
  return {"Pi", [] { return std::unique_ptr<ConnectorPeer>(new PiPeer()); }};
}

}  // namespace mobrel::testing::conformance
