/*
 * Calls the relay's HTTP client against a test relay running on the same io_context, then checks
 * both the request that arrived and how the reply or failure is reported. Most tests run as a
 * coroutine through run(), obtain credentials from paired(), make calls through api() and inspect
 * the relay's request log. Failures fall into distinct kinds: a RelayAPIError with the HTTP
 * status, the same error with status 0 when the refusal is decided on this side, a protocol
 * incompatibility, and transport errors that carry no reply at all.
 */
#include "MobrelAgentCore/relay/relay_api.hpp"

#include "MobrelAgentCore/relay/tests/relay_test_support.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/protocol_version.hpp"

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using namespace testsupport;
using protocol::ProtocolIncompatibility;
using protocol::ProtocolIncompatibilityError;

// A new RelayAPI is built for each api() call, so it takes the current relay's address even after
// a test has replaced the relay. The session is what persists between calls.
class RelayAPITest : public RelayLinkFixture {
 public:
  RelayAPI api() {
    // Created only when absent, so a test can install its own session first, as the TLS test does.
    if (!session) session = std::make_shared<UncachedURLSession>(io.get_executor());
    return RelayAPI(relay->baseURL(), session);
  }

  const testing::TestRelay::Request& lastRequest() {
    // The log is copied into a member so that the returned reference outlives this call. It is
    // valid only until the next lastRequest(), which overwrites the copy, and at least one request
    // must have been made, since back() on an empty vector is undefined.
    requestsSeen = relay->requests();
    return requestsSeen.back();
  }

  // Runs `call` and returns the RelayAPIError it must throw.
  kit::Awaitable<RelayAPIError> expectRelayError(std::function<kit::Awaitable<void>()> call) {
    // Only RelayAPIError is turned into a value; an exception of another type passes through and
    // fails the test. Returning normally is a failure too, reported by the throw below because
    // there is no error to return.
    std::optional<RelayAPIError> caught;
    try {
      co_await call();
    } catch (const RelayAPIError& error) {
      caught = error;
    }
    if (!caught) throw std::runtime_error("expected a RelayAPIError");
    co_return *caught;
  }

  // Works like expectRelayError but hands back only the reason, which is what tells an outdated
  // app from an outdated relay.
  kit::Awaitable<ProtocolIncompatibility> expectIncompatible(std::function<kit::Awaitable<void>()> call) {
    std::optional<ProtocolIncompatibility> caught;
    try {
      co_await call();
    } catch (const ProtocolIncompatibilityError& error) {
      caught = error.reason();
    }
    if (!caught) throw std::runtime_error("expected a ProtocolIncompatibilityError");
    co_return *caught;
  }

  RelayCredentials paired() {
    // Pairing has to come first, because the phone's key and pairing are read right after it. The
    // result is a copy, so a test can spoil the token or drop the key without changing the
    // fixture's credentials.
    pair();
    auto c = credentials.withPairKey(phone->key());
    c.pairId = phone->pairing().pairId;
    return c;
  }

  std::shared_ptr<UncachedURLSession> session;
  std::vector<testing::TestRelay::Request> requestsSeen;
};

TEST_F(RelayAPITest, RegisterSendsOnlyTheVersionHeaderAndReadsTheReply) {
  run([&]() -> kit::Awaitable<void> {
    auto reply = co_await api().registerAgent();
    EXPECT_FALSE(reply.agentId.empty());
    EXPECT_FALSE(reply.agentToken.empty());
    EXPECT_FALSE(reply.code.empty());
    const auto& request = lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/agent/register");
    EXPECT_EQ(request.headers.at("x-protocol-version"), "3.9");
    // At registration there is no agent id or token to send yet, and the request has no body to
    // give a type to.
    const std::vector<std::string> absentHeaders = {"authorization", "x-agent-id", "content-type"};
    for (const auto& absent : absentHeaders) {
      EXPECT_FALSE(request.headers.contains(absent)) << absent;
    }
  });
}

TEST_F(RelayAPITest, AgentCallsSucceedWithTheAgentHeaders) {
  run([&]() -> kit::Awaitable<void> {
    auto creds = paired();
    auto invite = co_await api().invite(creds);
    EXPECT_FALSE(invite.code.empty());
    EXPECT_EQ(lastRequest().headers.at("authorization"), "Bearer " + creds.agentToken);
    EXPECT_EQ(lastRequest().headers.at("x-agent-id"), creds.agentId);
    EXPECT_EQ(lastRequest().headers.at("x-pair-hint"), creds.pairId);

    // The device is placed straight into the relay's state, so the listing below is checked
    // against known data and not against another API call.
    relay->addDevice(creds.agentId, {.sealedName = protocol::Sealed{"c2VhbGVk"},
                                     .platform = protocol::DeviceRegistration::Platform::android,
                                     .lastSeenAt = "2026-01-01T00:00:00Z"});
    auto devices = co_await api().devices(creds);
    // The plain ASSERT macros leave with a return statement, which a coroutine may not contain,
    // hence the CO_ variants. The size has to be confirmed before element 0 is read.
    CO_ASSERT_EQ(devices.devices.size(), 1u);
    EXPECT_EQ(devices.devices[0].platform, protocol::DeviceRegistration::Platform::android);
    CO_ASSERT_EQ(devices.clients.size(), 1u);

    co_await api().removeClient(devices.clients[0].id, creds);
    EXPECT_EQ(lastRequest().method, "DELETE");
    EXPECT_EQ(lastRequest().target, "/pair/clients/" + devices.clients[0].id);
    EXPECT_TRUE(relay->clientIds(creds.agentId).empty());
    // Removing the same client twice is not silently accepted: the second attempt surfaces the
    // relay's 404.
    auto gone = co_await expectRelayError([&]() { return api().removeClient(devices.clients[0].id, creds); });
    EXPECT_EQ(gone.status(), 404);

    co_await api().revokePair(creds);
    EXPECT_TRUE(relay->isRevoked(creds.agentId));
    // Once the pair is revoked the same credentials stop working. The reply body is kept word for
    // word, and what() puts "relay HTTP 401: " in front of it.
    auto refused = co_await expectRelayError([&]() -> kit::Awaitable<void> { (void)co_await api().devices(creds); });
    EXPECT_EQ(refused.status(), 401);
    EXPECT_EQ(refused.body(), "{\"error\":\"unauthorized\"}");
    EXPECT_STREQ(refused.what(), "relay HTTP 401: {\"error\":\"unauthorized\"}");
  });
}

TEST_F(RelayAPITest, RevocationAsThePhoneAndByAgentIdUseTheirOwnHeaders) {
  run([&]() -> kit::Awaitable<void> {
    auto creds = paired();
    co_await api().revokePairAsClient(phone->pairing().pairId, phone->pairing().clientToken);
    EXPECT_EQ(lastRequest().headers.at("x-pair-id"), phone->pairing().pairId);
    EXPECT_FALSE(lastRequest().headers.contains("x-agent-id"));
    EXPECT_TRUE(relay->isRevoked(creds.agentId));

    // The agent is already revoked at this point, so this call also shows that a repeated
    // revocation goes through. It is given only an id and a token, so there is no pair id to send
    // as a hint.
    co_await api().revokePairByAgentId(creds.agentId, creds.agentToken);
    EXPECT_EQ(lastRequest().headers.at("x-agent-id"), creds.agentId);
    EXPECT_FALSE(lastRequest().headers.contains("x-pair-hint"));

    // The call's own headers win, the version header included.
    auto headers = creds.agentHeaders();
    headers["x-protocol-version"] = "9.9";
    co_await api().revokePair(headers);
    EXPECT_EQ(lastRequest().headers.at("x-protocol-version"), "9.9");
  });
}

TEST_F(RelayAPITest, OnlyTheEndpointsOwnStatusesAreAccepted) {
  run([&]() -> kit::Awaitable<void> {
    auto creds = paired();
    struct Case {
      std::string name;
      int status;
      std::function<kit::Awaitable<void>()> call;
    };
    // Four of these endpoints reject a plain 200, so a general check for any 2xx status would not
    // do. The lambdas that discard a result exist to fit calls with different return types into
    // one signature.
    const std::vector<Case> cases = {
        {"register answered 200", 200, [&]() -> kit::Awaitable<void> { (void)co_await api().registerAgent(); }},
        {"invite answered 200", 200, [&]() -> kit::Awaitable<void> { (void)co_await api().invite(creds); }},
        {"remove answered 200", 200, [&]() { return api().removeClient("client-1", creds); }},
        {"revoke answered 200", 200, [&]() { return api().revokePair(creds); }},
        {"devices answered 503", 503, [&]() -> kit::Awaitable<void> { (void)co_await api().devices(creds); }},
        {"upload answered 500", 500,
         [&]() -> kit::Awaitable<void> { (void)co_await api().uploadArtifact("a1", protocol::Bytes(3, 1), creds); }},
    };
    for (const auto& c : cases) {
      // The injected failure covers a single request, so each case consumes its own and the next
      // one starts clean.
      relay->failRequests(c.status, 1);
      auto error = co_await expectRelayError(c.call);
      EXPECT_EQ(error.status(), c.status) << c.name;
      EXPECT_EQ(error.body(), "injected failure") << c.name;
    }
    // 412 on any endpoint is an incompatibility, never a RelayAPIError.
    relay->failRequests(412, 1);
    EXPECT_EQ(co_await expectIncompatible([&]() -> kit::Awaitable<void> { (void)co_await api().invite(creds); }),
              ProtocolIncompatibility::appOutdated);
  });
}

TEST_F(RelayAPITest, ARelayOlderThan30IsRefusedOnItsSuccessfulReplies) {
  run([&]() -> kit::Awaitable<void> {
    auto creds = paired();
    // An absent version header counts as too old, just as 2.9 does.
    const std::vector<std::optional<std::string>> versions = {std::optional<std::string>("2.9"), std::nullopt};
    for (const auto& version : versions) {
      relay->setProtocolVersion(version);
      EXPECT_EQ(co_await expectIncompatible([&]() -> kit::Awaitable<void> { (void)co_await api().devices(creds); }),
                ProtocolIncompatibility::relayOutdated);
    }
    // Refusals pass the version check and keep their own status.
    creds.agentToken = "wrong";
    // The relay is still sending no version header, left that way by the last round of the loop,
    // yet the 401 comes through. Checking the version first would hide the real cause of a
    // refusal.
    auto error = co_await expectRelayError([&]() -> kit::Awaitable<void> { (void)co_await api().devices(creds); });
    EXPECT_EQ(error.status(), 401);
  });
}

TEST_F(RelayAPITest, PhoneUploadsAreFetchedAndOpenedWithTheGroupKey) {
  run([&]() -> kit::Awaitable<void> {
    auto creds = paired();
    const std::string image = "\x89PNG fake image bytes";
    // The sealing context ties the bytes to this agent and this upload id. Both sides must build
    // it from the same two values or the content will not open.
    auto sealed = phone->sealer().content().sealData(protocol::asBytes(image),
                                                     protocol::SealingContext::artifact(creds.agentId, "up-1"));
    relay->putUpload(creds.agentId, "up-1", std::string(protocol::asText(sealed)));
    auto fetched = co_await api().fetchUpload("up-1", creds);
    EXPECT_EQ(std::string(protocol::asText(fetched.data)), image);
    EXPECT_EQ(fetched.contentType, "application/octet-stream");
    EXPECT_EQ(lastRequest().target, "/agent/uploads/up-1");

    // Moved to another id it no longer opens.
    relay->putUpload(creds.agentId, "up-2", std::string(protocol::asText(sealed)));
    auto moved = co_await expectRelayError([&]() -> kit::Awaitable<void> { (void)co_await api().fetchUpload("up-2", creds); });
    // Status 0 marks a failure found on this side. The relay did answer, but the context built for
    // "up-2" does not match the one the bytes were sealed with.
    EXPECT_EQ(moved.status(), 0);
    EXPECT_EQ(moved.body(), "图片解不开（组密钥不一致或内容被改动过）");

    auto missing = co_await expectRelayError([&]() -> kit::Awaitable<void> { (void)co_await api().fetchUpload("nope", creds); });
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.body(), "图片已过期或不存在");

    // Without a group key the GET still goes out; the failure comes after the reply.
    auto keyless = creds;
    keyless.pairKey.reset();
    const auto before = relay->requests().size();
    auto noKey = co_await expectRelayError([&]() -> kit::Awaitable<void> { (void)co_await api().fetchUpload("up-1", keyless); });
    EXPECT_EQ(noKey.status(), 0);
    EXPECT_EQ(noKey.body(), "这台电脑还没有组密钥，请重新配对手机");
    // Exactly one request was added, so the missing key is noticed only after the download.
    // Uploading behaves differently: there the key is needed before anything can be sent.
    EXPECT_EQ(relay->requests().size(), before + 1);
  });
}

TEST_F(RelayAPITest, ArtifactsAreSealedBeforeTheyLeaveAndTheSizeIsTheCallers) {
  run([&]() -> kit::Awaitable<void> {
    auto creds = paired();
    const protocol::Bytes data(1000, 0x42);
    auto reply = co_await api().uploadArtifact("art-1", data, creds);
    EXPECT_EQ(reply.id, "art-1");
    // The reported size is that of the data passed in, 1000 bytes, although the relay holds the
    // 1029 bytes of the sealed form.
    EXPECT_EQ(reply.size, 1000);
    const auto& request = lastRequest();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.headers.at("content-type"), "application/octet-stream");
    auto stored = relay->artifact(creds.agentId, "art-1");
    CO_ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 1029u);
    // Opening with the phone's key shows that agent and phone agree on key and context, which a
    // round trip through the agent's own code would not prove.
    auto opened = phone->sealer().content().openData(protocol::asBytes(*stored),
                                                     protocol::SealingContext::artifact(creds.agentId, "art-1"));
    EXPECT_EQ(opened, data);

    auto keyless = creds;
    keyless.pairKey.reset();
    const auto before = relay->requests().size();
    auto noKey = co_await expectRelayError([&]() -> kit::Awaitable<void> { (void)co_await api().uploadArtifact("art-2", data, keyless); });
    EXPECT_EQ(noKey.status(), 0);
    EXPECT_EQ(relay->requests().size(), before);  // nothing was sent
  });
}

TEST_F(RelayAPITest, AnArtifactOverTheRelaysLimitGetsItsOwnMessage) {
  // The relay is replaced before paired() runs, so the pairing is made with the relay that later
  // receives the upload. The 200 bytes exceed its limit of 100 even before sealing adds to them.
  relay->stop();
  startRelay({.artifactLimit = 100});
  run([&]() -> kit::Awaitable<void> {
    auto creds = paired();
    auto error = co_await expectRelayError(
        [&]() -> kit::Awaitable<void> { (void)co_await api().uploadArtifact("big", protocol::Bytes(200, 1), creds); });
    EXPECT_EQ(error.status(), 413);
    // The text is fixed for status 413 and not computed from the relay's limit, which is why it
    // names 10 MiB here.
    EXPECT_EQ(error.body(), "文件超过 Relay 的 10 MiB 上限");
  });
}

TEST_F(RelayAPITest, IdsThatCouldChangeThePathAreRefusedBeforeAnyRequest) {
  run([&]() -> kit::Awaitable<void> {
    auto creds = paired();
    // Counted after pairing, so that any requests pairing makes are not mistaken for ones caused
    // by the ids below.
    const auto before = relay->requests().size();
    // These ids would climb out of the path, add a segment, leave it empty, start a query or hide
    // dots behind percent encoding; the last is refused for its length of 129. All three endpoints
    // that place an id in the path must reject them with status 0.
    const std::vector<std::string> unsafe = {"../agent/devices", "a/b", "", "..", "a b", "x?y=1", "%2e%2e", std::string(129, 'a')};
    for (const auto& id : unsafe) {
      auto e1 = co_await expectRelayError([&]() { return api().removeClient(id, creds); });
      auto e2 = co_await expectRelayError([&]() -> kit::Awaitable<void> { (void)co_await api().fetchUpload(id, creds); });
      auto e3 = co_await expectRelayError(
          [&]() -> kit::Awaitable<void> { (void)co_await api().uploadArtifact(id, protocol::Bytes(1, 0), creds); });
      EXPECT_EQ(e1.status(), 0) << id;
      EXPECT_EQ(e2.status(), 0) << id;
      EXPECT_EQ(e3.status(), 0) << id;
    }
    EXPECT_EQ(relay->requests().size(), before);
    // Letters, digits and the four marks - . _ ~ need no escaping in a URL. A dot is therefore
    // fine within an id, although ".." on its own is refused.
    EXPECT_TRUE(RelayAPI::isSafePathId("Abc-1_2.3~x"));
  });
}

TEST_F(RelayAPITest, PhoneSideCallsClaimAddAgentFetchSnapshotAndPostCommands) {
  run([&]() -> kit::Awaitable<void> {
    const auto key = protocol::PairKey::generate();
    const auto offer = credentials.offerPrivateKey()->publicKey();
    // The phone's side of pairing is done by hand here: the group's root key is sealed to the
    // public key the agent offered, and a fresh private key is generated for the envelope.
    auto envelope = protocol::KeyEnvelope::seal(key.root(), offer, registration.agentId,
                                                protocol::X25519PrivateKey::generate());
    protocol::PairClaimRequest request{.code = registration.code, .sealedName = std::nullopt, .keyEnvelope = envelope};
    auto claim = co_await api().claim(std::move(request));
    CO_ASSERT_EQ(claim.agents.size(), 1u);
    EXPECT_EQ(claim.agents[0].agentId, registration.agentId);
    EXPECT_EQ(lastRequest().headers.at("content-type"), "application/json");
    // The claim is sent without authorization because the client token only arrives in its reply.
    // The calls after it pass that token along.
    EXPECT_FALSE(lastRequest().headers.contains("authorization"));

    auto second = relay->registerAgent();
    // The envelope made for the first agent is reused, since this step checks only the reply and
    // the headers and nobody opens it.
    auto added = co_await api().pairAgents(second.code, envelope, claim.pairId, claim.clientToken);
    EXPECT_EQ(added.agent.agentId, second.agentId);
    EXPECT_EQ(lastRequest().headers.at("x-pair-id"), claim.pairId);

    EXPECT_FALSE(co_await api().snapshot(claim.pairId, claim.clientToken, 0));
    EXPECT_EQ(lastRequest().target, "/client/snapshot?since=0");
    // A 304 gives an empty result like the call before it, not a RelayAPIError, so callers see
    // "nothing new" as an ordinary outcome.
    relay->failRequests(304, 1);
    EXPECT_FALSE(co_await api().snapshot(claim.pairId, claim.clientToken, 7));

    protocol::PairSealer sealer(key);
    auto command = Command::make(protocol::CommandInterrupt{"codex:1"}, "2026-01-01T00:00:00Z", "cmd-9",
                                 registration.agentId);
    auto accepted = co_await api().sendCommand(sealer.sealCommand(command), claim.pairId, claim.clientToken);
    EXPECT_EQ(accepted.commandId, "cmd-9");
    EXPECT_FALSE(accepted.delivered);  // the agent is offline; the relay keeps it
    EXPECT_EQ(relay->unacknowledged(registration.agentId), 1u);

    auto unknown = co_await expectRelayError([&]() -> kit::Awaitable<void> {
      protocol::PairClaimRequest unknownCode{.code = "NO-SUCH-CODE"};
      (void)co_await api().claim(std::move(unknownCode));
    });
    EXPECT_EQ(unknown.status(), 404);
  });
}

TEST_F(RelayAPITest, RESTWorksOverTLSWithTheTestAuthority) {
  relay->stop();
  const auto certificates = testing::TestCertificates::make();
  startRelay({.tls = certificates});
  // The process id in the name keeps test processes running side by side from overwriting or
  // deleting each other's bundle.
  const auto bundle = std::filesystem::temp_directory_path() / ("mobrel-api-ca-" + std::to_string(::getpid()) + ".pem");
  certificates.writeAuthority(bundle);
  // Installed before the first api() call; otherwise api() would create a default session that
  // does not know the test authority.
  session = std::make_shared<UncachedURLSession>(io.get_executor(),
                                                 UncachedURLSession::Configuration{.trustedCertificates = bundle});
  run([&]() -> kit::Awaitable<void> {
    auto reply = co_await api().registerAgent();
    EXPECT_FALSE(reply.agentId.empty());
  });
  // A session that does not trust the test authority refuses the relay.
  session = std::make_shared<UncachedURLSession>(io.get_executor());
  // The connection fails before any HTTP reply exists, so the error is a transport system_error
  // and not a RelayAPIError.
  run([&]() -> kit::Awaitable<void> {
    bool failed = false;
    try {
      (void)co_await api().registerAgent();
    } catch (const boost::system::system_error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  });
  std::filesystem::remove(bundle);
}

// A relay that does not answer is named by its address, in words a person reads: no source
// location or function signature of the library under the error. One that drops the
// connection unanswered is another failure.
TEST_F(RelayAPITest, ARelayThatDoesNotAnswerIsNamedByItsAddress) {
  // Each call gets its own session, so no state carries over from one failure to the next. If
  // registration succeeded, the text would stay empty and the comparisons below would fail.
  const auto failureOf = [&](const std::string& url) {
    std::string text;
    bool unanswered = false;
    testing::runCo(io, [&]() -> kit::Awaitable<void> {
      try {
        (void)co_await RelayAPI(url, std::make_shared<UncachedURLSession>(io.get_executor())).registerAgent();
      } catch (const std::exception& error) {
        text = error.what();
        unanswered = RelayAPI::isUnanswered(error);
      }
    });
    return std::pair(text, unanswered);
  };
  // The relay's port, with nothing listening on it any more.
  const std::string url = relay->baseURL();
  relay->stop();
  // An io_context that has run out of work stays stopped until restart(), and poll() would return
  // without doing anything. Polling lets handlers left over from stop() finish before the
  // connection attempt.
  io.restart();
  io.poll();
  EXPECT_EQ(failureOf(url), std::pair("the relay at " + url + " does not answer: Connection refused", true));

  relay = std::make_unique<testing::TestRelay>(io.get_executor(), testing::TestRelay::Options{});
  relay->goDown();
  const auto [dropped, unanswered] = failureOf(relay->baseURL());
  relay->comeBack();
  EXPECT_FALSE(unanswered) << dropped;
  EXPECT_TRUE(dropped.starts_with("the request failed: ")) << dropped;
  // Boost can append a source location to an error's text, introduced by " at " and followed by a
  // function signature. These two searches make sure neither reaches the reader.
  EXPECT_EQ(dropped.find(" at "), std::string::npos) << dropped;
  EXPECT_EQ(dropped.find("boost::"), std::string::npos) << dropped;
}

TEST(RelayAPIAddressTest, PlainHttpCarriesTheTokenOnlyToThisMachineUnlessInDeveloperMode) {
  struct Case {
    std::string url;
    bool allowed;
    bool allowedInDeveloperMode;
  };
  const std::vector<Case> cases = {
      {"https://relay.example.com", true, true},
      {"http://127.0.0.1:8080", true, true},
      {"http://localhost:8080", true, true},
      {"http://[::1]:8080", true, true},
      {"http://relay.example.com", false, true},
      {"http://192.168.1.5", false, true},
      {"ftp://relay.example.com", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayAPI::allowsAddress(c.url, false), c.allowed) << c.url;
    EXPECT_EQ(RelayAPI::allowsAddress(c.url, true), c.allowedInDeveloperMode) << c.url;
  }
  boost::asio::io_context io;
  // The address belongs to a range reserved for documentation. Construction stands outside the try
  // block, so the refusal has to come from the call, and status 0 shows that it did not come from
  // an HTTP reply.
  RelayAPI api("http://192.0.2.7", std::make_shared<UncachedURLSession>(io.get_executor()));
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    try {
      (void)co_await api.registerAgent();
      ADD_FAILURE() << "a plain http relay on another machine must be refused";
    } catch (const RelayAPIError& error) {
      EXPECT_EQ(error.status(), 0);
    }
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
