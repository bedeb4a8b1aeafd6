/*
 * Drives an OpenClawGateway over loopback WebSocket links and checks what it sends, how it fails
 * and which event ends its stream. The typical test starts a FakeOpenClawGateway with scripted
 * replies, builds a gateway on that fake's port and runs a coroutine on the fixture's io_context
 * through testing::runCo. Inside it the order is connect, then requests, then close or a forced
 * disconnect, then draining the events. A gateway connects once, so each scenario builds its own.
 * The fake's recorded requests are read after the coroutine is done.
 */
#include "connectors/openclaw/openclaw_gateway.hpp"

#include "testing/connector_test_support.hpp"
#include "testing/fake_openclaw_gateway.hpp"
#include "testing/loopback_port.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/run_co.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace mobrel::connectors::openclaw {
namespace MOBREL_UNITY_ID {

using kit::Awaitable;
using kit::JSONValue;
using testing::FakeOpenClawGateway;
using Kind = OpenClawGatewayError::Kind;

class OpenClawGatewayTest : public ::testing::Test {
 protected:
  // Lets closed links and the fakes' loops finish.
  void TearDown() override {
    // A stopped io_context returns from run_for at once, so without the restart the remaining
    // handlers would not run here.
    io.restart();
    io.run_for(std::chrono::milliseconds(300));
  }
  // Timeouts are in seconds and short, so that a test that waits one out stays quick; a test that
  // needs longer passes its own timeout to request().
  OpenClawGateway::Configuration configuration(int port) {
    OpenClawGateway::Configuration c;
    c.url = "ws://127.0.0.1:" + std::to_string(port);
    c.token = "tok";
    c.clientVersion = "1.2.3";
    // The test without a challenge measures this wait: it expects connect() to take at least 250
    // ms, which leaves 50 ms of slack below 0.3 s.
    c.challengeTimeout = 0.3;
    c.connectTimeout = 1;
    c.requestTimeout = 1;
    c.pingInterval = 0;
    return c;
  }
  std::shared_ptr<OpenClawGateway> gateway(int port) {
    return OpenClawGateway::create(io.get_executor(), transport, configuration(port));
  }
  // Turns an expected throw into a value the test can compare. Any other exception type passes
  // through and fails the test.
  template <class T>
  static Awaitable<OpenClawGatewayError> failure(Awaitable<T> operation) {
    try {
      (void)co_await std::move(operation);
    } catch (const OpenClawGatewayError& error) {
      co_return error;
    }
    // Reached when nothing was thrown. The kind here equals that of a refused request, so checking
    // the message as well is what tells the two apart.
    co_return OpenClawGatewayError(Kind::requestFailed, std::nullopt, "<no error>");
  }
  // Reads events until the stream ends; returns the disconnect reason.
  static Awaitable<std::string> disconnectReason(std::shared_ptr<OpenClawGateway> gateway) {
    std::string reason = "<none>";
    while (auto event = co_await gateway->nextEvent()) {
      if (event->kind == OpenClawGateway::Event::Kind::disconnected) reason = event->reason;
    }
    co_return reason;
  }

  // Must stay above transport: members are initialized in declaration order and transport takes
  // its executor from io. Destruction runs in reverse, so transport releases its pointer while io
  // still exists.
  boost::asio::io_context io;
  std::shared_ptr<kit::WebSocketTransport> transport = makeOpenClawWebSocketTransport(io.get_executor());
};

TEST_F(OpenClawGatewayTest, HandshakeSendsTheConnectRequestAndCarriesRequests) {
  FakeOpenClawGateway fake(io.get_executor(), {.challenges = 2});
  fake.on("chat.history", [](const JSONValue& params) { return FakeOpenClawGateway::ok(params); });
  fake.on("sessions.list", [](const JSONValue&) { return FakeOpenClawGateway::Reply{.ok = true}; });
  fake.on("bad", [](const JSONValue&) { return FakeOpenClawGateway::Reply{.ok = false}; });
  testing::runCo(io, [&]() -> Awaitable<void> {
    auto gw = gateway(fake.port());
    auto hello = co_await gw->connect();
    EXPECT_EQ(*hello["type"]->stringValue(), "hello-ok");
    EXPECT_TRUE(gw->isConnected());
    // The handler returns its params as the payload, so equality here covers both directions: the
    // params arrive unchanged and the payload comes back unchanged.
    auto echoed = co_await gw->request("chat.history", JSONValue::object({{"sessionKey", "k"}, {"limit", 16}}));
    EXPECT_EQ(echoed, JSONValue::object({{"sessionKey", "k"}, {"limit", 16}}));
    EXPECT_EQ(co_await gw->request("sessions.list", std::nullopt), JSONValue());  // ok without payload: null
    auto error = co_await failure(gw->request("bad", JSONValue::object()));
    // The fake's reply has ok=false and no error details. The code is then an empty string rather
    // than nullopt, and the message is empty too.
    EXPECT_EQ(error, OpenClawGatewayError(Kind::requestFailed, std::string(""), ""));
    // A second connect is refused.
    EXPECT_EQ((co_await failure(gw->connect())).message(), "OpenClaw Gateway 连接已经用过，需要重新建立");
    co_await gw->close();
    // The event queued by close() can still be read afterwards; the stream ends after it.
    EXPECT_EQ(co_await disconnectReason(gw), "连接已关闭");
    EXPECT_EQ((co_await failure(gw->request("x", std::nullopt))).message(), "OpenClaw Gateway 没有连上");
  });
  auto requests = fake.requests();
  // Must be an ASSERT, since requests[0] below would be out of range on an empty list.
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "connect");
  EXPECT_EQ(*requests[0].frame["id"]->stringValue(), "mobrel-1");
  const auto& params = requests[0].params;
  EXPECT_EQ(*params["minProtocol"], JSONValue(4));
  EXPECT_EQ(*params.lookup({"client", "id"}), JSONValue("gateway-client"));
  EXPECT_EQ(*params.lookup({"client", "mode"}), JSONValue("backend"));
  EXPECT_EQ(*params.lookup({"client", "version"}), JSONValue("1.2.3"));
  EXPECT_EQ(*params["userAgent"], JSONValue("mobrel/1.2.3"));
  EXPECT_EQ(*params["role"], JSONValue("operator"));
  EXPECT_EQ(*params["scopes"], JSONValue::array({"operator.read", "operator.write", "operator.approvals", "operator.admin"}));
  EXPECT_EQ(*params["caps"], JSONValue::array({"tool-events", "exec-approvals"}));
  EXPECT_EQ(*params["auth"], JSONValue::object({{"token", "tok"}}));
  // Looking up an absent key gives a null pointer, so this checks that no device entry is sent at
  // all.
  EXPECT_EQ(params["device"], nullptr);
  // Only one connect although two challenges came.
  EXPECT_EQ(fake.count("connect"), 1u);
}

TEST_F(OpenClawGatewayTest, WithoutAChallengeConnectGoesOutAfterTheWaitAndIntegerIdsMatch) {
  FakeOpenClawGateway fake(io.get_executor(), {.challenges = 0, .integerIds = true});
  fake.on("ping.me", [](const JSONValue&) { return FakeOpenClawGateway::ok("pong"); });
  testing::runCo(io, [&]() -> Awaitable<void> {
    auto gw = gateway(fake.port());
    const auto started = std::chrono::steady_clock::now();
    co_await gw->connect();
    // Proves that connect() really waited for a challenge before sending its request. Just a lower
    // bound is checked, so a slow machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    EXPECT_EQ(co_await gw->request("ping.me", std::nullopt), JSONValue("pong"));
    co_await gw->close();
  });
}

TEST_F(OpenClawGatewayTest, HandshakeFailures) {
  using Connect = FakeOpenClawGateway::Options::Connect;
  // One way for the handshake to fail and the error it must give. An empty message is filled in
  // inside the loop, because it contains the port of a fake that does not exist yet.
  struct Case {
    FakeOpenClawGateway::Options options;
    Kind kind;
    std::string message;
    std::optional<std::string> code;
  };
  std::vector<Case> cases{
      {{.connect = Connect::refuse}, Kind::rejected, "OpenClaw Gateway 拒绝了连接：unauthorized: gateway token mismatch",
       "INVALID_REQUEST"},
      {{.helloProtocol = 3}, Kind::protocolMismatch,
       "OpenClaw Gateway 的协议版本是 v3，Mobrel 只支持 v4，请升级两边中较旧的一方", std::nullopt},
      {{.connect = Connect::noAnswer}, Kind::timedOut, "", std::nullopt},
      {{.connect = Connect::drop}, Kind::unreachable, "", std::nullopt},
  };
  for (auto& c : cases) {
    FakeOpenClawGateway fake(io.get_executor(), c.options);
    const std::string address = "127.0.0.1:" + std::to_string(fake.port());
    if (c.kind == Kind::timedOut) c.message = "OpenClaw Gateway 握手超时（" + address + "）";
    if (c.kind == Kind::unreachable) c.message = "连不上 OpenClaw Gateway（" + address + "）";
    testing::runCo(io, [&]() -> Awaitable<void> {
      auto gw = gateway(fake.port());
      auto error = co_await failure(gw->connect());
      EXPECT_EQ(error.kind(), c.kind) << c.message;
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.code(), c.code);
      // A failed handshake leaves the gateway closed, not ready for another try.
      EXPECT_EQ(gw->state(), OpenClawGateway::State::closed);
      const auto reason = co_await disconnectReason(gw);
      // A dropped link may be noticed as a close frame with code 1011, as a broken connection or
      // as an ordinary close, so any of the three texts passes. For a rejected handshake the
      // reason is left unchecked.
      if (c.kind == Kind::unreachable) {
        EXPECT_TRUE(reason == "连接被关闭（1011）" || reason == "连接中断" || reason == "连接已关闭") << reason;
      } else if (c.kind != Kind::rejected) {
        EXPECT_EQ(reason, "连接已关闭");
      }
    });
    // Lets the next case run on the same io_context after this one's run has ended.
    io.restart();
  }
}

TEST_F(OpenClawGatewayTest, NothingListeningIsUnreachable) {
  const int port = testing::unusedLoopbackPort();  // nothing listens there
  testing::runCo(io, [&]() -> Awaitable<void> {
    auto gw = gateway(port);
    auto error = co_await failure(gw->connect());
    EXPECT_EQ(error.kind(), Kind::unreachable);
    EXPECT_EQ(error.message(), "连不上 OpenClaw Gateway（127.0.0.1:" + std::to_string(port) + "）");
    EXPECT_EQ(co_await disconnectReason(gw), "连接失败");
  });
}

TEST_F(OpenClawGatewayTest, TheTokenNeverGoesToAnotherUsersListener) {
  // The listener accepts connections, so the failure below cannot come from a refused connection.
  // A refusal would give the same kind, which is why the message text is checked too.
  auto squatter = testing::ForeignListener::start({.accepts = true});
  if (!squatter) GTEST_SKIP() << "cannot run a listener as another user here (needs root)";
  testing::runCo(io, [&]() -> Awaitable<void> {
    auto gw = gateway(squatter->port());
    auto error = co_await failure(gw->connect());
    EXPECT_EQ(error.kind(), Kind::unreachable);
    EXPECT_NE(error.message().find("不是这个用户的程序在监听"), std::string::npos) << error.message();
  });
  EXPECT_EQ(squatter->received().find("tok"), std::string::npos);
  EXPECT_EQ(squatter->received(), "");  // not even the upgrade request
}

TEST_F(OpenClawGatewayTest, TimeoutsAndALateAnswer) {
  FakeOpenClawGateway fake(io.get_executor(), {});
  fake.on("slow", [](const JSONValue&) { return FakeOpenClawGateway::Reply{.never = true}; });
  testing::runCo(io, [&]() -> Awaitable<void> {
    auto gw = gateway(fake.port());
    co_await gw->connect();
    // The 0.6 overrides the configured request timeout of 1 second. The message gives whole
    // seconds, and 0.6 appears as 1, not 0.
    auto error = co_await failure(gw->request("slow", std::nullopt, 0.6));
    EXPECT_EQ(error.kind(), Kind::timedOut);
    EXPECT_EQ(error.message(), "OpenClaw Gateway 在 1 秒内没有回应 slow");
    // A response for the timed-out id is dropped; the gateway goes on.
    co_await fake.sendRaw(R"({"type":"res","id":"mobrel-2","ok":true,"payload":1})");
    co_await fake.sendRaw("not json");
    // A request frame coming from the gateway side is ignored just like the text that is not JSON:
    // the next request still gets its answer.
    co_await fake.sendRaw(R"({"type":"req","id":"x","method":"y"})");
    EXPECT_EQ(co_await gw->request("fast", std::nullopt), JSONValue::object());
    co_await gw->close();
  });
}

TEST_F(OpenClawGatewayTest, ClosedByTheGatewayFailsEverythingOutstanding) {
  // With a reason, the disconnect text holds code and reason; with an empty one, the code stands
  // alone without a trailing colon.
  for (std::string reason : {std::string("going away"), std::string()}) {
    FakeOpenClawGateway fake(io.get_executor(), {});
    fake.on("slow", [](const JSONValue&) { return FakeOpenClawGateway::Reply{.never = true}; });
    testing::runCo(io, [&]() -> Awaitable<void> {
      auto gw = gateway(fake.port());
      co_await gw->connect();
      co_await fake.emit("tick", JSONValue::object({{"ts", 1}}));
      auto first = co_await gw->nextEvent();
      EXPECT_EQ(first->name, "tick");
      std::vector<kit::SpawnedTask<std::string>> waits;
      for (int i = 0; i < 3; ++i) {
        // Each task captures the shared_ptr by value and so keeps the gateway alive. The 10 second
        // timeout is far longer than the test needs, so the disconnect ends the wait, not the
        // timer.
        waits.push_back(kit::spawnTask(io.get_executor(), [gw]() -> Awaitable<std::string> {
          co_return (co_await failure(gw->request("slow", std::nullopt, 10))).message();
        }));
      }
      // The close must wait until the fake has seen all three. A request made after the link is
      // gone fails with a different text, the "没有连上" one.
      co_await testing::eventually([&] { return fake.count("slow") == 3; }, "three requests");
      co_await fake.closeCurrent(1001, reason);
      for (auto& wait : waits) EXPECT_EQ(co_await wait.wait(), "OpenClaw Gateway 连接已断开");
      EXPECT_EQ(co_await disconnectReason(gw), reason.empty() ? "连接被关闭（1001）" : "连接被关闭（1001：going away）");
      co_await gw->close();  // a second shutdown adds nothing
      EXPECT_EQ(co_await gw->nextEvent(), std::nullopt);
    });
    io.restart();
  }
}

TEST_F(OpenClawGatewayTest, AnEmptyClientVersion) {
  // Port 1 is never contacted: the test builds the connect parameters without calling connect().
  auto c = configuration(1);
  c.clientVersion = "";
  c.token.reset();
  auto gw = OpenClawGateway::create(io.get_executor(), transport, c);
  auto params = gw->connectParams();
  EXPECT_EQ(*params.lookup({"client", "version"}), JSONValue("0.0.0"));
  // The 0.0.0 fallback applies to the client version field; the user agent keeps the empty version
  // as it is.
  EXPECT_EQ(*params["userAgent"], JSONValue("mobrel/"));
  // Without a token the auth entry is left out instead of being sent empty.
  EXPECT_EQ(params["auth"], nullptr);
  EXPECT_EQ(gw->address(), "127.0.0.1:1");
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::openclaw
