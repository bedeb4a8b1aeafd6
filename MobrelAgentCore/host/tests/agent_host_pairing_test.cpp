// Pairing, the relay link's state on the host, unpairing, the relay address, the paired
// phones and the connector restarter, against the loopback test relay and its phone half.
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/workspace/workspace_service.hpp"

#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelAgentCore/previews/preview_tunnel.hpp"
#include "MobrelAgentCore/terminals/terminal_sessions.hpp"
#include "MobrelAgentCore/terminals/tests/terminal_test_support.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/sealer.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/key_envelope.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "testing/co_assert.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using Kind = RelayConnectionState::Kind;
using Offer = AgentHost::PairingOffer;
using Stage = AgentHost::PairingStage;
using protocol::ConnectorKind;
using namespace std::chrono_literals;

// The result is named before it is checked: nothing with a destructor stays a temporary of
// the co_await's full expression.
#define CO_EXPECT_UNTIL(...)                              \
  do {                                                    \
    const bool reached_ = co_await until(__VA_ARGS__);    \
    EXPECT_TRUE(reached_) << #__VA_ARGS__;                \
  } while (0)

// The REST client's HTTP session with one request path that can be held back.
class GatedSession final : public RelayHTTPSession {
 public:
  explicit GatedSession(kit::Executor executor) : inner_(std::make_shared<UncachedURLSession>(executor)) {}

  // A request is held when its path, cut off before the query, ends with holdPath and its method
  // equals holdMethod. With holdPath "/agent/devices" and holdMethod "GET", a GET of that path
  // with a query string still matches, while a POST to it goes straight through. Everything else
  // reaches the inner session unchanged.
  kit::Awaitable<RelayHTTPResponse> perform(RelayHTTPRequest request) override {
    const auto path = request.url.substr(0, request.url.find('?'));
    if (!holdPath.empty() && path.ends_with(holdPath) && request.method == holdMethod) {
      // Counted and announced before the wait, so a test that has awaited reached knows the
      // request is in flight but has not gone to the relay. The count also shows how many matching
      // requests were attempted.
      ++held;
      reached.set();
      // The wait runs on a copy in the coroutine's own frame. Copies share the event's state, so
      // set() on the member releases the request, and putting a new event into the member does not
      // pull the old one away from a request still waiting.
      auto gate = this->gate;
      co_await gate.wait();
    }
    co_return co_await inner_->perform(std::move(request));
  }

  // Empty means that nothing is held. It is compared as a suffix of the path, so the relay's host
  // and port need not be known.
  std::string holdPath;
  // Matches the registration request as it stands; tests that hold the device list or a phone's
  // removal change it to GET or DELETE.
  std::string holdMethod = "POST";
  kit::AsyncEvent gate;
  kit::AsyncEvent reached;
  int held = 0;

 private:
  std::shared_ptr<UncachedURLSession> inner_;
};

// Connector decisions, and a stop that a test can hold open.
class RecordingManagement final : public HostConnectorManagement {
 public:
  // Each decision becomes one string in a single list, in call order, instead of starting
  // anything. Tests therefore check order as well as presence, for example that "republish" stands
  // before "stopCodex". The strings are what the tests search for, so renaming one here means
  // renaming it there.
  void startCodexConnector(std::optional<connectors::codex::CodexBridgeDescriptor>) override { calls.push_back("startCodex"); }
  void stopCodexConnector() override { calls.push_back("stopCodex"); }
  void startClaudeConnector() override { calls.push_back("startClaude"); }
  void stopClaudeConnector() override { calls.push_back("stopClaude"); }
  void reconcileSessionObservers() override { calls.push_back("observers"); }
  void reconcileSessionConnectors() override { calls.push_back("sessions"); }
  void stopAllPreviews() override { calls.push_back("previews"); }
  kit::Awaitable<void> republishConnectorHealth() override {
    calls.push_back("republish");
    co_return;
  }
  // The call is recorded before the possible wait, so even a stop that hangs shows up in the list.
  // holdStops is read once on entry: setting it to false later lets new stops through but does not
  // release one already waiting, which needs stopGate.
  kit::Awaitable<void> waitForStop(ConnectorKind kind) override {
    calls.push_back("wait " + std::string(protocol::toRawValue(kind)));
    if (holdStops) {
      stopReached.set();
      auto gate = stopGate;
      co_await gate.wait();
    }
  }
  // Grows until a test clears it. Tests clear it just before the step they look at, so that calls
  // made by start() or by pairing do not satisfy their checks.
  std::vector<std::string> calls;
  bool holdStops = false;
  kit::AsyncEvent stopGate;
  // Set once a held stop has begun, which is the moment the control is known to be in progress.
  kit::AsyncEvent stopReached;
};

// Maps each query key of the link to its percent-decoded value; for a repeated key the last one
// wins. A link that does not parse gives an empty map, so the callers' at() then throws instead of
// comparing empty strings.
std::map<std::string, std::string> queryOf(const std::string& link) {
  std::map<std::string, std::string> out;
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) return out;
  for (auto param : parsed->params()) out[std::string(param.key)] = std::string(param.value);
  return out;
}

// Keeps the keys in link order and keeps repeats, both of which the map from queryOf would lose.
// This is what lets a test pin the exact shape of a pairing link.
std::vector<std::string> queryKeys(const std::string& link) {
  std::vector<std::string> out;
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) return out;
  for (auto param : parsed->params()) out.emplace_back(param.key);
  return out;
}

// Counts directory entries, not just descriptors: "." and ".." are included, and so is the
// descriptor opendir itself holds. With 5 descriptors open the result is 8. The extra is the same
// each time, so two results can be compared, but one alone is not the true number. Zero means the
// directory could not be opened.
std::size_t openDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
}

// Holds one host, the loopback relay it talks to and the phone half, all on a single io_context. A
// test calls make() first, because the fixture does not build a host by itself, then does its work
// in a coroutine given to run(), and awaits the host's shutdown before that coroutine ends.
class AgentHostPairingTest : public ::testing::Test {
 public:
  // The main actor comes first because the host's work is run on it. The relay has to exist before
  // its address can be written to the settings store, and that must happen before make() builds
  // settings over the store.
  void SetUp() override {
    kit::MainActor::install(io.get_executor());
    sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
    platform::addLogSink(sink);
    // Trace is the most detailed level, so a check that some secret is absent from the captured
    // text covers the quietest log lines too.
    platform::setLogLevel(spdlog::level::trace);
    session = std::make_shared<GatedSession>(io.get_executor());
    relay = std::make_unique<testing::TestRelay>(io.get_executor(), testing::TestRelay::Options{});
    defaults->set(PropertyListValue(relay->baseURL()), AgentSettings::kRelayURLKey);
  }
  // The host goes before the relay stops, and the sink is detached before the stream it writes to
  // is destroyed with the fixture. The relay pointer is used without a check, so a test that
  // resets it must leave a new relay in its place.
  void TearDown() override {
    host.reset();
    relay->stop();
    platform::removeLogSink(sink);
    // The log level belongs to the whole process, so it is put back for the tests that follow.
    platform::setLogLevel(spdlog::level::info);
    kit::MainActor::uninstall();
  }

  // The standard dependencies with two replacements: REST calls go through the fixture's gated
  // session, and no Codex bridge is described. The rest stays as in the agent, including the
  // credential store, so a test that needs a failing save or delete wraps that one function before
  // passing the result to make().
  AgentHost::Dependencies dependencies() {
    auto d = AgentHost::Dependencies::standard(io.get_executor(), nullptr);
    d.api = [session = session](const std::string& url) { return RelayAPI(url, session); };
    d.codexBridgeDescriptor = []() { return std::optional<connectors::codex::CodexBridgeDescriptor>(); };
    return d;
  }

  // Settings are built anew over the shared defaults, so values written to defaults beforehand are
  // seen by the new host. The load function captures the shared pointer and reads through it when
  // the host calls it, which lets a test fill in stored credentials by assigning to *load before
  // start().
  std::shared_ptr<AgentHost> make(AgentHost::Dependencies d) {
    settings = std::make_shared<AgentSettings>(defaults);
    auto load = this->load;
    host = AgentHost::create(settings, [load]() { return *load; }, std::move(d),
                             AgentHost::Runtime{.executor = io.get_executor(), .clock = clock});
    // Installed before a test can call start(), so the connector decisions made from then on land
    // in the recorder.
    host->setConnectorManagement(management);
    return host;
  }
  std::shared_ptr<AgentHost> make() { return make(dependencies()); }

  void run(std::function<kit::Awaitable<void>()> body) { testing::runCo(io, std::move(body)); }

  // A phone's control of `ref`, run as a task of its own: how it was refused, or nothing.
  auto controlInBackground(protocol::ConnectorRef ref, AgentHost::ConnectorControl control) {
    // The refusal is caught inside the task and returned as a value, so a test can await it and
    // compare the reason. An empty result means that the control went through. The task keeps its
    // own reference to the host, so the host lives at least as long as the control.
    return kit::spawnTask(io.get_executor(),
                          [host = host, ref, control]() -> kit::Awaitable<std::optional<kit::ConnectorControlRefusal::Reason>> {
                            try {
                              co_await host->controlConnector(ref, control);
                            } catch (const kit::ConnectorControlRefusal& error) {
                              co_return error.reason();
                            }
                            co_return std::nullopt;
                          });
  }

  // Runs the body on the main actor and waits for it. The body is taken by value and so lives in
  // this coroutine's frame, which keeps the captures of a lambda written directly in the call
  // alive across the wait.
  template <class Body>
  static kit::Awaitable<void> onMain(Body body) {
    co_await kit::MainActor::run(std::move(body));
  }

  // Polls `done` while virtual time moves on (reconnect waits, the device poll), bounded.
  // A template, not a std::function: callers pass the predicate inside a co_await operand.
  template <class Done>
  kit::Awaitable<bool> until(Done done) {
    // Two clocks are at work: the deadline is in real time, while each round moves the virtual
    // clock 1 second and waits 20 ms for the loop to react. A poll due after 30 virtual seconds
    // thus comes up after about 30 rounds, or 0.6 real seconds.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + testing::kTestTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Checked before the clock moves, so a condition that already holds costs no virtual time
      // and triggers no timers.
      if (done()) co_return true;
      clock->advance(1s);
      timer.expires_after(20ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // One last look, for a condition that became true during the final 20 ms.
    co_return done();
  }

  // Pairs as a new group through the host and the phone half: the host registers, the phone
  // claims the code from the link and seals the group key to the link's offer key.
  kit::Awaitable<void> pairNewGroup() {
    // Needs a host from make() that holds no pairing. On return the phone is set, the stage is
    // claimed and the group key has arrived. A failed assertion ends just this helper, not the
    // test that awaits it.
    co_await host->start();
    co_await host->startPairing();
    CO_ASSERT_TRUE(host->pairing().has_value());
    // Everything the phone needs is read back out of the link, as a scanning phone would do, so a
    // link with a missing or wrong field fails here and not in some later check.
    const auto link = host->pairingLink(*host->pairing());
    const auto query = queryOf(link);
    const auto pk = protocol::Base64URL::decode(query.at("pk"));
    CO_ASSERT_TRUE(pk.has_value());
    phone.emplace(testing::TestPhone::claim(*relay, query.at("code"), query.at("agent"),
                                            *protocol::X25519PublicKey::fromRaw(*pk)));
    // Both conditions are awaited together because the claim alone is not enough: the tests that
    // follow read the group key.
    CO_EXPECT_UNTIL([&] { return host->pairingStage() == Stage::claimed && host->groupKeyFingerprint(); });
  }

  // Matches the method exactly and the path without its query, and returns copies, so the result
  // stays valid while the relay goes on recording.
  std::vector<testing::TestRelay::Request> requestsTo(const std::string& method, const std::string& path) const {
    std::vector<testing::TestRelay::Request> out;
    for (auto& request : relay->requests()) {
      if (request.method == method && request.target.substr(0, request.target.find('?')) == path) out.push_back(request);
    }
    return out;
  }

  // Opens the store anew for each call, so the answer shows what was really saved and not what the
  // host holds in memory. A load without credentials, for whatever reason, gives nothing.
  std::optional<RelayCredentials> stored() const {
    const auto load = AgentHost::Dependencies::defaultCredentialStore()->load();
    if (const auto* credentials = load.credentials()) return *credentials;
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the temporary home outlives all that may still use
  // its files, and the io_context outlives the objects built on its executor. Keep these two
  // first.
  kit::testsupport::TempHome home;
  boost::asio::io_context io;
  // Declared before the sink, which holds a reference to it.
  std::ostringstream logged;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
  // Time stands still until a test advances it, by hand or through until(). Reconnect waits, polls
  // and limits that run on this clock therefore do not elapse by themselves.
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<KeyValueStore> defaults = std::make_shared<InMemoryKeyValueStore>();
  std::shared_ptr<AgentSettings> settings;
  // Shared with the load function handed to the host. It starts out unpaired; tests for an already
  // registered computer replace the content and leave the pointer alone.
  std::shared_ptr<CredentialLoad> load = std::make_shared<CredentialLoad>(CredentialLoad{CredentialLoad::Unpaired{}});
  std::shared_ptr<GatedSession> session;
  std::shared_ptr<RecordingManagement> management = std::make_shared<RecordingManagement>();
  std::unique_ptr<testing::TestRelay> relay;
  std::shared_ptr<AgentHost> host;
  // Set when a phone claims a code, and empty before that.
  std::optional<testing::TestPhone> phone;
};

// ---- pairing ----

TEST_F(AgentHostPairingTest, ANewGroupIsRegisteredClaimedByThePhoneAndItsKeyKeptOnlyInTheSecretStore) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    EXPECT_EQ(host->pairingStage(), Stage::idle);
    co_await host->startPairing();
    CO_ASSERT_TRUE(host->pairing().has_value());
    EXPECT_EQ(host->pairing()->kind, Offer::Kind::newPair);
    // An open offer is not an attempt in progress: isPairing() covers the time until the code is
    // there, while pairing() holds the offer that then waits for a phone.
    EXPECT_FALSE(host->isPairing());
    EXPECT_EQ(host->pairingStage(), Stage::awaitingClaim);
    CO_ASSERT_TRUE(host->credentials().has_value());
    const auto agentId = host->credentials()->agentId;
    // Copied now because the claim removes it from the credentials, and the log check at the end
    // still needs the value.
    const auto offerKey = *host->credentials()->offerKey;
    EXPECT_EQ(host->store()->identity().agentId(), agentId);

    const auto link = host->pairingLink(*host->pairing());
    EXPECT_TRUE(link.starts_with("mobrel://pair?"));
    // A new group's link carries the public half of the offer key and no group key. The phone
    // makes the group key and seals it to pk, so reading this link does not reveal it. The order
    // of the keys is pinned as well.
    EXPECT_EQ(queryKeys(link), (std::vector<std::string>{"relay", "code", "agent", "pk"}));
    const auto query = queryOf(link);
    EXPECT_EQ(query.at("relay"), relay->baseURL());
    EXPECT_EQ(query.at("code"), host->pairing()->code);
    EXPECT_EQ(query.at("agent"), agentId);
    EXPECT_EQ(query.at("pk"), protocol::KeyEnvelope::encodePublicKey(host->credentials()->offerPrivateKey()->publicKey()));

    const auto pk = protocol::Base64URL::decode(query.at("pk"));
    CO_ASSERT_TRUE(pk.has_value());
    phone.emplace(testing::TestPhone::claim(*relay, query.at("code"), agentId, *protocol::X25519PublicKey::fromRaw(*pk)));
    // The link state and the key are awaited separately, since a connected link does not yet mean
    // that the sealed key has been received and opened.
    CO_EXPECT_UNTIL([&] { return host->connectionState() == RelayConnectionState::connected(); });
    CO_EXPECT_UNTIL([&] { return host->groupKeyFingerprint().has_value(); });

    // Claimed: the offer is spent, the group key replaced the offer key, in memory and in the
    // secret store, and the fingerprint is the phone's.
    EXPECT_EQ(host->pairingStage(), Stage::claimed);
    EXPECT_FALSE(host->pairing());
    // The offer key has done its work once the group key is opened, so exactly one of the two is
    // present: the offer key before the claim, the group key after it.
    EXPECT_EQ(host->credentials()->pairKey, phone->key().encode());
    EXPECT_FALSE(host->credentials()->offerKey);
    EXPECT_EQ(host->groupKeyFingerprint(), phone->key().fingerprint());
    // The readable form is the fingerprint with a space after its fourth character, so "abcdef12"
    // would be shown as "abcd ef12".
    EXPECT_EQ(AgentHost::readableFingerprint(*host->groupKeyFingerprint()),
              phone->key().fingerprint().substr(0, 4) + " " + phone->key().fingerprint().substr(4));
    EXPECT_EQ(stored(), host->credentials());

    // No key, link or code in any log line, and the group key never crossed the relay.
    const auto text = logged.str();
    // The offer key and the group key are looked for in their encoded forms, the form in which a
    // log line built from the credentials or the link would show them.
    for (const auto& secret : {phone->key().encode(), offerKey, link, query.at("code"), query.at("pk")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "logged: " << secret;
    }
    for (const auto& traffic : relay->traffic()) {
      EXPECT_EQ(traffic.bytes.find(phone->key().encode()), std::string::npos);
    }
    co_await host->shutdown();
  });
}

TEST_F(AgentHostPairingTest, AnInvitationBringsASecondPhoneIntoTheSameGroupAndEndsOnceUsed) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    const auto agentId = host->credentials()->agentId;
    // Asked for directly, so the count does not depend on when the periodic poll comes round.
    co_await host->refreshDevices();
    EXPECT_EQ(host->pairedClients().size(), 1u);

    co_await host->startPairing();
    CO_ASSERT_TRUE(host->pairing().has_value());
    // The offer's kind follows from the credentials: with a group key and a relay that grants the
    // invitation, the offer joins the existing group. Without a group key the host registers a new
    // agent instead.
    EXPECT_EQ(host->pairing()->kind, Offer::Kind::joinExisting);
    // The stage describes the group, which has its phone already, so an open invitation does not
    // take it back to awaiting a claim.
    EXPECT_EQ(host->pairingStage(), Stage::claimed);
    EXPECT_EQ(host->credentials()->agentId, agentId);  // no new registration
    EXPECT_EQ(requestsTo("POST", "/agent/register").size(), 1u);
    const auto link = host->pairingLink(*host->pairing());
    // Unlike a new group's link, this one carries the group key itself, because no phone is left
    // to make one. That makes the whole link a secret, hence the log check below.
    EXPECT_EQ(queryKeys(link), (std::vector<std::string>{"relay", "code", "key"}));
    const auto query = queryOf(link);
    EXPECT_EQ(query.at("key"), phone->key().encode());
    EXPECT_EQ(logged.str().find(query.at("key")), std::string::npos);

    // The second phone joins with the key from the link.
    const auto key = protocol::PairKey::decode(query.at("key"));
    CO_ASSERT_TRUE(key.has_value());
    const auto claim = relay->claim(query.at("code"), std::nullopt);
    CO_ASSERT_TRUE(claim.has_value());
    // The agent id is supplied from the test, as the invitation link does not name it; the key, on
    // the other hand, comes from the link and must be the group's own for this phone to read
    // anything.
    testing::TestPhone second(*relay, agentId, *key, *claim);
    // Same pair id means that the relay put the phone into the existing pair and did not open a
    // second one.
    EXPECT_EQ(second.pairing().pairId, phone->pairing().pairId);
    co_await host->refreshDevices();
    EXPECT_EQ(host->pairedClients().size(), 2u);
    EXPECT_FALSE(host->pairing());  // the invitation holds the key: gone once used
    co_await host->shutdown();
  });
}

// Runs three relay answers to an invitation request. For 401 and 409 the old registration is given
// up and one new agent is registered; for 500 the registration is kept and the error is shown,
// since a server failure says nothing about whether the pairing is still good.
TEST_F(AgentHostPairingTest, InvitationAnswersDecideBetweenANewRegistrationAndAnError) {
  struct Case {
    int status;
    bool registers;
    const char* error;
  };
  for (const auto& c : {Case{401, true, nullptr}, Case{409, true, nullptr}, Case{500, false, "生成邀请码失败：relay HTTP 500"}}) {
    SCOPED_TRACE(c.status);
    // Each case gets its own relay, so the request counts start from zero. The new relay has a new
    // address, which is why the settings store is written again.
    relay = std::make_unique<testing::TestRelay>(io.get_executor(), testing::TestRelay::Options{});
    defaults->set(PropertyListValue(relay->baseURL()), AgentSettings::kRelayURLKey);
    // The agent is registered and claimed directly at the relay, so the host starts with complete
    // credentials and a group key. Without that key it would not ask for an invitation at all.
    const auto registration = relay->registerAgent();
    const auto key = protocol::PairKey::generate();
    const auto claim = relay->claim(registration.code, std::nullopt);
    *load = CredentialLoad{CredentialLoad::Credentials{RelayCredentials{.relayURL = relay->baseURL(),
                                                                        .agentId = registration.agentId,
                                                                        .agentToken = registration.agentToken,
                                                                        .pairId = claim->pairId,
                                                                        .pairKey = key.encode()}}};
    make();
    run([&]() -> kit::Awaitable<void> {
      co_await host->start();
      // One failure is arranged, for the invitation path alone, so that the registration that may
      // follow gets a normal answer.
      relay->failRequests(c.status, 1, "/agent/invite");
      co_await host->startPairing();
      EXPECT_FALSE(host->isPairing());
      EXPECT_EQ(requestsTo("POST", "/agent/invite").size(), 1u);
      EXPECT_EQ(requestsTo("POST", "/agent/register").size(), c.registers ? 1u : 0u);
      if (c.registers) {
        CO_ASSERT_TRUE(host->pairing().has_value());
        EXPECT_EQ(host->pairing()->kind, Offer::Kind::newPair);
        EXPECT_NE(host->credentials()->agentId, registration.agentId);
        EXPECT_FALSE(host->lastError());
      } else {
        EXPECT_FALSE(host->pairing());
        CO_ASSERT_TRUE(host->lastError().has_value());
        // Compared as a prefix, because text from the relay's answer may follow the status.
        EXPECT_TRUE(host->lastError()->starts_with(c.error)) << *host->lastError();
        EXPECT_EQ(host->credentials()->agentId, registration.agentId);
      }
      co_await host->shutdown();
    });
    // The host has to go before its relay stops and before the next case replaces both.
    host.reset();
    relay->stop();
  }
}

// These credentials have an agent and a token but no group key, as when a registration was never
// claimed. There is no group to invite anyone to, so the host goes straight to a registration.
TEST_F(AgentHostPairingTest, CredentialsWithoutAGroupKeyRegisterAnewWithoutAskingForAnInvitation) {
  const auto registration = relay->registerAgent();
  *load = CredentialLoad{CredentialLoad::Credentials{
      RelayCredentials{.relayURL = relay->baseURL(), .agentId = registration.agentId, .agentToken = registration.agentToken}}};
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await host->startPairing();
    EXPECT_TRUE(requestsTo("POST", "/agent/invite").empty());
    EXPECT_EQ(requestsTo("POST", "/agent/register").size(), 1u);
    CO_ASSERT_TRUE(host->pairing().has_value());
    EXPECT_EQ(host->pairing()->kind, Offer::Kind::newPair);
    // A re-registration never withdraws the previous agent.
    EXPECT_TRUE(requestsTo("POST", "/pair/revoke").empty());
    co_await host->shutdown();
  });
}

TEST_F(AgentHostPairingTest, AnUnusableRelayAddressIsReportedAndTheConnectorsReapplied) {
  defaults->set(PropertyListValue(std::string("   ")), AgentSettings::kRelayURLKey);
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    // Cleared after start(), so that a non-empty list below can come from the pairing attempt
    // alone.
    management->calls.clear();
    co_await host->startPairing();
    EXPECT_EQ(host->lastError(), std::optional<std::string>("Relay 地址无效"));
    EXPECT_FALSE(host->isPairing());
    EXPECT_FALSE(management->calls.empty());
    // The blank address is turned down before anything is sent, which the untouched request list
    // proves.
    EXPECT_TRUE(relay->requests().empty());
    co_await host->shutdown();
  });
}

// The first attempt is stopped at its registration request, so it is certainly under way when the
// second call comes.
TEST_F(AgentHostPairingTest, ASecondStartWhileAnAttemptIsInFlightDoesNothing) {
  make();
  session->holdPath = "/agent/register";
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    auto first = kit::spawnTask(io.get_executor(), [h = host]() { return h->startPairing(); });
    // Without this wait the second call might run first and become the real attempt, and the test
    // would check nothing.
    co_await session->reached.wait();
    EXPECT_TRUE(host->isPairing());
    // The generation marks which attempt is current. Had the ignored call moved it on, the first
    // attempt would find itself outdated when its answer arrives, and its registration would be
    // thrown away.
    const auto generation = host->pairingGeneration();
    co_await host->startPairing();  // returns at once
    EXPECT_EQ(host->pairingGeneration(), generation);
    session->gate.set();
    co_await first.wait();
    // A single registration passed the gate, so the second call sent none.
    EXPECT_EQ(session->held, 1);
    EXPECT_TRUE(host->pairing().has_value());
    co_await host->shutdown();
  });
}

// The registration is held at the gate, the user unpairs, and then the answer is let through. The
// attempt finds on its return that it is outdated: it must not store the new credentials, and it
// has to revoke the agent it just created, which nothing else knows about.
TEST_F(AgentHostPairingTest, UnpairingDuringARegistrationWithdrawsTheAgentRegisteredInVain) {
  make();
  session->holdPath = "/agent/register";
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    auto attempt = kit::spawnTask(io.get_executor(), [h = host]() { return h->startPairing(); });
    co_await session->reached.wait();
    co_await onMain([&]() -> kit::Awaitable<void> {
      host->unpair();
      co_return;
    });
    session->gate.set();
    co_await attempt.wait();
    // Three places are checked because the late answer could have revived any of them: the
    // credentials in memory, the open offer and the saved record.
    EXPECT_FALSE(host->credentials());
    EXPECT_FALSE(host->pairing());
    EXPECT_FALSE(stored());
    // The relay registered an agent, and the outdated attempt withdrew it.
    const auto revokes = requestsTo("POST", "/pair/revoke");
    // Asserted and not merely expected, since the next check reads the first element.
    CO_ASSERT_TRUE(revokes.size() == 1u);
    // An agent nobody claimed has no pair yet: the withdrawal names the agent it registered.
    EXPECT_TRUE(revokes[0].headers.at("x-agent-id").starts_with("agent-"));
    co_await host->shutdown();
  });
}

TEST_F(AgentHostPairingTest, AFailedSaveWithdrawsTheNewAgentAndReturnsToThePreviousCredentials) {
  // A registration nobody claimed yet: no group key, so the attempt registers anew.
  const auto previous = relay->registerAgent();
  const auto previousCredentials = RelayCredentials{.relayURL = relay->baseURL(), .agentId = previous.agentId,
                                                    .agentToken = previous.agentToken}
                                       .withNewOfferKey();
  *load = CredentialLoad{CredentialLoad::Credentials{previousCredentials}};
  auto d = dependencies();
  // Every save fails, so the attempt gets as far as a valid registration at the relay and breaks
  // when it tries to keep it.
  d.saveCredentials = [](const RelayCredentials&) { throw KeychainError(KeychainStatus::notAvailable); };
  make(std::move(d));
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await host->startPairing();
    CO_ASSERT_TRUE(host->lastError().has_value());
    EXPECT_TRUE(host->lastError()->starts_with("配对失败：")) << *host->lastError();
    EXPECT_FALSE(host->pairing());
    // Equality covers the offer key too, so a phone that scanned the earlier link can still
    // complete that pairing.
    EXPECT_EQ(host->credentials(), previousCredentials);
    EXPECT_EQ(host->store()->identity().agentId(), previous.agentId);
    CO_ASSERT_TRUE(host->relay() != nullptr);
    // The link client is checked on its own, because restoring the host's credentials would not
    // help if the link still spoke for the withdrawn agent.
    const auto linked = co_await host->relay()->credentials();
    EXPECT_EQ(linked, previousCredentials);
    const auto revokes = requestsTo("POST", "/pair/revoke");
    CO_ASSERT_TRUE(revokes.size() == 1u);
    // The agent withdrawn is the new one. Revoking the previous id here would destroy the very
    // registration the host returns to.
    EXPECT_NE(revokes[0].headers.at("x-agent-id"), previous.agentId);
    co_await host->shutdown();
  });
}

// ---- the relay link's state ----

TEST_F(AgentHostPairingTest, ARevokedPairTearsEverythingDownAndDeletesTheCredentials) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    const auto agentId = host->credentials()->agentId;
    co_await host->refreshDevices();
    EXPECT_FALSE(host->pairedClients().empty());
    CO_ASSERT_TRUE(stored().has_value());
    // Taken after pairing, so the difference below is due to the revocation alone.
    const auto generation = host->pairingGeneration();
    management->calls.clear();

    relay->revoke(agentId);  // the relay closes the link with 4001
    // Once the revoked state is visible the rest must be done, which is why the checks that follow
    // do not wait. The exception is the agent id in the store, which is cleared a little later and
    // is polled for.
    CO_EXPECT_UNTIL([&] { return host->connectionState() == RelayConnectionState::revoked(); });
    EXPECT_FALSE(host->credentials());
    EXPECT_FALSE(stored());
    EXPECT_EQ(host->relay(), nullptr);
    EXPECT_FALSE(host->hasDevicePoll());
    EXPECT_TRUE(host->pairedClients().empty());
    EXPECT_TRUE(host->devices().empty());
    EXPECT_FALSE(host->pairing());
    EXPECT_FALSE(host->hasBeenClaimed());
    // The generation moves on by exactly one, which makes work begun under the old pairing
    // recognisable as outdated.
    EXPECT_EQ(host->pairingGeneration(), generation + 1);
    EXPECT_EQ(host->lastError(), std::optional<std::string>("配对已被撤销，请重新配对"));
    EXPECT_EQ(host->relayStatusText(), "未配对");
    EXPECT_NE(std::find(management->calls.begin(), management->calls.end(), "previews"), management->calls.end());
    EXPECT_NE(std::find(management->calls.begin(), management->calls.end(), "stopCodex"), management->calls.end());
    CO_EXPECT_UNTIL([&] { return host->store()->identity().agentId().empty(); });
    co_await host->shutdown();
  });
}

TEST_F(AgentHostPairingTest, RouteHintsAndGroupKeysAreStoredOnceAndOnlyForTheirOwnRegistration) {
  // Shared by pointer, because the function object is copied into the host's dependencies while
  // the test has to read the same counter.
  auto saves = std::make_shared<int>(0);
  auto d = dependencies();
  d.saveCredentials = [saves](const RelayCredentials&) { ++*saves; };
  make(std::move(d));
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    // The whole sequence is one block on the main actor without a suspension, so the real link,
    // which was just told to connect, cannot report anything between two of these calls.
    co_await onMain([&]() -> kit::Awaitable<void> {
      const auto credentials =
          RelayCredentials{.relayURL = relay->baseURL(), .agentId = "a", .agentToken = "t"}.withNewOfferKey();
      host->setCredentials(credentials);
      host->connectRelay(credentials);
      // Read after connectRelay(), whose client the generation belongs to. Reports are accepted
      // when both the generation and the registration fit.
      const auto generation = host->relayGeneration();
      host->handlePairId("pair-1", credentials, generation);
      host->handlePairId("pair-1", credentials, generation);  // the same hint: no save
      EXPECT_EQ(*saves, 1);
      EXPECT_EQ(host->credentials()->pairId, std::optional<std::string>("pair-1"));
      // The generation is the current one, but the hint was meant for agent "b" while the host
      // holds "a", so it is dropped. A stale hint must not end up in another registration's
      // record.
      host->handlePairId("pair-2", RelayCredentials{.relayURL = relay->baseURL(), .agentId = "b", .agentToken = "t"},
                         generation);
      EXPECT_EQ(host->credentials()->pairId, std::optional<std::string>("pair-1"));

      const auto key = protocol::PairKey::generate();
      // The save count runs 1 after the first pair id, still 1 after its repeat, 2 after the group
      // key, and still 2 after that key's repeat. Repeats arrive again on reconnects, so saving
      // them would rewrite the secret store for nothing.
      host->handlePairKey(key, credentials, generation);
      EXPECT_EQ(*saves, 2);
      EXPECT_EQ(host->credentials()->pairKey, key.encode());
      EXPECT_FALSE(host->credentials()->offerKey);
      host->handlePairKey(key, credentials, generation);  // the same key: nothing
      EXPECT_EQ(*saves, 2);
      // A different key with the right credentials but the generation before: refused by the
      // generation alone, and the key already held stays.
      host->handlePairKey(protocol::PairKey::generate(), credentials, generation - 1);  // an older client
      EXPECT_EQ(host->credentials()->pairKey, key.encode());
      co_return;
    });
    co_await host->shutdown();
  });
}

// A group key only this run would know is a pairing the next start has lost: the host does
// not keep it, and withdraws the pairing at the relay so that the phone does not hold it.
TEST_F(AgentHostPairingTest, AGroupKeyThatCannotBeSavedWithdrawsThePairing) {
  auto d = dependencies();
  // The registration is saved; the record with the group key is not (the disk filled up).
  d.saveCredentials = [save = d.saveCredentials](const RelayCredentials& credentials) {
    // The presence of the group key tells the two saves apart. At registration the record has an
    // offer key and goes to the real store; after the claim it has the group key, and the write
    // fails.
    if (credentials.pairKey) {
      throw KeychainError(KeychainStatus::notAvailable, "cannot write /x/keychain.json: No space left on device");
    }
    save(credentials);
  };
  make(std::move(d));
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await host->startPairing();
    CO_ASSERT_TRUE(host->pairing().has_value());
    const auto query = queryOf(host->pairingLink(*host->pairing()));
    const auto pk = protocol::Base64URL::decode(query.at("pk"));
    CO_ASSERT_TRUE(pk.has_value());
    const std::string agentId = query.at("agent");
    phone.emplace(testing::TestPhone::claim(*relay, query.at("code"), agentId, *protocol::X25519PublicKey::fromRaw(*pk)));
    // The loss is reported through a value of its own, which stays separate from lastError() and
    // carries the reason of the failed write.
    CO_EXPECT_UNTIL([&] { return host->lostPairing().has_value(); });
    EXPECT_FALSE(host->credentials()) << "a group key that was not saved was kept";
    EXPECT_FALSE(host->groupKeyFingerprint());
    EXPECT_NE(host->lostPairing().value_or("").find("No space left on device"), std::string::npos);
    CO_ASSERT_TRUE(host->lastError());
    // rfind from position 0 can match at the very start only, so this is a test for the prefix.
    EXPECT_EQ(host->lastError()->rfind(std::string(AgentHost::pairKeyNotSavedPrefix), 0), 0u) << *host->lastError();
    // This withdrawal is reported the same way as one the user asked for, so awaiting it gives the
    // relay's answer without polling.
    const auto withdrawal = co_await host->unpairWithdrawal();
    CO_ASSERT_TRUE(withdrawal);
    EXPECT_TRUE(withdrawal->withdrawn) << withdrawal->failure;
    EXPECT_TRUE(relay->isRevoked(agentId)) << "the relay still holds a pairing this computer lost";
    co_await host->shutdown();
  });
}

TEST_F(AgentHostPairingTest, TheStatusLineFollowsTheLinkState) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    // The states are fed in by hand within one uninterrupted block, so the real link, whose
    // made-up agent the relay does not know, cannot change the line in between.
    co_await onMain([&]() -> kit::Awaitable<void> {
      EXPECT_EQ(host->relayStatusText(), "未配对");
      const auto credentials = RelayCredentials{.relayURL = relay->baseURL(), .agentId = "a", .agentToken = "t"};
      host->setCredentials(credentials);
      host->connectRelay(credentials);
      const auto g = host->relayGeneration();
      // The order matters at the end: replaced comes last because the checks after the loop look
      // at what that state leaves behind. The incompatible state has two lines, since one asks for
      // a newer relay and the other for a newer app.
      const std::vector<std::pair<RelayConnectionState, std::string>> cases = {
          {RelayConnectionState::disconnected(), "Relay 已断开，稍后重试"},
          {RelayConnectionState::connecting(), "正在连接 Relay…"},
          {RelayConnectionState::awaitingClaim(), "等待手机扫码…"},
          {RelayConnectionState::connected(), "已连接 Relay"},
          {RelayConnectionState::incompatible(protocol::ProtocolIncompatibility::relayOutdated),
           "Relay 版本太旧，请升级 Relay 后再连接"},
          {RelayConnectionState::incompatible(protocol::ProtocolIncompatibility::appOutdated),
           "Mobrel 版本太旧，请更新后再连接"},
          {RelayConnectionState::replaced(), "另一个 Agent 实例已接管，本实例已停止"},
      };
      for (const auto& [state, text] : cases) {
        host->handleRelayState(state, g);
        EXPECT_EQ(host->relayStatusText(), text) << state.description();
      }
      // Replaced: the credentials stay, the connectors stop.
      EXPECT_TRUE(host->isPaired());
      // Paired, yet not active: the credentials alone do not keep connectors running once another
      // instance has taken over.
      EXPECT_FALSE(host->isConnectorActive(ConnectorKind::codex));
      co_return;
    });
    co_await host->shutdown();
  });
}

// ---- unpairing and the relay address ----

// A new group's link has never been up: from the registration to the claim the line says
// connecting (then, unless the phone is quick, waiting for it), never that the link was lost.
TEST_F(AgentHostPairingTest, ANewGroupsLinkIsShownConnectingNotLost) {
  make();
  std::vector<std::string> shown;
  // Samples the status line whenever one of the two properties it is watched for changes, in the
  // moment of the change. A wrong line that is visible just briefly is therefore still caught,
  // which polling would miss.
  host->addObserver([&](AgentHost::Property property) {
    if (property != AgentHost::Property::credentials && property != AgentHost::Property::connectionState) return;
    const auto text = host->relayStatusText();
    // Neighbouring repeats are collapsed, so the list reads as the sequence of lines a user would
    // see.
    if (shown.empty() || shown.back() != text) shown.push_back(text);
  });
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    shown.push_back("(claimed)");
    co_await host->shutdown();
  });
  // Cuts the list at the marker, since shutting down changes the line as well. From connecting,
  // connected, "(claimed)", disconnected, the first two remain, and the last of those is the line
  // at the time of the claim.
  shown.erase(std::find(shown.begin(), shown.end(), "(claimed)"), shown.end());
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), "正在连接 Relay…");
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "Relay 已断开，稍后重试"), 0) << ::testing::PrintToString(shown);
  EXPECT_EQ(shown.back(), "已连接 Relay") << ::testing::PrintToString(shown);
}

TEST_F(AgentHostPairingTest, UnpairingForgetsThePairingAtOnceAndWithdrawsItAtTheRelay) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    const auto agentId = host->credentials()->agentId;
    // The checks stand in the same block as the call, with nothing awaited in between, so they
    // show what unpair() has done by the time it returns. Whatever needs the relay or the store's
    // own executor is polled for afterwards.
    co_await onMain([&]() -> kit::Awaitable<void> {
      management->calls.clear();
      host->unpair();
      EXPECT_FALSE(host->credentials());
      EXPECT_EQ(host->connectionState(), RelayConnectionState::disconnected());
      EXPECT_EQ(host->relay(), nullptr);
      EXPECT_FALSE(host->hasDevicePoll());
      EXPECT_FALSE(host->hasBeenClaimed());
      EXPECT_EQ(host->pairingStage(), Stage::idle);
      // Unpairing is not a shutdown: the host stays ready and can pair again.
      EXPECT_TRUE(host->isReady());
      co_return;
    });
    // The connectors are stopped first, before the other recorded decisions.
    EXPECT_EQ(management->calls.front(), "stopCodex");
    EXPECT_FALSE(stored());
    CO_EXPECT_UNTIL([&] { return relay->isRevoked(agentId); });
    CO_EXPECT_UNTIL([&] { return host->store()->identity().agentId().empty(); });
    const auto withdrawal = co_await host->unpairWithdrawal();
    CO_ASSERT_TRUE(withdrawal.has_value());
    EXPECT_TRUE(withdrawal->withdrawn);
    co_await host->shutdown();
  });
}

// Unpairing while the relay cannot be reached forgets the computer here all the same, and
// whoever asked learns that the relay never heard of it.
TEST_F(AgentHostPairingTest, UnpairingWhileTheRelayIsUnreachableSaysTheRelayWasNotTold) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    const auto agentId = host->credentials()->agentId;
    // Empty means that no unpairing has taken place, which differs from a result with withdrawn
    // set to false, where one took place and the relay could not be told.
    const auto before = co_await host->unpairWithdrawal();
    EXPECT_FALSE(before.has_value()) << "no unpairing yet";
    relay->goDown();
    co_await onMain([&]() -> kit::Awaitable<void> {
      host->unpair();
      co_return;
    });
    const auto withdrawal = co_await host->unpairWithdrawal();
    CO_ASSERT_TRUE(withdrawal.has_value());
    // Both fields count for the caller: withdrawn says that the relay may still hold the pairing,
    // and failure gives the reason to show.
    EXPECT_FALSE(withdrawal->withdrawn);
    EXPECT_FALSE(withdrawal->failure.empty());
    EXPECT_FALSE(host->credentials()) << "forgotten here all the same";
    EXPECT_FALSE(stored());
    relay->comeBack();
    EXPECT_FALSE(relay->isRevoked(agentId));
    co_await host->shutdown();
  });
}

// A result the relay never took belongs to the pairing whose phone sent the command: once
// the pairing is left (unpaired, or revoked at the relay) it goes from "relay-outbox.json",
// instead of waiting there for a next pairing to drop it.
TEST_F(AgentHostPairingTest, LeavingAPairingDropsItsUndeliveredResultsFromTheDisk) {
  enum class Leave { unpair, revocation };
  // Taken from the standard dependencies before any host exists; make() starts from the same
  // function, so the hosts below write to this path.
  const auto outbox = dependencies().commandOutboxURL;
  ASSERT_TRUE(outbox.has_value());
  // The two ways out of a pairing share the preparation. Each round pairs a new host, leaves one
  // undelivered result on disk, and then checks that leaving removes it.
  for (const auto leave : {Leave::unpair, Leave::revocation}) {
    SCOPED_TRACE(leave == Leave::unpair ? "unpair" : "revocation");
    make();
    run([&]() -> kit::Awaitable<void> {
      co_await pairNewGroup();
      const auto agentId = host->credentials()->agentId;
      // The relay goes down the moment the agent takes the command. The restart's stop is held
      // until then, so its result has no link to go out on (a quick result could beat the
      // acknowledgement to the relay and be delivered).
      management->holdStops = true;
      // New events for each round: those of the first round are already set, and a stop in the
      // second would run straight through them.
      management->stopGate = kit::AsyncEvent();
      management->stopReached = kit::AsyncEvent();
      // The command id is unique to the round and is what the file is searched for, so a leftover
      // of the first round cannot pass for the second one's result.
      const auto command = protocol::Command::make(
          protocol::CommandRestartConnector{.connector = ConnectorKind::claude},
          protocol::ProtocolJSON::timestamp(clock->now()),
          leave == Leave::unpair ? "cmd-before-unpairing" : "cmd-before-revocation", agentId);
      relay->goDownAfterAck(command.id);
      phone->send(command);
      co_await management->stopReached.wait();
      // The stop is released after this point, so the result is produced with the link already
      // down and has to go to the outbox.
      CO_EXPECT_UNTIL([&] { return relay->isDown(); });
      management->stopGate.set();
      // Reads the file anew on each call. A missing file counts as empty text, so "not kept"
      // covers both a removed entry and a removed file.
      auto kept = [&] { return platform::readFileIfExists(*outbox).value_or("").find(command.id) != std::string::npos; };
      CO_EXPECT_UNTIL(kept);
      // The wait above merely records a failure. This assertion ends the round instead, because
      // checking that the entry is gone proves nothing if it was never there.
      CO_ASSERT_TRUE(kept());
      if (leave == Leave::unpair) {
        co_await onMain([&]() -> kit::Awaitable<void> {
          host->unpair();
          co_return;
        });
        const auto withdrawal = co_await host->unpairWithdrawal();
        CO_ASSERT_TRUE(withdrawal.has_value());
        // The relay is still down here, so the withdrawal itself failed. The result is dropped all
        // the same, and already by the time the withdrawal is answered.
        EXPECT_FALSE(kept()) << "the left pairing's result is still on the disk";
      } else {
        // Revoked while down, so the host learns of it on its next connection. The polling moves
        // the virtual clock, which is what lets the reconnect wait run out.
        relay->revoke(agentId);
        relay->comeBack();
        CO_EXPECT_UNTIL([&] { return host->connectionState() == RelayConnectionState::revoked(); });
        CO_EXPECT_UNTIL([&] { return !kept(); });
      }
      // After an unpairing the relay is still down and is needed again, both for the next round's
      // pairing and for an orderly end.
      relay->comeBack();
      co_await host->shutdown();
      // Looked at once more after shutdown, which must not write the dropped result back.
      EXPECT_FALSE(kept());
    });
    host.reset();
    phone.reset();
  }
}

TEST_F(AgentHostPairingTest, UnpairingDisarmsTheWorkspaceAtOnce) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    co_await onMain([&]() -> kit::Awaitable<void> {
      const auto workspace = host->workspace();
      EXPECT_TRUE(workspace);
      if (!workspace) co_return;
      // Armed by hand, so that a disarmed workspace after the call is the work of unpair() and not
      // the initial state.
      workspace->arm()->set(true);
      host->unpair();
      // Remote input and the armed routes are refused before any preview ends on the relay.
      EXPECT_FALSE(workspace->arm()->isArmed());
      co_return;
    });
    co_await host->shutdown();
  });
}

TEST_F(AgentHostPairingTest, UnpairingAnUnpairedComputerSendsNothing) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await onMain([&]() -> kit::Awaitable<void> {
      management->calls.clear();
      host->unpair();
      // Without a pairing the local side of unpairing still runs, beginning with the same
      // connector stop.
      EXPECT_EQ(management->calls.front(), "stopCodex");
      EXPECT_EQ(host->connectionState(), RelayConnectionState::disconnected());
      co_return;
    });
    co_await host->shutdown();
    // Checked after shutdown, so that a withdrawal sent late in the background would be noticed
    // too.
    EXPECT_TRUE(relay->requests().empty());
  });
}

TEST_F(AgentHostPairingTest, ChangingTheRelayAddressUnpairsOnlyForAnotherAddress) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await onMain([&]() -> kit::Awaitable<void> {
      host->setRelayURL(boost::urls::url("https://relay.example.org"));  // not ready: ignored
      co_return;
    });
    EXPECT_EQ(settings->relayURLString(), relay->baseURL());
    co_await pairNewGroup();
    const auto agentId = host->credentials()->agentId;
    co_await onMain([&]() -> kit::Awaitable<void> {
      // The address in use is the credentials' own, whatever the settings say.
      settings->setRelayURLString("https://elsewhere.example.org");
      EXPECT_EQ(host->currentRelayURL()->buffer(), relay->baseURL());
      // The same address as the credentials': the pairing survives, and the setting is brought
      // back in line with it.
      host->setRelayURL(boost::urls::url(relay->baseURL()));
      EXPECT_TRUE(host->isPaired());
      EXPECT_EQ(settings->relayURLString(), relay->baseURL());
      // A registration means nothing to another relay, so a real change gives up the pairing
      // first. With the credentials gone the address in use comes from the settings again, as the
      // check after next shows.
      host->setRelayURL(boost::urls::url("https://relay.example.org"));
      EXPECT_FALSE(host->isPaired());
      EXPECT_EQ(settings->relayURLString(), "https://relay.example.org");
      EXPECT_EQ(host->currentRelayURL()->buffer(), "https://relay.example.org");
      co_return;
    });
    EXPECT_EQ(defaults->objectForKey(AgentSettings::kRelayURLKey), PropertyListValue(std::string("https://relay.example.org")));
    // The withdrawal goes to the old relay although the settings already name the new one.
    CO_EXPECT_UNTIL([&] { return relay->isRevoked(agentId); });
    co_await host->shutdown();
  });
}

// A new address the settings cannot take, or credentials the store cannot remove: nothing of
// the change is made, the relay is not told, and the caller learns why.
TEST_F(AgentHostPairingTest, AnUnpairingOrAddressThatCannotBeSavedIsNotMade) {
  auto d = dependencies();
  // A switch for the failing delete. It is turned off for the refused attempts and on again before
  // shutdown.
  auto removable = std::make_shared<bool>(true);
  auto remove = d.deleteCredentials;
  d.deleteCredentials = [removable, remove] {
    if (!*removable) throw KeychainError(KeychainStatus::notAvailable, "No space left on device");
    remove();
  };
  make(std::move(d));
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    const auto agentId = host->credentials()->agentId;
    // The fixture creates the store as this very type, so the cast is valid; it is needed to reach
    // the write failure switch.
    auto& memory = static_cast<InMemoryKeyValueStore&>(*defaults);
    co_await onMain([&]() -> kit::Awaitable<void> {
      memory.failWrites("cannot write /x/defaults.json: No space left on device");
      // First failing point: the new address cannot be written, so the change stops there.
      EXPECT_THROW(host->setRelayURL(boost::urls::url("https://relay.example.org")), StateNotSavedError);
      memory.failWrites(std::nullopt);
      *removable = false;
      // Second failing point: the address could be written, but the credentials cannot be removed.
      // Keeping the new address would then leave a pairing for one relay beside a setting for
      // another, so the checks below want the old address in the settings as well.
      EXPECT_THROW(host->setRelayURL(boost::urls::url("https://relay.example.org")), StateNotSavedError);
      EXPECT_THROW(host->unpair(), StateNotSavedError);
      EXPECT_TRUE(host->isPaired());
      EXPECT_EQ(host->currentRelayURL()->buffer(), relay->baseURL());
      EXPECT_EQ(settings->relayURLString(), relay->baseURL());
      co_return;
    });
    // The stored value is compared as well as the one in memory, because a restart would read the
    // stored one.
    EXPECT_EQ(defaults->objectForKey(AgentSettings::kRelayURLKey), PropertyListValue(std::string(relay->baseURL())));
    EXPECT_FALSE(relay->isRevoked(agentId)) << "the relay was told of an unpairing that was not made";
    *removable = true;
    co_await host->shutdown();
  });
}

// Four combinations: the default address without developer mode is locked, the default with it is
// editable, another address is editable without it, and so is a blank one, which could not be
// corrected if it were locked.
TEST_F(AgentHostPairingTest, OnlyTheProductionRelayWithoutDeveloperModeIsLocked) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await onMain([&]() -> kit::Awaitable<void> {
      settings->setRelayURLString(AgentSettings::defaultRelayURLString());
      EXPECT_FALSE(host->canEditRelayURL());
      settings->setDeveloperMode(true);
      EXPECT_TRUE(host->canEditRelayURL());
      settings->setDeveloperMode(false);
      settings->setRelayURLString("https://relay.mobrel.app:8443");
      EXPECT_TRUE(host->canEditRelayURL());
      settings->setRelayURLString("  ");
      EXPECT_TRUE(host->canEditRelayURL());
      co_return;
    });
    co_await host->shutdown();
  });
}

// ---- paired devices and phones ----

TEST_F(AgentHostPairingTest, TheDevicePollOpensNamesAndGroupsDevicesUnderTheirPhones) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    const auto agentId = host->credentials()->agentId;
    // Taken while the first phone is alone in the group, so its position in the list is certain.
    // Later it is told apart from the second by this id.
    const auto firstClient = relay->clientIds(agentId).at(0);
    const auto& content = phone->sealer().content();
    // Seals a name with the group's content key, as a phone would. The sealing context is part of
    // the seal, so the host has to open it with the same one.
    const auto name = [&](std::string text) {
      return content.sealJSON(boost::json::value(boost::json::string(text)), protocol::SealingContext::client());
    };
    // A second phone that named itself, and one that did not.
    const RelayAPI api(relay->baseURL(), session);
    const auto invite = co_await api.invite(*host->credentials());
    const auto named = relay->claim(invite.code, std::nullopt, name("Anna's Pixel"));
    CO_ASSERT_TRUE(named.has_value());
    const auto clients = relay->clientIds(agentId);
    CO_ASSERT_TRUE(clients.size() == 2u);
    // Four devices are added, each for one case: a named one and one with an empty name on the
    // second phone, one that names no phone and does not open, and one whose phone id is not in
    // the group.
    relay->addDevice(agentId, {name("Anna's Pixel"), protocol::DeviceRegistration::Platform::android,
                               "2026-01-01T10:00:00Z", clients[1]});
    relay->addDevice(agentId, {name(""), protocol::DeviceRegistration::Platform::watchos, "2026-01-01T11:00:00Z",
                               clients[1]});
    relay->addDevice(agentId, {protocol::Sealed("not-sealed"), protocol::DeviceRegistration::Platform::ios,
                               "2026-01-01T09:00:00Z", std::nullopt});
    relay->addDevice(agentId, {name("orphan"), protocol::DeviceRegistration::Platform::ios, "2026-01-01T09:00:00Z",
                               std::string("client-gone")});
    // The count from before the wait. A higher one afterwards shows that the poll itself fetched,
    // as nothing in this test calls refreshDevices().
    const auto fetches = requestsTo("GET", "/agent/devices").size();
    // The poll fetches again after its 30 seconds.
    CO_EXPECT_UNTIL([&] { return host->devices().size() == 4u; });
    EXPECT_GT(requestsTo("GET", "/agent/devices").size(), fetches);

    const auto phones = host->pairedPhones();
    CO_ASSERT_TRUE(phones.size() == 2u);
    EXPECT_EQ(phones[0].client.id, firstClient);
    EXPECT_EQ(phones[0].client.name, "iPhone");  // claimed without a name
    EXPECT_TRUE(phones[0].devices.empty());
    // A phone's last contact is taken from its devices, so without any there is no time to show.
    EXPECT_FALSE(phones[0].lastSeenAt());
    EXPECT_EQ(phones[1].client.name, "Anna's Pixel");
    CO_ASSERT_TRUE(phones[1].devices.size() == 2u);
    EXPECT_EQ(phones[1].devices[0].name, "Anna's Pixel");
    EXPECT_EQ(phones[1].devices[1].name, "Apple Watch");  // an empty name keeps the fallback
    // The later of its two devices' times, 10:00 and 11:00.
    EXPECT_EQ(phones[1].lastSeenAt(), std::optional<std::string>("2026-01-01T11:00:00Z"));
    EXPECT_EQ(phones[1].watches().size(), 1u);
    const auto unassigned = host->unassignedDevices();
    // One, not two: the device with the unknown phone id counts among the four in devices() but
    // appears neither under a phone nor here. This list is for devices that name no phone at all.
    CO_ASSERT_TRUE(unassigned.size() == 1u);
    EXPECT_EQ(unassigned[0].name, "iPhone");  // does not open
    co_await host->shutdown();
  });
}

TEST_F(AgentHostPairingTest, NamesStayClosedWithoutTheGroupKey) {
  const auto key = protocol::PairKey::generate();
  // Names are sealed with a key derived from the group key for content, not with the group key
  // itself.
  const auto content = key.key(protocol::PairKey::Purpose::content);
  const protocol::Sealer sealer(protocol::ByteView(content.data(), content.size()));
  const auto sealed = sealer.sealJSON(boost::json::value("Anna"), protocol::SealingContext::client());
  protocol::AgentDevicesResponse response;
  response.devices.push_back({sealed, protocol::DeviceRegistration::Platform::watchos, "t", std::nullopt});
  response.clients.push_back({"c1", sealed, "t"});
  response.clients.push_back({"c2", std::nullopt, "t"});
  // Needs no host, just a response and an optional key. The order of the response is kept, so the
  // entries can be checked by position.
  const auto [withKey, clientsWithKey] = AgentHost::makePairedLists(response, key);
  EXPECT_EQ(withKey[0].name, "Anna");
  EXPECT_EQ(clientsWithKey[0].name, "Anna");
  EXPECT_EQ(clientsWithKey[1].name, "iPhone");
  // No key and a wrong key must look the same: the name falls back to one chosen by platform, and
  // the sealed text is not shown.
  for (const auto& other : {std::optional<protocol::PairKey>(), std::optional(protocol::PairKey::generate())}) {
    const auto [devices, clients] = AgentHost::makePairedLists(response, other);
    EXPECT_EQ(devices[0].name, "Apple Watch");
    EXPECT_EQ(clients[0].name, "iPhone");
  }
  EXPECT_EQ(symbolName(protocol::DeviceRegistration::Platform::android), "rectangle.portrait");
  // A time that cannot be parsed is returned as it came.
  EXPECT_EQ(AgentHost::lastSeenText("yesterday", std::chrono::system_clock::now()), "yesterday");
  const auto reference = std::chrono::system_clock::from_time_t(1767261600);  // 2026-01-01T10:00:00Z
  EXPECT_NE(AgentHost::lastSeenText("2026-01-01T09:55:00Z", reference), "2026-01-01T09:55:00Z");
  // 10:55 at offset +01:00 is 09:55 UTC, the same instant, so both must read alike, five minutes
  // before the reference.
  EXPECT_EQ(AgentHost::lastSeenText("2026-01-01T09:55:00Z", reference),
            AgentHost::lastSeenText("2026-01-01T10:55:00+01:00", reference));
}

TEST_F(AgentHostPairingTest, ADeviceListThatArrivesAfterUnpairingIsDropped) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    // Completes one refresh before the gate is set, so that the unpairing has a filled list to
    // clear and the late answer would have something to bring back.
    co_await host->refreshDevices();
    session->holdMethod = "GET";
    session->holdPath = "/agent/devices";
    auto fetch = kit::spawnTask(io.get_executor(), [h = host]() { return h->refreshDevices(); });
    co_await session->reached.wait();
    co_await onMain([&]() -> kit::Awaitable<void> {
      host->unpair();
      co_return;
    });
    // The answer to the held request comes back after the pairing is gone, and with it a phone
    // that must not reappear in the list.
    session->gate.set();
    co_await fetch.wait();
    EXPECT_TRUE(host->pairedClients().empty());
    co_await host->shutdown();
  });
}

TEST_F(AgentHostPairingTest, RemovingAPhoneReportsTheRelaysAnswer) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    co_await host->refreshDevices();
    const auto client = host->pairedClients().at(0).id;

    // One answer is replaced per call, so each of the two removals below meets its own status and
    // the later ones reach the relay's real logic.
    relay->failRequests(409, 1, "/pair/clients/" + client);
    const auto lastPhone = co_await host->removeClient(client);
    // 409 has a message of its own, because the user can act on it; other failures share one that
    // names the status.
    EXPECT_EQ(lastPhone, std::optional<std::string>("这是组里最后一台手机，不能单独移除。"));
    relay->failRequests(500, 1, "/pair/clients/" + client);
    const auto failed = co_await host->removeClient(client);
    CO_ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(failed->starts_with("移除失败：relay HTTP 500")) << *failed;
    EXPECT_EQ(host->pairedClients().size(), 1u);
    // Cleared after a failure as well. Left set, it would make the next removal return at once as
    // if one were running.
    EXPECT_FALSE(host->removingClientId());

    // Two quick removals send one request; the second returns at once.
    session->holdMethod = "DELETE";
    session->holdPath = "/pair/clients/" + client;
    auto first = kit::spawnTask(io.get_executor(), [h = host, client]() -> kit::Awaitable<std::optional<std::string>> {
      co_return co_await h->removeClient(client);
    });
    co_await session->reached.wait();
    EXPECT_EQ(host->removingClientId(), std::optional<std::string>(client));
    // The second call returns without an error although nothing has been removed yet, so an empty
    // result means "nothing to show" and not "done".
    const auto second = co_await host->removeClient(client);
    EXPECT_FALSE(second);
    session->gate.set();
    const auto firstResult = co_await first.wait();
    EXPECT_FALSE(firstResult);
    EXPECT_EQ(session->held, 1);
    EXPECT_TRUE(host->pairedClients().empty());
    EXPECT_FALSE(host->removingClientId());
    // The log says where the user decides that removing stops the phone at the relay only.
    EXPECT_NE(logged.str().find("phone " + client + " removed: the relay no longer lets it in, but it still holds the "
                                "group key; to lock it out, run `mobrel-agent unpair` and then `mobrel-agent pair`"),
              std::string::npos)
        << logged.str();

    // Already gone at the relay (404): nothing to show, only noted.
    session->holdPath.clear();
    // The phone was really removed above, so this 404 comes from the relay itself and is not
    // arranged.
    const auto gone = co_await host->removeClient(client);
    EXPECT_FALSE(gone);
    EXPECT_NE(logged.str().find("client already removed: 404"), std::string::npos);
    co_await host->shutdown();
  });
}

// ---- the connector restarter ----

TEST_F(AgentHostPairingTest, TheRestarterRefusesWhileNotReadyWhileBusyAndOnceTheHostIsGone) {
  make();
  // Declared outside the coroutine because it is used again after the host is destroyed.
  std::shared_ptr<kit::ConnectorRestarting> restarter;
  run([&]() -> kit::Awaitable<void> {
    // The restarter reaches the host through a weak reference. It therefore does not keep the host
    // alive, and has to cope with finding it gone.
    auto weak = std::make_shared<WeakHostRef>();
    weak->model = host;
    restarter = std::make_shared<HostConnectorRestarter>(weak);
    // Turns the refusal into a value. The lambda is a named local, so it and its captures outlive
    // each wait; the arguments are taken by value for the same reason.
    const auto refusal = [&](std::optional<std::string> id, ConnectorKind kind) -> kit::Awaitable<std::optional<kit::ConnectorControlRefusal::Reason>> {
      try {
        co_await restarter->restartConnector(kind, id);
      } catch (const kit::ConnectorControlRefusal& error) {
        co_return error.reason();
      }
      co_return std::nullopt;
    };
    // Not ready yet.
    const std::optional<std::string> noId;
    auto refused = co_await refusal(noId, ConnectorKind::claude);
    EXPECT_EQ(refused, kit::ConnectorControlRefusal::Reason::unavailable);
    // A refused control must not leave an entry behind, or the connector would count as busy from
    // then on.
    EXPECT_TRUE(host->connectorControlsInProgress().empty());

    co_await host->start();
    management->holdStops = true;
    auto first = kit::spawnTask(io.get_executor(), [&]() -> kit::Awaitable<void> {
      co_await restarter->restartConnector(ConnectorKind::claude, std::nullopt);
    });
    co_await management->stopReached.wait();
    // Busy goes by connector: while Claude's restart hangs, Codex is still free.
    bool busy = co_await restarter->isConnectorBusy(ConnectorKind::claude, noId);
    EXPECT_TRUE(busy);
    busy = co_await restarter->isConnectorBusy(ConnectorKind::codex, noId);
    EXPECT_FALSE(busy);
    refused = co_await refusal(noId, ConnectorKind::claude);
    EXPECT_EQ(refused, kit::ConnectorControlRefusal::Reason::busy);
    // The phone's command is answered before it reaches the host.
    const auto command = protocol::Command::make(
        protocol::CommandRestartConnector{.connector = ConnectorKind::claude},
        protocol::ProtocolJSON::timestamp(clock->now()), "cmd-restart", "");
    // Sent the way a phone's command would come. The dispatcher answers with a failed result and a
    // text for the user, where the direct call above throws a refusal.
    const auto result = co_await host->dispatcher()->dispatch(command);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, std::optional<std::string>("这个 Agent 正在启动或停止，稍后再试"));
    management->stopGate.set();
    co_await first.wait();
    busy = co_await restarter->isConnectorBusy(ConnectorKind::claude, noId);
    EXPECT_FALSE(busy);
    // Disabled, waited for, enabled again.
    EXPECT_TRUE(host->registry()->isEnabled(ConnectorKind::claude));
    // The stop was awaited before the connector was enabled again, which is what makes this a
    // restart and not two overlapping runs.
    EXPECT_NE(std::find(management->calls.begin(), management->calls.end(), "wait claude"), management->calls.end());

    // ACP agents are told apart by id.
    management->holdStops = false;
    const auto agentA = protocol::ConnectorRef::acp("agent-a");
    const std::optional<std::string> agentB("agent-b");
    co_await host->controlConnector(agentA, AgentHost::ConnectorControl::stop);
    busy = co_await restarter->isConnectorBusy(ConnectorKind::acp, agentB);
    EXPECT_FALSE(busy);
    co_await host->shutdown();
    // After shutdown the host still exists but is no longer ready, so the answer is the same as
    // before the start.
    refused = co_await refusal(noId, ConnectorKind::claude);
    EXPECT_EQ(refused, kit::ConnectorControlRefusal::Reason::unavailable);
  });
  // Drops the fixture's reference. The restarter is then asked twice: with no host nothing is
  // busy, and a restart is refused as unavailable instead of being silently ignored.
  host.reset();
  run([&]() -> kit::Awaitable<void> {
    const std::optional<std::string> noId;
    const bool busy = co_await restarter->isConnectorBusy(ConnectorKind::claude, noId);
    EXPECT_FALSE(busy);
    bool refused = false;
    try {
      co_await restarter->restartConnector(ConnectorKind::claude, noId);
    } catch (const kit::ConnectorControlRefusal& error) {
      refused = error.reason() == kit::ConnectorControlRefusal::Reason::unavailable;
    }
    EXPECT_TRUE(refused);
  });
}

// A stop that never ends does not keep its connector busy for good: the control gives up as
// busy after the limit, and the next control of that connector is taken.
TEST_F(AgentHostPairingTest, AHungStopEndsTheControlAsBusyAfterTheLimit) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    const protocol::ConnectorRef codex(ConnectorKind::codex, std::nullopt);
    management->holdStops = true;
    auto hung = controlInBackground(codex, AgentHost::ConnectorControl::stop);
    co_await management->stopReached.wait();
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    clock->advance(AgentHost::connectorStopWaitLimit - 1s);
    // Real time, not virtual: it lets the loop run whatever the clock change woke, so that a
    // control giving up too early would be seen.
    pause.expires_after(50ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    EXPECT_FALSE(hung.done()) << "gave up before the limit";
    EXPECT_EQ(host->connectorControlsInProgress().count(codex), 1u);
    // From limit minus 1 second to limit plus 1 second.
    clock->advance(2s);
    const auto refused = co_await hung.wait();
    EXPECT_EQ(refused, kit::ConnectorControlRefusal::Reason::busy);
    EXPECT_TRUE(host->connectorControlsInProgress().empty());
    // Giving up on the wait does not undo the decision, so the connector stays switched off.
    EXPECT_FALSE(host->registry()->isEnabled(ConnectorKind::codex)) << "the stop was asked for all the same";

    // New stops pass, but the hung one is still waiting at its gate. The start below therefore
    // shows that the connector was freed by the limit and not by the stop ending.
    management->holdStops = false;
    co_await host->controlConnector(codex, AgentHost::ConnectorControl::start);
    EXPECT_TRUE(host->registry()->isEnabled(ConnectorKind::codex));
    // Lets the abandoned stop finish, so no coroutine is left waiting when the host shuts down.
    management->stopGate.set();
    co_await host->shutdown();
  });
}

// A restart whose stop outlives the limit ends as busy, but leaves the connector switched on as
// the phone asked: it is not turned into a stop.
TEST_F(AgentHostPairingTest, AHungStopEndsARestartAsBusyWithTheConnectorSwitchedOn) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    const protocol::ConnectorRef codex(ConnectorKind::codex, std::nullopt);
    management->holdStops = true;
    auto hung = controlInBackground(codex, AgentHost::ConnectorControl::restart);
    co_await management->stopReached.wait();
    // Off at this point and on at the end, so the final state must come from the restart switching
    // the connector on after giving up.
    EXPECT_FALSE(host->registry()->isEnabled(ConnectorKind::codex)) << "the restart stops first";
    clock->advance(AgentHost::connectorStopWaitLimit + 1s);
    const auto refused = co_await hung.wait();
    EXPECT_EQ(refused, kit::ConnectorControlRefusal::Reason::busy);
    EXPECT_TRUE(host->registry()->isEnabled(ConnectorKind::codex));
    // The saved state is checked as well, since the next start goes by it.
    EXPECT_EQ(settings->connectorStates().at(ConnectorKind::codex), true) << "saved switched on";
    EXPECT_TRUE(host->connectorControlsInProgress().empty());
    management->stopGate.set();
    co_await host->shutdown();
  });
}

// ---- settings changes and status lines ----

// Whatever runs the probes again (a new Codex home, probing anew, a Claude hooks install) has
// the OpenClaw and DeepSeek Harness connectors report their live health again, which the
// probes had overwritten: probing anew does so before the connectors are re-applied.
TEST_F(AgentHostPairingTest, ProbingAgainRepublishesTheConnectorsLiveHealth) {
  make();
  // Reads the current list on each call, so it can be used in a polled condition.
  auto has = [&](const std::string& call) {
    return std::find(management->calls.begin(), management->calls.end(), call) != management->calls.end();
  };
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await onMain([&]() -> kit::Awaitable<void> {
      management->calls.clear();
      host->applyCodexHome();
      co_return;
    });
    CO_EXPECT_UNTIL([&] { return has("republish"); });

    // The republishing of the previous step has been awaited, so clearing now keeps it out of the
    // order check below.
    management->calls.clear();
    co_await host->refreshConnectorAvailability();
    const auto republished = std::find(management->calls.begin(), management->calls.end(), "republish");
    const auto applied = std::find(management->calls.begin(), management->calls.end(), "stopCodex");
    // Both iterators point into the same list, so the comparison is one of call order. The health
    // has to be current before the connectors are applied, because applying goes by it.
    EXPECT_TRUE(republished != management->calls.end() && republished < applied);

    co_await onMain([&]() -> kit::Awaitable<void> {
      management->calls.clear();
      EXPECT_TRUE(host->setClaudeHooksInstalled(true));
      co_return;
    });
    CO_EXPECT_UNTIL([&] { return has("republish"); });
    co_await host->shutdown();
  });
}

TEST_F(AgentHostPairingTest, SettingsChangesReachTheSharedCodexHomeAndTheStore) {
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await onMain([&]() -> kit::Awaitable<void> {
      settings->setCodexHomePath("~/elsewhere/codex");
      host->applyCodexHome();  // not ready: untouched
      // The default folder under the home directory, although the setting already names another:
      // before start() the host keeps the value it was created with.
      EXPECT_EQ(host->codexHome(), home.home() / ".codex");
      co_return;
    });
    co_await host->start();
    co_await onMain([&]() -> kit::Awaitable<void> {
      host->applyCodexHome();
      // The tilde is resolved against the test's home directory when the path is applied; the
      // setting keeps the text as it was typed.
      EXPECT_EQ(host->codexHome(), home.home() / "elsewhere" / "codex");
      settings->setProjectsRootPath("~/Projects");
      host->applyProjectsRoot();
      host->toggleConnector(ConnectorKind::claude, false);
      co_return;
    });
    // The registry follows after toggleConnector() has returned, so it is polled for.
    CO_EXPECT_UNTIL([&] { return !host->registry()->isEnabled(ConnectorKind::claude); });
    EXPECT_EQ(defaults->objectForKey(AgentSettings::kProjectsRootKey), PropertyListValue(std::string("~/Projects")));
    EXPECT_EQ(settings->connectorStates().at(ConnectorKind::claude), false);
    co_await host->refreshConnectorAvailability();
    co_await host->shutdown();
  });
}

TEST_F(AgentHostPairingTest, ConnectorAndCodexStatusLines) {
  using Status = protocol::ConnectorInfo::Status;
  // The task count is always 2, so it can be recognised in the texts. Status and error are free,
  // because the line depends on how they combine.
  auto info = [](bool enabled, bool available, Status status, std::optional<std::string> error) {
    protocol::ConnectorInfo i{};
    i.kind = ConnectorKind::claude;
    i.displayName = "Claude Code";
    i.enabled = enabled;
    i.available = available;
    i.status = status;
    i.taskCount = 2;
    i.lastError = std::move(error);
    return i;
  };
  // Switched off comes first: neither the error status nor its text shows.
  EXPECT_EQ(AgentHost::connectorStatusText(info(false, true, Status::error, "x")), "已停用");
  EXPECT_EQ(AgentHost::connectorStatusText(info(true, true, Status::ok, std::nullopt)), "可用 · 2 个任务");
  // An error text stands in place of the general word; the general word shows when there is none,
  // as the next line has it.
  EXPECT_EQ(AgentHost::connectorStatusText(info(true, true, Status::degraded, "slow")), "slow · 2 个任务");
  EXPECT_EQ(AgentHost::connectorStatusText(info(true, true, Status::error, std::nullopt)), "状态异常 · 2 个任务");
  // Before the count is known (Codex's, until its history was read), no count at all.
  EXPECT_EQ(AgentHost::connectorStatusText(info(true, true, Status::ok, std::nullopt), false), "可用");
  EXPECT_EQ(AgentHost::connectorStatusText(info(true, true, Status::degraded, "slow"), false), "slow");
  // A connector missing on this computer shows its reason, or a fixed text without one, and no
  // count.
  EXPECT_EQ(AgentHost::connectorStatusText(info(true, false, Status::ok, "gone")), "gone");
  EXPECT_EQ(AgentHost::connectorStatusText(info(true, false, Status::ok, std::nullopt)), "本机未检测到");

  make();
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await onMain([&]() -> kit::Awaitable<void> {
      // Two facts are set at once, a missing executable and a ready server, to show which one the
      // status line prefers.
      host->setCodexBinaryMissing(true);
      host->setCodexServerStatus(AgentHost::CodexServerStatus{AgentHost::CodexServerStatus::Phase::ready, "ready"});
      EXPECT_FALSE(host->codexStatusText());  // not paired: Codex is not active
      EXPECT_FALSE(host->codexNeedsAttention());
      // Credentials are enough to make Codex count as active; no link is needed for that.
      host->setCredentials(RelayCredentials{.relayURL = relay->baseURL(), .agentId = "a", .agentToken = "t"});
      EXPECT_EQ(host->codexStatusText(), std::optional<std::string>("ready"));
      EXPECT_FALSE(host->codexNeedsAttention());  // ready wins over the missing executable
      host->setCodexServerStatus(AgentHost::CodexServerStatus{AgentHost::CodexServerStatus::Phase::restarting, "again"});
      EXPECT_TRUE(host->codexNeedsAttention());
      // With no server status the missing executable comes through, which the ready and restarting
      // states had covered.
      host->setCodexServerStatus(std::nullopt);
      EXPECT_EQ(host->codexStatusText(), std::optional<std::string>("app-server：未找到 codex 可执行文件，只能只读展示"));
      EXPECT_TRUE(host->codexNeedsAttention());
      // Back to unpaired, as the block began.
      host->setCredentials(std::nullopt);
      co_return;
    });
    co_await host->shutdown();
  });
}

// ---- lifecycle ----

TEST_F(AgentHostPairingTest, PairingThenShutdownLeavesNoSocketTaskOrTimerBehind) {
  // Counted without any relay: the one made for this test is gone again before the end.
  relay.reset();
  // An io_context that has run out of work is stopped and does nothing more until restart(). This
  // run lets the old relay's remaining handlers finish, so the descriptors are counted at rest.
  io.restart();
  io.run_for(testing::kTestTimeout);
  const auto before = openDescriptors();
  relay = std::make_unique<testing::TestRelay>(io.get_executor(), testing::TestRelay::Options{});
  defaults->set(PropertyListValue(relay->baseURL()), AgentSettings::kRelayURLKey);
  make();
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    co_await host->refreshDevices();
    co_await host->shutdown();
  });
  // A coroutine asleep on the virtual clock would not show up as an open descriptor, so sleepers
  // are counted separately.
  EXPECT_EQ(clock->sleepers(), 0u);
  host.reset();
  // The fixture's HTTP session outlives the host here (in the agent the host owns it): its
  // kept-alive connection to the relay goes with it.
  session.reset();
  relay.reset();
  // Nothing the host started is still queued or waiting: the loop runs dry at once.
  const auto begun = std::chrono::steady_clock::now();
  // run_for() returns early when no work is left and uses its full time otherwise. Finishing below
  // the limit therefore means that no timer, socket or task is still registered with the loop.
  io.restart();
  io.run_for(testing::kTestTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, testing::kTestTimeout);
  // Sound as a comparison because both counts include the same extra entries and were taken with
  // no relay alive.
  EXPECT_EQ(openDescriptors(), before);
  relay = std::make_unique<testing::TestRelay>(io.get_executor(), testing::TestRelay::Options{});  // for TearDown
}

// ---- the workspace's previews ----

// A paired host whose phone terminals are fakes, its workspace armed with one terminal open.
class AgentHostWorkspacePreviewTest : public AgentHostPairingTest {
 public:
  // The base comes first, as dependencies() needs its session and executor. The host is made here,
  // so these tests go straight to run() and do not call make().
  void SetUp() override {
    AgentHostPairingTest::SetUp();
    auto d = dependencies();
    // No shell process is started: each terminal asked for becomes a fake, which is also kept in
    // terminals so that a test can end it later.
    d.terminalFactory = [this](const PseudoTerminalLaunch&) -> std::shared_ptr<PseudoTerminal> {
      auto fake = std::make_shared<terminaltest::FakePseudoTerminal>();
      terminals.push_back(fake);
      return fake;
    };
    make(std::move(d));
  }

  // The workspace shared for `taskId`; its preview id ("" when the share failed).
  kit::Awaitable<std::string> share(std::string taskId) {
    // An empty id is the sign of failure. The exception is recorded here and not passed on, so
    // callers must check the id before using it. An empty task id is accepted and shares the
    // workspace without a task.
    std::string id;
    try {
      id = (co_await host->workspace()->start(std::move(taskId), std::string("工作区"))).id;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the workspace was not shared: " << e.what();
    }
    co_return id;
  }

  // What the shell lists, after a refresh.
  kit::Awaitable<std::size_t> listed() {
    // The refresh runs to its end on the main actor before the list is read, so the count is not
    // one from an earlier refresh.
    co_await onMain([&]() -> kit::Awaitable<void> { co_await host->refreshActivePreviews(); });
    co_return host->activePreviews().size();
  }

  std::vector<std::shared_ptr<terminaltest::FakePseudoTerminal>> terminals;
};

TEST_F(AgentHostWorkspacePreviewTest, StoppingItsPreviewTearsTheWorkspaceDownOnlyWithTheLastShareAndKeepsTheTerminals) {
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    const auto workspace = host->workspace();
    CO_ASSERT_TRUE(workspace);
    const auto first = co_await share("task-a");
    const auto second = co_await share("task-b");
    // Each task has a preview of its own, and the rest of the test depends on the two being
    // different.
    CO_ASSERT_TRUE(!first.empty() && !second.empty() && first != second);
    co_await host->terminalSessions()->create(home.home().string(), 80, 24);
    CO_EXPECT_UNTIL([&] { return host->terminalSessionCount() == 1; });
    // Armed by hand, so that the state can later show whether the workspace was torn down.
    workspace->arm()->set(true);

    // The shell lists both shares as the workspace's in-process origin.
    const auto both = co_await listed();
    EXPECT_EQ(both, 2u);
    for (const auto& preview : host->activePreviews()) {
      EXPECT_TRUE(ManagedWorkspaceShares::isWorkspaceOrigin(preview.origin)) << preview.origin.key();
    }

    co_await onMain([&]() -> kit::Awaitable<void> {
      host->stopPreview(first);
      co_return;
    });
    // Waits until the first preview is gone at the relay, so that the checks below would also see
    // a teardown it had wrongly set off.
    CO_EXPECT_UNTIL([&] { return relay->previewIds(host->store()->identity().agentId()).size() == 1; });
    const auto one = co_await listed();
    EXPECT_EQ(one, 1u);
    // Still shared for the other task: nothing was torn down.
    EXPECT_TRUE(workspace->arm()->isArmed());
    // The log line is the sign of a teardown; its absence, along with the workspace still being
    // armed, shows that one remaining share is enough to keep it.
    EXPECT_EQ(logged.str().find("工作区已收起"), std::string::npos);

    co_await onMain([&]() -> kit::Awaitable<void> {
      host->stopPreview(second);
      co_return;
    });
    CO_EXPECT_UNTIL([&] { return logged.str().find("工作区已收起（终端保留）") != std::string::npos; });
    EXPECT_FALSE(workspace->arm()->isArmed());
    // The relay's record goes on a request of its own, which the fold does not wait for.
    CO_EXPECT_UNTIL([&] { return relay->previewIds(host->store()->identity().agentId()).empty(); });
    const auto none = co_await listed();
    EXPECT_EQ(none, 0u);
    // Ending the shares folds the workspace away but leaves its terminals running. The log has a
    // different line for the case in which they are closed too.
    EXPECT_EQ(host->terminalSessionCount(), 1);
    EXPECT_EQ(logged.str().find("工作区已收起（终端已关闭）"), std::string::npos);
    co_await host->shutdown();
    for (auto& terminal : terminals) terminal->exitWith(0);
  });
}

// Shutdown ends every shared preview: its artifact leaves its task, the shell's list empties,
// and a phone's remote-control command arriving before the relay link stops starts nothing.
TEST_F(AgentHostWorkspacePreviewTest, ShutdownEndsSharedPreviewsAndTakesNoRemoteControlCommand) {
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    const auto workspace = host->workspace();
    CO_ASSERT_TRUE(workspace);
    // A task in the store gives the artifact a place to hang, which is what makes its removal
    // visible.
    protocol::TaskRecord task{};
    task.id = "codex:shared";
    task.source = protocol::TaskSource::codex;
    task.title = "shared";
    task.projectPath = home.home().string();
    task.status = protocol::TaskStatus::running;
    task.origin = protocol::TaskOrigin::watch;
    task.startedAt = task.updatedAt = "2026-01-01T00:00:00Z";
    (void)host->store()->upsertAndPublish(task, false);
    std::optional<protocol::Artifact> artifact;
    try {
      // Calls start() directly and not through share(), because the whole artifact is needed here
      // and not just its id.
      artifact = co_await workspace->start(task.id, std::string("工作区"));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the workspace was not shared: " << e.what();
    }
    CO_ASSERT_TRUE(artifact.has_value());
    host->store()->attachArtifact(task.id, *artifact);
    const auto shared = co_await listed();
    CO_ASSERT_TRUE(shared == 1u);

    co_await host->shutdown();
    EXPECT_TRUE(host->activePreviews().empty());
    // The task itself must survive the shutdown; just the link to the ended preview goes.
    const auto after = host->store()->task(task.id);
    CO_ASSERT_TRUE(after.has_value());
    // The list is optional, and a missing one counts as empty. Binding the temporary to a
    // reference keeps it alive to the end of the block.
    const auto& artifacts = after->artifacts.value_or(std::vector<protocol::Artifact>{});
    EXPECT_TRUE(std::none_of(artifacts.begin(), artifacts.end(),
                             [&](const protocol::Artifact& a) { return a.id == artifact->id; }));
    const auto command = protocol::Command::make(protocol::CommandRemoteControl{.enabled = true},
                                                 "2026-01-01T00:00:00Z", "rc-late", host->store()->identity().agentId());
    const auto result = co_await host->dispatcher()->dispatch(command);
    EXPECT_FALSE(result.ok);
    // Refused by the dispatcher itself: the command never reached the stopped workspace.
    EXPECT_EQ(result.error, std::optional<std::string>("这台电脑不支持远程操作"));
    // Passes when there is no screen server object as well as when there is one without a port.
    EXPECT_FALSE(workspace->screen() && workspace->screen()->port()) << "the screen server started again";
    for (auto& terminal : terminals) terminal->exitWith(0);
  });
}

TEST_F(AgentHostWorkspacePreviewTest, TheEndOfItsTunnelTearsTheWorkspaceDownAndANewShareStartsDisarmed) {
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    const auto workspace = host->workspace();
    CO_ASSERT_TRUE(workspace);
    const auto id = co_await share("");
    CO_ASSERT_TRUE(!id.empty());
    // A tunnel has to be up before the relay can close it, and it comes up some time after the
    // share has returned.
    CO_EXPECT_UNTIL([&] { return relay->previewTunnelUp(id); });
    co_await host->terminalSessions()->create(home.home().string(), 80, 24);
    CO_EXPECT_UNTIL([&] { return host->terminalSessionCount() == 1; });
    workspace->arm()->set(true);

    // The relay ends the tunnel for good (the pairing behind it is gone).
    EXPECT_TRUE(relay->closePreviewTunnel(id, PreviewTunnel::revokedCloseCode, "revoked"));
    // Nobody called stopPreview() here, so the fold can only come from the closed tunnel.
    CO_EXPECT_UNTIL([&] { return logged.str().find("工作区已收起（终端保留）") != std::string::npos; });
    EXPECT_FALSE(workspace->arm()->isArmed());
    const auto none = co_await listed();
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(host->terminalSessionCount(), 1);

    // The next share is a new preview, not the ended one.
    const auto next = co_await share("");
    EXPECT_FALSE(next.empty());
    // Reusing the ended preview would hand out a link whose tunnel the relay has closed for good.
    EXPECT_NE(next, id);
    co_await host->shutdown();
    for (auto& terminal : terminals) terminal->exitWith(0);
  });
}

TEST_F(AgentHostWorkspacePreviewTest, ItsExpiryTearsTheWorkspaceDown) {
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    const auto workspace = host->workspace();
    CO_ASSERT_TRUE(workspace);
    // Set before the share, since the relay gives the expiry out with the preview. It lies 60
    // virtual seconds ahead, which the polling below passes after some 60 rounds, or about 1.2
    // real seconds.
    relay->setPreviewExpiry(protocol::ProtocolJSON::timestamp(clock->now() + 60s));
    const auto id = co_await share("");
    CO_ASSERT_TRUE(!id.empty());
    workspace->arm()->set(true);
    // The host's clock passes the relay's expiry: the preview ends in full (deleted at the relay)
    // and the workspace with it.
    CO_EXPECT_UNTIL([&] { return logged.str().find("工作区已收起（终端保留）") != std::string::npos; });
    EXPECT_FALSE(workspace->arm()->isArmed());
    // The relay's record goes on a request of its own, which the fold does not wait for.
    CO_EXPECT_UNTIL([&] { return relay->previewIds(host->store()->identity().agentId()).empty(); });
    const auto none = co_await listed();
    EXPECT_EQ(none, 0u);
    co_await host->shutdown();
  });
}

TEST_F(AgentHostWorkspacePreviewTest, AShareThatReplacesTheTasksEarlierOneKeepsTheWorkspace) {
  run([&]() -> kit::Awaitable<void> {
    co_await pairNewGroup();
    const auto workspace = host->workspace();
    CO_ASSERT_TRUE(workspace);
    // Too close to its end to be reused: the next share of the task replaces it.
    relay->setPreviewExpiry(protocol::ProtocolJSON::timestamp(clock->now() + 300s));
    // The two shares name the same task, which is what makes the second one replace the first
    // instead of standing beside it.
    const auto first = co_await share("task-a");
    workspace->arm()->set(true);
    const auto second = co_await share("task-a");
    CO_ASSERT_TRUE(!first.empty() && !second.empty() && first != second);
    // The replaced preview has ended and the host has looked at the workspace's shares.
    CO_EXPECT_UNTIL([&] { return logged.str().find("停止分享预览 " + first) != std::string::npos; });
    co_await onMain([&]() -> kit::Awaitable<void> { co_await host->refreshActivePreviews(); });
    // Asked for outright, at the moment the old preview has ended: the new share must be counted,
    // or the workspace would be folded away under a preview that was just handed out.
    co_await workspace->tearDownIfUnshared();
    EXPECT_TRUE(workspace->arm()->isArmed());
    EXPECT_EQ(logged.str().find("工作区已收起"), std::string::npos);
    // One and not two: the replaced preview is no longer listed.
    const auto one = co_await listed();
    EXPECT_EQ(one, 1u);
    co_await host->shutdown();
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core

#undef CO_EXPECT_UNTIL
