// The test phone against the loopback test relay: the pairing link, the claim and the kept
// pairing file, the event link with its replay after a lost link, and the command-line tool.
// The computer's side is a bare agent link (ready, hello, event frames) so that what the
// phone opens is exactly what was sealed.
#include "testing/phone/phone_client.hpp"

#include "MobrelAgentCore/relay/relay_api.hpp"

#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelProtocol/key_envelope.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/protocol_version.hpp"
#include "MobrelProtocol/relay_bodies.hpp"
#include "MobrelProtocol/relay_frames.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/working_changes.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

namespace mobrel::phone {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using kit::Awaitable;
using mobrel::testing::kTestTimeout;
using mobrel::testing::runCo;
using mobrel::testing::TestRelay;

std::string newPairLink(const std::string& relay, const TestRelay::Registration& registration,
                        const protocol::X25519PrivateKey& offer) {
  return "mobrel://pair?relay=" + relay + "&code=" + registration.code + "&agent=" + registration.agentId +
         "&pk=" + protocol::KeyEnvelope::encodePublicKey(offer.publicKey());
}

TEST(PairingLinkTest, ReadsBothKindsAndRefusesTheRest) {
  const auto offer = protocol::X25519PrivateKey::generate();
  const std::string pk = protocol::KeyEnvelope::encodePublicKey(offer.publicKey());
  const std::string key = protocol::PairKey::generate().encode();

  auto fresh = PairingLink::parse("mobrel://pair?relay=http%3A%2F%2F127.0.0.1%3A9%2Fbase&code=C-1&agent=a-1&pk=" + pk);
  EXPECT_EQ(fresh.relay, "http://127.0.0.1:9/base");
  EXPECT_EQ(fresh.code, "C-1");
  EXPECT_EQ(fresh.agent, "a-1");
  EXPECT_EQ(fresh.pk, pk);
  EXPECT_FALSE(fresh.key);

  auto join = PairingLink::parse("mobrel://pair?relay=http://127.0.0.1:9&code=C-2&key=" + key);
  EXPECT_EQ(join.key, key);
  EXPECT_FALSE(join.agent);

  const std::vector<std::string> refused = {
      "https://pair?relay=http://x&code=C&key=" + key,         // another scheme
      "mobrel://other?relay=http://x&code=C&key=" + key,       // another host
      "mobrel://pair?code=C&key=" + key,                       // no relay
      "mobrel://pair?relay=http://x&key=" + key,               // no code
      "mobrel://pair?relay=http://x&code=C&agent=a",           // a new pair without its key
      "mobrel://pair?relay=http://x&code=C&key=short",         // a key of the wrong size
      "mobrel://pair?relay=http://x&code=C&agent=a&pk=short",  // a public key of the wrong size
  };
  for (const auto& link : refused) {
    EXPECT_THROW(PairingLink::parse(link), PhoneError) << link;
  }
}

class PhoneClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = std::make_unique<TestRelay>(io.get_executor(), TestRelay::Options{});
    root = fs::temp_directory_path() / ("mobrel-phone-" + std::to_string(std::random_device()()));
    fs::create_directories(root);
  }
  void TearDown() override {
    relay->stop();
    io.restart();
    io.run_for(kTestTimeout);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // Registers an agent and claims its new-pair link as the phone.
  PhonePairing claimNewPair() {
    registration = relay->registerAgent();
    const std::string link = newPairLink(relay->baseURL(), registration, offer);
    PhonePairing pairing;
    runCo(io, [&]() -> Awaitable<void> {
      auto parsed = PairingLink::parse(link);
      std::optional<std::string> name("test phone");
      pairing = co_await PhoneClient::claim(io.get_executor(), std::move(parsed), std::move(name));
    });
    return pairing;
  }

  // The computer's end of the relay, bare: ready, hello, then the frames a test sends. At the
  // fixture's relay, or at a relay process's port.
  Awaitable<std::shared_ptr<kit::WebSocketConnection>> agentLink(std::optional<unsigned> port = std::nullopt) {
    if (!transport) transport = std::make_shared<kit::BeastWebSocketTransport>(io.get_executor());
    std::map<std::string, std::string> headers{{"Authorization", "Bearer " + registration.agentToken},
                                               {"X-Agent-Id", registration.agentId},
                                               {std::string(protocol::ProtocolVersion::header),
                                                std::string(protocol::ProtocolVersion::current)}};
    const std::string url = "ws://127.0.0.1:" + std::to_string(port.value_or(relay->port())) + "/agent/ws";
    auto link = co_await transport->connect(url, headers);
    std::string ready(protocol::AgentReadyFrame::fallbackText);
    co_await link->send(std::move(ready));
    const std::string helloText = co_await link->receive();
    auto hello = protocol::decodeRelayFrame<protocol::RelayHelloFrame>(helloText);
    EXPECT_TRUE(hello.keyEnvelope);
    co_return link;
  }

  static Awaitable<void> sendEvent(kit::WebSocketConnection& link, const protocol::PairSealer& sealer,
                                   const protocol::Event& event, const std::string& agentId) {
    std::string text = protocol::ProtocolJSON::encode(protocol::AgentFrame(sealer.sealEvent(event, agentId)).toJSON());
    co_await link.send(std::move(text));
  }

  static protocol::Notify doneNotice(const std::string& title) {
    return protocol::Notify::done("codex:t1", title, "body");
  }

  boost::asio::io_context io;
  std::unique_ptr<TestRelay> relay;
  std::shared_ptr<kit::BeastWebSocketTransport> transport;
  fs::path root;
  TestRelay::Registration registration;
  protocol::X25519PrivateKey offer = protocol::X25519PrivateKey::generate();
};

TEST_F(PhoneClientTest, ClaimLeavesAKeyOnlyTheComputerOpensAndKeepsThePairingPrivate) {
  const auto pairing = claimNewPair();
  EXPECT_EQ(pairing.agentId, registration.agentId);
  EXPECT_FALSE(pairing.pairId.empty());

  // The envelope the relay holds for the agent's hello opens with the offer key to the
  // phone's group key.
  std::optional<protocol::KeyEnvelope> envelope;
  for (const auto& request : relay->requests()) {
    if (request.target == "/pair/claim") {
      envelope = protocol::decodeRelayBody<protocol::PairClaimRequest>(request.body).keyEnvelope;
      EXPECT_EQ(request.body.find("test phone"), std::string::npos) << "the phone's name crossed in the clear";
    }
  }
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->open(offer, registration.agentId).encode(), pairing.pairKey);

  const fs::path file = root / "state" / "pairing.json";
  pairing.save(file);
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);
  const auto loaded = PhonePairing::load(file);
  EXPECT_EQ(loaded.pairKey, pairing.pairKey);
  EXPECT_EQ(loaded.clientToken, pairing.clientToken);
  EXPECT_THROW(PhonePairing::load(root / "missing.json"), PhoneError);
}

TEST_F(PhoneClientTest, EventsArriveInOrderAndALostLinkMissesNone) {
  auto pairing = claimNewPair();
  PhoneClient phone(io.get_executor(), pairing, PhoneClient::Options{std::chrono::milliseconds(20)});
  runCo(io, [&]() -> Awaitable<void> {
    auto agent = co_await agentLink();
    co_await phone.connect();
    const auto one = protocol::Event::makeNotify(doneNotice("one"));
    const auto two = protocol::Event::makeNotify(doneNotice("two"));
    const auto removed = protocol::Event::makeTaskRemoved("codex:t1");
    co_await sendEvent(*agent, phone.sealer(), one, registration.agentId);
    auto first = co_await phone.nextEvent(kTestTimeout);
    EXPECT_EQ(first.kind, protocol::Event::Kind::notify);
    EXPECT_EQ(first.notify->title, "one");

    // The relay goes down (both links end) and comes back; what the agent sent in between
    // reaches the phone once its link is back, in order.
    relay->goDown();
    relay->comeBack();
    auto again = co_await agentLink();
    co_await sendEvent(*again, phone.sealer(), two, registration.agentId);
    co_await sendEvent(*again, phone.sealer(), removed, registration.agentId);
    auto second = co_await phone.nextEvent(kTestTimeout);
    auto third = co_await phone.nextEvent(kTestTimeout);
    EXPECT_EQ(second.notify->title, "two");
    EXPECT_EQ(third.kind, protocol::Event::Kind::taskRemoved);
    EXPECT_EQ(phone.pairing().lastEventIndex, 3);

    // Nothing more: the wait ends with PhoneTimeout.
    bool timedOut = false;
    try {
      (void)co_await phone.nextEvent(std::chrono::milliseconds(100));
    } catch (const PhoneTimeout&) {
      timedOut = true;
    }
    EXPECT_TRUE(timedOut);
    agent->close();
    again->close();
  });
}

TEST_F(PhoneClientTest, AWrongTokenIsRefusedNotRetried) {
  auto pairing = claimNewPair();
  pairing.clientToken = "not-the-token";
  PhoneClient phone(io.get_executor(), pairing);
  runCo(io, [&]() -> Awaitable<void> {
    bool refused = false;
    try {
      (void)co_await phone.nextEvent(kTestTimeout);
    } catch (const kit::WebSocketHandshakeFailed& failure) {
      refused = failure.status() == 401;
    }
    EXPECT_TRUE(refused);
  });
}

TEST_F(PhoneClientTest, CommandsAreSealedAndCheckedBeforeTheyGo) {
  auto pairing = claimNewPair();
  PhoneClient phone(io.get_executor(), pairing);
  const auto command = phone.command("interrupt", protocol::ProtocolJSON::parse(R"({"taskId":"codex:t1"})"));
  EXPECT_EQ(command.kind, protocol::Command::Kind::interrupt);
  EXPECT_EQ(command.agentId, registration.agentId);
  // The computer's own decoding applies on the phone already: a payload without its task id
  // is refused before anything is sent.
  EXPECT_THROW(phone.command("interrupt", protocol::ProtocolJSON::parse(R"({})")), protocol::DecodingError);
  EXPECT_THROW(phone.command("noSuchKind", boost::json::object{}), protocol::DecodingError);

  runCo(io, [&]() -> Awaitable<void> {
    const auto accepted = co_await phone.send(command);
    EXPECT_EQ(accepted.commandId, command.id);
    EXPECT_FALSE(accepted.delivered);  // no agent link yet; the relay keeps it
  });
  ASSERT_EQ(relay->unacknowledged(registration.agentId), 1u);
  // What the relay holds opens under the pair's key to the very command.
  const auto& requests = relay->requests();
  const auto posted = protocol::decodeRelayBody<protocol::SealedCommand>(requests.back().body);
  EXPECT_EQ(phone.sealer().openCommand(posted), command);
  EXPECT_EQ(requests.back().body.find("codex:t1"), std::string::npos);
}

// A relay process may be killed at any moment: started again from its state file, it still
// holds the commands not yet acknowledged and the events a phone has not read, under the
// same indices, and a journal line the kill cut short is dropped.
TEST_F(PhoneClientTest, ARelayStartedAgainFromItsStateFileKeepsWhatItTookIn) {
  const fs::path stateFile = root / "relay" / "relay.json";
  const auto restart = [&] {
    relay->stop();
    // The listener closes on its strand: let it, so that the port is free again.
    io.restart();
    io.poll();
    relay = std::make_unique<TestRelay>(io.get_executor(), TestRelay::Options{.stateFile = stateFile});
  };
  restart();
  const auto port = relay->port();
  auto pairing = claimNewPair();
  PhoneClient phone(io.get_executor(), pairing, PhoneClient::Options{std::chrono::milliseconds(20)});
  protocol::Snapshot snapshot;
  snapshot.generatedAt = "2026-01-01T00:00:00Z";
  protocol::Command held;
  const core::RelayCredentials agentKeys{.relayURL = relay->baseURL(), .agentId = registration.agentId,
                                         .agentToken = registration.agentToken, .pairKey = pairing.pairKey};
  const auto agentAPI = [&] { return core::RelayAPI(relay->baseURL(), std::make_shared<core::UncachedURLSession>(io.get_executor())); };
  const protocol::Bytes shared = {'s', 'h', 'a', 'r', 'e', 'd'};
  std::string uploadId;
  protocol::Bytes uploaded;
  runCo(io, [&]() -> Awaitable<void> {
    // What the relay stores: an artifact the agent shared and a picture the phone sent.
    co_await agentAPI().uploadArtifact("artifact-1", shared, agentKeys);
    uploadId = (co_await phone.uploadImage(protocol::Bytes{1, 2, 3}, "image/png")).artifactId;
    uploaded = (co_await agentAPI().fetchUpload(uploadId, agentKeys)).data;
    auto agent = co_await agentLink();
    co_await phone.connect();
    co_await sendEvent(*agent, phone.sealer(), protocol::Event::makeNotify(doneNotice("seen")), registration.agentId);
    EXPECT_EQ((co_await phone.nextEvent(kTestTimeout)).notify->title, "seen");
    // The phone goes away; the agent sends on, and a command reaches the agent's link.
    phone.disconnect();
    co_await sendEvent(*agent, phone.sealer(), protocol::Event::makeSnapshot(snapshot), registration.agentId);
    co_await sendEvent(*agent, phone.sealer(), protocol::Event::makeNotify(doneNotice("missed")), registration.agentId);
    held = phone.command("interrupt", protocol::ProtocolJSON::parse(R"({"taskId":"codex:t1"})"));
    EXPECT_TRUE((co_await phone.send(held)).delivered);
    // What the relay took in is known once the phone's REST call sees it.
    for (int i = 0; i < 100 && !(co_await phone.snapshot(0)); ++i) {
      boost::asio::steady_timer pause(io, std::chrono::milliseconds(10));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    agent->close();
  });
  ASSERT_EQ(relay->unacknowledged(registration.agentId), 1u);
  const auto artifact = relay->artifact(registration.agentId, "artifact-1");
  ASSERT_TRUE(artifact);
  // An id that came from a request's path names no file: it stays in memory only.
  relay->putUpload(registration.agentId, "../outside", "sealed");
  EXPECT_FALSE(fs::exists(stateFile.string() + ".blobs/" + registration.agentId + "/outside"));
  // The kill came while the next event was being appended.
  { std::ofstream(stateFile.string() + ".events", std::ios::app) << R"({"agentId":")" << registration.agentId << R"(","ind)"; }

  // Started twice (the first start compacts the journal; the second reads the compacted one),
  // the relay hands over the same things each time.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    restart();
    EXPECT_EQ(relay->port(), port);
    ASSERT_EQ(relay->unacknowledged(registration.agentId), 1u);
    EXPECT_EQ(relay->artifact(registration.agentId, "artifact-1"), artifact);
    auto again = pairing;
    again.lastEventIndex = phone.pairing().lastEventIndex;
    PhoneClient back(io.get_executor(), again, PhoneClient::Options{std::chrono::milliseconds(20)});
    runCo(io, [&]() -> Awaitable<void> {
      const auto first = co_await back.nextEvent(kTestTimeout);
      EXPECT_EQ(first.kind, protocol::Event::Kind::snapshot) << "the relay's kept snapshot comes first";
      const auto next = co_await back.nextEvent(kTestTimeout);
      EXPECT_EQ(next.kind, protocol::Event::Kind::snapshot) << "then the agent's snapshot the phone missed";
      const auto missed = co_await back.nextEvent(kTestTimeout);
      EXPECT_EQ(missed.notify ? missed.notify->title : "", "missed");
      EXPECT_EQ(back.pairing().lastEventIndex, 3);
      back.disconnect();
      EXPECT_EQ((co_await agentAPI().fetchUpload(uploadId, agentKeys)).data, uploaded);
    });
  }
  // The held command goes to the agent's next link, after its hello.
  runCo(io, [&]() -> Awaitable<void> {
    auto agent = co_await agentLink();
    const auto frame = protocol::decodeRelayFrame<protocol::RelayFrame>(co_await agent->receive());
    EXPECT_EQ(frame.command.id, held.id);
    agent->close();
  });
}

// Large events (command results holding a snapshot of many tasks) are kept for phones that
// come back only as far as the relay's bound on their size: the newest, up to the bound, also
// after a restart from the journal.
TEST_F(PhoneClientTest, ThePhonesThatComeBackGetTheNewestEventsThatFitTheRelaysBound) {
  constexpr int kEvents = 40;
  constexpr std::size_t kBound = 64 * 1024;
  const std::string filler(4000, 'x');  // each phone frame some 5.5 KB once sealed
  const fs::path stateFile = root / "relay" / "relay.json";
  const auto restart = [&] {
    relay->stop();
    io.restart();
    io.poll();
    relay = std::make_unique<TestRelay>(io.get_executor(),
                                        TestRelay::Options{.stateFile = stateFile, .eventLogBytes = kBound});
  };
  restart();
  auto pairing = claimNewPair();
  PhoneClient phone(io.get_executor(), pairing, PhoneClient::Options{std::chrono::milliseconds(20)});
  runCo(io, [&]() -> Awaitable<void> {
    auto agent = co_await agentLink();
    for (int i = 1; i <= kEvents; ++i) {
      co_await sendEvent(*agent, phone.sealer(), protocol::Event::makeNotify(doneNotice(std::to_string(i) + filler)),
                         registration.agentId);
    }
    // All taken in before a phone comes: what it is handed is what the relay kept.
    for (int i = 1; i <= kEvents; ++i) (void)co_await relay->nextEvent();
    agent->close();
  });
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "as the agent sent them" : "after a restart from the journal");
    if (run == 1) restart();
    PhoneClient back(io.get_executor(), pairing, PhoneClient::Options{std::chrono::milliseconds(20)});
    std::vector<int> titles;
    runCo(io, [&]() -> Awaitable<void> {
      while (titles.empty() || titles.back() != kEvents) {
        const auto event = co_await back.nextEvent(kTestTimeout);
        if (event.notify) titles.push_back(std::stoi(event.notify->title.substr(0, event.notify->title.size() - filler.size())));
      }
      back.disconnect();
    });
    ASSERT_FALSE(titles.empty());
    EXPECT_GT(titles.front(), 1) << "every event was kept, whatever their size";
    EXPECT_LE(titles.size() * filler.size(), kBound);
    EXPECT_GE(titles.size(), 5u) << "the bound keeps the newest events, not only the last";
    for (std::size_t i = 1; i < titles.size(); ++i) EXPECT_EQ(titles[i], titles[i - 1] + 1);
  }
}

// ---- the command-line tool ----

struct ToolRun {
  int status = -1;
  std::string out;
};

// What the tool printed on standard output (and on standard error too, with `errors`).
ToolRun runTool(const std::vector<std::string>& args, bool errors = false) {
  std::string line = std::string(MOBREL_TEST_PHONE_EXECUTABLE);
  for (const auto& arg : args) line += " '" + arg + "'";
  if (errors) line += " 2>&1";
  ToolRun run;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(PhoneClientTest, TheToolClaimsWithoutPrintingSecretsAndSnapshotsNothingYet) {
  registration = relay->registerAgent();
  const std::string link = newPairLink(relay->baseURL(), registration, offer);
  const std::string state = (root / "phone" / "pairing.json").string();
  // The relay answers while the tool runs.
  std::thread serving([&] { io.run_for(kTestTimeout); });
  auto claimed = runTool({"--state", state, "claim", link});
  // The same link once more: the relay knows its code no longer.
  auto again = runTool({"--state", (root / "other" / "pairing.json").string(), "claim", link}, true);
  auto snapshot = runTool({"--state", state, "snapshot"});
  auto badKind = runTool({"--state", state, "send", "noSuchKind", "{}"});
  auto usage = runTool({"--state", state});
  io.stop();
  serving.join();

  EXPECT_EQ(claimed.status, 0);
  EXPECT_NE(claimed.out.find("\"agentId\":\"" + registration.agentId + "\""), std::string::npos) << claimed.out;
  const auto pairing = PhonePairing::load(state);
  // The fingerprint the computer shows on pairing, in the same two groups of four.
  const std::string fingerprint = pairing.key().fingerprint();
  EXPECT_NE(claimed.out.find("\"fingerprint\":\"" + fingerprint.substr(0, 4) + " " + fingerprint.substr(4) + "\""),
            std::string::npos)
      << claimed.out;
  EXPECT_EQ(claimed.out.find(pairing.clientToken), std::string::npos);
  EXPECT_EQ(claimed.out.find(pairing.pairKey), std::string::npos);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out,
            "mobrel-test-phone: this pairing link was used already or has expired: run `mobrel-agent pair` (or "
            "scripts/run) on the computer for a new one\n");
  struct stat info{};
  ASSERT_EQ(::stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(snapshot.status, 0);
  EXPECT_EQ(snapshot.out, "null\n");  // the computer has not sent one yet
  EXPECT_EQ(badKind.status, 1);
  EXPECT_EQ(usage.status, 2);
}

// With the relay down, every command of the tool that reaches it says so in the same one line,
// the relay named by its address: `snapshot` and `send` (REST calls), and `send --wait` and `ls`
// (which open the event link first).
TEST_F(PhoneClientTest, TheToolSaysInOneLineThatTheRelayDoesNotAnswer) {
  registration = relay->registerAgent();
  const std::string state = (root / "phone" / "pairing.json").string();
  std::thread serving([&] { io.run_for(kTestTimeout); });
  const auto claimed = runTool({"--state", state, "claim", newPairLink(relay->baseURL(), registration, offer)});
  io.stop();
  serving.join();
  ASSERT_EQ(claimed.status, 0) << claimed.out;
  const std::string url = relay->baseURL();
  relay->stop();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));

  const std::string line = "mobrel-test-phone: the relay at " + url + " does not answer: Connection refused\n";
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"snapshot"},
           {"send", "interrupt", R"({"taskId":"codex:t1"})"},
           {"send", "interrupt", R"({"taskId":"codex:t1"})", "--wait", "--timeout", "5"},
           {"ls", "/"}}) {
    std::vector<std::string> args{"--state", state};
    args.insert(args.end(), command.begin(), command.end());
    const auto run = runTool(args, true);
    EXPECT_EQ(run.status, 1) << command[0];
    EXPECT_EQ(run.out, line) << command[0];
  }
}

// The tool while another one runs beside it: its own output files, its exit status once it ends.
struct BackgroundTool {
  fs::path out, err;
  std::future<int> status;

  BackgroundTool(const std::vector<std::string>& args, const fs::path& folder) : out(folder / "out"), err(folder / "err") {
    std::string line = std::string(MOBREL_TEST_PHONE_EXECUTABLE);
    for (const auto& arg : args) line += " '" + arg + "'";
    line += " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
    status = std::async(std::launch::async, [line] {
      const int raw = std::system(line.c_str());
      return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    });
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Until `file` holds `text`, within kTestTimeout.
  static bool shows(const fs::path& file, std::string_view text) {
    const auto limit = std::chrono::steady_clock::now() + kTestTimeout;
    while (read(file).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  int exitStatus() {
    if (status.wait_for(kTestTimeout) != std::future_status::ready) return -2;
    return status.get();
  }
};

// mobrel-test-relay as scripts/run starts it: its address is the first line it prints; started
// again from the same state file it listens on the same port.
struct RelayProcess {
  pid_t pid = -1;
  std::string baseURL;

  explicit RelayProcess(const fs::path& stateFile) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string state = stateFile.string();
    std::vector<char*> argv{const_cast<char*>(MOBREL_TEST_RELAY_EXECUTABLE), const_cast<char*>("--state"),
                            const_cast<char*>(state.c_str()), nullptr};
    const int spawned = ::posix_spawn(&pid, MOBREL_TEST_RELAY_EXECUTABLE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("mobrel-test-relay did not start");
    }
    std::string line;
    for (char c = 0; line.empty() || line.back() != '\n';) {
      pollfd ready{out[0], POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(kTestTimeout.count())) != 1 || ::read(out[0], &c, 1) != 1) break;
      line += c;
    }
    ::close(out[0]);
    if (line.empty() || line.back() != '\n') throw std::runtime_error("mobrel-test-relay printed no address");
    baseURL = line.substr(0, line.size() - 1);
  }
  unsigned port() const { return static_cast<unsigned>(std::stoul(baseURL.substr(baseURL.rfind(':') + 1))); }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~RelayProcess() { stop(); }
};

// `watch` with the relay process down: it says so once, in the line `snapshot` prints, goes on
// trying, and prints what the relay kept once it is back.
TEST_F(PhoneClientTest, TheToolsWatchSaysOnceThatTheRelayDoesNotAnswerAndGoesOnWhenItIsBack) {
  const fs::path stateFile = root / "relay" / "relay.json";
  const std::string state = (root / "phone" / "pairing.json").string();
  auto relayRun = std::make_unique<RelayProcess>(stateFile);
  const std::string url = relayRun->baseURL;
  runCo(io, [&]() -> Awaitable<void> {
    core::RelayAPI api(url, std::make_shared<core::UncachedURLSession>(io.get_executor()));
    const auto registered = co_await api.registerAgent();
    registration = {registered.agentId, registered.agentToken, registered.code};
  });
  ASSERT_EQ(runTool({"--state", state, "claim", newPairLink(url, registration, offer)}).status, 0);
  // The computer's notice, held by the relay for this phone (seen on another phone's link).
  PhoneClient seen(io.get_executor(), PhonePairing::load(state));
  runCo(io, [&]() -> Awaitable<void> {
    auto agent = co_await agentLink(relayRun->port());
    co_await sendEvent(*agent, seen.sealer(), protocol::Event::makeNotify(doneNotice("kept")), registration.agentId);
    EXPECT_EQ((co_await seen.nextEvent(kTestTimeout)).notify->title, "kept");
    seen.disconnect();
    agent->close();
  });
  relayRun->stop();

  // The watch looks at its pairing file a few times a second while it waits (for a new
  // pairing): each look opens the file, and the relay stays down over several of them, which
  // span several of its attempts to reach the relay.
  const int looks = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(looks, 0);
  ASSERT_GE(::inotify_add_watch(looks, state.c_str(), IN_OPEN), 0);
  const auto drainLooks = [&] {
    std::array<char, 4096> buffer{};
    int seen = 0;
    for (ssize_t n; (n = ::read(looks, buffer.data(), buffer.size())) > 0;) {
      for (ssize_t at = 0; at < n; ++seen) {
        at += static_cast<ssize_t>(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(buffer.data() + at)->len);
      }
    }
    return seen;
  };
  const fs::path watching = root / "watch";
  fs::create_directories(watching);
  BackgroundTool watch({"--state", state, "watch", "--count", "1", "--timeout", "60"}, watching);
  const std::string line = "mobrel-test-phone: the relay at " + url + " does not answer: Connection refused\n";
  ASSERT_TRUE(BackgroundTool::shows(watch.err, line)) << BackgroundTool::read(watch.err);
  (void)drainLooks();
  int looked = 0;
  const auto limit = std::chrono::steady_clock::now() + kTestTimeout;
  while (looked < 4 && std::chrono::steady_clock::now() < limit) {
    pollfd ready{looks, POLLIN, 0};
    if (::poll(&ready, 1, 100) == 1) looked += drainLooks();
  }
  ::close(looks);
  EXPECT_GE(looked, 4) << "the watch stopped looking at its pairing";
  // All that while, and while the relay starts again, the watch kept trying and said nothing more.
  relayRun = std::make_unique<RelayProcess>(stateFile);
  ASSERT_EQ(relayRun->baseURL, url);
  EXPECT_EQ(watch.exitStatus(), 0);
  EXPECT_NE(BackgroundTool::read(watch.out).find("\"title\":\"kept\""), std::string::npos) << BackgroundTool::read(watch.out);
  EXPECT_EQ(BackgroundTool::read(watch.err), line);
}

// An unpair and a new pairing while `watch` runs: the old group's link goes quiet (its pair is
// revoked), the new `claim` replaces the pairing file, and the watch follows the new pairing,
// leaving the new file as its own (with the place it read to) rather than writing the old one back.
TEST_F(PhoneClientTest, TheToolsWatchFollowsANewPairingClaimedWhileItRuns) {
  const std::string state = (root / "phone" / "pairing.json").string();
  const auto first = relay->registerAgent();
  // The relay answers on a thread of its own while the tools run; stopped however the test ends.
  struct Serving {
    boost::asio::io_context& io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Serving() {
      guard.reset();
      io.stop();
      thread.join();
    }
  } serving{io};
  const auto onIo = [&](std::function<Awaitable<void>()> body) {
    boost::asio::co_spawn(io, std::move(body), boost::asio::use_future).get();
  };
  registration = first;
  ASSERT_EQ(runTool({"--state", state, "claim", newPairLink(relay->baseURL(), first, offer)}).status, 0);
  const auto before = PhonePairing::load(state);
  std::shared_ptr<kit::WebSocketConnection> oldLink, newLink;
  onIo([&]() -> Awaitable<void> {
    oldLink = co_await agentLink();
    co_await sendEvent(*oldLink, protocol::PairSealer(before.key()), protocol::Event::makeNotify(doneNotice("old group")),
                       first.agentId);
  });
  const fs::path watching = root / "watch";
  fs::create_directories(watching);
  BackgroundTool watch({"--state", state, "watch", "--count", "2", "--timeout", "20"}, watching);
  EXPECT_TRUE(BackgroundTool::shows(watch.out, "\"title\":\"old group\"")) << BackgroundTool::read(watch.out);

  // `mobrel-agent unpair`, then `pair`: a new group, claimed by this phone into the same file.
  relay->revoke(first.agentId);
  const auto second = relay->registerAgent();
  registration = second;
  const auto claimed = runTool({"--state", state, "claim", newPairLink(relay->baseURL(), second, offer)});
  const auto after = PhonePairing::load(state);
  onIo([&]() -> Awaitable<void> {
    newLink = co_await agentLink();
    co_await sendEvent(*newLink, protocol::PairSealer(after.key()), protocol::Event::makeNotify(doneNotice("new group")),
                       second.agentId);
  });
  const int status = watch.exitStatus();
  onIo([&]() -> Awaitable<void> {
    oldLink->close();
    newLink->close();
    co_return;
  });

  ASSERT_EQ(claimed.status, 0) << claimed.out;
  EXPECT_EQ(status, 0) << BackgroundTool::read(watch.err);
  EXPECT_NE(BackgroundTool::read(watch.out).find("\"title\":\"new group\""), std::string::npos) << BackgroundTool::read(watch.out);
  EXPECT_EQ(BackgroundTool::read(watch.err),
            "mobrel-test-phone: the pairing changed: watching pair " + after.pairId + " of computer " + second.agentId + "\n");
  const auto kept = PhonePairing::load(state);
  EXPECT_EQ(kept.pairId, after.pairId);
  EXPECT_EQ(kept.agentId, second.agentId);
  EXPECT_EQ(kept.lastEventIndex, 1);
}

// A command the computer answers with `ok: false` makes `send --wait` fail; `artifact` opens what
// the computer uploaded: its bytes as they are, and a fetchChanges record as a diff.
TEST_F(PhoneClientTest, TheToolFailsOnAFailedResultAndOpensArtifacts) {
  registration = relay->registerAgent();
  const std::string state = (root / "phone" / "pairing.json").string();
  std::thread serving([&] { io.run_for(kTestTimeout); });
  const auto claimed = runTool({"--state", state, "claim", newPairLink(relay->baseURL(), registration, offer)});
  ASSERT_EQ(claimed.status, 0);
  const auto pairing = PhonePairing::load(state);
  const PhoneClient computer(io.get_executor(), pairing);  // only its sealer: the pair's key

  const protocol::WorkingChanges changes = protocol::WorkingChanges::make(
      "/home/u/demo", "main", "2026-12-17T10:00:00Z",
      {protocol::ChangedFile{.path = "README.md", .status = protocol::ChangedFileStatus::modified, .added = 1, .removed = 0,
                             .patch = "@@ -1 +1,2 @@\n # demo\n+A line.\n"},
       protocol::ChangedFile{.path = "logo.png", .status = protocol::ChangedFileStatus::added, .binary = true}});
  const std::map<std::string, std::string> artifacts{{"file-1", std::string("hello\0world", 11)},
                                                     {"changes-1", protocol::ProtocolJSON::encode(changes)}};
  std::promise<void> answered;
  boost::asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        core::RelayAPI api(relay->baseURL(), std::make_shared<core::UncachedURLSession>(io.get_executor()));
        for (const auto& [id, bytes] : artifacts) {
          const auto sealed = computer.sealer().content().sealData(
              protocol::asBytes(bytes), protocol::SealingContext::artifact(registration.agentId, id));
          const auto raw = co_await api.perform(
              "PUT", {"agent", "artifacts", id}, {}, std::string(protocol::asText(sealed)), core::RelayAPI::uploadContentType,
              {{"Authorization", "Bearer " + registration.agentToken}, {"X-Agent-Id", registration.agentId}});
          EXPECT_TRUE(raw.status == 200 || raw.status == 201) << raw.status << " " << raw.body;
        }
        auto agent = co_await agentLink();
        const auto frame = protocol::decodeRelayFrame<protocol::RelayFrame>(co_await agent->receive());
        const auto command = computer.sealer().openCommand(frame.command);
        co_await sendEvent(*agent, computer.sealer(),
                           protocol::Event::makeCommandResult(protocol::CommandResult{
                               .commandId = command.id, .ok = false, .error = "本机没有这个任务：codex:t1",
                               .finishedAt = "2026-12-17T10:00:01Z"}),
                           registration.agentId);
        answered.set_value();
      },
      boost::asio::detached);
  const auto failed = runTool({"--state", state, "send", "interrupt", R"({"taskId":"codex:t1"})", "--wait", "--timeout", "30"});
  const auto file = runTool({"--state", state, "artifact", "file-1"});
  const auto diff = runTool({"--state", state, "artifact", "changes-1", "--diff"});
  const std::string saved = (root / "changes.json").string();
  const auto out = runTool({"--state", state, "artifact", "changes-1", "--out", saved});
  const auto missing = runTool({"--state", state, "artifact", "no-such-artifact"});
  io.stop();
  serving.join();

  EXPECT_EQ(answered.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_NE(failed.out.find("\"ok\":false"), std::string::npos) << failed.out;
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.out, std::string("hello\0world", 11));
  EXPECT_EQ(diff.status, 0);
  EXPECT_NE(diff.out.find("diff --git a/README.md b/README.md  (modified)\n--- a/README.md\n+++ b/README.md\n"
                          "@@ -1 +1,2 @@\n # demo\n+A line.\n"),
            std::string::npos)
      << diff.out;
  EXPECT_NE(diff.out.find("--- /dev/null\n+++ b/logo.png\nBinary file\n"), std::string::npos) << diff.out;
  EXPECT_EQ(out.status, 0);
  std::ifstream written(saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), protocol::ProtocolJSON::encode(changes));
  EXPECT_EQ(missing.status, 1);
}

// The relay `scripts/run` starts is not inspected: it must keep nothing of what crosses it, and
// of the command results only the newest, however long it runs.
TEST_F(PhoneClientTest, ARelayNobodyInspectsKeepsNoCopyOfItsTrafficAndOnlyTheNewestResults) {
  constexpr int kResults = 60;
  constexpr std::size_t kKeptResults = 50;
  relay->stop();
  io.restart();
  io.poll();
  relay = std::make_unique<TestRelay>(io.get_executor(), TestRelay::Options{.inspectable = false});
  auto pairing = claimNewPair();
  PhoneClient phone(io.get_executor(), pairing, PhoneClient::Options{std::chrono::milliseconds(20)});
  runCo(io, [&]() -> Awaitable<void> {
    auto agent = co_await agentLink();
    protocol::Snapshot snapshot;
    snapshot.generatedAt = "2026-01-01T00:00:00Z";
    co_await sendEvent(*agent, phone.sealer(), protocol::Event::makeSnapshot(snapshot), registration.agentId);
    for (int i = 1; i <= kResults; ++i) {
      protocol::CommandResult result{.commandId = "cmd-" + std::to_string(i), .ok = true, .finishedAt = "2026-01-01T00:00:00Z"};
      co_await sendEvent(*agent, phone.sealer(), protocol::Event::makeCommandResult(std::move(result)), registration.agentId);
    }
    std::vector<protocol::CommandResult> results;
    const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
    while (results.empty() || results.back().commandId != "cmd-" + std::to_string(kResults)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the results never reached the snapshot");
      if (auto kept = co_await phone.snapshot(0)) results = kept->recentResults;
      boost::asio::steady_timer pause(io, std::chrono::milliseconds(10));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(results.size(), kKeptResults);
    EXPECT_EQ(results.front().commandId, "cmd-" + std::to_string(kResults - kKeptResults + 1));

    // A preview tunnel's exchange crosses whole, and nothing of it stays behind.
    const core::RelayAPI::Headers agentHeaders{{"Authorization", "Bearer " + registration.agentToken},
                                               {"X-Agent-Id", registration.agentId}};
    core::RelayAPI api(relay->baseURL(), std::make_shared<core::UncachedURLSession>(io.get_executor()));
    const auto created = co_await api.perform("POST", {"agent", "previews"}, {}, std::string("{}"),
                                              core::RelayAPI::jsonContentType, agentHeaders);
    EXPECT_EQ(created.status, 201);
    const auto previewId = protocol::decodeRelayBody<protocol::PreviewCreateResponse>(created.body).previewId;
    const std::string ws = "ws://127.0.0.1:" + std::to_string(relay->port());
    auto tunnel = std::dynamic_pointer_cast<kit::BeastWebSocketConnection>(
        co_await transport->connect(ws + "/agent/previews/" + previewId + "/tunnel", agentHeaders));
    auto viewer = std::dynamic_pointer_cast<kit::BeastWebSocketConnection>(co_await transport->connect(
        ws + "/client/previews/" + previewId + "/tunnel", core::RelayAPI::pairHeaders(pairing.pairId, pairing.clientToken)));
    co_await viewer->sendData("GET /");
    EXPECT_EQ(co_await tunnel->receiveData(), "GET /");
    const std::string answer(std::size_t{1} << 20, 'a');
    co_await tunnel->sendData(answer);
    EXPECT_EQ((co_await viewer->receiveData()).size(), answer.size());
    viewer->close();
    tunnel->close();
    agent->close();
  });
  EXPECT_TRUE(relay->traffic().empty());
  EXPECT_TRUE(relay->requests().empty());
}

}  // namespace
}  // namespace mobrel::phone
