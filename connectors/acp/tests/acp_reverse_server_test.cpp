// The reverse-link socket with real Unix-socket clients speaking JSON-RPC lines: the hello
// gate and its replies, the time-out, requests before the hello, the hub's link records, and
// what the socket file and its folder look like.
#include "connectors/acp/acp_hub.hpp"
#include "connectors/acp/acp_reverse_server.hpp"
#include "connectors/acp/tests/acp_peer_support.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"
#include "connectors/codex/codex_process.hpp"
#include "MobrelConnectorKit/transports/unix_socket_server.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <system_error>

namespace mobrel::connectors::acp {
namespace MOBREL_UNITY_ID {

using codex::testing::eventually;
using kit::Awaitable;
using kit::JSONValue;

// One agent at the other end of the socket.
struct Client {
  // The peer's send function holds the connection only weakly, so this member is what a test
  // relies on to keep the link open.
  std::shared_ptr<kit::UnixSocketConnection> connection;
  std::shared_ptr<kit::JSONRPCPeer> peer;
  // Shared with the connection's close callback, so every copy of the Client sees the same flag.
  // It is atomic because run() uses two threads and the callback may fire on either.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

// Runs a real hub and reverse server on a socket in a temporary folder, with one known agent,
// "desk", that has no executable. It can therefore take tasks only through a link.
class ReverseServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "run" folder is not created here; the first test checks the mode it ends up with once
    // the server has started.
    socketPath = (dir.path() / "run" / "acp.sock").string();
    registry = std::make_shared<kit::ConnectorRegistry>(std::vector<kit::ConnectorDescriptor>{});
    store = codex::testing::makeStore(io.get_executor(), clock, registry, dir.path() / "home");
    // The hub calls this factory to build a connector for an agent. It captures the fixture and
    // reads store and clock, so both must be set before reconcile runs.
    hub = AcpHub::create(
        io.get_executor(), store,
        [this](const AcpAgentSpec& spec, AcpConnector::HealthCallback onHealth, AcpConnector::TasksChangedCallback onTasks) {
          return AcpConnector::create(AcpConnector::Options{
              .spec = spec,
              .store = store,
              .archive = std::make_shared<AcpSessionArchive>(std::nullopt, [] { return std::chrono::system_clock::now(); }),
              .clock = clock,
              .onHealth = std::move(onHealth),
              .onTasksChanged = std::move(onTasks),
              .executor = io.get_executor(),
          });
        },
        clock);
    // The agent is made known before the socket opens, so that a hello for "desk" can be matched
    // from the first connection on.
    mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
      co_await hub->reconcile({AcpAgentSpec{.id = "desk", .name = "Desk agent"}});
    });
    // The hello time-out is cut to 500 ms so that the silent-link test ends quickly.
    server = AcpReverseServer::create(io.get_executor(), socketPath, hub, std::chrono::milliseconds(500));
    server->start();
  }

  void TearDown() override {
    // The server closes its links before the hub they report to shuts down. A test may have
    // stopped the server already, so stop() has to bear a second call.
    if (server) server->stop();
    mobrel::testing::runCo(io, [this]() -> Awaitable<void> { co_await hub->shutdown(); });
    // An io_context that ran out of work stays stopped until restart(), and run_for would return
    // at once. The 200 ms let the handlers of closed links finish.
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }

  Client connect() {
    Client client;
    client.connection = kit::UnixSocketConnection::connect(io.get_executor(), socketPath);
    // The connection's receive callback owns the peer, so a strong pointer back from the peer's
    // send function would form a cycle and neither would be freed.
    std::weak_ptr<kit::UnixSocketConnection> weak = client.connection;
    client.peer = kit::JSONRPCPeer::create(io.get_executor(), [weak](std::string text) -> Awaitable<void> {
      if (auto c = weak.lock()) c->send(text);
      co_return;
    });
    auto peer = client.peer;
    auto closed = client.closed;
    client.connection->start(
        [peer, this](std::string bytes) {
          // receive() is a coroutine and this callback is not, so it is spawned on the loop. The
          // callback's own copy of the peer keeps the object alive.
          boost::asio::co_spawn(io, peer->receive(std::move(bytes)), boost::asio::detached);
        },
        [closed] { *closed = true; });
    return client;
  }

  // The defaults make an acceptable hello for a known id; a test changes one argument to provoke
  // one particular outcome.
  static JSONValue hello(std::string id, std::int64_t version = 1, bool newSession = true) {
    return JSONValue::object({{"id", std::move(id)},
                              {"version", version},
                              {"capabilities", JSONValue::object({{"prompt", true}, {"cancel", true}, {"newSession", newSession}})}});
  }

  // A reply with no reason, or one that is not a string, gives an empty string, so a comparison
  // fails with a readable message instead of a null dereference.
  static std::string reason(const JSONValue& reply) {
    const JSONValue* r = reply["reason"];
    return r && r->stringValue() ? *r->stringValue() : "";
  }

  // With two threads, socket callbacks can run beside the test's coroutine, so state they share
  // needs an atomic or a mutex.
  void run(std::function<Awaitable<void>()> body) { mobrel::testing::runCo(io, std::move(body), {.threads = 2}); }

  boost::asio::io_context io;
  mobrel::testing::TempDirectory dir{"acp-reverse"};
  std::string socketPath;
  std::shared_ptr<kit::Clock> clock = kit::RealClock::shared();
  std::shared_ptr<kit::ConnectorRegistry> registry;
  std::shared_ptr<kit::TaskStore> store;
  std::shared_ptr<AcpHub> hub;
  std::shared_ptr<AcpReverseServer> server;
};

TEST_F(ReverseServerTest, TheSocketIsPrivateAndALiveOneIsNotReplaced) {
  struct stat folder{}, socket{};
  ASSERT_EQ(::stat((dir.path() / "run").c_str(), &folder), 0);
  ASSERT_EQ(::stat(socketPath.c_str(), &socket), 0);
  // The mask keeps only the permission bits, because st_mode also holds the file type. 0700 and
  // 0600 leave access to the owning user alone.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(socket.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));

  auto second = AcpReverseServer::create(io.get_executor(), socketPath, hub);
  // A try block is used so that the error code can be checked too: the refusal must be EADDRINUSE,
  // not just any system error.
  try {
    second->start();
    ADD_FAILURE() << "a second server took over a live socket";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE);
  }
  // A failed start must not have removed or replaced the socket file. A new client proves it by
  // connecting through the same path and getting an answer.
  run([&]() -> Awaitable<void> {
    auto client = connect();
    const auto reply = co_await client.peer->request("_mobrel/hello", hello("nobody"), std::chrono::seconds(5));
    EXPECT_THAT(reason(reply), ::testing::HasSubstr("nobody")) << "the first server still answers";
  });
}

TEST_F(ReverseServerTest, AStaleSocketFileFromACrashedRunIsReplaced) {
  // The first server has to give up the path before the leftover is made, since bind fails with
  // EADDRINUSE while a file exists there.
  server->stop();
  server.reset();
  // What a crashed run leaves: a socket file that no one listens on.
  const int fd = kit::makeUnixStreamSocket();
  auto address = kit::makeUnixSocketAddress(socketPath);
  // bind creates the socket file, and closing the descriptor does not remove it. With no listen
  // call in between, the path exists but connecting to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // Stored in the fixture's member so that TearDown stops this server as well.
  server = AcpReverseServer::create(io.get_executor(), socketPath, hub, std::chrono::milliseconds(500));
  EXPECT_NO_THROW(server->start());
}

TEST_F(ReverseServerTest, ARefusedHelloIsAnsweredThenTheLinkCloses) {
  run([&]() -> Awaitable<void> {
    auto client = connect();
    // The order is part of the contract: the refusal must reach the client before the link closes,
    // or the request would fail and the agent would never learn the reason.
    const auto reply = co_await client.peer->request("_mobrel/hello", hello("nobody"), std::chrono::seconds(5));
    EXPECT_EQ(reply["accepted"]->boolValue(), std::optional<bool>(false));
    EXPECT_EQ(reason(reply), "Mobrel 没有发现 id 为 nobody 的 agent（清单放进 ~/.mobrel/agents/ 了吗？）");
    co_await eventually([&] { return client.closed->load(); }, "the refused link to close");

    auto other = connect();
    // The id is known this time and only the version is wrong, so the reason has to come from the
    // version check.
    const auto versioned = co_await other.peer->request("_mobrel/hello", hello("desk", 2), std::chrono::seconds(5));
    EXPECT_EQ(reason(versioned), "Mobrel 只支持扩展版本 1");
  });
}

TEST_F(ReverseServerTest, ARequestBeforeTheHelloIsRefusedWithoutClosing) {
  run([&]() -> Awaitable<void> {
    auto client = connect();
    std::string refusal;
    try {
      // The request is expected to throw. If it returned normally, refusal would stay empty and
      // the comparison below would fail.
      co_await client.peer->request("session/update", JSONValue::object(), std::chrono::seconds(5));
    } catch (const kit::JSONRPCError& error) {
      refusal = std::to_string(error.code()) + " " + error.message();
    }
    EXPECT_EQ(refusal, "-32602 请先发 _mobrel/hello");
    // The same link then says hello and is accepted, which shows that the early request cost it
    // nothing.
    const auto reply = co_await client.peer->request("_mobrel/hello", hello("desk"), std::chrono::seconds(5));
    EXPECT_EQ(reply, JSONValue::object({{"accepted", true}}));
    EXPECT_FALSE(client.closed->load());
  });
}

TEST_F(ReverseServerTest, AnAcceptedLinkLetsALinkOnlyAgentStartTasksUntilItCloses) {
  run([&]() -> Awaitable<void> {
    // With no link open, the agent has no way to receive a task; failureText gives the error's
    // text for comparison.
    EXPECT_EQ(co_await codex::testing::failureText(hub->ensureCanStartTask("desk")), "这个 Agent 只能在电脑上发起任务");
    auto first = connect();
    auto second = connect();
    EXPECT_EQ(co_await first.peer->request("_mobrel/hello", hello("desk"), std::chrono::seconds(5)),
              JSONValue::object({{"accepted", true}}));
    // The second link is accepted too, but with newSession false. Links are counted alike whatever
    // they grant.
    EXPECT_EQ(co_await second.peer->request("_mobrel/hello", hello("desk", 1, false), std::chrono::seconds(5)),
              JSONValue::object({{"accepted", true}}));
    EXPECT_EQ(co_await hub->reverseLinkCount(), 2u);
    // Has no EXPECT around it: a refusal would be thrown out of the coroutine and fail the test.
    co_await hub->ensureCanStartTask("desk");
    // Unlike a refused first hello, a repeated one gets a reason but leaves the link open and
    // still counted.
    const auto again = co_await first.peer->request("_mobrel/hello", hello("desk"), std::chrono::seconds(5));
    EXPECT_EQ(reason(again), "这条连接已经握过手了");
    EXPECT_FALSE(first.closed->load()) << "a second hello on an accepted link keeps it";

    first.connection->close();
    const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
    // The link count has to be awaited, which a plain predicate cannot do, so this polls by hand
    // every 20 ms. The deadline only ends the loop; the check after it reports a count that never
    // fell to 1.
    while (co_await hub->reverseLinkCount() != 1u && std::chrono::steady_clock::now() < deadline) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(co_await hub->reverseLinkCount(), 1u);
    EXPECT_EQ(co_await codex::testing::failureText(hub->ensureCanStartTask("desk")), "这个 Agent 只能在电脑上发起任务")
        << "the remaining link does not grant newSession";

    // Disabling the agent changes the answer to new hellos even though another link of the same
    // agent is still counted.
    registry->setAcpEnabled(false, "desk");
    auto third = connect();
    const auto off = co_await third.peer->request("_mobrel/hello", hello("desk"), std::chrono::seconds(5));
    EXPECT_EQ(reason(off), "用户在 Mobrel 里停用了这个 agent");
  });
}

// Notifications sent before the hello are held: an accepted hello hands them to the hub before
// its reply, a refused one drops them.
TEST_F(ReverseServerTest, NotificationsBeforeTheHelloWaitForItsOutcome) {
  auto session = [](std::string id) {
    return JSONValue::object({{"sessionId", std::move(id)}, {"cwd", "/work/desk"}, {"title", "a desk session"}});
  };
  run([&]() -> Awaitable<void> {
    // The version 2 hello is refused after s9 was sent, so s9 must never become a task.
    auto refused = connect();
    co_await refused.peer->notify("_mobrel/session", session("s9"));
    const auto no = co_await refused.peer->request("_mobrel/hello", hello("desk", 2), std::chrono::seconds(5));
    EXPECT_EQ(reason(no), "Mobrel 只支持扩展版本 1");

    auto client = connect();
    // All three go out before the hello on the same link, so the server must hold more than one
    // notification and keep them until it decides.
    for (const char* id : {"s1", "s2", "s3"}) co_await client.peer->notify("_mobrel/session", session(id));
    const auto yes = co_await client.peer->request("_mobrel/hello", hello("desk"), std::chrono::seconds(5));
    EXPECT_EQ(yes, JSONValue::object({{"accepted", true}}));
    // Handed over before the reply came back.
    for (const char* id : {"s1", "s2", "s3"}) EXPECT_TRUE(store->task(std::string("acp:desk:") + id)) << id;
    co_await client.peer->notify("_mobrel/session", session("s4"));
    // A notification has no reply to wait for, so the store is polled until s4 shows up.
    co_await eventually([&] { return store->task("acp:desk:s4").has_value(); }, "the session sent after the hello");
    // Checked last on purpose: s4 was sent well after s9 and has already arrived, so the absence
    // of s9 is not merely a matter of timing.
    EXPECT_FALSE(store->task("acp:desk:s9")) << "held notifications of a refused link are dropped";
  });
}

TEST_F(ReverseServerTest, ASilentLinkIsClosedAfterTheHelloTimeOut) {
  run([&]() -> Awaitable<void> {
    auto client = connect();
    co_await eventually([&] { return client.closed->load(); }, "the silent link to close");
    // The client seeing the close and the server dropping its record are separate events, so the
    // count is waited for as well.
    co_await eventually([&] { return server->openConnections() == 0; }, "the server to forget it");
  });
}

TEST_F(ReverseServerTest, StopClosesEveryOpenLink) {
  run([&]() -> Awaitable<void> {
    std::vector<Client> clients{connect(), connect(), connect()};
    // connect() can return before the server has accepted the link. Without this wait, stop()
    // might run before there are three links to close.
    co_await eventually([&] { return server->openConnections() == 3; }, "three open links");
    server->stop();
    co_await eventually([&] {
      return std::all_of(clients.begin(), clients.end(), [](const Client& c) { return c.closed->load(); });
    }, "every link closed");
  });
}

// A desktop agent on the ACP SDK connects back, says hello and then takes a phone task over
// its link: the hub's link-only agent can start tasks while the link grants newSession.
// A permission request line our parser refuses (a lone surrogate as JavaScript writes it,
// NaN and Infinity as Python's json.dumps does, nesting past our bound) from the link that
// drives its session is answered to its id at once, as one from the agent's own process is,
// and the session's task says why it was declined.
TEST_F(ReverseServerTest, APermissionRequestOurParserRefusesIsAnsweredAndItsTaskSaysWhy) {
  // Collects the raw bytes the link receives. A line may come in several pieces, so text is
  // appended and searched as a whole, under a mutex because two threads run the loop.
  struct Received {
    std::mutex mutex;
    std::string text;
    bool has(const std::string& part) {
      std::lock_guard lock(mutex);
      return text.find(part) != std::string::npos;
    }
  };
  // Each pair holds raw JSON text for the command and the phrase the note must contain. The last
  // opens 600 arrays, which is over the limit of 512 the message names.
  const std::pair<std::string, std::string> cases[] = {
      {R"("touch x \ud800")", "单独的代理项 \\ud800"},
      {"NaN", "JSON 没有的数 NaN"},
      {"-Infinity", "JSON 没有的数 -Infinity"},
      {std::string(600, '[') + std::string(600, ']'), "嵌套超过 512 层"},
  };
  run([&]() -> Awaitable<void> {
    auto received = std::make_shared<Received>();
    // Works on the bare connection without a JSON-RPC peer, so that malformed lines go out exactly
    // as written and answers can be compared as text.
    auto connection = kit::UnixSocketConnection::connect(io.get_executor(), socketPath);
    connection->start(
        [received](std::string bytes) {
          std::lock_guard lock(received->mutex);
          received->text += bytes;
        },
        [] {});
    connection->send(R"({"jsonrpc":"2.0","id":1,"method":"_mobrel/hello","params":)" + hello("desk").jsonText() + "}");
    co_await eventually([&] { return received->has(R"("accepted":true)"); }, "the hello's answer");
    // The session must be announced on this link first, so that the refused requests have a task
    // on which to leave their note.
    connection->send(R"({"jsonrpc":"2.0","method":"_mobrel/session","params":{"sessionId":"s1","cwd":"/work/desk"}})");
    co_await eventually([&] { return store->task("acp:desk:s1").has_value(); }, "the linked session");
    int id = 10;
    for (const auto& [command, why] : cases) {
      // Ids run from 11 to 14, apart from the hello's 1. Since received text is never cleared, a
      // fresh id keeps an earlier answer from satisfying a later case.
      ++id;
      connection->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"session/request_permission","params":{"sessionId":"s1","toolCall":{"toolCallId":"t)" +
                       std::to_string(id) + R"(","rawInput":{"command":)" + command +
                       R"(}},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},)"
                       R"({"optionId":"reject","name":"Reject","kind":"reject_once"}]}})");
      // Compared as text, so the order of keys counts. The id must be echoed although the line as
      // a whole could not be parsed.
      const std::string answer =
          R"({"error":{"code":-32602,"message":"看不懂的审批请求"},"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0"})";
      const std::string note =
          "Mobrel 拒绝了这次请求：Desk agent 发来的请求 Mobrel 读不了（" + why + "），没法让你看清批准会做什么";
      // The answer travels over the socket and the note goes to the store, so either may come
      // first; both are awaited together.
      co_await eventually(
          [&] {
            auto t = store->task("acp:desk:s1");
            return received->has(answer) && t && t->lastMessage == note;
          },
          "the answer and note of " + why);
      // The request is declined outright: nothing may be left on the task for the user to approve.
      EXPECT_FALSE(store->task("acp:desk:s1")->pendingRequest) << why;
    }
    connection->close();
  });
}

TEST_F(ReverseServerTest, AnSdkAgentConnectingBackTakesAPhoneTask) {
  const auto sdk = testing::sdkModule();
  const auto node = testing::nodeBinary();
  if (!sdk || !node) GTEST_SKIP() << "the pinned @agentclientprotocol/sdk@2.12.1 or node is missing: run scripts/setup";
  const auto script = (std::filesystem::path(MOBREL_ACP_SCRIPTED_AGENT).parent_path() / "reverse_link.mjs").string();
  const auto project = dir.path() / "proj";
  std::filesystem::create_directories(project);
  // The script learns the SDK module, the socket and the agent id through these variables, added
  // to the test process's own environment.
  auto environment = kit::AgentBinary::childEnvironment(
      *node, {{"MOBREL_ACP_SDK", *sdk}, {"MOBREL_ACP_SOCKET", socketPath}, {"MOBREL_ACP_LINK_ID", "desk"}},
      kit::AgentBinary::processEnvironment());
  codex::CodexSubprocessLauncher launcher(*node, {script}, environment, project);
  auto agent = launcher.launch(io.get_executor());
  run([&]() -> Awaitable<void> {
    std::string said;
    // Output may arrive in fragments, so chunks are joined until a full line is there. An empty
    // chunk value means no more output, and CO_REQUIRE then ends the test instead of looping.
    while (said.find('\n') == std::string::npos) {
      auto chunk = co_await agent->nextChunk();
      CO_REQUIRE(chunk.has_value());
      said += *chunk;
    }
    EXPECT_EQ(said, "{\"accepted\":true}\n");
    // The script's line shows that its hello was accepted; this call passes only if that link also
    // grants newSession.
    co_await hub->ensureCanStartTask("desk");
    const auto outcome = co_await hub->startTask("desk", project.string(), "text hello over the link", {});
    // The session part of the task id starts with "link-", which ties the new task to a session
    // opened over the link.
    EXPECT_THAT(outcome.taskId, ::testing::StartsWith("acp:desk:link-"));
    co_await eventually([&] {
      auto t = store->task(outcome.taskId);
      return t && t->status == protocol::TaskStatus::completed && t->lastMessage == "hello over the link";
    }, "the linked agent's answer");
    // Ends the child before waiting for its exit, so no agent process outlives the test.
    agent->terminate();
    (void)co_await agent->waitForExit();
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::acp
