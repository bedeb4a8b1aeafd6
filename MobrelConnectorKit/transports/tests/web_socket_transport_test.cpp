/*
 * Runs BeastWebSocketTransport against local test servers and checks what a connect sends, what it
 * refuses and how it fails. A failed attempt mostly surfaces as WebSocketHandshakeFailed, whose
 * status, timedOut and cancelled values tell the causes apart, while the server's request log
 * shows whether an upgrade, a follow-up probe or any credentials got through. Time-outs run on a
 * ManualClock that the tests advance by hand. The closing tests exercise pingWithTimeout on its
 * own, with plain callbacks in place of a socket.
 */
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"

#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelProtocol/protocol_version.hpp"
#include "MobrelConnectorKit/transports/loopback_peer.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/run_co.hpp"
#include "testing/test_websocket_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using mobrel::testing::eventually;
using mobrel::testing::runCo;
using mobrel::testing::TestCertificates;
using mobrel::testing::TestWebSocketServer;
using namespace std::chrono_literals;

// Awaits the operation and returns the caught error by value, so the caller can inspect it after
// the handler has ended. An exception of another type passes through unchanged.
template <class Error>
Awaitable<Error> expectThrows(Awaitable<void> operation) {
  try {
    co_await std::move(operation);
  } catch (const Error& error) {
    co_return error;
  }
  // Stands outside the try block, so it cannot be caught as the expected error even when Error is
  // a base of std::runtime_error.
  throw std::runtime_error("expected an error");
}

// Gives each test its own temporary folder, certificate authority and clock, plus helpers that
// build transports and servers on one io_context.
class WebSocketTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ws-test-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so the pattern holds the real folder name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    certificates_ = TestCertificates::make();
    certificates_.writeAuthority(dir_ / "ca.pem");
    clock_ = std::make_shared<ManualClock>();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The adjust function runs after the defaults are set, so a test can override any of them, the
  // trusted authority included.
  std::shared_ptr<BeastWebSocketTransport> transport(std::function<void(WebSocketTransportConfiguration&)> adjust = {}) {
    WebSocketTransportConfiguration config;
    config.trustedCertificates = dir_ / "ca.pem";
    config.clock = clock_;
    // Far away, so that advancing through pong time-outs never reaches it.
    config.requestTimeout = 1h;
    if (adjust) adjust(config);
    return std::make_shared<BeastWebSocketTransport>(io_.get_executor(), config);
  }

  std::unique_ptr<TestWebSocketServer> server(TestWebSocketServer::Options options) {
    return std::make_unique<TestWebSocketServer>(io_.get_executor(), std::move(options));
  }

  // The default path carries a query, which lets tests check that the whole target reaches the
  // server.
  std::string url(const TestWebSocketServer& s, std::string_view scheme, std::string_view host = "localhost",
                  std::string_view path = "/agent/ws?x=1") {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(s.port()) + std::string(path);
  }

  // Declared first and therefore destroyed last of the members; transports and servers are locals
  // of the tests and are gone before it.
  asio::io_context io_;
  fs::path dir_;
  TestCertificates certificates_;
  std::shared_ptr<ManualClock> clock_;
};

TEST_F(WebSocketTransportTest, ConnectsOverVerifiedTLSAndExchangesMessages) {
  // The spaces around the version are deliberate: the connection must report it trimmed, as "3.2".
  auto relay = server({.tls = certificates_, .protocolVersion = " 3.2 "});
  auto link = transport();
  runCo(io_, [&]() -> Awaitable<void> {
    std::map<std::string, std::string> headers{{"Authorization", "Bearer t0ken"}, {"X-Agent-Id", "a1"}};
    auto connection = co_await link->connect(url(*relay, "wss"), headers);
    EXPECT_EQ(connection->relayProtocolVersion(), "3.2");
    auto peer = co_await relay->nextPeer();

    co_await connection->send("hello");
    EXPECT_EQ(co_await peer->receive(), "hello");
    co_await peer->sendText("abc");
    // The literal is split so that the hex escape ends before the b; written together, \xffb would
    // be read as one escape. The byte 0xFF is not valid UTF-8.
    co_await peer->sendBinary(std::string("a\xff" "b", 3));
    auto beast = std::dynamic_pointer_cast<BeastWebSocketConnection>(connection);
    EXPECT_NE(beast, nullptr);
    if (!beast) co_return;
    // receiveData() takes a text message as well, not only a binary one.
    EXPECT_EQ(co_await beast->receiveData(), "abc");
    // receive() returns text, so the invalid byte comes out as U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(co_await connection->receive(), "a\xEF\xBF\xBD" "b");
    co_await connection->ping();
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end.
    co_await beast->sendData(std::string("\x00\x01", 2));
    EXPECT_EQ(co_await peer->receive(), std::string("\x00\x01", 2));

    co_await peer->close(4001, "revoked");
    // The peer's close reaches the caller as an exception from receive(), with code and reason
    // intact. The lambda is called on the spot; its closure lives until the whole co_await
    // expression ends, so its captures stay valid.
    const auto closed = co_await expectThrows<WebSocketClosed>([&]() -> Awaitable<void> {
      co_await connection->receive();
    }());
    EXPECT_EQ(closed, WebSocketClosed(4001, "revoked"));
  });
  const auto requests = relay->requests();
  // A single entry also shows that a successful connect sends no extra probe.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].upgrade);
  EXPECT_EQ(requests[0].target, "/agent/ws?x=1");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer t0ken");
  EXPECT_EQ(requests[0].headers.at("x-agent-id"), "a1");
  EXPECT_EQ(requests[0].headers.at("host"), "localhost:" + std::to_string(relay->port()));
}

TEST_F(WebSocketTransportTest, ACloseWithoutReasonHasAnEmptyReason) {
  auto relay = server({});
  auto link = transport();
  runCo(io_, [&]() -> Awaitable<void> {
    auto connection = co_await link->connect(url(*relay, "ws", "127.0.0.1"), {});
    auto peer = co_await relay->nextPeer();
    co_await peer->close(1000, "");
    const auto closed = co_await expectThrows<WebSocketClosed>([&]() -> Awaitable<void> {
      co_await connection->receive();
    }());
    EXPECT_EQ(closed, WebSocketClosed(1000, ""));
  });
}

TEST_F(WebSocketTransportTest, RefusesCertificatesItCannotVerify) {
  struct Case {
    std::string name;
    TestCertificates served;
    bool trustServedAuthority;  // otherwise the fixture's authority is trusted
  };
  const std::vector<Case> cases = {
      {"another host name", TestCertificates::make({"relay.example"}, {}), true},
      {"untrusted authority", TestCertificates::make(), false},
  };
  for (const auto& c : cases) {
    // Replaced for each case, because every served certificate comes from its own authority.
    c.served.writeAuthority(dir_ / "served-ca.pem");
    auto link = transport([&](WebSocketTransportConfiguration& config) {
      if (c.trustServedAuthority) config.trustedCertificates = dir_ / "served-ca.pem";
    });
    auto relay = server({.tls = c.served});
    const std::map<std::string, std::string> credentials{{"Authorization", "Bearer secret"}};
    runCo(io_, [&]() -> Awaitable<void> {
      const auto failure = co_await expectThrows<WebSocketHandshakeFailed>([&]() -> Awaitable<void> {
        co_await link->connect(url(*relay, "wss"), credentials);
      }());
      // No status, since TLS failed before any HTTP answer could be read.
      EXPECT_EQ(failure.status(), std::nullopt) << c.name;
    });
    // Neither the upgrade nor the probe handed the credentials to the server.
    for (const auto& request : relay->requests()) ADD_FAILURE() << c.name << ": request " << request.target;
  }
}

TEST_F(WebSocketTransportTest, PlainWebSocketIsOnlyForLoopback) {
  auto link = transport();
  // Sent as it stands, the line break in this value would begin a second header line, "Injected:
  // yes"; connect must refuse it.
  const std::map<std::string, std::string> injected{{"X-Bad", "a\r\nInjected: yes"}};
  runCo(io_, [&]() -> Awaitable<void> {
    const auto failure = co_await expectThrows<WebSocketHandshakeFailed>([&]() -> Awaitable<void> {
      co_await link->connect("ws://relay.example:80/agent/ws", {});
    }());
    EXPECT_EQ(failure.status(), std::nullopt);
    const auto header = co_await expectThrows<WebSocketHandshakeFailed>([&]() -> Awaitable<void> {
      co_await link->connect("wss://relay.example/agent/ws", injected);
    }());
    EXPECT_EQ(header.status(), std::nullopt);
  });
}

// When the server answers the upgrade with an HTTP error, that answer already supplies the status,
// so connect must pass it on and make no second request.
TEST_F(WebSocketTransportTest, ARefusedUpgradeCarriesItsStatus) {
  for (int status : {401, 409, 412}) {
    auto relay = server({.tls = certificates_, .upgradeStatus = status});
    auto link = transport();
    runCo(io_, [&]() -> Awaitable<void> {
      const auto failure = co_await expectThrows<WebSocketHandshakeFailed>([&]() -> Awaitable<void> {
        co_await link->connect(url(*relay, "wss"), {});
      }());
      EXPECT_EQ(failure.status(), status);
    });
    EXPECT_EQ(relay->requests().size(), 1u) << "no probe when the upgrade was answered";
  }
}

// A server that drops the upgrade leaves no status to report. Connect then sends an ordinary GET
// to the same target with the same headers and reports the status of that answer, here 401, as its
// own failure.
TEST_F(WebSocketTransportTest, AnUnansweredUpgradeIsProbedWithAPlainRequest) {
  struct Case {
    std::string scheme;
    bool tls;
  };
  for (const auto& c : std::vector<Case>{{"wss", true}, {"ws", false}}) {
    // Upgrades are dropped without an answer while plain requests get 401, so a 401 in the failure
    // can only come from the probe.
    TestWebSocketServer::Options options{.dropUpgrades = true, .plainStatus = 401};
    if (c.tls) options.tls = certificates_;
    auto relay = server(options);
    auto link = transport();
    const std::map<std::string, std::string> credentials{{"Authorization", "Bearer k"}};
    runCo(io_, [&]() -> Awaitable<void> {
      const auto failure = co_await expectThrows<WebSocketHandshakeFailed>([&]() -> Awaitable<void> {
        co_await link->connect(url(*relay, c.scheme, c.tls ? "localhost" : "127.0.0.1"), credentials);
      }());
      EXPECT_EQ(failure.status(), 401) << c.scheme;
      EXPECT_FALSE(failure.timedOut());
    });
    const auto requests = relay->requests();
    // The log holds the dropped upgrade first and the probe second.
    ASSERT_EQ(requests.size(), 2u) << c.scheme;
    EXPECT_FALSE(requests[1].upgrade);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/agent/ws?x=1");
    EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer k");
  }
}

TEST_F(WebSocketTransportTest, TheProbeDoesNotFollowRedirects) {
  auto relay = server({.tls = certificates_, .dropUpgrades = true, .plainStatus = 302,
                       .plainHeaders = {{"Location", "https://elsewhere.example/steal"}}});
  auto link = transport();
  const std::map<std::string, std::string> credentials{{"Authorization", "Bearer k"}};
  runCo(io_, [&]() -> Awaitable<void> {
    // The probe is called directly here, without a failed connect before it; the 302 itself is the
    // result, and its Location is left alone.
    const auto first = co_await link->probeStatus(url(*relay, "wss"), credentials);
    EXPECT_EQ(first, 302);
    // Any other scheme is probed with https: a TLS server answers it.
    EXPECT_EQ(co_await link->probeStatus(url(*relay, "custom"), {}), 302);
    // "WS" is not "ws": https against the TLS server works.
    EXPECT_EQ(co_await link->probeStatus(url(*relay, "WS"), {}), 302);
    EXPECT_EQ(co_await link->probeStatus("not a url", {}), std::nullopt);
  });
  // One request for each of the three usable URLs: the text that is not a URL sends nothing, and
  // no redirect adds another.
  EXPECT_EQ(relay->requests().size(), 3u);
}

// Connect finishes only after a first ping has been answered. This server accepts the upgrade and
// ignores pings, so the attempt must end in a time-out that still carries the status 101 of the
// upgrade.
TEST_F(WebSocketTransportTest, AServerThatNeverAnswersPingsTimesOutWithoutAProbe) {
  auto relay = server({.tls = certificates_, .answerPings = false});
  auto link = transport();
  runCo(io_, [&]() -> Awaitable<void> {
    // Runs as a task of its own, so the test can act as the server's side and move the clock while
    // connect is waiting.
    auto attempt = spawnTask(io_.get_executor(), [&]() -> Awaitable<void> {
      co_await link->connect(url(*relay, "wss"), {});
    });
    // Held open: a dropped peer would close the link, and the ping would fail on that close
    // instead of running out of time.
    auto peer = co_await relay->nextPeer();
    // The ping is out, so the client has read the upgrade answer.
    EXPECT_TRUE(co_await eventually([&] { return relay->unansweredBytes() > 0; }));
    // Each step passes the pong time-out once the ping is out.
    while (!attempt.done()) {
      // Advancing before anything sleeps would be lost on a wait that begins later.
      co_await clock_->waitForSleepers(1);
      clock_->advance(8s);
      // Waits for either outcome, because going back to waitForSleepers after the attempt has
      // ended could wait for a sleeper that never comes.
      co_await eventually([&] { return attempt.done() || clock_->sleepers() > 0; });
    }
    try {
      co_await attempt.wait();
      ADD_FAILURE() << "connected";
    } catch (const WebSocketHandshakeFailed& failure) {
      EXPECT_TRUE(failure.timedOut());
      EXPECT_EQ(failure.status(), 101);
    }
  });
  EXPECT_EQ(relay->requests().size(), 1u);
}

// Holding the upgrade back keeps connect in the phase before any ping. Eight seconds must be
// enough to end it there, although the configured request time-out is an hour.
TEST_F(WebSocketTransportTest, TheUpgradeWaitIsThePongTimeOutFromTheStart) {
  auto relay = server({.tls = certificates_, .holdUpgrades = true});
  auto link = transport();  // the request time-out is an hour away
  runCo(io_, [&]() -> Awaitable<void> {
    auto attempt = spawnTask(io_.get_executor(), [&]() -> Awaitable<void> {
      co_await link->connect(url(*relay, "wss"), {});
    });
    EXPECT_TRUE(co_await eventually([&] { return relay->requests().size() == 1; }));
    co_await clock_->waitForSleepers(1);
    clock_->advance(8s);
    EXPECT_TRUE(co_await eventually([&] { return attempt.done(); })) << "still waiting after 8 s";
    try {
      co_await attempt.wait();
      ADD_FAILURE() << "connected";
    } catch (const WebSocketHandshakeFailed& failure) {
      EXPECT_TRUE(failure.timedOut());
      // No status this time, unlike the 101 of an unanswered ping, because the upgrade itself was
      // never answered.
      EXPECT_EQ(failure.status(), std::nullopt);
    }
  });
  EXPECT_EQ(relay->requests().size(), 1u) << "a time-out costs no probe";
}

// The attempt is abandoned while its name is being resolved: nothing of it may reach the
// server afterwards, least of all the caller's credentials.
TEST_F(WebSocketTransportTest, AConnectCancelledWhileResolvingNeverUpgradesLater) {
  auto relay = server({});
  auto link = transport();
  const std::map<std::string, std::string> credentials{{"Authorization", "Bearer k"}};
  runCo(io_, [&]() -> Awaitable<void> {
    auto attempt = spawnTask(io_.get_executor(), [&]() -> Awaitable<void> {
      co_await link->connect(url(*relay, "ws"), credentials);
    });
    // Nothing is awaited between spawning and cancelling, so the attempt is stopped at its
    // earliest stage.
    attempt.cancel();
    try {
      co_await attempt.wait();
      ADD_FAILURE() << "connected";
    } catch (const WebSocketHandshakeFailed& failure) {
      EXPECT_TRUE(failure.cancelled());
    }
    // A whole connect after it: the abandoned one would have upgraded long before.
    auto fence = co_await link->connect(url(*relay, "ws"), {});
    (void)co_await relay->nextPeer();
    fence->close();
  });
  const auto requests = relay->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
}

TEST_F(WebSocketTransportTest, CredentialsGoOnlyToALoopbackListenerOfThisUser) {
  auto squatter = mobrel::testing::ForeignListener::start();
  if (!squatter) GTEST_SKIP() << "needs root to run a listener as another user";
  auto link = transport();
  runCo(io_, [&]() -> Awaitable<void> {
    const auto failure = co_await expectThrows<WebSocketHandshakeFailed>([&]() -> Awaitable<void> {
      co_await link->connect("ws://127.0.0.1:" + std::to_string(squatter->port()) + "/agent/ws",
                             {{"Authorization", "Bearer k"}});
    }());
    EXPECT_EQ(failure.status(), std::nullopt);
    bool foreign = false;
    try {
      // The failure wraps its cause as an exception_ptr, and rethrowing it is the way to find out
      // its type and read the owner.
      std::rethrow_exception(failure.underlying());
    } catch (const ForeignLoopbackPeer& peer) {
      foreign = true;
      EXPECT_EQ(peer.owner(), squatter->owner());
    } catch (...) {
    }
    EXPECT_TRUE(foreign) << failure.what();
    // The status probe carries the same credentials: refused the same way.
    EXPECT_EQ(co_await link->probeStatus("ws://127.0.0.1:" + std::to_string(squatter->port()) + "/agent/ws",
                                         {{"Authorization", "Bearer k"}}),
              std::nullopt);
  });
}

TEST_F(WebSocketTransportTest, ChecksTheRelayProtocolVersion) {
  struct Case {
    std::optional<std::string> version;
    std::optional<protocol::ProtocolIncompatibility> problem;
  };
  // A relay that names no version is treated like one that is too old. "3.10" must pass as a later
  // minor version of 3 and be reported unchanged.
  const std::vector<Case> cases = {{std::nullopt, protocol::ProtocolIncompatibility::relayOutdated},
                                   {"2.9", protocol::ProtocolIncompatibility::relayOutdated},
                                   {"3.0", std::nullopt},
                                   {"3.10", std::nullopt}};
  for (const auto& c : cases) {
    auto relay = server({.protocolVersion = c.version});
    auto link = transport();
    runCo(io_, [&]() -> Awaitable<void> {
      try {
        auto connection = co_await link->connect(url(*relay, "ws", "127.0.0.1"), {});
        // Reaching this line means connect succeeded, so the case must be one that expects no
        // problem.
        EXPECT_FALSE(c.problem) << c.version.value_or("none");
        EXPECT_EQ(connection->relayProtocolVersion(), c.version);
        connection->close();
      } catch (const protocol::ProtocolIncompatibilityError& error) {
        // Comparing as optionals also fails a case that expected no problem but got an error.
        EXPECT_EQ(std::optional(error.reason()), c.problem) << c.version.value_or("none");
      }
    });
  }
  // Links that are not to the relay skip the check.
  auto gateway = server({.protocolVersion = std::nullopt});
  auto link = transport([](WebSocketTransportConfiguration& c) { c.checkRelayProtocol = false; });
  runCo(io_, [&]() -> Awaitable<void> {
    // An IPv4-mapped IPv6 address counts as loopback too, so plain ws is allowed. The brackets
    // keep its colons apart from the one before the port.
    auto connection = co_await link->connect(url(*gateway, "ws", "[::ffff:127.0.0.1]"), {});
    EXPECT_EQ(connection->relayProtocolVersion(), std::nullopt);
    connection->close();
  });
}

TEST_F(WebSocketTransportTest, CloseEndsAPendingReceive) {
  auto relay = server({});
  auto link = transport();
  runCo(io_, [&]() -> Awaitable<void> {
    auto connection = co_await link->connect(url(*relay, "ws", "127.0.0.1"), {});
    // The receive needs its own task, because awaiting it here would block the close that is meant
    // to end it.
    auto pending = spawnTask(io_.get_executor(), [&]() -> Awaitable<std::string> { co_return co_await connection->receive(); });
    connection->close();
    // Closing twice must do no harm.
    connection->close();
    try {
      co_await pending.wait();
      ADD_FAILURE() << "received after close";
    } catch (const std::exception&) {
    }
    // A closed connection refuses to send by throwing instead of dropping the message silently.
    EXPECT_THROW(co_await connection->send("late"), std::exception);
  });
}

// ---- The generic ping wait ----

TEST(PingWithTimeout, TheFirstOutcomeWins) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  runCo(io, [&]() -> Awaitable<void> {
    // A pong in time.
    std::atomic<int> cancels{0};
    // The pong arrives inside the send callback, before the wait has had a chance to begin; the
    // call must still return normally and leave the cancel callback alone.
    co_await pingWithTimeout(clock, 8s, [&] { ++cancels; }, [](auto done) { done(nullptr); });
    EXPECT_EQ(cancels, 0);

    // An error from the ping itself.
    try {
      // A ping that fails by itself passes its error on unchanged, and there is nothing left to
      // cancel.
      co_await pingWithTimeout(clock, 8s, [&] { ++cancels; },
                               [](auto done) { done(std::make_exception_ptr(std::runtime_error("gone"))); });
      ADD_FAILURE();
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "gone");
    }
    EXPECT_EQ(cancels, 0);

    // No pong: the time-out wins, cancels once, and a late pong changes nothing.
    std::function<void(std::exception_ptr)> late;
    auto waiting = spawnTask(io.get_executor(), [&]() -> Awaitable<void> {
      co_await pingWithTimeout(clock, 8s, [&] { ++cancels; }, [&](auto done) { late = done; });
    });
    co_await clock->waitForSleepers(1);
    // 7 s is short of the 8 s limit, so the wait goes on; the next second reaches the limit
    // exactly and ends it.
    clock->advance(7s);
    EXPECT_FALSE(waiting.done());
    clock->advance(1s);
    try {
      co_await waiting.wait();
      ADD_FAILURE();
    } catch (const boost::system::system_error& error) {
      EXPECT_EQ(error.code(), asio::error::timed_out);
    }
    // Calling the callback after the wait has ended must neither crash nor cancel a second time.
    late(nullptr);
    EXPECT_EQ(cancels, 1);
  });
}

TEST(PingWithTimeout, CancellingTheCallerFailsAtOnce) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  runCo(io, [&]() -> Awaitable<void> {
    std::atomic<int> cancels{0};
    std::atomic<int> sends{0};
    auto waiting = spawnTask(io.get_executor(), [&]() -> Awaitable<void> {
      std::function<void()> onCancel = [&] { ++cancels; };
      // Counts the ping but never completes it. As the clock is not advanced either, only the
      // cancellation can end the wait.
      std::function<void(std::function<void(std::exception_ptr)>)> send = [&](auto) { ++sends; };
      co_await pingWithTimeout(clock, 8s, std::move(onCancel), std::move(send));
    });
    // Makes sure the time-out is already running, so the cancellation hits the middle of the wait
    // and not its start.
    co_await clock->waitForSleepers(1);
    waiting.cancel();
    try {
      co_await waiting.wait();
      ADD_FAILURE();
    } catch (const boost::system::system_error& error) {
      // Distinguishes the caller's cancellation from a time-out, which reports timed_out.
      EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(sends, 1);
    // The sleep behind the time-out must end as well; left alone, it would stay on the clock after
    // its caller is gone.
    EXPECT_TRUE(co_await eventually([&] { return clock->sleepers() == 0; }));
  });
}

}  // namespace
}  // namespace mobrel::kit
