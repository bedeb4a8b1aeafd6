// The wrapper executable under a fake desktop application: real processes on real pipes, the
// scripted fake app-server as upstream, and the test acting as both the desktop (the
// wrapper's standard input and output) and the agent (the loopback endpoint).
#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "connectors/codex/codex_app_server.hpp"
#include "connectors/codex/codex_bridge_entry.hpp"
#include "connectors/codex/desktop_bridge_client.hpp"
#include "connectors/codex/desktop_bridge_descriptor.hpp"
#include "connectors/codex/desktop_bridge_host.hpp"
#include "connectors/codex/desktop_bridge_http.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <random>

#if defined(MOBREL_CODEX_BRIDGE_UNDER_DESKTOP) && defined(MOBREL_FAKE_CODEX_APP_SERVER) && \
    defined(MOBREL_CODEX_BRIDGE_EXECUTABLE)

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kit::Awaitable;
using kit::JSONValue;

JSONValue j(std::string_view text) { return JSONValue::parse(text); }
std::string sessionBody(const std::string& session) { return JSONValue::object({{"session", session}}).jsonText(); }
std::string sendBody(const std::string& session, std::string_view message) {
  return JSONValue::object({{"session", session}, {"message", j(message)}}).jsonText();
}
JSONValue statusBody(const std::string& instance) { return JSONValue::object({{"ready", true}, {"instance", instance}}); }

Awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// ASSERT_* cannot end a coroutine; this ends the test body with the failure instead.
void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(std::string("requirement failed: ") + what);
}

kit::LocalHookServer::Configuration idleServer(const fs::path& directory) {
  kit::LocalHookServer::Configuration configuration;
  configuration.supportDirectory = directory;
  configuration.handler = [](kit::LocalHookServer::Request) -> Awaitable<kit::LocalHookServer::Reply> {
    co_return kit::LocalHookServer::Reply::now(kit::LocalHookServer::Response::noContent());
  };
  return configuration;
}

template <class... Texts>
std::vector<std::string> sortedTexts(Texts... texts) {
  std::vector<std::string> out;
  (out.push_back(j(texts).jsonText()), ...);
  return sorted(std::move(out));
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class BridgeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("bridge-process-" + std::to_string(std::random_device()()));
    fs::create_directories(root);
    bridgeDirectory = root / "state" / "codex-desktop-bridge";
    // The upstream "codex": the fake app-server, telling the test its pid first.
    upstreamScript = root / "codex";
    std::ofstream(upstreamScript) << "#!/bin/sh\necho $$ > '" << (root / "upstream.pid").string() << "'\nexec '"
                                  << MOBREL_FAKE_CODEX_APP_SERVER << "' \"$@\"\n";
    fs::permissions(upstreamScript, fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::map<std::string, std::string> environment() const {
    auto env = CodexBridgeEntry::processEnvironment();
    env["MOBREL_CODEX_REAL_CLI"] = upstreamScript.string();
    env["MOBREL_CODEX_BRIDGE_DIRECTORY"] = bridgeDirectory.string();
    env.erase("MOBREL_LOG_LEVEL");
    return env;
  }

  void startBridge(std::vector<std::string> arguments = {"app-server"}) {
    bridge = kit::spawnProcess(io.get_executor(), kit::SpawnOptions{.executable = MOBREL_CODEX_BRIDGE_UNDER_DESKTOP,
                                                                    .arguments = std::move(arguments),
                                                                    .environment = environment(),
                                                                    .stdio = {.input = kit::Stdio::pipe,
                                                                              .output = kit::Stdio::pipe,
                                                                              .error = kit::Stdio::inherit}});
  }

  // ---- the desktop's side ----
  Awaitable<void> desktopSend(std::string_view text) {
    std::string line = j(text).jsonText() + "\n";
    co_await asio::async_write(*bridge->standardInput(), asio::buffer(line), asio::use_awaitable);
  }
  Awaitable<JSONValue> desktopReceive() {
    for (;;) {
      if (auto newline = desktopBuffer.find('\n'); newline != std::string::npos) {
        std::string line = desktopBuffer.substr(0, newline);
        desktopBuffer.erase(0, newline + 1);
        co_return JSONValue::parse(line);
      }
      auto chunk = co_await kit::readChunk(*bridge->standardOutput());
      if (!chunk) throw std::runtime_error("the bridge closed its output");
      desktopBuffer += *chunk;
    }
  }
  // Skips notifications the fake reports about what it received, unless asked for.
  Awaitable<JSONValue> desktopReceiveSkippingEchoes() {
    for (;;) {
      JSONValue message = co_await desktopReceive();
      if (const JSONValue* method = message["method"]; method && method->stringValue() && *method->stringValue() == "fake/received") {
        continue;
      }
      co_return message;
    }
  }

  // ---- the agent's side ----
  Awaitable<BridgeHTTPReply> agentPost(std::string path, std::string body = "{}", std::optional<std::string> token = std::nullopt) {
    const auto descriptor = CodexBridgeDescriptor::load(bridgeDirectory);
    if (!descriptor) throw std::runtime_error("no descriptor");
    BridgeHTTPRequest request{.port = static_cast<std::uint16_t>(descriptor->port),
                              .path = std::move(path),
                              .authorization = "Bearer " + token.value_or(descriptor->token),
                              .body = std::move(body),
                              .timeout = mobrel::testing::kTestTimeout};
    co_return co_await postToBridge(std::move(request));
  }
  Awaitable<JSONValue> agentPoll(const std::string& session) {
    auto reply = co_await agentPost("/poll", sessionBody(session));
    EXPECT_EQ(reply.status, 200) << reply.body;
    co_return JSONValue::parse(reply.body);
  }
  Awaitable<BridgeHTTPReply> agentSend(const std::string& session, std::string_view message) {
    co_return co_await agentPost("/send", sendBody(session, message));
  }

  Awaitable<void> waitForDescriptor() {
    for (int i = 0; i < 2000 && !CodexBridgeDescriptor::load(bridgeDirectory); ++i) co_await pause(std::chrono::milliseconds(10));
  }

  pid_t upstreamPid() const {
    pid_t pid = 0;
    std::ifstream(root / "upstream.pid") >> pid;
    return pid;
  }

  Awaitable<kit::ExitStatus> waitForBridge() { co_return co_await bridge->wait(); }

  void run(std::function<Awaitable<void>()> body) { mobrel::testing::runCo(io, std::move(body)); }

  asio::io_context io;
  fs::path root, bridgeDirectory, upstreamScript;
  std::shared_ptr<kit::ChildProcess> bridge;
  std::string desktopBuffer;
};

TEST_F(BridgeProcessTest, RelaysTheDesktopAndTheAgentToOneAppServer) {
  startBridge();
  run([&]() -> Awaitable<void> {
    // Serving, but no descriptor until the desktop's handshake is answered.
    co_await desktopSend(R"({"id":0,"method":"thread/list","params":{}})");
    JSONValue listed = co_await desktopReceive();
    EXPECT_EQ(*listed["id"], JSONValue(0));
    EXPECT_FALSE(fs::exists(bridgeDirectory / "connection.json"));
    EXPECT_EQ(modeOf(bridgeDirectory), 0700u);

    co_await desktopSend(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"desktop"}}})");
    EXPECT_EQ(co_await desktopReceive(), j(R"({"id":1,"result":{"userAgent":"fake-codex/1.0"}})"));
    co_await waitForDescriptor();
    const auto descriptor = CodexBridgeDescriptor::load(bridgeDirectory);
    if (!descriptor) throw std::runtime_error("descriptor not published");
    EXPECT_EQ(modeOf(bridgeDirectory / "connection.json"), 0600u);
    EXPECT_EQ(descriptor->token.size(), 72u);
    EXPECT_EQ(descriptor->pid, bridge->pid());
    EXPECT_EQ(descriptor->parentPID, ::getpid());

    EXPECT_EQ((co_await agentPost("/status", "{}", std::string(72, 'x'))).status, 401);
    EXPECT_EQ((co_await agentPost("/nowhere", "{}", std::string(72, 'x'))).status, 401);
    EXPECT_EQ((co_await agentPost("/nowhere")).status, 404);
    auto status = co_await agentPost("/status");
    EXPECT_EQ(JSONValue::parse(status.body), statusBody(descriptor->instance));

    auto connected = co_await agentPost("/connect");
    require((connected.status) == (200), "connected.status == 200");
    const JSONValue handshake = JSONValue::parse(connected.body);
    EXPECT_EQ(*handshake["initialize"], j(R"({"userAgent":"fake-codex/1.0"})"));
    const std::string session = *handshake["session"]->stringValue();

    // The agent's request, renumbered upstream, comes back under its own id.
    EXPECT_EQ((co_await agentSend(session, R"({"id":"a1","method":"thread/start","params":{"cwd":"/tmp"}})")).status, 200);
    EXPECT_EQ(co_await agentPoll(session), j(R"([{"id":"a1","result":{"method":"thread/start","params":{"cwd":"/tmp"}}}])"));
    EXPECT_EQ((co_await agentSend(session, R"({"id":2,"method":"model/list"})")).status, 409);
    EXPECT_EQ((co_await agentPost("/send", R"({"session":5,"message":{}})")).status, 400);

    // Two approvals reach both sides; each side answers one.
    co_await desktopSend(R"({"id":2,"method":"fake/serverRequests","params":{"count":2}})");
    JSONValue first = co_await desktopReceive();
    JSONValue second = co_await desktopReceive();
    EXPECT_EQ(*first["id"], JSONValue(1000));
    EXPECT_EQ(*second["id"], JSONValue(1001));
    EXPECT_EQ(co_await desktopReceive(), j(R"({"id":2,"result":{"sent":2}})"));
    JSONValue pending = co_await agentPoll(session);
    require((pending.arrayValue()->size()) == (2u), "pending.arrayValue()->size() == 2u");
    EXPECT_EQ(pending.element(0)->jsonText(), first.jsonText());

    EXPECT_EQ((co_await agentSend(session, R"({"id":1000,"result":{"decision":"accept"}})")).status, 200);
    // The desktop hears of the agent's answer, and of what upstream received (in either order).
    std::vector<std::string> desktopHeard;
    desktopHeard.push_back((co_await desktopReceive()).jsonText());
    desktopHeard.push_back((co_await desktopReceive()).jsonText());
    EXPECT_EQ(sorted(desktopHeard),
              sortedTexts(R"({"method":"serverRequest/resolved","params":{"requestId":1000,"threadId":"thr_1"}})",
                          R"({"method":"fake/received","params":{"message":{"id":1000,"result":{"decision":"accept"}}}})"));
    EXPECT_EQ((co_await agentSend(session, R"({"id":1000,"result":{"decision":"accept"}})")).status, 409);

    co_await desktopSend(R"({"id":1001,"result":{"decision":"decline"}})");
    // The agent hears of the desktop's answer, and both hear what upstream received.
    std::vector<std::string> heard;
    while (heard.size() < 3) {
      JSONValue batch = co_await agentPoll(session);
      for (const JSONValue& message : *batch.arrayValue()) heard.push_back(message.jsonText());
    }
    EXPECT_EQ(sorted(heard),
              sortedTexts(R"({"method":"fake/received","params":{"message":{"id":1000,"result":{"decision":"accept"}}}})",
                          R"({"method":"serverRequest/resolved","params":{"requestId":1001,"threadId":"thr_1"}})",
                          R"({"method":"fake/received","params":{"message":{"id":1001,"result":{"decision":"decline"}}}})"));
    EXPECT_EQ((co_await desktopReceive()).jsonText(),
              j(R"({"method":"fake/received","params":{"message":{"id":1001,"result":{"decision":"decline"}}}})").jsonText());

    // Integers beyond the signed range pass through the relay digit for digit.
    co_await desktopSend(R"({"id":3,"method":"fake/bigIds"})");
    JSONValue big = co_await desktopReceiveSkippingEchoes();
    EXPECT_EQ(big.jsonText(),
              R"({"id":18446744073709551615,"method":"item/tool/requestUserInput","params":{"n":18446744073709551615,"threadId":"thr_big"}})");
    co_await desktopReceiveSkippingEchoes();
    JSONValue agentBig = co_await agentPoll(session);
    EXPECT_EQ(agentBig.element(0)->jsonText(), big.jsonText());

    // A new connect replaces the session: its parked poll is told, the old session is stale,
    // and the replay holds the approval still pending.
    auto parked = kit::spawnTask(co_await asio::this_coro::executor, [&] { return agentPost("/poll", sessionBody(session)); });
    co_await pause(std::chrono::milliseconds(100));
    auto reconnected = co_await agentPost("/connect");
    auto replaced = co_await parked.wait();
    EXPECT_EQ(replaced.status, 409);
    EXPECT_EQ(replaced.body, "replaced");
    const std::string session2 = *JSONValue::parse(reconnected.body)["session"]->stringValue();
    EXPECT_EQ((co_await agentSend(session, R"({"id":9,"method":"thread/read"})")).status, 409);
    auto stale = co_await agentPost("/poll", sessionBody(session));
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.body, "stale session");
    JSONValue replay = co_await agentPoll(session2);
    require((replay.arrayValue()->size()) == (1u), "replay.arrayValue()->size() == 1u");
    EXPECT_EQ(replay.element(0)->jsonText(), big.jsonText());

    // The desktop closes its end: a parked poll is answered, upstream stops, the descriptor goes.
    auto closing = kit::spawnTask(co_await asio::this_coro::executor, [&] { return agentPost("/poll", sessionBody(session2)); });
    co_await pause(std::chrono::milliseconds(100));
    bridge->standardInput().reset();
    auto closed = co_await closing.wait();
    EXPECT_EQ(closed.status, 503);
    EXPECT_EQ(closed.body, "bridge closed");
    kit::ExitStatus exit = co_await waitForBridge();
    EXPECT_EQ(exit.kind, kit::ExitStatus::Kind::exited);
    EXPECT_TRUE(exit.value == 0 || exit.value == SIGTERM) << exit.description();
    EXPECT_TRUE(processGone(upstreamPid()));
    EXPECT_FALSE(fs::exists(bridgeDirectory / "connection.json"));
  });
}

TEST_F(BridgeProcessTest, EndsWithTheAppServersOwnStatus) {
  startBridge({"--oss", "app-server"});
  run([&]() -> Awaitable<void> {
    co_await desktopSend(R"({"id":1,"method":"initialize","params":{}})");
    co_await desktopReceive();
    co_await waitForDescriptor();
    EXPECT_TRUE(CodexBridgeDescriptor::load(bridgeDirectory));
    co_await desktopSend(R"({"id":2,"method":"fake/exit","params":{"status":7}})");
    kit::ExitStatus exit = co_await waitForBridge();
    EXPECT_EQ(exit, (kit::ExitStatus{kit::ExitStatus::Kind::exited, 7}));
    EXPECT_FALSE(fs::exists(bridgeDirectory / "connection.json"));
  });
}

// A number too large for a double cannot be written again: the line that holds it is
// dropped where it is read, and the app-server and the bridge go on.
TEST_F(BridgeProcessTest, AnUpstreamNumberBeyondADoubleIsDroppedAndTheAppServerGoesOn) {
  startBridge();
  run([&]() -> Awaitable<void> {
    co_await desktopSend(R"({"id":1,"method":"fake/raw","params":{"text":"{\"method\":\"x/huge\",\"params\":{\"n\":1e400}}\n"}})");
    EXPECT_EQ(co_await desktopReceive(), j(R"({"id":1,"result":{"raw":true}})"));
    co_await desktopSend(R"({"id":2,"method":"thread/list"})");
    EXPECT_EQ(co_await desktopReceive(), j(R"({"id":2,"result":{"method":"thread/list","params":null}})"));
    bridge->standardInput().reset();
    kit::ExitStatus exit = co_await waitForBridge();
    EXPECT_EQ(exit.kind, kit::ExitStatus::Kind::exited);
    EXPECT_TRUE(exit.value == 0 || exit.value == SIGTERM) << exit.description();
  });
}

TEST_F(BridgeProcessTest, RefusesABridgeDirectoryOthersCanRead) {
  fs::create_directories(bridgeDirectory);
  fs::permissions(bridgeDirectory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  startBridge();
  run([&]() -> Awaitable<void> {
    kit::ExitStatus exit = co_await waitForBridge();
    EXPECT_EQ(exit, (kit::ExitStatus{kit::ExitStatus::Kind::exited, 70}));
    EXPECT_FALSE(fs::exists(root / "upstream.pid")) << "nothing is started";
  });
}

// ---- the agent's link (the app-server contracts over the endpoint) ----

TEST_F(BridgeProcessTest, TheAgentsLinkAnswersInitializeLocallyAndRelaysTheRest) {
  startBridge();
  const CodexAppServer::Configuration configuration;
  run([&]() -> Awaitable<void> {
    co_await desktopSend(R"({"id":1,"method":"initialize","params":{}})");
    co_await desktopReceive();
    co_await waitForDescriptor();
    auto descriptor = CodexBridgeDescriptor::load(bridgeDirectory);
    if (!descriptor) throw std::runtime_error("no descriptor");
    CodexBridgeProcessLauncher launcher(*descriptor);
    auto link = launcher.launch(co_await asio::this_coro::executor);
    co_await link->writeStdin("{\"id\":5,\"method\":\"initialize\",\"params\":{}}\n\n{\"method\":\"initialized\"}\n");
    EXPECT_EQ(JSONValue::parse(*co_await link->nextChunk()), j(R"({"id":5,"result":{"userAgent":"fake-codex/1.0"}})"));
    co_await link->writeStdin("{\"id\":6,\"method\":\"thread/read\",\"params\":{\"threadId\":\"t\"}}\n");
    EXPECT_EQ(JSONValue::parse(*co_await link->nextChunk()),
              j(R"({"id":6,"result":{"method":"thread/read","params":{"threadId":"t"}}})"));
    bool refused = false;
    try {
      co_await link->writeStdin("{\"id\":7,\"method\":\"model/list\"}\n");
    } catch (const CodexBridgeError& error) {
      refused = error == CodexBridgeError::rejected(409);
    }
    EXPECT_TRUE(refused);
    bool notJSON = false;
    try {
      co_await link->writeStdin("not json\n");
    } catch (const protocol::DecodingError&) {
      notJSON = true;
    }
    EXPECT_TRUE(notJSON);

    // The app-server client itself over the link: a second link replaces the first session.
    CodexAppServer client(co_await asio::this_coro::executor, std::make_shared<CodexBridgeProcessLauncher>(*descriptor),
                          configuration, kit::RealClock::shared());
    co_await client.activate();
    JSONValue result = co_await client.request("thread/start", j(R"({"cwd":"/w"})"));
    EXPECT_EQ(result, j(R"({"method":"thread/start","params":{"cwd":"/w"}})"));
    CodexProcessExit first = co_await link->waitForExit();
    EXPECT_EQ(first, (CodexProcessExit{-1, std::nullopt})) << "its poll was told it was replaced";
    EXPECT_EQ(co_await link->nextChunk(), std::nullopt);
    co_await client.stop();

    auto third = launcher.launch(co_await asio::this_coro::executor);
    third->terminate();
    EXPECT_EQ(co_await third->waitForExit(), (CodexProcessExit{0, std::nullopt}));
    bool closed = false;
    try {
      co_await third->writeStdin("{\"id\":1,\"method\":\"initialize\"}\n");
    } catch (const CodexBridgeError& error) {
      closed = error == CodexBridgeError::closed();
    }
    EXPECT_TRUE(closed);
    bridge->standardInput().reset();
    co_await waitForBridge();

    // The bridge is gone: the first exchange fails and so does every later write of that link.
    auto orphan = launcher.launch(co_await asio::this_coro::executor);
    int failures = 0;
    for (int i = 0; i < 2; ++i) {
      try {
        co_await orphan->writeStdin("{\"id\":1,\"method\":\"initialize\"}\n");
      } catch (const std::exception&) {
        ++failures;
      }
    }
    EXPECT_EQ(failures, 2);
    orphan->terminate();
  });
}

// Closing a link cuts short a "/send" that still waits for the bridge's answer.
TEST_F(BridgeProcessTest, ClosingTheLinkCutsShortARunningSend) {
  using Server = kit::LocalHookServer;
  std::mutex mutex;
  std::vector<std::shared_ptr<Server::Hold>> parked;
  Server::Configuration configuration;
  configuration.supportDirectory = root;
  configuration.handler = [&](Server::Request request) -> Awaitable<Server::Reply> {
    if (request.path == "/connect") co_return Server::Reply::now(Server::Response::json(R"({"session":"s1","initialize":{}})"));
    auto hold = Server::Hold::make(std::chrono::hours(1), {});
    {
      std::lock_guard lock(mutex);
      parked.push_back(hold);
    }
    co_return Server::Reply::hold(hold);
  };
  auto parkedCount = [&] {
    std::lock_guard lock(mutex);
    return parked.size();
  };
  run([&]() -> Awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto server = Server::create(executor, configuration);
    const std::uint16_t port = co_await server->start();
    CodexBridgeProcessLauncher launcher(CodexBridgeDescriptor{.port = port, .token = std::string(72, 't')});
    auto link = launcher.launch(executor);
    co_await link->writeStdin("{\"id\":1,\"method\":\"initialize\"}\n");
    EXPECT_TRUE(co_await link->nextChunk());
    auto sending = kit::spawnTask(executor, [&]() -> Awaitable<void> {
      co_await link->writeStdin("{\"id\":2,\"method\":\"thread/list\"}\n");
    });
    for (int i = 0; i < 2000 && parkedCount() == 0; ++i) co_await pause(std::chrono::milliseconds(5));
    require(parkedCount() == 1, "the send is parked at the bridge");
    link->terminate();
    bool cutShort = false;
    try {
      co_await sending.wait();
    } catch (const std::exception&) {
      cutShort = true;
    }
    EXPECT_TRUE(cutShort);
    EXPECT_EQ(co_await link->waitForExit(), (CodexProcessExit{0, std::nullopt}));
    server->stop();
  });
}

// ---- the host in this process, where a test can take its port away ----

TEST_F(BridgeProcessTest, AnEndpointThatCannotListenStopsTheStartedAppServer) {
  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  const std::vector<std::string> arguments{"app-server"};
  CodexDesktopBridgeHost::Options options{.inputDescriptor = input[0], .outputDescriptor = output[1]};
  run([&]() -> Awaitable<void> {
    // A port already taken by a listener of ours.
    auto holder = kit::LocalHookServer::create(co_await asio::this_coro::executor, idleServer(root));
    const std::uint16_t taken = co_await holder->start();
    options.endpointPort = taken;
    auto host = CodexDesktopBridgeHost::create(co_await asio::this_coro::executor, upstreamScript.string(), arguments,
                                               environment(), bridgeDirectory, options);
    bool failed = false;
    try {
      co_await host->run();
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    // Stopped and reaped: this process has no child left, not even a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    if (const pid_t upstream = upstreamPid(); upstream > 0) {
      EXPECT_TRUE(processGone(upstream));
    }
    host.reset();
    holder->stop();
  });
  for (int fd : input) ::close(fd);
  for (int fd : output) ::close(fd);
}

// ---- pass-through ----

class PassThroughTest : public BridgeProcessTest {
 protected:
  static std::shared_ptr<kit::ChildProcess> spawnWrapper(const kit::Executor& executor, const char* executable,
                                                         std::string_view arguments, std::map<std::string, std::string> env) {
    std::vector<std::string> argv;
    for (std::size_t start = 0; start < arguments.size();) {
      const std::size_t space = std::min(arguments.find(' ', start), arguments.size());
      argv.emplace_back(arguments.substr(start, space - start));
      start = space + 1;
    }
    return kit::spawnProcess(executor, kit::SpawnOptions{.executable = executable,
                                                         .arguments = std::move(argv),
                                                         .environment = std::move(env),
                                                         .stdio = {.input = kit::Stdio::null,
                                                                   .output = kit::Stdio::pipe,
                                                                   .error = kit::Stdio::pipe}});
  }
  // Space-separated arguments.
  Awaitable<std::pair<kit::ExitStatus, std::string>> runWrapper(const char* executable, std::string arguments,
                                                                std::map<std::string, std::string> env) {
    auto child = spawnWrapper(co_await asio::this_coro::executor, executable, arguments, std::move(env));
    std::string out, err;
    while (auto chunk = co_await kit::readChunk(*child->standardOutput())) out += *chunk;
    while (auto chunk = co_await kit::readChunk(*child->standardError())) err += *chunk;
    kit::ExitStatus status = co_await child->wait();
    co_return std::pair{status, out + "|" + err};
  }
};

TEST_F(PassThroughTest, TheExecutableIsMobrelCodexBridge) {
  EXPECT_EQ(fs::path(MOBREL_CODEX_BRIDGE_EXECUTABLE).filename(), "mobrel-codex-bridge");
}

TEST_F(PassThroughTest, RunsTheRealCodexWithoutTheWrappersVariables) {
  const fs::path fakeCodex = root / "real-codex";
  std::ofstream(fakeCodex) << "#!/bin/sh\necho \"args:$*\"\nenv | grep -E '^(MOBREL_CODEX_REAL_CLI|MOBREL_CODEX_BRIDGE_DIRECTORY|CODEX_CLI_PATH|KEEP_ME)=' | sort\n"
                              "[ \"$1\" = exec ] && exit 3\nexit 0\n";
  fs::permissions(fakeCodex, fs::perms::owner_all);
  auto env = environment();
  env["MOBREL_CODEX_REAL_CLI"] = fakeCodex.string();
  env["CODEX_CLI_PATH"] = "/somewhere";
  env["KEEP_ME"] = "yes";
  run([&]() -> Awaitable<void> {
    // Neither the real executable nor the one under the desktop bridges for these.
    auto [version, versionOutput] = co_await runWrapper(MOBREL_CODEX_BRIDGE_EXECUTABLE, "--version", env);
    EXPECT_EQ(version, (kit::ExitStatus{kit::ExitStatus::Kind::exited, 0}));
    EXPECT_EQ(versionOutput, "args:--version\nKEEP_ME=yes\n|");
    auto [exec, execOutput] = co_await runWrapper(MOBREL_CODEX_BRIDGE_UNDER_DESKTOP, "exec app-server", env);
    EXPECT_EQ(exec, (kit::ExitStatus{kit::ExitStatus::Kind::exited, 3}));
    EXPECT_EQ(execOutput, "args:exec app-server\nKEEP_ME=yes\n|");
    // The real executable never bridges here: no platform registry names its parent.
    auto [plain, plainOutput] = co_await runWrapper(MOBREL_CODEX_BRIDGE_EXECUTABLE, "app-server", env);
    EXPECT_EQ(plain.value, 0);
    EXPECT_EQ(plainOutput, "args:app-server\nKEEP_ME=yes\n|");
  });
}

TEST_F(PassThroughTest, ReportsAMissingOrUnstartableCodex) {
  const fs::path notExecutable = root / "plain-file";
  std::ofstream(notExecutable) << "x";
  const fs::path notAProgram = root / "not-a-program";
  std::ofstream(notAProgram) << "\x7f" "ELF garbage";
  fs::permissions(notAProgram, fs::perms::owner_all);
  const std::vector<fs::path> unusable{root / "missing", notExecutable};
  run([&]() -> Awaitable<void> {
    for (const fs::path& path : unusable) {
      auto env = environment();
      env["MOBREL_CODEX_REAL_CLI"] = path.string();
      auto [status, output] = co_await runWrapper(MOBREL_CODEX_BRIDGE_EXECUTABLE, "--version", env);
      EXPECT_EQ(status.value, 69);
      EXPECT_EQ(output, "|Mobrel: Codex executable unavailable\n");
      // Also under the desktop, before any bridging.
      auto [bridged, bridgedOutput] = co_await runWrapper(MOBREL_CODEX_BRIDGE_UNDER_DESKTOP, "app-server", env);
      EXPECT_EQ(bridged.value, 69);
    }
    auto env = environment();
    env["MOBREL_CODEX_REAL_CLI"] = notAProgram.string();
    auto [status, output] = co_await runWrapper(MOBREL_CODEX_BRIDGE_EXECUTABLE, "--version", env);
    EXPECT_EQ(status.value, 70);
    EXPECT_EQ(output, "|Mobrel: Codex executable could not start\n");
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex

#endif
