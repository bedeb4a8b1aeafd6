/*
 * Runs preview tunnels against a paired relay and checks the states they pass through: connecting,
 * connected, disconnected during a pause, and ended with a reason. Test bodies are coroutines on
 * the fixture's io_context, while the observer and the handler factory append to lists that the
 * test reads under a mutex. Tests about pauses use a manual clock and follow a fixed order: wait
 * until the tunnel sleeps, then advance the time, so that the pause is known to have begun.
 */
#include "MobrelAgentCore/previews/tests/preview_test_support.hpp"

#include "MobrelConnectorKit/runtime/clock.hpp"

#include <boost/asio/detached.hpp>

namespace mobrel::core::previewtest {
namespace MOBREL_UNITY_ID {

using State = PreviewTunnel::State;
using Reason = PreviewTunnel::EndReason;

class PreviewTunnelTest : public ::testing::Test {
 protected:
  PreviewTunnelTest() : paired(io) {}

  // A tunnel for `previewId` whose states and handlers the test reads.
  std::shared_ptr<PreviewTunnel> makeTunnel(std::string previewId, std::shared_ptr<kit::Clock> clock,
                                            kit::Clock::WallTime expiresAt) {
    PreviewTunnel::Options options;
    options.previewId = previewId;
    options.expiresAt = expiresAt;
    auto api = paired.api;
    auto credentials = paired.credentials;
    // The flag is shared, not copied, so a test can flip it after the tunnel was made and the next
    // endpoint call sees the change.
    auto endpointMissing = endpointMissing_;
    // An empty result stands for a device without a pairing, which ends the tunnel as revoked. The
    // captured copies keep api and credentials usable without going through the fixture.
    options.endpoint = [api, credentials, previewId, endpointMissing]() -> kit::Awaitable<std::optional<PreviewTunnelEndpoint>> {
      if (*endpointMissing) co_return std::nullopt;
      co_return api->tunnelEndpoint(previewId, credentials);
    };
    options.transport = paired.transport;
    options.clock = std::move(clock);
    // Runs once for each connection, so index 0 is the first connection's handler and index 1 the
    // one built after a reconnect. It captures the fixture, which therefore has to outlive the
    // tunnel's work.
    options.makeHandler = [this](std::shared_ptr<PreviewFrameSink> sink) {
      auto handler = std::make_shared<EchoHandler>(std::move(sink));
      std::lock_guard lock(mutex);
      handlers.push_back(handler);
      return handler;
    };
    options.observer = [this](State state) {
      std::lock_guard lock(mutex);
      states.push_back(state);
    };
    return PreviewTunnel::create(io.get_executor(), std::move(options));
  }

  // Returns a copy taken under the lock, so a check compares a list that can't change while it is
  // being read.
  std::vector<State> seen() {
    std::lock_guard lock(mutex);
    return states;
  }
  // An index not reached yet gives null, which lets a test ask whether a reconnect has built
  // another handler.
  std::shared_ptr<EchoHandler> handler(std::size_t index) {
    std::lock_guard lock(mutex);
    return index < handlers.size() ? handlers[index] : nullptr;
  }

  kit::Awaitable<std::string> createPreview() {
    auto created = co_await paired.api->createPreview(std::string("Site"), paired.credentials);
    co_return created.previewId;
  }

  // Declared before paired, which is constructed from it; members are built in declaration order
  // and destroyed in reverse.
  boost::asio::io_context io;
  PairedRelay paired;
  std::shared_ptr<bool> endpointMissing_ = std::make_shared<bool>(false);
  std::mutex mutex;
  std::vector<State> states;
  std::vector<std::shared_ptr<EchoHandler>> handlers;
  // Far enough ahead that tests on the real clock don't run into the expiry.
  const kit::Clock::WallTime future = std::chrono::system_clock::now() + std::chrono::hours(1);
};

TEST_F(PreviewTunnelTest, CarriesFramesBetweenPhoneAndHandlerInOrder) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto previewId = co_await createPreview();
    EXPECT_EQ(paired.relay.previewTitle(previewId), "Site");
    auto tunnel = makeTunnel(previewId, kit::RealClock::shared(), future);
    tunnel->start();
    // A second start must change nothing: below, connecting appears once in the state list and the
    // relay has counted one tunnel.
    tunnel->start();
    EXPECT_EQ(co_await tunnel->waitUntilSettled(20), State::connected());
    EXPECT_TRUE(tunnel->isConnected());
    auto phone = co_await phone::PreviewPhone::open(io.get_executor(), paired.phoneLink(previewId));

    // Longer than two full frames of 262144 bytes, so the echoed body has to be split, and it
    // compares equal only if the pieces arrive complete and in order.
    const std::string body(600000, 'b');
    auto response = co_await phone->fetch("POST", "/submit?x=1", {{"Content-Type", "text/plain"}}, body, kTestTimeout);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("X-Echo"), "1");
    EXPECT_TRUE(response.ended);
    EXPECT_EQ(response.body, "POST /submit?x=1 " + body);
    EXPECT_EQ(response.largestDataFrame, Frame::maxOutboundPayload);

    EXPECT_EQ(paired.relay.previewTunnelCount(previewId), 1u);
    co_await phone->shutDown();

    co_await tunnel->stop();
    EXPECT_EQ(tunnel->state(), State::ended(Reason::stopped));
    // By the time stop returns, the handler has been shut down, and exactly once.
    EXPECT_EQ(handler(0)->shutDowns(), 1);
    auto states = seen();
    EXPECT_EQ(states, (std::vector<State>{State::connecting(), State::connected(), State::ended(Reason::stopped)}));
    tunnel->start();  // a stopped tunnel stays stopped
    EXPECT_EQ(tunnel->state(), State::ended(Reason::stopped));
  });
}

TEST_F(PreviewTunnelTest, UndecodableMessagesAreSkipped) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto previewId = co_await createPreview();
    auto tunnel = makeTunnel(previewId, kit::RealClock::shared(), future);
    tunnel->start();
    co_await tunnel->waitUntilSettled(20);
    auto phone = co_await phone::PreviewPhone::open(io.get_executor(), paired.phoneLink(previewId));
    co_await phone->send(Frame::request(1, "GET", "/a"));
    // The prefix announces a two-byte header, "{]", which isn't JSON. The next message is shorter
    // than the prefix itself. Neither may drop the connection or reach the handler, which ends up
    // with just the request and its end.
    co_await phone->sendRaw(std::string("\0\0\0\x02{]", 6));
    co_await phone->sendRaw("xy");
    co_await phone->send(Frame::end(1));
    auto response = co_await phone->readResponse(1, kTestTimeout);
    EXPECT_EQ(response.body, "GET /a ");
    EXPECT_EQ(handler(0)->frames().size(), 2u);
    co_await phone->shutDown();
    co_await tunnel->stop();
  });
}

TEST_F(PreviewTunnelTest, RelayCloseCodesEndOrReconnect) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    auto clock = std::make_shared<kit::ManualClock>(std::chrono::system_clock::now());
    const auto previewId = co_await createPreview();
    auto tunnel = makeTunnel(previewId, clock, clock->now() + std::chrono::hours(1));
    tunnel->start();
    CO_ASSERT_TRUE(co_await tunnel->waitUntilSettled(20) == State::connected());
    // Kept beyond its connection to see what a late send from an old handler does.
    auto firstSink = handler(0)->sink();

    // 1006-like drop (a close with another code): disconnected, a 1 s pause, a new handler.
    EXPECT_TRUE(paired.relay.closePreviewTunnel(previewId, 1011, "bye"));
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return tunnel->state() == State::disconnected(); }));
    // The disconnected state alone doesn't show that the pause has begun, so wait for the sleeper
    // before moving the clock.
    co_await clock->waitForSleepers(1);
    EXPECT_EQ(handler(0)->shutDowns(), 1);
    // The sink of a lost connection answers false, which tells its handler that the frame was not
    // sent.
    EXPECT_FALSE(co_await firstSink->send(Frame::end(1)));
    clock->advance(std::chrono::seconds(1));
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return tunnel->isConnected(); }));
    CO_ASSERT_TRUE(handler(1) != nullptr);

    // 4000: replaced, no reconnect; the handler is shut down first.
    paired.relay.closePreviewTunnel(previewId, PreviewTunnel::replacedCloseCode);
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return tunnel->state().isEnded(); }));
    EXPECT_EQ(tunnel->state(), State::ended(Reason::replaced));
    EXPECT_EQ(handler(1)->shutDowns(), 1);
    // The relay's number covers connections made, not those still open: the first one and the
    // reconnect. A third would mean that the replaced tunnel had tried again.
    EXPECT_EQ(paired.relay.previewTunnelCount(previewId), 2u);
    // Stopping a tunnel that has already ended keeps the earlier reason.
    co_await tunnel->stop();
    EXPECT_EQ(tunnel->state(), State::ended(Reason::replaced));
  });
}

TEST_F(PreviewTunnelTest, RevokedCloseEndsTheTunnel) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto previewId = co_await createPreview();
    auto tunnel = makeTunnel(previewId, kit::RealClock::shared(), future);
    tunnel->start();
    co_await tunnel->waitUntilSettled(20);
    // Final, like the replaced code and unlike the 1011 close, which leads to a reconnect.
    paired.relay.closePreviewTunnel(previewId, PreviewTunnel::revokedCloseCode);
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return tunnel->state().isEnded(); }));
    EXPECT_EQ(tunnel->state(), State::ended(Reason::revoked));
    co_await tunnel->stop();
  });
}

TEST_F(PreviewTunnelTest, HandshakeStatusesDecideTheEnd) {
  struct Case {
    int status;
    Reason reason;
  };
  // These statuses end the tunnel at the first handshake, 401 as revoked and the others as gone. A
  // 500, as in the back-off test, is retried instead.
  for (const auto& c : {Case{401, Reason::revoked}, Case{403, Reason::gone}, Case{404, Reason::gone}, Case{410, Reason::gone}}) {
    // The cases share one fixture, so without this the list would still hold the previous case's
    // states.
    states.clear();
    testing::runCo(io, [&]() -> kit::Awaitable<void> {
      const auto previewId = co_await createPreview();
      paired.relay.refusePreviewTunnels({c.status});
      auto tunnel = makeTunnel(previewId, kit::RealClock::shared(), future);
      tunnel->start();
      EXPECT_EQ(co_await tunnel->waitUntilSettled(20), State::ended(c.reason)) << c.status;
      EXPECT_EQ(seen(), (std::vector<State>{State::connecting(), State::ended(c.reason)})) << c.status;
      co_await tunnel->stop();
    });
    // An io_context that has run out of work stays stopped, and a further run would return at once
    // without this call.
    io.restart();
  }
}

TEST_F(PreviewTunnelTest, FailedHandshakesBackOffDoublingUpToTheMaximum) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    auto clock = std::make_shared<kit::ManualClock>(std::chrono::system_clock::now());
    const auto previewId = co_await createPreview();
    // One refusal for each pause below; the ninth handshake finds none left and connects. The
    // pauses add up to 183 s, well inside the one-hour expiry.
    paired.relay.refusePreviewTunnels({500, 500, 500, 500, 500, 500, 500, 500});
    auto tunnel = makeTunnel(previewId, clock, clock->now() + std::chrono::hours(1));
    tunnel->start();
    // Pauses of 1, 2, 4, ..., 60, 60 s: each is exactly what has to pass before the next try.
    for (int pause : {1, 2, 4, 8, 16, 32, 60, 60}) {
      co_await clock->waitForSleepers(1);
      EXPECT_EQ(tunnel->state(), State::disconnected());
      // One millisecond short, the sleeper must still be there, so the pause is not shorter than
      // expected; the final millisecond then shows that it is not longer. After 32 s the doubling
      // would give 64 s, which is capped at 60.
      clock->advance(std::chrono::seconds(pause) - std::chrono::milliseconds(1));
      EXPECT_EQ(clock->sleepers(), 1u) << pause;
      clock->advance(std::chrono::milliseconds(1));
      // Let the sleeper go first, or the next round could take this same pause for a new one.
      co_await testing::eventually([&] { return clock->sleepers() == 0; });
    }
    EXPECT_EQ(co_await tunnel->waitUntilSettled(20), State::connected());
    co_await tunnel->stop();
  });
}

TEST_F(PreviewTunnelTest, NoPauseLastsPastTheExpiry) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    auto clock = std::make_shared<kit::ManualClock>(std::chrono::system_clock::now());
    const auto previewId = co_await createPreview();
    paired.relay.refusePreviewTunnels({500});
    // The first back-off would be 1 s, but the expiry comes after 300 ms, so advancing by just
    // that much has to end the tunnel.
    auto tunnel = makeTunnel(previewId, clock, clock->now() + std::chrono::milliseconds(300));
    tunnel->start();
    co_await clock->waitForSleepers(1);
    clock->advance(std::chrono::milliseconds(300));
    EXPECT_EQ(co_await tunnel->waitUntilSettled(20), State::ended(Reason::expired));
    // A refused handshake doesn't count as a tunnel.
    EXPECT_EQ(paired.relay.previewTunnelCount(previewId), 0u);
    co_await tunnel->stop();
  });
}

TEST_F(PreviewTunnelTest, ExpiredOrUnpairedTunnelsNeverConnect) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto previewId = co_await createPreview();
    auto expired = makeTunnel(previewId, kit::RealClock::shared(), std::chrono::system_clock::now() - std::chrono::seconds(1));
    expired->start();
    EXPECT_EQ(co_await expired->waitUntilSettled(20), State::ended(Reason::expired));
    // There is no connecting state here: the expiry is checked before the first attempt.
    EXPECT_EQ(seen(), (std::vector<State>{State::ended(Reason::expired)}));
    *endpointMissing_ = true;
    auto unpaired = makeTunnel(previewId, kit::RealClock::shared(), future);
    unpaired->start();
    EXPECT_EQ(co_await unpaired->waitUntilSettled(20), State::ended(Reason::revoked));
    EXPECT_EQ(paired.relay.previewTunnelCount(previewId), 0u);
  });
}

TEST_F(PreviewTunnelTest, SettleWaitRunsOutOnTheClock) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    auto clock = std::make_shared<kit::ManualClock>(std::chrono::system_clock::now());
    const auto previewId = co_await createPreview();
    paired.relay.refusePreviewTunnels({500, 500, 500, 500});
    auto tunnel = makeTunnel(previewId, clock, clock->now() + std::chrono::hours(1));
    tunnel->start();
    co_await clock->waitForSleepers(1);  // the back-off pause
    State settled = State::idle();
    bool done = false;
    // Spawned and not awaited, because this coroutine has to move the clock while the wait is
    // running. It writes to locals by reference, so the body must not finish before done is set.
    boost::asio::co_spawn(io, [&]() -> kit::Awaitable<void> {
      settled = co_await tunnel->waitUntilSettled(5);
      done = true;
    }, boost::asio::detached);
    // Two sleepers: the tunnel's back-off pause and the time limit of the wait.
    co_await clock->waitForSleepers(2);
    clock->advance(std::chrono::seconds(5));
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return done; }));
    // Five seconds also outlast the 1 s back-off, so the tunnel may be trying again or pausing
    // again at that moment. A wait that runs out returns the current state and doesn't fail.
    EXPECT_TRUE(settled == State::connecting() || settled == State::disconnected());
    co_await tunnel->stop();
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core::previewtest
