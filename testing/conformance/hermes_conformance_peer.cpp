// Hermes in the conformance suite: Hermes itself cannot be installed here, so its peer is the
// scripted fake `hermes`, run as a real child process with one script per case. Its
// single-query mode has no approval channel and its tasks have no delete.
#include "connectors/pi-hermes/hermes_connector.hpp"
#include "testing/conformance/connector_conformance.hpp"

namespace mobrel::testing::conformance {
// Inline, so that hermesCase() below, outside it, sees the peer in a batch of files as well.
inline namespace MOBREL_UNITY_ID {

using connectors::hermes::HermesConnector;

class HermesPeer final : public ConnectorPeer {
 public:
  protocol::TaskSource source() const override { return protocol::TaskSource::hermes; }
  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::hermes; }
  std::string displayName() const override { return "Hermes"; }

  std::optional<std::string> unavailable(Scenario scenario) const override {
    switch (scenario) {
      case Scenario::approval: return "Hermes' single-query mode has no approval channel";
      case Scenario::deleteAfterTurn: return "Hermes tasks cannot be deleted from the phone";
      default: return std::nullopt;
    }
  }

  kit::Awaitable<std::shared_ptr<kit::TaskConnector>> start(const ConformanceContext& context, Scenario scenario) override {
    const auto home = context.home;
    connector_ = HermesConnector::create(HermesConnector::Options{
        .store = context.store,
        .paths = [home] { return kit::HermesPaths{home / ".hermes"}; },
        .binary = [] { return std::optional<std::string>(MOBREL_FAKE_HERMES); },
        .launcher = connectors::hermes::makeHermesSubprocessLauncher(context.executor, context.clock),
        .directoryProbe = kit::DirectoryProbe(home.string(), std::chrono::seconds(2), context.clock),
        .clock = context.clock,
        .registry = context.contexts,
        .baseEnvironment = std::map<std::string, std::string>{{"HOME", home.string()},
                                                              {"PATH", "/usr/bin:/bin"},
                                                              {"FAKE_HERMES_SCENARIO", script(scenario)},
                                                              {"FAKE_HERMES_ANSWER", kAnswer}},
        .homeDirectory = home.string(),
        .executor = context.executor,
    });
    co_return connector_;
  }

  kit::Awaitable<void> stop() override {
    if (connector_) co_await connector_->shutdown();
  }

 private:
  static std::string script(Scenario scenario) {
    switch (scenario) {
      case Scenario::slowTurn: return "slow";
      case Scenario::exitMidTurn: return "exit-mid-turn";
      case Scenario::malformedLine: return "garbage";
      case Scenario::hugeLine: return "huge-line";
      default: return "ok";
    }
  }

  std::shared_ptr<HermesConnector> connector_;
};

}  // namespace MOBREL_UNITY_ID

ConnectorCase hermesCase() {
  return {"Hermes", [] { return std::unique_ptr<ConnectorPeer>(new HermesPeer()); }};
}

}  // namespace mobrel::testing::conformance
