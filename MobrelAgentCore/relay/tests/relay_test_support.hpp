// A fixture for the relay link tests: the loopback test relay, a real WebSocket transport,
// a registered agent with an offer key, a phone that can claim it, and observers that the
// tests read in order. Time runs on a ManualClock; the retry waits the client reports are the
// ones it sleeps, so a test advances exactly that much.
#pragma once

#include "MobrelAgentCore/relay/relay_client.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "testing/co_assert.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::core::testsupport {

using protocol::Command;
using protocol::CommandResult;
using protocol::Event;
using Seconds = RelayClient::Seconds;

// A list of ids, built outside any coroutine (g++ 12 cannot keep a braced list's array in a
// coroutine frame).
inline std::vector<std::string> ids(std::string id) {
  std::vector<std::string> out;
  out.push_back(std::move(id));
  return out;
}

// The lambda shares ownership of the queue, so the queue lives as long as the stream does. Events
// pushed before the stream is first read wait in the queue.
inline kit::Awaitable<RelayClient::EventStream> streamOf(std::shared_ptr<kit::AsyncQueue<Event>> queue) {
  co_return RelayClient::EventStream([queue]() { return queue->pop(); });
}

// A free function taking its arguments by value, so the coroutine frame owns them and does not
// depend on the lambda that called it. The finish time comes from the virtual clock.
inline kit::Awaitable<CommandResult> succeed(Command command, std::shared_ptr<kit::Clock> clock) {
  co_return CommandResult{.commandId = command.id, .ok = true, .taskId = std::string("codex:1"),
                          .finishedAt = protocol::ProtocolJSON::timestamp(clock->now())};
}

inline CommandResult result(std::string id) {
  return CommandResult{.commandId = std::move(id), .ok = true, .finishedAt = "2026-01-01T00:00:00Z"};
}

inline protocol::TaskRecord task(std::string id, std::string title) {
  // The braces value-initialise the record, so members not assigned below do not hold
  // indeterminate values.
  protocol::TaskRecord r{};
  r.id = std::move(id);
  r.source = protocol::TaskSource::codex;
  r.title = std::move(title);
  r.projectPath = "/home/user/project";
  r.projectName = "project";
  r.status = protocol::TaskStatus::running;
  r.origin = protocol::TaskOrigin::watch;
  r.controllable = true;
  r.startedAt = "2026-01-01T00:00:00Z";
  r.updatedAt = "2026-01-01T00:00:00Z";
  return r;
}

// The usual order is SetUp, then pair() if the test needs a phone, then makeClient(), then run()
// with the test body. Callbacks push into the queues and the test pops them in the order they
// arrived.
class RelayLinkFixture : public ::testing::Test {
 public:
  void SetUp() override { startRelay({}); }

  // A test that needs other options calls this again. That replaces the relay, registration and
  // credentials, so it belongs before pair() and makeClient(), which read them.
  void startRelay(testing::TestRelay::Options options) {
    relay = std::make_unique<testing::TestRelay>(io.get_executor(), std::move(options));
    registration = relay->registerAgent();
    credentials = RelayCredentials{.relayURL = relay->baseURL(), .agentId = registration.agentId,
                                   .agentToken = registration.agentToken}
                      .withNewOfferKey();
  }

  void TearDown() override {
    if (relay) relay->stop();
  }

  // The phone claims the agent's code and leaves the key envelope for the hello.
  testing::TestPhone& pair() {
    // Dereferences the offer key, so the credentials must still hold one; only its public half
    // goes to the phone. A second call replaces the phone behind the returned reference.
    phone.emplace(testing::TestPhone::claim(*relay, registration.code, registration.agentId,
                                            credentials.offerPrivateKey()->publicKey()));
    return *phone;
  }

  std::shared_ptr<RelayClient> makeClient(const std::function<void(RelayClient::Options&)>& customize = {}) {
    // Created on first use and then shared by later clients; a transport the test has already set
    // is kept.
    if (!transport) transport = std::make_shared<kit::BeastWebSocketTransport>(io.get_executor());
    RelayClient::Options options;
    options.credentials = credentials;
    options.transport = transport;
    // Reads the member at each call, so a test can change the snapshot between connections. It
    // captures this, so the fixture must outlive any such call.
    options.snapshotProvider = [this]() -> kit::Awaitable<protocol::Snapshot> { return snapshotNow(snapshot); };
    // This and the local copies below let the lambdas share ownership of the clock and queues
    // instead of reaching them through the fixture.
    auto clock = this->clock;
    auto handled = this->handled;
    options.commandHandler = [clock, handled](Command command) {
      // Recorded before the next line moves the command away.
      handled->tryPush(command);
      return succeed(std::move(command), clock);
    };
    options.events = [queue = eventQueue]() { return streamOf(queue); };
    auto states = this->states;
    options.stateObserver = [states](const RelayConnectionState& state) { states->tryPush(state); };
    auto pairIds = this->pairIds;
    options.pairIdObserver = [pairIds](const std::string& id) { pairIds->tryPush(id); };
    auto keys = this->keys;
    options.pairKeyObserver = [keys](const protocol::PairKey& key) { keys->tryPush(key.encode()); };
    // An hour of virtual time, so pings stay out of a test unless it advances that far or sets a
    // shorter interval.
    options.pingInterval = Seconds(3600);
    options.clock = clock;
    // Ignores the requested range and returns the shared factor, so waits are predictable; writing
    // to *jitterFactor also affects clients already made.
    options.random = [factor = jitterFactor](double, double) { return *factor; };
    auto waits = this->waits;
    options.waitObserver = [waits](Seconds wait) { waits->tryPush(wait.count()); };
    options.executor = io.get_executor();
    // Runs after the defaults are filled in, so a test can override any of them, or wrap one.
    if (customize) customize(options);
    return RelayClient::create(std::move(options));
  }

  // Takes the snapshot by value, so the coroutine returns the state as it was at the call even if
  // the test changes the member meanwhile.
  static kit::Awaitable<protocol::Snapshot> snapshotNow(protocol::Snapshot snapshot) { co_return snapshot; }

  kit::Awaitable<RelayConnectionState> nextState() {
    auto value = co_await states->pop();
    // value() turns an empty pop into a failure instead of an invented state; nextWait and
    // nextHandled do the same.
    co_return value.value();
  }
  kit::Awaitable<double> nextWait() {
    auto value = co_await waits->pop();
    co_return value.value();
  }
  kit::Awaitable<Command> nextHandled() {
    auto value = co_await handled->pop();
    co_return value.value();
  }
  // Advances the virtual clock by a wait the client reported.
  void advance(double seconds) {
    // Takes what nextWait returned: 1.5 becomes one and a half seconds, cast to the clock's own
    // tick.
    clock->advance(std::chrono::duration_cast<kit::Clock::Duration>(Seconds(seconds)));
  }

  // Runs the body on the same io_context as the relay, transport and client, so they all make
  // progress while the body waits.
  void run(std::function<kit::Awaitable<void>()> body) { testing::runCo(io, std::move(body)); }

  // Declared first so that it is destroyed last, after the relay and transport built on its
  // executor.
  boost::asio::io_context io;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::unique_ptr<testing::TestRelay> relay;
  std::shared_ptr<kit::BeastWebSocketTransport> transport;
  testing::TestRelay::Registration registration;
  RelayCredentials credentials;
  std::optional<testing::TestPhone> phone;
  protocol::Snapshot snapshot;
  std::shared_ptr<double> jitterFactor = std::make_shared<double>(1.0);

  // The observers are plain callbacks that cannot co_await, so they use tryPush; the capacity
  // leaves room for a test that reads late.
  std::shared_ptr<kit::AsyncQueue<Event>> eventQueue = std::make_shared<kit::AsyncQueue<Event>>(4096);
  std::shared_ptr<kit::AsyncQueue<RelayConnectionState>> states =
      std::make_shared<kit::AsyncQueue<RelayConnectionState>>(4096);
  std::shared_ptr<kit::AsyncQueue<double>> waits = std::make_shared<kit::AsyncQueue<double>>(4096);
  std::shared_ptr<kit::AsyncQueue<Command>> handled = std::make_shared<kit::AsyncQueue<Command>>(4096);
  std::shared_ptr<kit::AsyncQueue<std::string>> pairIds = std::make_shared<kit::AsyncQueue<std::string>>(64);
  std::shared_ptr<kit::AsyncQueue<std::string>> keys = std::make_shared<kit::AsyncQueue<std::string>>(64);
};

}  // namespace mobrel::core::testsupport
