// The client against a scripted app-server that is a real child process on real pipes: what
// the real Codex cannot be made to do on demand.
#include "connectors/codex/codex_app_server.hpp"

#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

using kit::Awaitable;
using Event = CodexAppServerEvent;

// Drives the client through one event stream. The helpers below pop events and throw away those
// they don't want, so a test must wait for things in the order they arrive: an event skipped by
// one helper is gone for the next.
class CodexFakeAppServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef MOBREL_FAKE_CODEX_APP_SERVER
    GTEST_SKIP() << "the scripted fake app-server was not built";
#else
    auto launcher = std::make_shared<CodexSubprocessLauncher>(MOBREL_FAKE_CODEX_APP_SERVER, std::vector<std::string>{});
    client = std::make_unique<CodexAppServer>(io.get_executor(), launcher, config, kit::RealClock::shared());
#endif
  }

  // Stops the client while the loop still runs, so that its tasks end and release it.
  void TearDown() override {
    // GoogleTest calls TearDown even after a skip in SetUp, and then there is no client to stop.
    if (!client) return;
    mobrel::testing::runCo(io, [this]() -> Awaitable<void> { co_await client->stop(); });
    client.reset();
    // Until the stopped child has been reaped: its tasks end, nothing is left parked.
    io.restart();
    // The context has to be restarted first, because a stopped one returns from run_for at once.
    // The call returns as soon as no work is left, so the timeout is an upper bound and not a
    // fixed wait.
    io.run_for(mobrel::testing::kTestTimeout);
  }

  void run(std::function<Awaitable<void>()> body) { mobrel::testing::runCo(io, std::move(body), {.threads = 2}); }

  Awaitable<void> start() {
    // Subscribes before activating so that the first Ready cannot slip past. Events ahead of Ready
    // are dropped.
    events = co_await client->events();
    co_await client->activate();
    for (;;) {
      Event event = co_await next();
      if (std::holds_alternative<Event::Ready>(event.value)) co_return;
    }
  }

  Awaitable<Event> next() {
    auto event = co_await events->pop();
    // An ended stream becomes an exception; otherwise the endless loops in the helpers built on
    // next() would have no way out.
    if (!event) throw std::runtime_error("the event stream ended");
    co_return std::move(*event);
  }

  // The next notification of that method, skipping others.
  Awaitable<CodexNotification> notification(std::string_view method) {
    for (;;) {
      Event event = co_await next();
      if (auto* n = std::get_if<Event::Notification>(&event.value); n != nullptr && n->notification.method() == method) {
        co_return n->notification;
      }
    }
  }

  // Gives the requests in arrival order and discards notifications met on the way.
  Awaitable<std::vector<CodexServerRequest>> serverRequests(std::size_t count) {
    std::vector<CodexServerRequest> out;
    while (out.size() < count) {
      Event event = co_await next();
      if (auto* r = std::get_if<Event::ServerRequest>(&event.value)) out.push_back(r->request);
    }
    co_return out;
  }

  // What the fake reported receiving from the client.
  Awaitable<JSONValue> received() {
    const CodexNotification n = co_await notification("fake/received");
    // Needs a notification that parsed as Other and carries "message". The value is copied out
    // because n dies with this coroutine.
    co_return *std::get<CodexNotification::Other>(n.value).params["message"];
  }

  boost::asio::io_context io;
  CodexAppServer::Configuration config{.requestTimeout = 20, .restartDelay = 0.05, .exitGrace = 0.2};
  // Declared after io, so it is destroyed before the context whose executor it was given.
  std::unique_ptr<CodexAppServer> client;
  CodexAppServer::EventStream events;
};

TEST_F(CodexFakeAppServerTest, TextIdsAreAnsweredWithTheSameText) {
  run([&]() -> Awaitable<void> {
    co_await start();
    (void)co_await client->request("fake/serverRequests", JSONValue::parse(R"({"count":1,"textIds":true})"));
    const auto requests = co_await serverRequests(1);
    EXPECT_EQ(requests[0].id, CodexRequestID::text("req-1000"));
    co_await client->respond(requests[0].key, JSONValue::parse(R"({"decision":"accept"})"));
    // The id goes back as a JSON string. Answering is done by the request's key, while the wire
    // carries the server's own id.
    EXPECT_EQ(co_await received(), JSONValue::parse(R"({"id":"req-1000","result":{"decision":"accept"}})"));
    co_await client->stop();
  });
}

TEST_F(CodexFakeAppServerTest, TheRequestPushedOutByThe65thIsRefused) {
  run([&]() -> Awaitable<void> {
    co_await start();
    (void)co_await client->request("fake/serverRequests", JSONValue::parse(R"({"count":65})"));
    (void)co_await serverRequests(65);
    // Read after the 65 requests, since serverRequests would have swallowed this notification had
    // it come earlier in the stream.
    const JSONValue refusal = co_await received();
    // The fake numbers from 1000, so 65 requests are 1000 to 1064. The oldest, 1000, is refused
    // and 1001 to 1064 stay pending, which makes 64.
    EXPECT_EQ(refusal["id"]->int64Value(), 1000);
    EXPECT_EQ(refusal.lookup({"error", "code"})->int64Value(), CodexAppServer::kEvictedRequestCode);
    const auto pending = co_await client->pendingServerRequests();
    EXPECT_EQ(pending.size(), 64u);
    // A plain check with co_return, because the ASSERT macros expand to a return statement, which
    // a coroutine may not contain. Without it front() and back() could run on an empty list.
    if (pending.size() != 64u) co_return;
    EXPECT_EQ(pending.front().id, CodexRequestID::number(1001));
    EXPECT_EQ(pending.back().id, CodexRequestID::number(1064));
    co_await client->stop();
  });
}

TEST_F(CodexFakeAppServerTest, GarbageAndAnOverLongLineAreDroppedAndTheNextLineIsHandled) {
  run([&]() -> Awaitable<void> {
    co_await start();
    // 17 MiB in one line: over the 16 MiB limit, streamed in 64 KiB pieces.
    const JSONValue answer = co_await client->request("fake/garbage", JSONValue::parse(R"({"bytes":17825792})"));
    EXPECT_EQ(answer, JSONValue::parse(R"({"garbage":true})"));
    // The echo shows that reading has picked up again at a line boundary. Params left out of the
    // call arrive as null.
    EXPECT_EQ(co_await client->request("ping"), JSONValue::parse(R"({"method":"ping","params":null})"));
    co_await client->stop();
  });
}

TEST_F(CodexFakeAppServerTest, LargeIntegerIdsAndParamsComeBackUnchanged) {
  run([&]() -> Awaitable<void> {
    co_await start();
    (void)co_await client->request("fake/bigIds");
    const auto requests = co_await serverRequests(1);
    // This is 2^64 - 1: too big for a signed 64-bit integer, and a double would round it.
    EXPECT_EQ(requests[0].id.logDescription(), "#18446744073709551615");
    co_await client->respond(requests[0].key, *requests[0].params["n"]);
    const JSONValue echoed = co_await received();
    // Compared as text, so that a rounded or reformatted number cannot pass as equal.
    EXPECT_EQ(echoed.jsonText(), R"({"id":18446744073709551615,"result":18446744073709551615})");
    co_await client->stop();
  });
}

TEST_F(CodexFakeAppServerTest, AnExitKeepsTheLastLinesAndReportsTheStderrReasonThenRestarts) {
  run([&]() -> Awaitable<void> {
    co_await start();
    auto body = [this]() -> Awaitable<JSONValue> {
      // Two stderr lines: the reason expected below is the last one with its surrounding spaces
      // trimmed.
      co_return co_await client->request("fake/exit", JSONValue::parse(R"({"status":3,"stderr":"warming up\n  fatal: config broken  \n"})"));
    };
    // Spawned rather than awaited here, because the request ends with the process and the test
    // must read events meanwhile.
    auto doomed = kit::spawnTask(io.get_executor(), std::move(body));
    (void)co_await notification("fake/bye");  // written just before the exit, still delivered
    // Uses next() and not a skipping loop: the exit has to be the very next event after the
    // farewell.
    Event event = co_await next();
    EXPECT_TRUE(std::holds_alternative<Event::Exited>(event.value));
    if (!std::holds_alternative<Event::Exited>(event.value)) co_return;
    const auto& exited = std::get<Event::Exited>(event.value);
    EXPECT_EQ(exited.exit, (CodexProcessExit{3, "fatal: config broken"}));
    EXPECT_EQ(exited.restartingIn, 0.05);
    try {
      (void)co_await doomed.wait();
      ADD_FAILURE() << "the request survived the exit";
    } catch (const CodexAppServerError& e) {
      EXPECT_EQ(e.reason(), CodexAppServerError::Reason::processExited);
    }
    for (;;) {
      Event again = co_await next();
      if (auto* ready = std::get_if<Event::Ready>(&again.value)) {
        // The second generation proves that this Ready belongs to the restarted child.
        EXPECT_EQ(ready->generation, 2);
        break;
      }
    }
    co_await client->stop();
  });
}

TEST_F(CodexFakeAppServerTest, AServerThatClosesItsOutputButIgnoresTerminationIsKilled) {
  run([&]() -> Awaitable<void> {
    co_await start();
    (void)co_await client->request("fake/closeStdout", JSONValue::parse(R"({"ignoreTerm":true})"));
    for (;;) {
      Event event = co_await next();
      if (auto* exited = std::get_if<Event::Exited>(&event.value)) {
        // A child ended by a signal reports the signal's number as its status. SIGKILL is the one
        // expected because a process cannot ignore it.
        EXPECT_EQ(exited->exit.status, SIGKILL);
        break;
      }
    }
    co_await client->stop();
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
