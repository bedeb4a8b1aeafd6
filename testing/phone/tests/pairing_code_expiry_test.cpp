// The test relay's pairing and invitation codes, as a phone meets them: a code claims only
// within its lifetime, a new code of the same computer replaces its earlier one, and a relay
// started again from its state file still knows what expired.
#include "testing/phone/phone_client.hpp"

#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelProtocol/key_envelope.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>

namespace mobrel::phone {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using kit::Awaitable;
using mobrel::testing::kTestTimeout;
using mobrel::testing::runCo;
using mobrel::testing::TestRelay;
using Clock = std::chrono::system_clock;

class PairingCodeExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("mobrel-codes-" + std::to_string(std::random_device()()));
    fs::create_directories(root);
    startRelay();
  }
  void TearDown() override {
    stopRelay();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void startRelay() {
    TestRelay::Options options;
    options.stateFile = root / "relay.json";
    options.codeLifetime = std::chrono::minutes(10);
    options.clock = [now = now]() { return Clock::time_point(std::chrono::seconds(now->load())); };
    relay = std::make_unique<TestRelay>(io.get_executor(), std::move(options));
  }
  void stopRelay() {
    // Its kept-alive connections would hold the loop below to its bound.
    session.reset();
    relay->stop();
    io.restart();
    io.run_for(kTestTimeout);
    relay.reset();
  }
  void passMinutes(int minutes) { *now += minutes * 60; }

  core::RelayAPI api() {
    if (!session) session = std::make_shared<core::UncachedURLSession>(io.get_executor());
    return core::RelayAPI(relay->baseURL(), session);
  }

  // A new group's registration through the relay's REST answer, as the computer makes it.
  protocol::AgentRegisterResponse registerAgent() {
    protocol::AgentRegisterResponse reply;
    runCo(io, [&]() -> Awaitable<void> { reply = co_await api().registerAgent(); });
    return reply;
  }

  std::string newPairLink(const protocol::AgentRegisterResponse& registered, const std::string& code) const {
    return "mobrel://pair?relay=" + relay->baseURL() + "&code=" + code + "&agent=" + registered.agentId +
           "&pk=" + protocol::KeyEnvelope::encodePublicKey(offer.publicKey());
  }

  // The phone's claim of the link: "" when it paired, else what the phone says.
  std::string claim(const std::string& link) {
    std::string refusal;
    runCo(io, [&]() -> Awaitable<void> {
      try {
        (void)co_await PhoneClient::claim(io.get_executor(), PairingLink::parse(link));
      } catch (const PhoneError& error) {
        refusal = error.what();
      }
    });
    return refusal;
  }

  std::shared_ptr<std::atomic<std::int64_t>> now =
      std::make_shared<std::atomic<std::int64_t>>(std::int64_t{1798416000});  // 2026-12-28T00:00:00Z
  boost::asio::io_context io;
  fs::path root;
  std::unique_ptr<TestRelay> relay;
  std::shared_ptr<core::UncachedURLSession> session;
  const protocol::X25519PrivateKey offer = protocol::X25519PrivateKey::generate();
};

constexpr std::string_view kUsedOrExpired = "this pairing link was used already or has expired";

TEST_F(PairingCodeExpiryTest, ACodeClaimsOnlyWithinItsLifetime) {
  struct Case {
    std::string name;
    int minutesLater;
    bool pairs;
  };
  for (const auto& [name, minutesLater, pairs] :
       {Case{"at once", 0, true}, Case{"a minute before its expiry", 9, true}, Case{"at its expiry", 10, false},
        Case{"a day later", 24 * 60, false}}) {
    SCOPED_TRACE(name);
    const auto registered = registerAgent();
    // The answer says when, in the relay's time: minutes ahead, not years.
    EXPECT_EQ(registered.expiresAt,
              protocol::ProtocolJSON::timestamp(Clock::time_point(std::chrono::seconds(now->load() + 600))));
    passMinutes(minutesLater);
    const auto refusal = claim(newPairLink(registered, registered.code));
    if (pairs) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(kUsedOrExpired), std::string::npos) << refusal;
    }
  }
}

// A pairing stopped at its prompt, then a further phone invited: the invitation the computer
// replaced no longer joins a phone; only its newest one does.
TEST_F(PairingCodeExpiryTest, ANewInvitationReplacesTheOneBefore) {
  const auto registered = registerAgent();
  ASSERT_EQ(claim(newPairLink(registered, registered.code)), "");
  const core::RelayCredentials credentials{.relayURL = relay->baseURL(), .agentId = registered.agentId,
                                           .agentToken = registered.agentToken};
  protocol::AgentInviteResponse first, second;
  runCo(io, [&]() -> Awaitable<void> {
    first = co_await api().invite(credentials);
    second = co_await api().invite(credentials);
  });
  const std::string key = protocol::PairKey::generate().encode();
  const auto joinLink = [&](const std::string& code) {
    return "mobrel://pair?relay=" + relay->baseURL() + "&code=" + code + "&key=" + key;
  };
  EXPECT_NE(claim(joinLink(first.code)).find(kUsedOrExpired), std::string::npos) << "the replaced invitation";
  EXPECT_EQ(claim(joinLink(second.code)), "");
}

// The relay process keeps its codes in its state file: started again, it has not forgotten
// when they expire.
TEST_F(PairingCodeExpiryTest, ARestartedRelayStillLetsItsCodesExpire) {
  const auto early = registerAgent();
  passMinutes(5);
  const auto late = registerAgent();
  stopRelay();
  passMinutes(6);  // the first is 11 minutes old, the second 6
  startRelay();
  EXPECT_NE(claim(newPairLink(early, early.code)).find(kUsedOrExpired), std::string::npos);
  EXPECT_EQ(claim(newPairLink(late, late.code)), "");
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::phone
