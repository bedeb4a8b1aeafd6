/*
 * Checks the JSON form of the relay's request and response bodies in both directions: what
 * encoding writes, and where decoding stops on a bad member. Exact strings pin the written form,
 * while roundTrips covers bodies whose text is not spelled out. Bad input must fail as a
 * DecodingError or at a named path such as devices[0].platform. The tests share no state and can
 * run in any order.
 */
#include "MobrelProtocol/relay_bodies.hpp"

#include "MobrelProtocol/tests/wire_test_support.hpp"

#include <gtest/gtest.h>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

using test::failsAt;
using test::roundTrips;

TEST(RelayBodies, OptionalMembers) {
  EXPECT_EQ(ProtocolJSON::encode(PreviewCreateRequest{}), "{}");
  EXPECT_EQ(ProtocolJSON::encode(PreviewCreateRequest{.title = "Site"}), R"({"title":"Site"})");
  EXPECT_EQ(ProtocolJSON::encode(PairClaimRequest{.code = "123456"}), R"({"code":"123456"})");
  // A null reads as an absent member: sealedName comes back empty instead of failing, so a peer
  // may write either form.
  const auto claim = ProtocolJSON::decode<PairClaimRequest>(R"({"code":"1","sealedName":null})");
  EXPECT_FALSE(claim.sealedName);
  // Designated initializers must follow declaration order, so sealedName precedes keyEnvelope
  // here; the expected text has them the other way round because keys are written alphabetically.
  const PairClaimRequest full{.code = "1", .sealedName = Sealed{"n"}, .keyEnvelope = KeyEnvelope{"e", Sealed{"s"}}};
  EXPECT_EQ(ProtocolJSON::encode(full), R"({"code":"1","keyEnvelope":{"epk":"e","sealed":"s"},"sealedName":"n"})");
  EXPECT_TRUE(roundTrips(full));
}

TEST(RelayBodies, EveryBodyRoundTrips) {
  const SealedAgent agent{.agentId = "A", .online = true, .lastSeenAt = "t", .sealed = Sealed{"x"}};
  EXPECT_TRUE(roundTrips(AgentRegisterResponse{.agentId = "A", .agentToken = "tok", .code = "123", .expiresAt = "e"}));
  EXPECT_TRUE(roundTrips(AgentInviteResponse{.code = "123", .expiresAt = "e"}));
  EXPECT_TRUE(roundTrips(PairClaimResponse{.pairId = "p", .clientToken = "c", .agents = {agent}}));
  EXPECT_TRUE(roundTrips(PairAgentsResponse{.agent = agent}));
  // The two clients cover both forms of an element: the first has no sealedName, the second has
  // one and leaves current at its default.
  EXPECT_TRUE(roundTrips(PairClientsResponse{.clients = {{.id = "c1", .addedAt = "t", .current = true},
                                                         {.id = "c2", .sealedName = Sealed{"n"}, .addedAt = "t"}}}));
  EXPECT_TRUE(roundTrips(DeviceRegistration{.token = "tok",
                                            .platform = DeviceRegistration::Platform::android,
                                            .environment = DeviceRegistration::PushEnvironment::sandbox,
                                            .sealedName = {"n"}}));
  EXPECT_TRUE(roundTrips(AgentDevicesResponse{
      .devices = {{.sealedName = {"n"}, .platform = DeviceRegistration::Platform::watchos, .lastSeenAt = "t", .clientId = "c1"}},
      .clients = {{.id = "c1", .addedAt = "t"}}}));
  EXPECT_TRUE(roundTrips(CommandAccepted{.commandId = "c", .delivered = true}));
  // 1LL << 40 is 1,099,511,627,776. Cut to 32 bits it would come back as 0, so this round trip
  // holds the size to a 64-bit path.
  EXPECT_TRUE(roundTrips(ArtifactUploadResponse{.id = "a", .size = 1LL << 40, .expiresAt = "e"}));
  EXPECT_TRUE(roundTrips(PreviewCreateResponse{.previewId = "p", .expiresAt = "e"}));
  EXPECT_TRUE(roundTrips(PreviewSessionResponse{.url = "https://x/y", .expiresAt = "e"}));
}

TEST(RelayBodies, DevicesAndEnumerations) {
  const auto devices = decodeRelayBody<AgentDevicesResponse>(R"({"devices":[],"clients":[]})");
  EXPECT_TRUE(devices.devices.empty() && devices.clients.empty());
  // An empty list is a valid answer, but a missing one is an error, so a sender with no clients
  // must still write the key.
  EXPECT_TRUE(failsAt<AgentDevicesResponse>(R"({"devices":[]})", "clients"));
  const auto watch = decodeRelayBody<AgentDevicesResponse>(
      R"({"devices":[{"sealedName":"n","platform":"watchos","lastSeenAt":"t"}],"clients":[]})");
  EXPECT_EQ(watch.devices[0].platform, DeviceRegistration::Platform::watchos);
  EXPECT_FALSE(watch.devices[0].clientId);
  // Raw values match by exact case and spelling, and the failure path carries the element's index.
  for (const auto platform : {"iOS", "Android", "macos", ""}) {
    EXPECT_TRUE(failsAt<AgentDevicesResponse>(
        std::string(R"({"devices":[{"sealedName":"n","platform":")") + platform + R"(","lastSeenAt":"t"}],"clients":[]})",
        "devices[0].platform"))
        << platform;
  }
  EXPECT_EQ(fromRawValue<DeviceRegistration::PushEnvironment>("production"), DeviceRegistration::PushEnvironment::production);
  EXPECT_FALSE(fromRawValue<DeviceRegistration::PushEnvironment>("Production"));
  // Pins the order of allCases: a platform inserted before watchos would move it from index 1.
  EXPECT_EQ(allCases<DeviceRegistration::Platform>()[1], DeviceRegistration::Platform::watchos);
}

TEST(RelayBodies, TypesAreChecked) {
  // Values are not converted between JSON types: "12" is no number here, and 1 is no boolean
  // below.
  EXPECT_TRUE(failsAt<ArtifactUploadResponse>(R"({"id":"a","size":"12","expiresAt":"e"})", "size"));
  EXPECT_EQ(decodeRelayBody<ArtifactUploadResponse>(R"({"id":"a","size":12,"expiresAt":"e"})").size, 12);
  EXPECT_TRUE(failsAt<CommandAccepted>(R"({"commandId":"c","delivered":1})", "delivered"));
  EXPECT_TRUE(failsAt<PairClaimResponse>(R"({"pairId":"p","clientToken":"c"})", "agents"));
}

TEST(RelayBodies, UnknownKeysAreIgnored) {
  // The unknown member is a nested object, so its whole value has to be skipped, which lets a
  // sender add members without breaking this reader.
  const auto reply = decodeRelayBody<AgentRegisterResponse>(
      R"({"agentId":"A","agentToken":"t","code":"1","expiresAt":"e","newField":{"x":[1,2]}})");
  EXPECT_EQ(reply.agentId, "A");
}

TEST(RelayBodies, HostileBodiesFailCleanly) {
  // The id alone fills maxBytes and the JSON around it adds 33 bytes. The body is otherwise
  // well-formed and complete, so its length is what must refuse it.
  std::string huge = R"({"commandId":")";
  huge.append(RelayBodyLimits::maxBytes, 'x');
  huge += R"(","delivered":true})";
  EXPECT_THROW((void)decodeRelayBody<CommandAccepted>(huge), DecodingError);
  // The brackets balance and sit under an unknown key: being ignored later does not exempt a
  // member from the parser's nesting limit.
  const std::string deep = R"({"commandId":"c","delivered":true,"x":)" + std::string(50000, '[') + std::string(50000, ']') + "}";
  EXPECT_THROW((void)decodeRelayBody<CommandAccepted>(deep), DecodingError);
  // Parser errors must surface as DecodingError too, so callers need one catch for malformed text
  // and for wrong members.
  EXPECT_THROW((void)decodeRelayBody<CommandAccepted>("not json"), DecodingError);
  EXPECT_THROW((void)decodeRelayBody<SealedSnapshot>("[1,2]"), DecodingError);
}

}  // namespace
}  // namespace mobrel::protocol
