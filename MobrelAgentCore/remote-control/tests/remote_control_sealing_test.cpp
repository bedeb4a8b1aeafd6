#include "MobrelAgentCore/remote-control/remote_control_sealing.hpp"

#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <array>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using protocol::PairKey;
using Rejection = RemoteControlSealing::Rejection;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'766'000'000'000;  // ms
const std::string kChannel = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kOtherChannel = "abcdefghijklmnopqrstuA";

std::string channelNumber(int n) {
  std::string token = "AAAAAAAAAAAAAAAAAAAAAA";
  token[0] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[n % 64];
  token[1] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[n / 64];
  return token;
}

PairKey keyOf(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(fill);
  return PairKey(raw);
}

class RemoteControlSealingTest : public ::testing::Test {
 protected:
  // Paired well before now, so the floors the pairing set lie outside the window.
  RemoteControlSealingTest() {
    now -= 300s;
    sealing.configure("agent-1", key);
    now += 300s;
  }

  // What the phone posts: the request's fields plus p, t and c, sealed under the request label.
  std::string body(std::string_view path, std::int64_t stamp, std::optional<std::string> channel = std::nullopt,
                   boost::json::object fields = {}, const std::string& agent = "agent-1") const {
    fields["p"] = path;
    fields["t"] = stamp;
    if (channel) fields["c"] = *channel;
    return sealedBody(boost::json::serialize(fields), agent);
  }
  std::string sealedBody(std::string_view plaintext, const std::string& agent = "agent-1") const {
    const auto sealed = phoneSealer().seal(protocol::asBytes(plaintext), protocol::SealingContext::remoteControl(agent));
    return R"({"sealed":")" + sealed.text + R"("})";
  }
  protocol::Sealer phoneSealer() const {
    const auto k = key.key(PairKey::Purpose::remoteControl);
    return protocol::Sealer(protocol::ByteView(k));
  }
  Rejection refusal(std::string_view body, std::string_view path) {
    try {
      sealing.open(body, path);
    } catch (const RemoteControlSealing::Rejected& e) {
      return e.rejection();
    }
    ADD_FAILURE() << "admitted";
    return Rejection::noKey;
  }
  void advance(std::chrono::milliseconds d) { now += d; }

  std::chrono::system_clock::time_point now{std::chrono::milliseconds(kNow)};
  PairKey key = keyOf(7);
  RemoteControlSealing sealing{[this] { return now; }};
};

TEST_F(RemoteControlSealingTest, OpensARequestAndSealsTheReplyUnderTheLabelItsChannelAsks) {
  const auto opened = sealing.open(body("/fs/list", kNow, kChannel, {{"path", "/tmp"}}), "/fs/list");
  EXPECT_EQ(opened.path, "/fs/list");
  EXPECT_EQ(opened.stamp, kNow);
  EXPECT_EQ(opened.channel, kChannel);
  EXPECT_EQ(opened.fields().at("path").as_string(), "/tmp");

  const std::string reply = sealing.sealJSON(R"({"ok":1})", &opened);
  ASSERT_EQ(reply.rfind(R"({"sealed":")", 0), 0u) << reply;
  const auto text = boost::json::parse(reply).at("sealed").as_string();
  EXPECT_EQ(reply, R"({"sealed":")" + std::string(text) + R"("})");
  const protocol::Sealed sealed{std::string(text)};
  const auto replyLabel = protocol::SealingContext::remoteControlResponse("agent-1", kChannel, kNow);
  EXPECT_EQ(protocol::asText(phoneSealer().open(sealed, replyLabel)), R"({"ok":1})");
  EXPECT_THROW(phoneSealer().open(sealed, protocol::SealingContext::remoteControl("agent-1")), std::exception);

  const auto plain = sealing.open(body("/status", kNow + 1), "/status");
  EXPECT_FALSE(plain.channel);
  const protocol::Sealed plainReply{
      std::string(boost::json::parse(sealing.sealJSON("{}", &plain)).at("sealed").as_string())};
  EXPECT_EQ(protocol::asText(phoneSealer().open(plainReply, protocol::SealingContext::remoteControl("agent-1"))), "{}");
  // A reply without a request (a GET) also uses the request label.
  const protocol::Sealed getReply{
      std::string(boost::json::parse(sealing.sealJSON("[]", nullptr)).at("sealed").as_string())};
  EXPECT_EQ(protocol::asText(phoneSealer().open(getReply, protocol::SealingContext::remoteControl("agent-1"))), "[]");
}

TEST_F(RemoteControlSealingTest, RefusesWhatIsMalformedForgedOrMisdirected) {
  struct Case {
    const char* name;
    std::string body;
    std::string path;
    Rejection expected;
  };
  const std::vector<Case> cases = {
      {"body not JSON", "not json", "/x", Rejection::malformed},
      {"body an array", "[1]", "/x", Rejection::malformed},
      {"sealed not a string", R"({"sealed":5})", "/x", Rejection::malformed},
      {"sealed not base64url", R"({"sealed":"***"})", "/x", Rejection::cannotOpen},
      {"sealed too short", R"({"sealed":"AAAA"})", "/x", Rejection::cannotOpen},
      {"sealed for another agent", body("/x", kNow, std::nullopt, {}, "agent-2"), "/x", Rejection::cannotOpen},
      {"plaintext not an object", sealedBody("[1,2]"), "/x", Rejection::malformed},
      {"p missing", sealedBody(R"({"t":1766000000000})"), "/x", Rejection::malformed},
      {"t a string", sealedBody(R"({"p":"/x","t":"1766000000000"})"), "/x", Rejection::malformed},
      {"p another path", body("/click", kNow), "/move", Rejection::wrongPath},
      {"c of 21 characters", body("/x", kNow, kChannel.substr(1)), "/x", Rejection::badChannel},
      {"c of 23 characters", body("/x", kNow, kChannel + "A"), "/x", Rejection::badChannel},
      {"c with a plus", body("/x", kNow, "+" + kChannel.substr(1)), "/x", Rejection::badChannel},
      {"c with a slash", body("/x", kNow, "/" + kChannel.substr(1)), "/x", Rejection::badChannel},
      {"c with low bits set", body("/x", kNow, kChannel.substr(1) + "B"), "/x", Rejection::badChannel},
      {"c a number", sealedBody(R"({"p":"/x","t":1766000000000,"c":5})"), "/x", Rejection::badChannel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.body, c.path), c.expected) << c.name;
  }
  // None of the refusals recorded a stamp: the same stamp still goes through.
  EXPECT_NO_THROW(sealing.open(body("/x", kNow), "/x"));
}

TEST_F(RemoteControlSealingTest, AcceptsPaddingAFractionalStampAndMembersInAnyOrder) {
  const auto sealed = phoneSealer().seal(protocol::asBytes(R"({"t":1766000000000.9,"z":1,"p":"/x"})"),
                                         protocol::SealingContext::remoteControl("agent-1"));
  std::string padded = sealed.text;
  while (padded.size() % 4 != 0) padded += '=';
  const auto opened = sealing.open(R"({"other":true,"sealed":")" + padded + R"("})", "/x");
  EXPECT_EQ(opened.stamp, kNow);
}

TEST_F(RemoteControlSealingTest, WithoutAChannelStampsMustRiseStrictly) {
  EXPECT_NO_THROW(sealing.open(body("/a", kNow), "/a"));
  EXPECT_NO_THROW(sealing.open(body("/a", kNow + 1), "/a"));
  EXPECT_EQ(refusal(body("/a", kNow + 1), "/a"), Rejection::replayed);
  EXPECT_EQ(refusal(body("/b", kNow), "/b"), Rejection::replayed);
}

TEST_F(RemoteControlSealingTest, OnAChannelStampsComeInAnyOrderButOnce) {
  EXPECT_NO_THROW(sealing.open(body("/a", kNow + 1, kChannel), "/a"));
  EXPECT_NO_THROW(sealing.open(body("/a", kNow, kChannel), "/a"));
  EXPECT_EQ(refusal(body("/a", kNow, kChannel), "/a"), Rejection::replayed);
  // Another channel keeps its own stamps.
  EXPECT_NO_THROW(sealing.open(body("/a", kNow, kOtherChannel), "/a"));
}

TEST_F(RemoteControlSealingTest, TheWindowIsInclusiveAtBothEnds) {
  struct Case {
    std::int64_t offset;
    bool admitted;
  };
  for (const auto& c : {Case{-120001, false}, Case{-120000, true}, Case{120000, true}, Case{120001, false}}) {
    const auto channel = channelNumber(static_cast<int>(c.offset > 0) + 2 * static_cast<int>(c.admitted));
    const auto b = body("/a", kNow + c.offset, channel);
    if (c.admitted) {
      EXPECT_NO_THROW(sealing.open(b, "/a")) << c.offset;
    } else {
      EXPECT_EQ(refusal(b, "/a"), Rejection::stale) << c.offset;
    }
  }
}

TEST_F(RemoteControlSealingTest, ConfiguringTheSamePairingAgainChangesNothing) {
  sealing.open(body("/a", kNow + 5, kChannel), "/a");
  const auto generation = sealing.currentGeneration();
  sealing.configure("agent-1", keyOf(7));
  EXPECT_EQ(sealing.currentGeneration(), generation);
  EXPECT_EQ(refusal(body("/a", kNow + 5, kChannel), "/a"), Rejection::replayed);  // channel kept
  EXPECT_NO_THROW(sealing.open(body("/a", kNow + 1, kOtherChannel), "/a"));      // floor not lifted
}

TEST_F(RemoteControlSealingTest, ARekeyRefusesWhatWasOpenedBeforeAndEverythingStampedBefore) {
  const auto pending = sealing.openEnvelope(body("/a", kNow + 10), "/a");
  advance(50ms);
  sealing.configure("agent-1", keyOf(9));
  EXPECT_GT(sealing.currentGeneration(), pending.generation);
  try {
    sealing.admit(pending);
    ADD_FAILURE() << "admitted";
  } catch (const RemoteControlSealing::Rejected& e) {
    EXPECT_EQ(e.rejection(), Rejection::cannotOpen);
  }
  key = keyOf(9);
  // Stamped before the moment of change: refused, on a fresh channel too.
  EXPECT_EQ(refusal(body("/a", kNow + 40, channelNumber(40)), "/a"), Rejection::replayed);
  EXPECT_EQ(refusal(body("/a", kNow + 40), "/a"), Rejection::replayed);
  EXPECT_NO_THROW(sealing.open(body("/a", kNow + 50, channelNumber(41)), "/a"));
}

TEST_F(RemoteControlSealingTest, ClearingRefusesEverythingWithNoKey) {
  sealing.configure(std::nullopt, keyOf(7));
  EXPECT_FALSE(sealing.isConfigured());
  EXPECT_EQ(refusal(body("/a", kNow), "/a"), Rejection::noKey);
  EXPECT_THROW(sealing.sealJSON("{}", nullptr), RemoteControlSealing::Rejected);
  EXPECT_THROW(sealing.sealBinary({}), RemoteControlSealing::Rejected);
  EXPECT_FALSE(sealing.terminalKeying());
  const auto generation = sealing.currentGeneration();
  sealing.configure(std::nullopt, std::nullopt);  // already clear: nothing happens
  EXPECT_EQ(sealing.currentGeneration(), generation);
}

TEST_F(RemoteControlSealingTest, SixtyFourLiveChannelsMakeANewOneWaitAndOldOnesMakeRoom) {
  for (int i = 0; i < 64; ++i) sealing.open(body("/a", kNow + i, channelNumber(i)), "/a");
  EXPECT_EQ(refusal(body("/a", kNow + 100, channelNumber(64)), "/a"), Rejection::busy);

  // Channels 0..9 get no newer stamps; the others do. Once 0..9 leave the window they go.
  advance(200s);
  for (int i = 10; i < 64; ++i) sealing.open(body("/a", kNow + 200000 + i, channelNumber(i)), "/a");
  EXPECT_NO_THROW(sealing.open(body("/a", kNow + 200100, channelNumber(64)), "/a"));
  // The floor rose to the newest stamp of the dropped channels: channel 0 cannot come back
  // with anything at or below it, even inside the window.
  EXPECT_EQ(refusal(body("/a", kNow + 9, channelNumber(0)), "/a"), Rejection::stale);
  advance(-100s);
  EXPECT_EQ(refusal(body("/a", kNow + 9, channelNumber(0)), "/a"), Rejection::replayed);
}

TEST_F(RemoteControlSealingTest, StampsLeavingTheWindowLiftTheFloor) {
  sealing.open(body("/a", kNow, kChannel), "/a");
  advance(121s);
  sealing.open(body("/a", kNow + 121000, kChannel), "/a");  // drops kNow, floor = kNow
  advance(-60s);                                          // kNow is back inside the window
  EXPECT_EQ(refusal(body("/a", kNow, kOtherChannel), "/a"), Rejection::replayed);
}

TEST_F(RemoteControlSealingTest, AChannelHoldsAtMost4096LiveStamps) {
  for (int i = 0; i < 4096; ++i) sealing.open(body("/a", kNow - 60000 + i, kChannel), "/a");
  EXPECT_EQ(refusal(body("/a", kNow + 1, kChannel), "/a"), Rejection::busy);
  EXPECT_NO_THROW(sealing.open(body("/a", kNow + 1, kOtherChannel), "/a"));
}

TEST_F(RemoteControlSealingTest, BinaryBlocksAreLengthPrefixedAndOpenUnderTheirLabel) {
  const auto empty = sealing.sealBinary({});
  ASSERT_EQ(empty.size(), 33u);
  EXPECT_EQ((std::vector<std::uint8_t>(empty.begin(), empty.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 29}));

  const auto opened = sealing.open(body("/fs/read", kNow, kChannel), "/fs/read");
  const auto label = sealing.partLabel(opened, 3);
  ASSERT_TRUE(label);
  EXPECT_EQ(*label, protocol::SealingContext::remoteControlResponsePart("agent-1", kChannel, kNow, 3));
  const std::string payload = "part three";
  const auto block = sealing.sealBinary(protocol::asBytes(payload), label);
  ASSERT_EQ(block.size(), 4 + payload.size() + 29);
  const protocol::ByteView sealed(block.data() + 4, block.size() - 4);
  EXPECT_EQ(protocol::asText(phoneSealer().openData(sealed, *label)), payload);
  EXPECT_THROW(phoneSealer().openData(sealed, protocol::SealingContext::remoteControl("agent-1")), std::exception);

  const auto plain = sealing.open(body("/fs/read", kNow + 1), "/fs/read");
  EXPECT_FALSE(sealing.partLabel(plain, 0));
}

TEST_F(RemoteControlSealingTest, TerminalKeyingFollowsThePairing) {
  const auto keying = sealing.terminalKeying();
  ASSERT_TRUE(keying);
  EXPECT_EQ(keying->agentId, "agent-1");
  EXPECT_TRUE(keying->key == key);
  EXPECT_EQ(keying->generation, sealing.currentGeneration());
}

TEST(WellFormedTokenTest, AcceptsExactlySixteenByteBase64URL) {
  struct Case {
    std::string text;
    bool wellFormed;
  };
  const std::vector<Case> cases = {
      {protocol::Base64URL::encode(std::vector<std::uint8_t>(16, 0xff)), true},
      {"AAAAAAAAAAAAAAAAAAAAAA", true},
      {"-_-_-_-_-_-_-_-_-_-_-w", true},
      {"AAAAAAAAAAAAAAAAAAAAAB", false},  // low bits set
      {"AAAAAAAAAAAAAAAAAAAAA", false},
      {"AAAAAAAAAAAAAAAAAAAAAAA", false},
      {"AAAAAAAAAAAAAAAAAAAA==", false},
      {"AAAAAAAAAAAAAAAAAAAA+A", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWellFormedToken(c.text), c.wellFormed) << c.text;
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
