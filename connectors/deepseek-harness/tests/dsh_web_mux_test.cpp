#include "connectors/deepseek-harness/dsh_web_mux.hpp"
#include "connectors/deepseek-harness/tests/dsh_test_support.hpp"

#include "MobrelConnectorKit/transports/http_client.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "testing/fake_dsh_web_host.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

namespace mobrel::connectors::dsh {
namespace MOBREL_UNITY_ID {

using kit::JSONValue;
using testing::FakeDshWebHost;
using Reply = FakeDshWebHost::Reply;

FakeDshWebHost::Key testKey() {
  FakeDshWebHost::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(7 * i);
  return key;
}

class DshWebMuxTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::shared_ptr<FakeDshWebHost> host;
  std::shared_ptr<kit::BeastWebSocketTransport> transport;

  void start(FakeDshWebHost::Options options = {}) {
    options.key = testKey();
    host = FakeDshWebHost::start(io.get_executor(), options, [](const auto&, std::size_t) { return Reply::okWithoutValue(); });
  }
  void SetUp() override {
    kit::WebSocketTransportConfiguration config;
    config.checkRelayProtocol = false;
    transport = std::make_shared<kit::BeastWebSocketTransport>(io.get_executor(), config);
  }
  void TearDown() override {
    if (host) host->stop();
  }
  DshWebClient client(int port) {
    DshWebSecret::Bytes bytes{};
    const auto key = testKey();
    std::copy(key.begin(), key.end(), bytes.begin());
    return DshWebClient(DshWebEndpoint{port}, DshWebSecret::adopt(bytes), nullptr,
                        [] { return std::chrono::system_clock::now(); });
  }
  std::shared_ptr<DshWebMux> mux() { return client(host->port()).makeMux(io.get_executor(), transport); }
  void run(std::function<kit::Awaitable<void>()> body) { testing::runCo(io, std::move(body)); }

  // Closes the mux and waits until both ends have let the link go.
  kit::Awaitable<void> closeAndSettle(const std::shared_ptr<DshWebMux>& m) {
    co_await m->close();
    EXPECT_TRUE(co_await testing::eventually([&] { return host->openLinks() == 0; }));
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(50));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // The frames the host received of a type.
  std::vector<JSONValue> framesOf(const char* type) {
    std::vector<JSONValue> out;
    for (auto& frame : host->muxFrames()) {
      if (frame["type"] != nullptr && *frame["type"] == JSONValue(type)) out.push_back(frame);
    }
    return out;
  }
};

template <class F>
kit::Awaitable<std::optional<DshWebError>> webErrorOf(F f) {
  try {
    co_await f();
  } catch (const DshWebError& error) {
    co_return error;
  }
  co_return std::nullopt;
}

TEST_F(DshWebMuxTest, StreamsCarryItemsEndsAndErrors) {
  start();
  run([&]() -> kit::Awaitable<void> {
    auto m = mux();
    co_await m->connect();
    EXPECT_TRUE(co_await m->isConnected());
    auto events = co_await m->subscribeEvents();
    auto follow = co_await m->followSession("s1", 30);
    EXPECT_EQ(events.id(), "mobrel-1");
    EXPECT_EQ(follow.id(), "mobrel-2");
    EXPECT_TRUE(co_await testing::eventually([&] { return framesOf("open").size() == 2; }));
    const auto opens = framesOf("open");
    EXPECT_EQ(opens[0], JSONValue::object({{"type", "open"}, {"streamId", "mobrel-1"}, {"endpoint", "$events"},
                                           {"payload", JSONValue::object({{"args", JSONValue::object()}})}}));
    EXPECT_EQ(*opens[1].lookup({"payload", "args", "request", "maxMessages"}), JSONValue(30));

    // Noise never closes the link; an item without value is null.
    host->sendMux("not json");
    host->sendMux(R"({"type":"item","streamId":7,"value":1})");
    host->sendMux(R"({"type":"item","streamId":"mobrel-9","value":1})");
    host->sendMux(R"({"type":"mystery","streamId":"mobrel-1"})");
    host->sendItem("mobrel-1", JSONValue::object({{"type", "ready"}, {"clientId", "c1"}}));
    host->sendMux(R"({"type":"item","streamId":"mobrel-1"})");
    host->sendMux(R"({"type":"end","streamId":"mobrel-1"})");
    host->sendMux(R"({"type":"error","streamId":"mobrel-2"})");
    host->sendMux(R"({"type":"item","streamId":"mobrel-2","value":5})");

    const auto ready = co_await events.next();
    EXPECT_EQ(DshEventsFrame::decode(*ready), (DshEventsFrame{DshEventsFrame::Ready{"c1", std::nullopt}}));
    EXPECT_EQ(co_await events.next(), JSONValue());
    EXPECT_EQ(co_await events.next(), std::nullopt);
    const auto failed = co_await webErrorOf([&]() -> kit::Awaitable<void> { co_await follow.next(); });
    EXPECT_EQ(failed, DshWebError::streamFailed(std::nullopt, "流出错了"));
    EXPECT_TRUE(co_await m->isConnected());
    co_await closeAndSettle(m);
  });
  // Streams ended by the host send no cancel.
  EXPECT_TRUE(framesOf("cancel").empty());
}

TEST_F(DshWebMuxTest, AConsumerCancelSendsOneCancelFrame) {
  start();
  run([&]() -> kit::Awaitable<void> {
    auto m = mux();
    co_await m->connect();
    {
      auto stream = co_await m->subscribeEvents();
      stream.cancel();
      stream.cancel();
    }
    {
      auto dropped = co_await m->followSession("s", 1);
    }  // dropping an open stream cancels it too
    EXPECT_TRUE(co_await testing::eventually([&] { return framesOf("cancel").size() == 2; }));
    co_await closeAndSettle(m);
  });
  const auto cancels = framesOf("cancel");
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[0], JSONValue::object({{"type", "cancel"}, {"streamId", "mobrel-1"}}));
  EXPECT_EQ(cancels[1], JSONValue::object({{"type", "cancel"}, {"streamId", "mobrel-2"}}));
}

TEST_F(DshWebMuxTest, ALinkDroppedMidStreamFailsEveryStreamAndClosesTheMux) {
  start();
  run([&]() -> kit::Awaitable<void> {
    auto m = mux();
    int closes = 0;
    co_await m->setOnClose([&closes]() -> kit::Awaitable<void> {
      ++closes;
      co_return;
    });
    co_await m->connect();
    auto events = co_await m->subscribeEvents();
    auto follow = co_await m->followSession("s1", 10);
    EXPECT_TRUE(co_await testing::eventually([&] { return framesOf("open").size() == 2; }));
    host->sendItem("mobrel-2", JSONValue::object({{"type", "snapshot"}}));
    EXPECT_TRUE((co_await follow.next()).has_value());
    host->dropLinks();
    EXPECT_EQ(co_await webErrorOf([&]() -> kit::Awaitable<void> { co_await events.next(); }), DshWebError::disconnected());
    EXPECT_EQ(co_await webErrorOf([&]() -> kit::Awaitable<void> { co_await follow.next(); }), DshWebError::disconnected());
    EXPECT_TRUE(co_await testing::eventually([&] { return closes == 1; }));
    EXPECT_FALSE(co_await m->isConnected());
    EXPECT_EQ(co_await webErrorOf([&]() -> kit::Awaitable<void> { co_await m->connect(); }), DshWebError::disconnected());
    EXPECT_EQ(co_await webErrorOf([&]() -> kit::Awaitable<void> { co_await m->subscribeEvents(); }), DshWebError::disconnected());
    EXPECT_EQ(co_await webErrorOf([&]() -> kit::Awaitable<void> { co_await m->ping(); }), DshWebError::disconnected());
    co_await m->close();
    EXPECT_EQ(closes, 1);
  });
  EXPECT_EQ(host->upgrades(), 1u);
  EXPECT_EQ(host->refusedLogins(), 0u);
}

TEST_F(DshWebMuxTest, AReadyThatNeverComesLeavesTheStreamWaitingUntilClose) {
  start();
  run([&]() -> kit::Awaitable<void> {
    auto m = mux();
    co_await m->connect();
    auto events = co_await m->subscribeEvents();
    using namespace boost::asio::experimental::awaitable_operators;
    auto pause = [&]() -> kit::Awaitable<void> {
      boost::asio::steady_timer timer(io, std::chrono::milliseconds(300));
      co_await timer.async_wait(boost::asio::use_awaitable);
    };
    auto waited = co_await (events.next() || pause());
    EXPECT_EQ(waited.index(), 1u);  // nothing came
    co_await m->ping();
    host->sendItem(events.id(), JSONValue::object({{"type", "ready"}, {"clientId", "late"}}));
    EXPECT_EQ(DshEventsFrame::decode(*co_await events.next()), (DshEventsFrame{DshEventsFrame::Ready{"late", std::nullopt}}));
    co_await closeAndSettle(m);
    EXPECT_EQ(co_await webErrorOf([&]() -> kit::Awaitable<void> { co_await events.next(); }), DshWebError::disconnected());
  });
}

TEST_F(DshWebMuxTest, SharedConnectGivesEveryCallerTheSameRefusal) {
  start({.refuseUpgradeStatus = 403, .refuseUpgrades = 1, .upgradeDelay = std::chrono::milliseconds(200)});
  run([&]() -> kit::Awaitable<void> {
    auto m = mux();
    using namespace boost::asio::experimental::awaitable_operators;
    auto [first, second] = co_await (webErrorOf([&]() -> kit::Awaitable<void> { co_await m->connect(); }) &&
                                     webErrorOf([&]() -> kit::Awaitable<void> { co_await m->connect(); }));
    EXPECT_EQ(first, DshWebError::unauthorized());
    EXPECT_EQ(second, DshWebError::unauthorized());
    // The next attempt is a new one, with a new cookie, and succeeds; two callers share it.
    co_await (m->connect() && m->connect());
    EXPECT_TRUE(co_await m->isConnected());
    co_await closeAndSettle(m);
  });
  EXPECT_EQ(host->upgrades(), 1u);
  const auto cookies = host->cookies();
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_NE(cookies[0], cookies[1]);
}

TEST_F(DshWebMuxTest, CloseDuringAnAttemptClosesTheNewSocket) {
  // The host answers the upgrade only after the close has surely been made.
  start({.upgradeDelay = std::chrono::seconds(2)});
  run([&]() -> kit::Awaitable<void> {
    auto m = mux();
    using namespace boost::asio::experimental::awaitable_operators;
    auto closer = [&]() -> kit::Awaitable<void> {
      co_await testing::eventually([&] { return host->cookies().size() == 1; });
      co_await m->close();
    };
    auto error = co_await (webErrorOf([&]() -> kit::Awaitable<void> { co_await m->connect(); }) && closer());
    EXPECT_EQ(error, DshWebError::disconnected());
    EXPECT_FALSE(co_await m->isConnected());
  });
}

TEST_F(DshWebMuxTest, OperationsBeforeConnectAreDisconnected) {
  start();
  run([&]() -> kit::Awaitable<void> {
    auto m = mux();
    EXPECT_EQ(co_await webErrorOf([&]() -> kit::Awaitable<void> { co_await m->subscribeEvents(); }), DshWebError::disconnected());
    EXPECT_EQ(co_await webErrorOf([&]() -> kit::Awaitable<void> { co_await m->ping(); }), DshWebError::disconnected());
    co_await m->cancelStream("mobrel-1");
    co_await m->connect();
    // The failed open above used no number: none was handed out before the connection.
    auto stream = co_await m->subscribeEvents();
    EXPECT_EQ(stream.id(), "mobrel-1");
    co_await closeAndSettle(m);
  });
}

TEST_F(DshWebMuxTest, TheUpgradeGoesOnlyToAListenerOfThisUser) {
  auto squatter = testing::ForeignListener::start({.accepts = true});
  if (!squatter) GTEST_SKIP() << "cannot run a listener as another user here";
  run([&]() -> kit::Awaitable<void> {
    auto m = client(squatter->port()).makeMux(io.get_executor(), transport);
    bool failed = false;
    try {
      co_await m->connect();
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  });
  EXPECT_EQ(squatter->received().find("dsh-auth-"), std::string::npos);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::dsh
