// The host's phone terminals: the live count mirrored in terminalSessionCount, and closing.
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelAgentCore/terminals/terminal_sessions.hpp"
#include "MobrelAgentCore/terminals/tests/terminal_test_support.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "testing/run_co.hpp"

#include <gtest/gtest.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using Property = AgentHost::Property;

// Fixture for a host that is created but never started or paired. The terminal factory and the
// observer both capture the fixture, so what the host launches and each count it reports land in
// the vectors below.
class AgentHostTerminalsTest : public ::testing::Test {
 public:
  void SetUp() override { kit::MainActor::install(io.get_executor()); }
  void TearDown() override {
    // The host goes first, while the main actor is still installed and the vectors its callbacks
    // write to still exist.
    host.reset();
    kit::MainActor::uninstall();
  }

  // With `withTerminals` false the standard dependencies stay untouched, which gives the case of a
  // host without a terminal factory.
  std::shared_ptr<AgentHost> make(bool withTerminals) {
    auto d = AgentHost::Dependencies::standard(io.get_executor(), nullptr);
    if (withTerminals) {
      d.terminalFactory = [this](const PseudoTerminalLaunch& launch) -> std::shared_ptr<PseudoTerminal> {
        launches.push_back(launch);
        auto fake = std::make_shared<terminaltest::FakePseudoTerminal>();
        // The test keeps its own reference, so it can still end the fake process after the host
        // has closed the terminal.
        fakes.push_back(fake);
        return fake;
      };
    }
    auto settings = std::make_shared<AgentSettings>(std::make_shared<InMemoryKeyValueStore>());
    host = AgentHost::create(settings, [] { return CredentialLoad{CredentialLoad::Unpaired{}}; }, std::move(d),
                             AgentHost::Runtime{.executor = io.get_executor(), .clock = std::make_shared<kit::ManualClock>()});
    // Added after `host` is assigned, because the callback reads the new count through that
    // member.
    host->addObserver([this](Property property) {
      if (property == Property::terminalSessionCount) counts.push_back(host->terminalSessionCount());
    });
    return host;
  }

  kit::testsupport::TempHome home;
  boost::asio::io_context io;
  std::shared_ptr<AgentHost> host;
  std::vector<PseudoTerminalLaunch> launches;
  std::vector<std::shared_ptr<terminaltest::FakePseudoTerminal>> fakes;
  std::vector<std::int64_t> counts;
};

TEST_F(AgentHostTerminalsTest, TheLiveCountFollowsTheTerminalsAndClosingBringsItToZero) {
  make(true);
  mobrel::testing::runCo(io, [&]() -> kit::Awaitable<void> {
    auto terminals = host->terminalSessions();
    // An ASSERT macro would use a plain `return`, which a coroutine does not allow, hence the
    // recorded failure and `co_return`.
    if (!terminals) {
      ADD_FAILURE() << "no terminal registry";
      co_return;
    }
    co_await terminals->create(home.home().string(), 80, 24);
    co_await terminals->create(home.home().string(), 80, 24);
    // The mirrored count may trail the registry, so it is polled rather than read once.
    EXPECT_TRUE(co_await mobrel::testing::eventually([&] { return host->terminalSessionCount() == 2; }));
    // The login shell with the agent's environment, its MOBREL_ secrets left out.
    EXPECT_EQ(launches.size(), 2u);
    // EXPECT_EQ does not stop the test, so an empty list must not be indexed.
    if (!launches.empty()) {
      EXPECT_EQ(launches[0].arguments.back(), "-l");
      EXPECT_EQ(launches[0].environment.at("TERM"), "xterm-256color");
      for (const auto& [name, value] : launches[0].environment) EXPECT_FALSE(name.starts_with("MOBREL_")) << name;
    }
    co_await host->closeTerminals();
    EXPECT_EQ(host->terminalSessionCount(), 0);
    // The exits come after the zero was checked, so that zero cannot depend on them.
    for (auto& fake : fakes) fake->exitWith(0);
  });
  // The exact sequence matters: two creations report 1 then 2, and closing both reports a single 0
  // with no 1 in between.
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2, 0}));
}

TEST_F(AgentHostTerminalsTest, WithoutAFactoryThereAreNoTerminals) {
  make(false);
  mobrel::testing::runCo(io, [&]() -> kit::Awaitable<void> {
    EXPECT_EQ(host->terminalSessions(), nullptr);
    // Both ways of closing must cope with a missing registry.
    host->closeAllTerminals();
    co_await host->closeTerminals();
    EXPECT_EQ(host->terminalSessionCount(), 0);
  });
  // The count was zero from the beginning, so closing nothing must not notify observers.
  EXPECT_TRUE(counts.empty());
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
