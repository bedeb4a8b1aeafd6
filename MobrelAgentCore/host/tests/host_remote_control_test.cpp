// The host's remote-control auto start: when the task store gets the secure-input probe and
// the handler that starts remote control for a waiting task, and when it loses them.
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

// Builds a host for each table row from a stored pair key and optional capabilities, starts it on
// the test's own io_context and reads whether its task store got armed. make() fills the fixture's
// host and armedAfterStart() starts and shuts down that same host, so make() has to come first.
// The main actor runs on the same executor and stays installed until the host is released. The
// valid key is 32 bytes of value 3 in base64url text.
std::string groupKeyText() {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(3);
  return protocol::Base64URL::encode(protocol::ByteView(raw));
}

class HostRemoteControlTest : public ::testing::Test {
 protected:
  void SetUp() override { kit::MainActor::install(io.get_executor()); }
  void TearDown() override {
    // The host goes first, so that its destructor still finds the main actor installed.
    host.reset();
    kit::MainActor::uninstall();
  }

  // A host whose stored credentials carry `pairKey` and whose identity has `capabilities`;
  // the relay address answers nothing.
  std::shared_ptr<AgentHost> make(std::optional<std::string> pairKey,
                                  std::optional<protocol::HostCapabilities> capabilities = std::nullopt) {
    auto d = AgentHost::Dependencies::standard(io.get_executor(), nullptr);
    d.host.capabilities = capabilities;
    const auto credentials =
        RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "agent-rc", .agentToken = "t", .pairKey = pairKey};
    auto settings = std::make_shared<AgentSettings>(std::make_shared<InMemoryKeyValueStore>());
    // The loader captures its own copy of the credentials, so it stays valid when the host calls
    // it after make() has returned.
    host = AgentHost::create(settings, [credentials] { return CredentialLoad{CredentialLoad::Credentials{credentials}}; },
                             std::move(d), AgentHost::Runtime{.executor = io.get_executor(), .clock = clock});
    return host;
  }

  bool armedAfterStart() {
    bool armed = false;
    testing::runCo(io, [&]() -> kit::Awaitable<void> {
      co_await host->start();
      // Read between start and shutdown: afterwards the flag would be false for every row, as the
      // check below expects.
      armed = host->store()->isRemoteControlArmed();
      co_await host->shutdown();
      EXPECT_FALSE(host->store()->isRemoteControlArmed()) << "shutdown disarms the store";
    });
    return armed;
  }

  kit::testsupport::TempHome home;
  boost::asio::io_context io;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<AgentHost> host;
};

TEST_F(HostRemoteControlTest, TheStoreIsArmedOnlyWithAGroupKeyAndWithoutACapabilityThatForbidsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> pairKey;
    std::optional<protocol::HostCapabilities> capabilities;
    bool armed;
  };
  // A missing flag counts as allowed: the second row has capabilities but leaves remoteControl
  // unset and is still armed, while an explicit false disarms despite a valid key. "AAAA" is
  // well-formed base64url but decodes to 3 bytes, not 32.
  const Case cases[] = {
      {"paired with a group key, no capabilities", groupKeyText(), std::nullopt, true},
      {"capabilities without the flag", groupKeyText(), protocol::HostCapabilities{}, true},
      {"remote control allowed", groupKeyText(), protocol::HostCapabilities{.remoteControl = true}, true},
      {"remote control switched off", groupKeyText(), protocol::HostCapabilities{.remoteControl = false}, false},
      {"paired before group keys", std::nullopt, std::nullopt, false},
      {"a group key that is not 32 bytes", std::string("AAAA"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    make(c.pairKey, c.capabilities);
    EXPECT_EQ(armedAfterStart(), c.armed) << c.name;
    // Releases this row's host before the next make(), which would otherwise build the new host
    // while the old one still exists.
    host.reset();
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
