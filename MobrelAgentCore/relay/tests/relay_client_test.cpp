/*
 * Drives a real RelayClient against an in-process test relay and a simulated phone, and checks
 * connection states, frame order, command handling, retries and what is kept on disk. Tests build
 * on a fixture whose relay, virtual clock and queues (states, handled commands, pair ids, keys,
 * waits) they share with the client. A typical test starts a client, consumes the states and the
 * snapshot, provokes something at the relay and then awaits the next item of the matching queue.
 * Queues must be read in order, since a leftover item would be taken for the answer to a later
 * step. Back-off runs on the virtual clock and passes when a test advances it, while disk and
 * socket work takes real time and is awaited or polled.
 */
#include "MobrelAgentCore/relay/tests/relay_test_support.hpp"

#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/relay_frames.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using namespace testsupport;
using Kind = RelayConnectionState::Kind;
using Plan = testing::TestRelay::LinkPlan;
using protocol::ProtocolIncompatibility;

// The parameters run id, agent, time, but Command::make takes time, id, agent. All are strings, so
// a swapped pair would still compile and show up only as a refused or misrouted command.
Command interrupt(std::string id, std::string agentId, std::string createdAt, std::string taskId = "codex:1") {
  return Command::make(protocol::CommandInterrupt{std::move(taskId)}, std::move(createdAt), std::move(id),
                       std::move(agentId));
}

// Adds to the fixture the steps that most tests begin with; the relay, the phone, the clock and
// the queues come from RelayLinkFixture.
class RelayClientTest : public RelayLinkFixture {
 public:
  // Plans are used up in order, one for each connection attempt, and an attempt after the last
  // plan is served normally. With five refusals planned, the sixth attempt connects.
  template <class... Plans>
  void plan(Plans... plans) {
    relay->planLinks(std::vector<testing::TestRelay::LinkPlan>{plans...});
  }

  // Reads the virtual clock, which the replay guards here are given too, so a command stamped with
  // it is fresh however far a test has advanced.
  std::string now() const { return protocol::ProtocolJSON::timestamp(clock->now()); }

  // Starts a paired client and waits until its first connection has delivered the snapshot.
  kit::Awaitable<std::shared_ptr<RelayClient>> connectedClient(std::function<void(RelayClient::Options&)> customize = {}) {
    // A second client in the same test keeps the phone and its key, so a command sealed earlier
    // can still be opened on the new link.
    if (!phone) pair();
    auto client = makeClient(customize);
    co_await client->start();
    // These reads leave the state and phone queues at the point where the test's own steps begin.
    // They take the next two states whatever those are, so an earlier client's unread states must
    // be consumed or the queue replaced first, and a customized stateObserver must still push into
    // `states`.
    EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
    EXPECT_EQ((co_await nextState()).kind(), Kind::connected);
    const auto first = co_await phone->nextEvent();
    EXPECT_EQ(first.kind, Event::Kind::snapshot);
    co_return client;
  }
};

TEST_F(RelayClientTest, FirstFramesAreReadySnapshotOutboxThenQueuedEvents) {
  run([&]() -> kit::Awaitable<void> {
    auto& phone = pair();
    // With the hello held back the client has sent its ready frame but is not yet connected, which
    // gives the test time to queue events that must then come out behind the snapshot.
    plan(Plan::withholdHello());
    snapshot.agents.push_back(protocol::AgentInfo{.agentId = registration.agentId, .name = "Studio Mac",
                                                  .platform = protocol::AgentPlatform::macos});
    auto client = makeClient([&](RelayClient::Options& o) { o.outbox = {result("old-1"), result("old-2")}; });
    co_await client->start();
    EXPECT_EQ(co_await relay->nextReady(), "{\"type\":\"ready\"}");

    // While the hello is outstanding, events queue behind the snapshot.
    eventQueue->tryPush(Event::makeTaskUpdated(task("codex:1", "first")));
    eventQueue->tryPush(Event::makeCommandResult(result("live-1")));
    eventQueue->tryPush(Event::makeNotify(protocol::Notify::done("codex:1", "Done", "finished")));
    // Expected from here on the phone: the snapshot, old-1 and old-2 from the outbox, then the
    // three queued events in the order they were pushed.
    relay->releaseHello(registration.agentId);

    EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
    EXPECT_EQ((co_await nextState()).kind(), Kind::connected);
    auto e = co_await phone.nextEvent();
    // A failed CO_ASSERT leaves the coroutine, so the optional member read next is not touched on
    // an event of another kind.
    CO_ASSERT_EQ(e.kind, Event::Kind::snapshot);
    EXPECT_EQ(e.snapshot->agents.at(0).name, "Studio Mac");
    EXPECT_EQ((co_await phone.nextEvent()).commandResult->commandId, "old-1");
    EXPECT_EQ((co_await phone.nextEvent()).commandResult->commandId, "old-2");
    EXPECT_EQ((co_await phone.nextEvent()).task->title, "first");
    EXPECT_EQ((co_await phone.nextEvent()).commandResult->commandId, "live-1");
    auto notice = co_await phone.nextEvent();
    CO_ASSERT_EQ(notice.kind, Event::Kind::notify);
    EXPECT_EQ(notice.notify->agentName, "Studio Mac");  // filled from the snapshot's agent

    // The hello's key and pair id were taken and reported.
    EXPECT_EQ((co_await pairIds->pop()).value(), phone.pairing().pairId);
    EXPECT_EQ((co_await keys->pop()).value(), phone.key().encode());
    auto held = co_await client->credentials();
    // After the hello the credentials hold the pair key and no offer key any more. Tests that
    // start a second client from credentials() rely on this.
    EXPECT_FALSE(held.offerKey);
    EXPECT_EQ(held.pairKey, phone.key().encode());
    // Results given to the client at the start leave the outbox once they are sent, so they are
    // not sent twice on a later link.
    EXPECT_TRUE((co_await client->outbox()).empty());
    co_await client->stop();
  });
}

TEST_F(RelayClientTest, CommandsAreOpenedAcknowledgedRunOnceAndAnswered) {
  run([&]() -> kit::Awaitable<void> {
    auto client = co_await connectedClient();
    const auto command = interrupt("cmd-1", registration.agentId, now());
    // Sealed once and kept, so that the second delivery below is the very same frame and not a
    // fresh sealing of the same command.
    const auto sealed = phone->seal(command);
    relay->deliverCommand(sealed);
    EXPECT_EQ(co_await relay->nextAck(), ids("cmd-1"));
    EXPECT_EQ(co_await nextHandled(), command);
    auto answer = co_await phone->nextEvent();
    CO_ASSERT_EQ(answer.kind, Event::Kind::commandResult);
    EXPECT_EQ(answer.commandResult->commandId, "cmd-1");
    EXPECT_TRUE(answer.commandResult->ok);

    // A replayed frame is acknowledged again and not run again.
    relay->deliverCommand(sealed);
    EXPECT_EQ(co_await relay->nextAck(), ids("cmd-1"));

    // A body whose inner id differs from the outer one never opens: dropped, and acknowledged
    // so that the relay stops delivering it.
    auto forged = phone->seal(interrupt("cmd-2", registration.agentId, now()));
    forged.id = "cmd-forged";
    relay->deliverCommand(forged);
    EXPECT_EQ(co_await relay->nextAck(), ids("cmd-forged"));
    // Sealed with another key: the same.
    testing::TestPhone stranger(*relay, registration.agentId, protocol::PairKey::generate(), phone->pairing());
    relay->deliverCommand(stranger.seal(interrupt("cmd-3", registration.agentId, now())));
    EXPECT_EQ(co_await relay->nextAck(), ids("cmd-3"));

    // That nothing happened can be shown only with a marker behind it. The queues keep their
    // order, so if cmd-4 is the next command handled and the next result at the phone, the replay
    // and the two unreadable commands produced neither.
    const auto next = interrupt("cmd-4", registration.agentId, now());
    relay->deliverCommand(phone->seal(next));
    EXPECT_EQ(co_await relay->nextAck(), ids("cmd-4"));
    EXPECT_EQ(co_await nextHandled(), next);  // cmd-1 ran once; cmd-2 and cmd-3 not at all
    EXPECT_EQ((co_await phone->nextEvent()).commandResult->commandId, "cmd-4");  // none for the others
    EXPECT_EQ(handled->size(), 0u);
    // Dropped commands count here too: without an acknowledgement the relay would keep them and
    // deliver them again on the next link.
    EXPECT_EQ(relay->unacknowledged(registration.agentId), 0u);
    co_await client->stop();
  });
}

// A command the pair's key opens but whose body this agent cannot read (an unknown kind, a
// missing member) is refused under its id, which the seal's label binds: the phone learns why
// instead of waiting for an answer that never comes. Nothing runs.
TEST_F(RelayClientTest, AnAuthenticCommandThatDoesNotDecodeIsAnsweredFailedAndNotRun) {
  run([&]() -> kit::Awaitable<void> {
    auto client = co_await connectedClient();
    // Built as raw JSON because the Command type could not express these bodies. In order: a kind
    // that does not exist, a startTask with nothing but its source, and a well-formed interrupt
    // whose inner id is wrong.
    const std::vector<boost::json::object> bodies = {
        {{"id", "cmd-odd-1"}, {"agentId", registration.agentId}, {"createdAt", now()}, {"kind", "no-such-command"}},
        {{"id", "cmd-odd-2"}, {"agentId", registration.agentId}, {"createdAt", now()}, {"kind", "startTask"},
         {"startTask", boost::json::object{{"source", "codex"}}}},
        // An inner id other than the one the label binds.
        {{"id", "cmd-other"}, {"agentId", registration.agentId}, {"createdAt", now()}, {"kind", "interrupt"},
         {"interrupt", boost::json::object{{"taskId", "codex:1"}}}},
    };
    // The third outer id, cmd-odd-3, differs from its body's cmd-other. The answer has to carry
    // the outer one, since that is the id the phone sent the command under.
    const std::vector<std::string> outer = {"cmd-odd-1", "cmd-odd-2", "cmd-odd-3"};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      relay->deliverCommand(protocol::SealedCommand{
          .id = outer[i],
          .agentId = registration.agentId,
          .createdAt = now(),
          .sealed = phone->sealer().content().sealJSON(boost::json::value(bodies[i]),
                                                       protocol::SealingContext::command(registration.agentId, outer[i])),
      });
      EXPECT_EQ(co_await relay->nextAck(), ids(outer[i]));
      auto answer = co_await phone->nextEvent();
      CO_ASSERT_EQ(answer.kind, Event::Kind::commandResult);
      EXPECT_EQ(answer.commandResult->commandId, outer[i]);
      EXPECT_FALSE(answer.commandResult->ok);
      // Only the fixed beginning is compared; the text after the colon may differ from body to
      // body.
      EXPECT_THAT(answer.commandResult->error.value_or(""), ::testing::StartsWith("命令内容读不懂，没有执行："));
    }
    EXPECT_EQ(handled->size(), 0u);
    co_await client->stop();
  });
}

TEST_F(RelayClientTest, AClientThatRunsNoCommandsLeavesThemAtTheRelayForTheNextOne) {
  run([&]() -> kit::Awaitable<void> {
    // Such a client connects like any other but must neither run nor acknowledge a command, since
    // an acknowledgement would make the relay forget it.
    auto pairing = co_await connectedClient([](RelayClient::Options& o) { o.runsCommands = false; });
    const auto command = interrupt("cmd-kept", registration.agentId, now());
    relay->deliverCommand(phone->seal(command));
    // Nothing comes back from such a client, so a while is all there is to wait for.
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
    // This timer runs on real time, not on the virtual clock, because the frame has to cross a
    // real socket before its absence from the queue means something.
    co_await wait.async_wait(boost::asio::use_awaitable);
    EXPECT_EQ(handled->size(), 0u);
    EXPECT_EQ(relay->unacknowledged(registration.agentId), 1u);
    co_await pairing->stop();

    // The next run's client gets it on its own link, runs it and answers it.
    auto client = makeClient();
    // The states of this link are not read, as the command itself is the sign that the link is up.
    co_await client->start();
    EXPECT_EQ(co_await nextHandled(), command);
    EXPECT_EQ(co_await relay->nextAck(), ids("cmd-kept"));
    // The new link delivers its snapshot first, so events are skipped until the result for this id
    // arrives.
    bool answered = false;
    while (!answered) {
      const auto event = co_await phone->nextEvent();
      answered = event.kind == Event::Kind::commandResult && event.commandResult->commandId == "cmd-kept";
    }
    EXPECT_EQ(relay->unacknowledged(registration.agentId), 0u);
    co_await client->stop();
  });
}

TEST_F(RelayClientTest, CommandsCreatedOutsideTheWindowAreAnsweredAsFailedButNotRun) {
  // Offsets are taken from the virtual clock, which does not move in this test, so the one-second
  // margins below hold however slowly it runs.
  const auto at = [&](std::chrono::seconds offset) { return protocol::ProtocolJSON::timestamp(clock->now() + offset); };
  struct Case {
    std::string id;
    std::string createdAt;
  };
  // The window is 600 s with 300 s of allowance for clock skew. A command 901 s old is one second
  // past both, one 301 s ahead is one second past the allowance, and "yesterday" cannot be parsed
  // and is refused the same way.
  const std::vector<Case> refused = {
      {"too-old", at(-std::chrono::seconds(600 + 300 + 1))},
      {"from-the-future", at(std::chrono::seconds(301))},
      {"no-time", "yesterday"},
  };
  run([&]() -> kit::Awaitable<void> {
    auto client = co_await connectedClient();
    for (const auto& c : refused) {
      const auto sealed = phone->seal(interrupt(c.id, registration.agentId, c.createdAt));
      relay->deliverCommand(sealed);
      EXPECT_EQ(co_await relay->nextAck(), ids(c.id));
      const auto answer = co_await phone->nextEvent();
      CO_ASSERT_EQ(answer.kind, Event::Kind::commandResult);
      EXPECT_EQ(answer.commandResult->commandId, c.id);
      EXPECT_FALSE(answer.commandResult->ok);
      EXPECT_EQ(answer.commandResult->error, std::string(CommandReplayGuard::staleText));
      // The same id again: acknowledged, and silent.
      relay->deliverCommand(sealed);
      EXPECT_EQ(co_await relay->nextAck(), ids(c.id));
    }
    // Within the window and the skew allowance: run.
    const auto skewed = interrupt("skewed", registration.agentId, at(-std::chrono::seconds(800)));
    relay->deliverCommand(phone->seal(skewed));
    EXPECT_EQ(co_await relay->nextAck(), ids("skewed"));
    EXPECT_EQ((co_await nextHandled()).id, "skewed");
    const auto answer = co_await phone->nextEvent();
    EXPECT_EQ(answer.commandResult->commandId, "skewed");  // no second answer for a refused id came first
    EXPECT_TRUE(answer.commandResult->ok);
    EXPECT_EQ(handled->size(), 0u);
    co_await client->stop();
  });
}

TEST_F(RelayClientTest, AnOversizedCommandIsRefusedByNameAndTheLinkCarriesOn) {
  // Gives the client's transport the protocol's own frame limit. It must be in place before
  // connectedClient builds the client, and it makes an oversized message meet the limit that the
  // protocol defines.
  transport = std::make_shared<kit::BeastWebSocketTransport>(
      io.get_executor(), kit::WebSocketTransportConfiguration{.maximumMessageSize = protocol::RelayFrameLimits::maxTextBytes});
  run([&]() -> kit::Awaitable<void> {
    auto client = co_await connectedClient();
    const auto upgrades = relay->upgradeCount();
    // A relay that lets a command over the limit through (the test relay's direct delivery
    // does not check): 2.8 MB, as a long pasted prompt would make it.
    protocol::CommandFollowUp payload;
    payload.taskId = "codex:1";
    // Sealing makes the text a third longer: 2,100,000 characters become about 2.8 million, which
    // is over the limit even though the prompt is shorter.
    payload.prompt = std::string(2'100'000, 'x');
    const auto big = Command::make(std::move(payload), now(), "cmd-big", registration.agentId);
    relay->deliverCommand(phone->seal(big));
    // The acknowledgement carries the right id, so the client gets the id out of a frame that it
    // refuses to process as a whole.
    EXPECT_EQ(co_await relay->nextAck(), ids("cmd-big"));
    const auto refusal = co_await phone->nextEvent();
    CO_ASSERT_EQ(refusal.kind, Event::Kind::commandResult);
    EXPECT_EQ(refusal.commandResult->commandId, "cmd-big");
    EXPECT_FALSE(refusal.commandResult->ok);
    EXPECT_NE(refusal.commandResult->error.value_or("").find("命令太大"), std::string::npos);

    // The command behind it runs on the same link.
    const auto next = interrupt("cmd-after", registration.agentId, now());
    relay->deliverCommand(phone->seal(next));
    EXPECT_EQ(co_await relay->nextAck(), ids("cmd-after"));
    EXPECT_EQ(co_await nextHandled(), next);
    EXPECT_EQ((co_await phone->nextEvent()).commandResult->commandId, "cmd-after");
    EXPECT_EQ(handled->size(), 0u);
    // An unchanged count means that no new connection was made, which rules out a quick drop and
    // reconnect that the answers alone would not reveal.
    EXPECT_EQ(relay->upgradeCount(), upgrades);
    EXPECT_EQ(states->size(), 0u);  // still connected, never dropped
    EXPECT_EQ(relay->unacknowledged(registration.agentId), 0u);
    co_await client->stop();
  });
}

TEST_F(RelayClientTest, TheIdMemoryOutlivesOneClientAndItsWindow) {
  run([&]() -> kit::Awaitable<void> {
    auto guard = std::make_shared<CommandReplayGuard>(clock);
    // Both clients get this one guard, as an agent would that replaces its client while it keeps
    // running. With a guard for each client the replay below would be run again.
    auto share = [&](RelayClient::Options& o) { o.replayGuard = guard; };
    auto first = co_await connectedClient(share);
    const auto command = interrupt("cmd-1", registration.agentId, now());
    relay->deliverCommand(phone->seal(command));
    EXPECT_EQ((co_await nextHandled()).id, "cmd-1");
    (void)co_await relay->nextAck();
    EXPECT_EQ((co_await phone->nextEvent()).commandResult->commandId, "cmd-1");
    co_await first->stop();
    // Takes the state that stopping reports; left in the queue, it would be the first state the
    // next connectedClient reads instead of connecting.
    EXPECT_EQ((co_await nextState()).kind(), Kind::disconnected);

    auto second = co_await connectedClient(share);
    relay->deliverCommand(phone->seal(command));
    EXPECT_EQ(co_await relay->nextAck(), ids("cmd-1"));
    // Ten minutes on, a new command prunes the memory; the old one, replayed, is remembered
    // or stale, and never runs again.
    advance(601);
    const auto later = interrupt("cmd-2", registration.agentId, now());
    relay->deliverCommand(phone->seal(later));
    EXPECT_EQ((co_await nextHandled()).id, "cmd-2");
    (void)co_await relay->nextAck();
    relay->deliverCommand(phone->seal(command));
    EXPECT_EQ(co_await relay->nextAck(), ids("cmd-1"));
    // cmd-1's replay has been acknowledged by now and nothing was handed to the handler for it.
    EXPECT_EQ(handled->size(), 0u);
    co_await second->stop();
  });
}

TEST_F(RelayClientTest, ACommandRunsOnlyOnceItsRecordIsOnTheDisk) {
  run([&]() -> kit::Awaitable<void> {
    // The process id and the agent id in the path keep test processes that run side by side out of
    // each other's records.
    const auto file = std::filesystem::path(::testing::TempDir()) /
                      ("replay-" + std::to_string(::getpid()) + "-" + registration.agentId) /
                      std::string(CommandReplayGuard::fileName);
    // A record left by an earlier run under the same path would already know cmd-1 and refuse it
    // as a duplicate.
    std::filesystem::remove_all(file.parent_path());
    auto guard = std::make_shared<CommandReplayGuard>(CommandReplayGuard::Options{.clock = clock, .file = file});
    // What a run started at the moment the handler begins would decide: a duplicate.
    auto seenAsDuplicate = std::make_shared<std::vector<bool>>();
    auto client = co_await connectedClient([&](RelayClient::Options& o) {
      o.replayGuard = guard;
      // The handler opens a second guard on the same file, which knows nothing but what the disk
      // holds at that moment. A duplicate verdict therefore means that the record was written
      // before the handler was called and not merely by the end of the test.
      o.commandHandler = [clock = clock, file, seenAsDuplicate](Command command) {
        CommandReplayGuard next(CommandReplayGuard::Options{.clock = clock, .file = file});
        seenAsDuplicate->push_back(next.admit(command.id, command.createdAt) == CommandReplayGuard::Verdict::duplicate);
        return succeed(std::move(command), clock);
      };
    });
    // The three are sent without waiting in between, so that a record must reach the disk in time
    // even while other commands are being handled.
    for (const char* id : {"cmd-1", "cmd-2", "cmd-3"}) relay->deliverCommand(phone->seal(interrupt(id, registration.agentId, now())));
    for (int i = 0; i < 3; ++i) {
      const auto answer = co_await phone->nextEvent();
      CO_ASSERT_EQ(answer.kind, Event::Kind::commandResult);
    }
    // Read only after three answers have arrived. An answer follows its handler, so the vector is
    // complete and no handler is still adding to it.
    EXPECT_EQ(*seenAsDuplicate, std::vector<bool>({true, true, true}));
    co_await client->stop();
    std::filesystem::remove_all(file.parent_path());
  });
}

TEST_F(RelayClientTest, OfflineResultsWaitInABoundedOutboxAndAllReachTheNextConnection) {
  run([&]() -> kit::Awaitable<void> {
    auto& phone = pair();
    plan(Plan::refuse(503));
    auto client = makeClient();
    co_await client->start();
    EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
    EXPECT_EQ((co_await nextState()).kind(), Kind::disconnected);
    // Takes the length of the back-off the client has begun. As the virtual clock stands still
    // until advance(wait), the client stays offline for all the sends below.
    const double wait = co_await nextWait();

    // Offline: a task update is dropped (the snapshot covers it), results are kept, at most 50.
    eventQueue->tryPush(Event::makeTaskUpdated(task("codex:1", "dropped")));
    // 55 results meet a limit of 50, so the oldest five, r-0 to r-4, are dropped and r-5 to r-54
    // stay in order.
    for (int i = 0; i < 55; ++i) co_await client->send(Event::makeCommandResult(result("r-" + std::to_string(i))));
    auto kept = co_await client->outbox();
    CO_ASSERT_EQ(kept.size(), 50u);
    EXPECT_EQ(kept.front().commandId, "r-5");
    EXPECT_EQ(kept.back().commandId, "r-54");

    advance(wait);
    EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
    EXPECT_EQ((co_await nextState()).kind(), Kind::connected);
    EXPECT_EQ((co_await phone.nextEvent()).kind, Event::Kind::snapshot);
    // The results follow the snapshot, oldest first, and the dropped task update would show up
    // here as an event of the wrong kind.
    for (int i = 5; i < 55; ++i) {
      auto e = co_await phone.nextEvent();
      CO_ASSERT_EQ(e.kind, Event::Kind::commandResult);
      EXPECT_EQ(e.commandResult->commandId, "r-" + std::to_string(i));
    }
    EXPECT_TRUE((co_await client->outbox()).empty());
    co_await client->stop();
    EXPECT_EQ(relay->queuedEvents(), 0u);
  });
}

TEST_F(RelayClientTest, AResultSentWhileTheLinkDropsIsNotLost) {
  run([&]() -> kit::Awaitable<void> {
    auto client = co_await connectedClient();
    relay->dropLink(registration.agentId);
    // Waits for the client's own report, since the relay may have cut the link before the client
    // has noticed.
    EXPECT_EQ((co_await nextState()).kind(), Kind::disconnected);
    // Sent into the dead link or kept offline: either way it is in the outbox now.
    co_await client->send(Event::makeCommandResult(result("during-drop")));
    auto kept = co_await client->outbox();
    CO_ASSERT_EQ(kept.size(), 1u);
    advance(co_await nextWait());
    EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
    EXPECT_EQ((co_await nextState()).kind(), Kind::connected);
    EXPECT_EQ((co_await phone->nextEvent()).kind, Event::Kind::snapshot);
    EXPECT_EQ((co_await phone->nextEvent()).commandResult->commandId, "during-drop");
    co_await client->stop();
  });
}

// ---- the outcome table, on virtual time ----

TEST_F(RelayClientTest, FailedAttemptsBackOffWithJitterDoublingUpToTheCap) {
  // The undisturbed waits are 1, 2, 4, 4, 4 s, doubling up to the cap of 4. The jitter of 0.5 is
  // applied after the cap, which gives 0.5, 1, 2, 2, 2; a capped wait therefore still varies.
  const std::vector<double> expected = {0.5, 1.0, 2.0, 2.0, 2.0};
  run([&]() -> kit::Awaitable<void> {
    pair();
    *jitterFactor = 0.5;
    // An HTTP refusal and a connection dropped without an answer must count alike, so the third
    // attempt fails in the other way in the middle of the series.
    plan(Plan::refuse(503), Plan::refuse(500), Plan::dropBeforeAnswer(), Plan::refuse(502),
                      Plan::refuse(503));
    auto client = makeClient([](RelayClient::Options& o) { o.maxBackoff = Seconds(4); });
    co_await client->start();
    EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
    EXPECT_EQ((co_await nextState()).kind(), Kind::disconnected);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const double wait = co_await nextWait();
      EXPECT_DOUBLE_EQ(wait, expected[i]);
      advance(wait);
      EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
      // The first attempt failed before the loop. Rounds 0 to 3 use up the other four plans, and
      // round 4 meets none and connects.
      EXPECT_EQ((co_await nextState()).kind(), i + 1 < expected.size() ? Kind::disconnected : Kind::connected);
    }
    EXPECT_EQ(co_await client->state(), RelayConnectionState::connected());
    // Five planned failures and the attempt that succeeded.
    EXPECT_EQ(relay->upgradeCount(), 6u);
    co_await client->stop();
  });
}

TEST_F(RelayClientTest, IncompatibleRelayIsRetriedSlowlyAndKeepsItsState) {
  run([&]() -> kit::Awaitable<void> {
    pair();
    // 412 is the relay's way of saying that this agent is too old. The 503 after it is an ordinary
    // failure, planned to see that it does not overwrite that verdict.
    plan(Plan::refuse(412), Plan::refuse(503));
    auto client = makeClient([](RelayClient::Options& o) { o.maxBackoff = Seconds(60); });
    co_await client->start();
    EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
    EXPECT_EQ(co_await nextState(), RelayConnectionState::incompatible(ProtocolIncompatibility::appOutdated));
    // The wait is the full cap from the first refusal on, not the initial 1 s, because a version
    // mismatch does not pass within seconds.
    EXPECT_DOUBLE_EQ(co_await nextWait(), 60.0);
    advance(60);
    // A later failure keeps `incompatible` (no connecting, no disconnected in between).
    EXPECT_DOUBLE_EQ(co_await nextWait(), 60.0);
    EXPECT_EQ(co_await client->state(), RelayConnectionState::incompatible(ProtocolIncompatibility::appOutdated));
    advance(60);
    EXPECT_EQ((co_await nextState()).kind(), Kind::connected);

    // A relay that announces a version below 3.0 fails the transport's check.
    relay->setProtocolVersion("2.9");
    // The announced version is looked at when a link is opened, so the running link has to be
    // closed before the new one is noticed.
    relay->closeLink(registration.agentId, 1000);
    EXPECT_EQ((co_await nextState()).kind(), Kind::disconnected);
    advance(co_await nextWait());
    EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
    EXPECT_EQ(co_await nextState(), RelayConnectionState::incompatible(ProtocolIncompatibility::relayOutdated));
    co_await client->stop();
  });
}

TEST_F(RelayClientTest, AMinimumPhoneProtocolNeedsARelayOfAtLeast36) {
  // An empty `announced` makes the relay send no version header at all, which is not the same as
  // announcing an old version.
  struct Case {
    std::optional<std::string> announced;
    bool passes;
  };
  for (const auto& c : std::vector<Case>{{"3.5", false}, {std::nullopt, false}, {"3.6", true}}) {
    // Gives this case a relay and credentials of its own. GoogleTest has already called SetUp once
    // before the body and calls TearDown after it, so both have to bear being called again.
    SetUp();
    run([&]() -> kit::Awaitable<void> {
      pair();
      relay->setProtocolVersion(c.announced);
      if (!c.announced) {
        // Without a header the transport's own check (legacy 2.7 < 3.0) refuses first.
      }
      auto client = makeClient([](RelayClient::Options& o) { o.minClientProtocol = "3.2"; });
      co_await client->start();
      EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
      auto state = co_await nextState();
      if (c.passes) {
        EXPECT_EQ(state.kind(), Kind::connected);
        // Compared as exact text, so the order of the members counts: minClientProtocol comes
        // before type.
        EXPECT_EQ(co_await relay->nextReady(), R"({"minClientProtocol":"3.2","type":"ready"})");
      } else {
        EXPECT_EQ(state, RelayConnectionState::incompatible(ProtocolIncompatibility::relayOutdated));
      }
      co_await client->stop();
    });
    TearDown();
    // Stopping a connected client reports one more state that nobody reads here; a fresh queue
    // keeps it from being taken for the next case's first state.
    states = std::make_shared<kit::AsyncQueue<RelayConnectionState>>(4096);
  }
}

TEST_F(RelayClientTest, AnUnclaimedPairingIsRetriedOnTheClaimIntervalThenConnectsDirectly) {
  run([&]() -> kit::Awaitable<void> {
    *jitterFactor = 1.5;  // the claim retry takes no jitter
    auto client = makeClient();
    co_await client->start();
    EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
    EXPECT_EQ((co_await nextState()).kind(), Kind::awaitingClaim);
    // With a jitter of 1.5 the wait would be 7.5 s if the claim retry were treated as a back-off.
    EXPECT_DOUBLE_EQ(co_await nextWait(), 5.0);
    advance(5);
    EXPECT_DOUBLE_EQ(co_await nextWait(), 5.0);  // still unclaimed, nothing reported
    // Two upgrades answered 409 show that the second attempt really took place, although it
    // reported no state.
    EXPECT_EQ((co_await relay->nextUpgrade()).status, 409);
    EXPECT_EQ((co_await relay->nextUpgrade()).status, 409);
    pair();
    advance(5);
    // The client goes from awaitingClaim straight to connected, with no connecting in between, so
    // a user interface does not flicker while it polls.
    EXPECT_EQ((co_await nextState()).kind(), Kind::connected);
    EXPECT_EQ((co_await phone->nextEvent()).kind, Event::Kind::snapshot);
    // The back-off restarted: a failure now waits the initial 1 s (x 1.5).
    plan(Plan::refuse(503));
    relay->closeLink(registration.agentId, 1000);
    EXPECT_EQ((co_await nextState()).kind(), Kind::disconnected);
    EXPECT_DOUBLE_EQ(co_await nextWait(), 1.5);
    co_await client->stop();
  });
}

TEST_F(RelayClientTest, RevocationEndsTheLoopAndEmptiesTheOutbox) {
  // One way in which a pairing can end. `arrange` sets up the relay and the credentials, and
  // `trigger`, where present, revokes a link that is already up.
  struct Case {
    std::string name;
    std::function<void(RelayClientTest&)> arrange;   // before start
    std::function<void(RelayClientTest&)> trigger;   // once connected (or nothing)
  };
  // The first and the last case need no trigger: a wrong token is refused at the upgrade, and a
  // claim without a key envelope shows itself in the first hello.
  const std::vector<Case> cases = {
      {"401 at the upgrade", [](RelayClientTest& t) { t.credentials.agentToken = "wrong"; t.pair(); }, {}},
      {"close code 4001", [](RelayClientTest& t) { t.pair(); },
       [](RelayClientTest& t) { t.relay->closeLink(t.registration.agentId, 4001, "revoked"); }},
      {"revoked through REST", [](RelayClientTest& t) { t.pair(); },
       [](RelayClientTest& t) { t.relay->revoke(t.registration.agentId); }},
      {"hello without a key envelope",
       [](RelayClientTest& t) { EXPECT_TRUE(t.relay->claim(t.registration.code, std::nullopt)); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*this);
    run([&]() -> kit::Awaitable<void> {
      // Gives the outbox something to lose in the cases where no link comes up. Where one does,
      // the result may already have been sent before the revocation.
      auto client = makeClient([](RelayClient::Options& o) { o.outbox = {result("kept")}; });
      co_await client->start();
      RelayConnectionState state;
      // The states on the way differ from case to case, so the loop reads on until revoked and
      // fires the trigger when it passes connected.
      do {
        state = co_await nextState();
        if (state.kind() == Kind::connected && c.trigger) c.trigger(*this);
      } while (state.kind() != Kind::revoked);
      EXPECT_TRUE((co_await client->outbox()).empty());
      // A command that ends after the revocation has no phone to reach either.
      co_await client->send(Event::makeCommandResult(result("after-revocation")));
      EXPECT_TRUE((co_await client->outbox()).empty());
      co_await client->start();  // finished: does nothing
      co_await client->stop();
      EXPECT_EQ(co_await client->state(), RelayConnectionState::revoked());
      // No back-off was begun: revocation is final, and another attempt with these credentials
      // could not succeed.
      EXPECT_EQ(waits->size(), 0u);
    });
    TearDown();
    states = std::make_shared<kit::AsyncQueue<RelayConnectionState>>(4096);
    // The phone is tied to the relay of the case that just ended and must not be carried over to
    // the next one.
    phone.reset();
  }
}

TEST_F(RelayClientTest, ASecondLinkOfTheAgentReplacesTheFirst) {
  run([&]() -> kit::Awaitable<void> {
    auto first = co_await connectedClient([](RelayClient::Options& o) { o.outbox = {}; });
    co_await first->send(Event::makeCommandResult(result("sent")));
    EXPECT_EQ((co_await phone->nextEvent()).commandResult->commandId, "sent");
    // Another client of the same agent connects: the relay closes the first with 4000.
    auto secondStates = std::make_shared<kit::AsyncQueue<RelayConnectionState>>(64);
    // Taken after the hello, so the second client starts with the pair key that the first one
    // received.
    auto withKey = co_await first->credentials();
    // The second client gets its own state queue, so that nextState() still speaks for the first
    // one, and no event source, so that the two do not draw from the same queue.
    auto second = makeClient([&](RelayClient::Options& o) {
      o.credentials = withKey;
      o.events = {};
      o.stateObserver = [secondStates](const RelayConnectionState& s) { secondStates->tryPush(s); };
    });
    co_await second->start();
    EXPECT_EQ(co_await nextState(), RelayConnectionState::replaced());
    co_await first->send(Event::makeCommandResult(result("after-replacement")));
    // Unlike a revocation, being replaced leaves the pairing valid, so an undelivered result must
    // not be thrown away.
    EXPECT_EQ((co_await first->outbox()).size(), 1u);  // kept
    // Starting again must not reconnect: the relay would then replace the second client, and the
    // two could go on evicting each other.
    co_await first->start();
    EXPECT_EQ(co_await first->state(), RelayConnectionState::replaced());
    co_await first->stop();
    co_await second->stop();
  });
}

TEST_F(RelayClientTest, ADroppedLinkThatStayedUpRetriesAtOnceAndOneThatDidNotBacksOff) {
  // The drop after a long link has already used the initial 1 s, so the next waits go on from
  // there: 2, 4 and 8 s.
  const std::vector<double> growing = {2.0, 4.0, 8.0};
  run([&]() -> kit::Awaitable<void> {
    auto client = co_await connectedClient();
    // Up for longer than the stable duration: the back-off restarts at the initial value.
    advance(31);
    relay->closeLink(registration.agentId, 1000, "bye");
    EXPECT_EQ((co_await nextState()).kind(), Kind::disconnected);
    EXPECT_DOUBLE_EQ(co_await nextWait(), 1.0);
    // A relay that accepts and closes at once is not hit every second: each short link
    // doubles the wait like a failed attempt.
    plan(Plan::dropAfterFrames(1), Plan::dropAfterFrames(1), Plan::refuse(503));
    // Ends the 1 s wait. The link that follows is dropped after one frame (wait 2), so is the next
    // (wait 4), and the third attempt is refused (wait 8).
    advance(1);
    for (double expected : growing) {
      const double wait = co_await nextWait();
      EXPECT_DOUBLE_EQ(wait, expected);
      // The last wait is left running, since ending it would start a fifth attempt and spoil the
      // count below.
      if (expected < 8.0) advance(wait);
    }
    // One upgrade for the long link and three for the planned ones.
    EXPECT_EQ(relay->upgradeCount(), 4u);
    co_await client->stop();
  });
}

TEST_F(RelayClientTest, ARelayThatNeverSendsItsHelloEndsTheAttemptAsFailed) {
  run([&]() -> kit::Awaitable<void> {
    pair();
    plan(Plan::withholdHello());
    auto client = makeClient();
    co_await client->start();
    EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
    (void)co_await relay->nextReady();
    // Both sleeps must be registered before the clock moves. A sleep begun after the jump would
    // count from the new time, and the limit would not run out.
    co_await clock->waitForSleepers(2);  // the ping and the hello's time limit
    advance(30);
    EXPECT_EQ((co_await nextState()).kind(), Kind::disconnected);
    EXPECT_DOUBLE_EQ(co_await nextWait(), 1.0);
    advance(1);
    EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
    EXPECT_EQ((co_await nextState()).kind(), Kind::connected);
    co_await client->stop();
  });
}

TEST_F(RelayClientTest, FramesBeforeTheHelloAreIgnoredAndALaterHelloOnlyUpdatesThePairId) {
  run([&]() -> kit::Awaitable<void> {
    auto& phone = pair();
    plan(Plan::withholdHello());
    auto client = makeClient();
    co_await client->start();
    (void)co_await relay->nextReady();
    // Sent before the hello has brought the pair key. The client must pass over it without
    // acknowledging it, as an acknowledged command would be lost.
    relay->deliverCommand(phone.seal(interrupt("early", registration.agentId, now())));
    // A frame type the client does not know must not end the connection, or a newer relay could
    // not add one.
    relay->sendRaw(registration.agentId, "{\"type\":\"mystery\"}");
    relay->releaseHello(registration.agentId);
    EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
    EXPECT_EQ((co_await nextState()).kind(), Kind::connected);
    EXPECT_EQ((co_await pairIds->pop()).value(), phone.pairing().pairId);
    // The same pair id again, without a key envelope. In a first hello the missing envelope counts
    // as a revocation; in a later one it changes nothing, and an unchanged id is not reported.
    relay->sendRaw(registration.agentId, protocol::ProtocolJSON::encode(protocol::RelayHelloFrame(phone.pairing().pairId, std::nullopt)));
    relay->sendRaw(registration.agentId, protocol::ProtocolJSON::encode(protocol::RelayHelloFrame("pair-new", std::nullopt)));
    // Frames are handled in order, so once the probe is acknowledged both hellos before it have
    // been dealt with.
    const auto probe = interrupt("probe", registration.agentId, now());
    relay->deliverCommand(phone.seal(probe));
    EXPECT_EQ(co_await relay->nextAck(), ids("probe"));
    EXPECT_EQ((co_await nextHandled()).id, "probe");  // "early" was never run nor acknowledged
    // This is the second report after the one from the first hello, so the repeated id in between
    // caused none.
    EXPECT_EQ((co_await pairIds->pop()).value(), "pair-new");
    EXPECT_EQ(pairIds->size(), 0u);
    EXPECT_EQ((co_await client->credentials()).pairId, "pair-new");
    co_await client->stop();
  });
}

TEST_F(RelayClientTest, StopClosesTheLinkAndKeepsUndeliveredResults) {
  run([&]() -> kit::Awaitable<void> {
    auto client = co_await connectedClient();
    co_await client->stop();
    EXPECT_EQ((co_await nextState()).kind(), Kind::disconnected);
    // A command may end after the client was stopped. Its result stays in the outbox, where the
    // owner can fetch it and hand it to a later client.
    co_await client->send(Event::makeCommandResult(result("after-stop")));
    EXPECT_EQ((co_await client->outbox()).size(), 1u);
    // A stopped client cannot be started again: the call changes no state and reports none, and a
    // new client is needed for a new link.
    co_await client->start();
    EXPECT_EQ(co_await client->state(), RelayConnectionState::disconnected());
    EXPECT_EQ(states->size(), 0u);
  });
}

TEST_F(RelayClientTest, NothingButRoutingFieldsCrossTheRelayInTheClear) {
  run([&]() -> kit::Awaitable<void> {
    const std::string secret = "SECRET-MARKER-42";
    // The marker goes into the snapshot before the client connects, into live events and, further
    // down, into a command, so that both directions of the link are covered.
    snapshot.agents.push_back(protocol::AgentInfo{.agentId = registration.agentId, .name = secret + "-name",
                                                  .platform = protocol::AgentPlatform::macos});
    snapshot.tasks.push_back(task("codex:9", secret + "-snapshot-title"));
    auto client = co_await connectedClient();
    eventQueue->tryPush(Event::makeTaskUpdated(task("codex:9", secret + "-title")));
    eventQueue->tryPush(Event::makeNotify(protocol::Notify::done("codex:9", secret + "-notice", secret + "-body")));
    EXPECT_EQ((co_await phone->nextEvent()).task->title, secret + "-title");
    EXPECT_EQ((co_await phone->nextEvent()).notify->body, secret + "-body");
    relay->deliverCommand(phone->seal(interrupt("cmd-s", registration.agentId, now(), "codex:" + secret)));
    (void)co_await relay->nextAck();
    (void)co_await nextHandled();
    (void)co_await phone->nextEvent();
    co_await client->stop();

    // Counts the frames that were seen, because the search for the marker would also succeed on an
    // empty recording.
    std::size_t frames = 0;
    for (const auto& piece : relay->traffic()) {
      EXPECT_EQ(piece.bytes.find("SECRET-MARKER"), std::string::npos) << piece.bytes;
      // The pair key itself must not show up either; it may cross the relay only inside its
      // envelope.
      EXPECT_EQ(piece.bytes.find(phone->key().encode()), std::string::npos);
      if (piece.bytes.find("\"type\"") != std::string::npos) ++frames;
    }
    EXPECT_GE(frames, 6u);
  });
}

TEST_F(RelayClientTest, PlainWsToAnotherMachineIsRefusedBeforeAnyConnection) {
  run([&]() -> kit::Awaitable<void> {
    credentials.relayURL = "http://192.0.2.10:9";
    auto client = makeClient();
    co_await client->start();
    EXPECT_EQ((co_await nextState()).kind(), Kind::connecting);
    EXPECT_EQ((co_await nextState()).kind(), Kind::disconnected);
    // The refusal is treated like a failed attempt: it is reported as disconnected and retried
    // after the initial wait, so the client does not stop for good.
    EXPECT_DOUBLE_EQ(co_await nextWait(), 1.0);
    co_await client->stop();
  });
}

TEST_F(RelayClientTest, TheLinkWorksOverTLSWithTheTestAuthority) {
  // The fixture has already started a plain relay. It is stopped and replaced before any client
  // exists, so that the credentials and the pairing belong to the TLS one.
  relay->stop();
  const auto certificates = testing::TestCertificates::make();
  // The base path checks along the way that the client keeps a prefix in the relay's URL when it
  // builds the WebSocket address.
  startRelay({.tls = certificates, .basePath = "/base"});
  const auto bundle = std::filesystem::temp_directory_path() / ("mobrel-relay-ca-" + std::to_string(::getpid()) + ".pem");
  certificates.writeAuthority(bundle);
  // The transport has to be told to trust the test authority; without the bundle the relay's
  // certificate would fail verification.
  transport = std::make_shared<kit::BeastWebSocketTransport>(
      io.get_executor(), kit::WebSocketTransportConfiguration{.trustedCertificates = bundle});
  run([&]() -> kit::Awaitable<void> {
    auto client = co_await connectedClient();
    // rfind with position 0 tests for a prefix. The port behind it is left open.
    EXPECT_EQ(credentials.webSocketURL()->rfind("wss://localhost:", 0), 0u);
    co_await client->send(Event::makeCommandResult(result("over-tls")));
    EXPECT_EQ((co_await phone->nextEvent()).commandResult->commandId, "over-tls");
    co_await client->stop();
  });
  std::filesystem::remove(bundle);
}

TEST(RelayClientConfigurationTest, RefusesABrokenJitterRange) {
  boost::asio::io_context io;
  // The members set below are filled in so that the jitter range is what create() objects to, and
  // not something else that is missing.
  RelayClient::Options options;
  options.transport = std::make_shared<kit::BeastWebSocketTransport>(io.get_executor());
  options.snapshotProvider = []() -> kit::Awaitable<protocol::Snapshot> { co_return protocol::Snapshot{}; };
  options.commandHandler = [](Command c) -> kit::Awaitable<CommandResult> { co_return result(c.id); };
  options.executor = io.get_executor();
  // A reversed range, an infinite upper bound and a NaN lower bound. NaN compares false with
  // everything, so a mere check for low > high would let the last one through.
  for (auto range : std::vector<std::pair<double, double>>{{1.5, 0.5}, {0.5, INFINITY}, {NAN, 1.0}}) {
    options.backoffJitter = range;
    EXPECT_THROW(RelayClient::create(options), std::invalid_argument);
  }
}

// ---- what must outlast a client and the agent's run ----

// A temporary state folder of this test's own.
std::filesystem::path stateFolder(const std::string& name, const std::string& agentId) {
  auto folder = std::filesystem::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()) + "-" + agentId);
  // Process ids come round again, so a folder of the same name may be left from an earlier run;
  // its records must not leak into this one.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

TEST_F(RelayClientTest, AnAcknowledgementWaitsForTheCommandsRecordOnTheDisk) {
  const auto folder = stateFolder("ack-order", registration.agentId);
  // The guard's journal is a pipe nobody reads: its write blocks until the test opens it.
  const auto journal = folder / std::string(CommandReplayGuard::journalName);
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  // Lets the guard's blocked write go on, at the chosen moment or at the latest when the test's
  // scope ends.
  struct Unblock {
    std::filesystem::path fifo;
    // -1 means not opened yet, which makes a second call of now() do nothing.
    int fd = -1;
    void now() {
      // Opening the read end is what releases the writer. O_NONBLOCK keeps this open from blocking
      // in turn when no writer is there yet.
      if (fd < 0) fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~Unblock() {
      now();  // a test that failed early must not leave the guard's writer blocked
      if (fd >= 0) ::close(fd);
    }
  };
  auto guard = std::make_shared<CommandReplayGuard>(
      CommandReplayGuard::Options{.clock = clock, .file = folder / std::string(CommandReplayGuard::fileName)});
  Unblock unblock{journal};  // gone before the guard, whose end waits for its writer
  run([&]() -> kit::Awaitable<void> {
    auto client = co_await connectedClient([&](RelayClient::Options& o) { o.replayGuard = guard; });
    relay->deliverCommand(phone->seal(interrupt("cmd-1", registration.agentId, now())));
    // The guard's write is under way (its snapshot is written, the journal waits) ...
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The guard writes in real time, so its snapshot file is polled for every 5 ms, for about 10 s
    // at the most. Its appearance shows that the write has begun, which the check after it depends
    // on.
    for (int i = 0; i < 2000 && !std::filesystem::exists(folder / std::string(CommandReplayGuard::fileName)); ++i) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    CO_ASSERT_TRUE(std::filesystem::exists(folder / std::string(CommandReplayGuard::fileName)));
    // ... and until it ends, the relay holds the command as not acknowledged, nor did it run.
    timer.expires_after(std::chrono::milliseconds(500));
    // Half a second is ample for a client that did not wait for the disk to send its
    // acknowledgement and be caught.
    co_await timer.async_wait(boost::asio::use_awaitable);
    EXPECT_EQ(relay->unacknowledged(registration.agentId), 1u);
    EXPECT_EQ(handled->size(), 0u);
    unblock.now();
    EXPECT_EQ(co_await relay->nextAck(), ids("cmd-1"));
    EXPECT_EQ((co_await nextHandled()).id, "cmd-1");
    EXPECT_EQ((co_await phone->nextEvent()).commandResult->commandId, "cmd-1");
    co_await client->stop();
  });
  // Repeated for the case that the coroutine ended early. The guard's end waits for its writer, so
  // the pipe must be open before the reset, and the folder may go only once nobody writes to it.
  unblock.now();
  guard.reset();
  std::filesystem::remove_all(folder);
}

// Answers once the client itself has seen its link go, so that the result finds no link. The
// relay's own word that it is down is too early: a result written before the client reads the
// close still reaches the socket and counts as sent.
kit::Awaitable<CommandResult> succeedOnceLinkLost(Command command, std::shared_ptr<kit::Clock> clock,
                                                  kit::AsyncEvent linkLost) {
  // Holds the result back until the observer has seen the disconnect, which makes it certain that
  // the result goes to the outbox.
  co_await linkLost.wait();
  co_return co_await succeed(std::move(command), std::move(clock));
}

TEST_F(RelayClientTest, AResultTheRelayNeverGotReachesThePhoneAfterARestart) {
  const auto folder = stateFolder("outbox", registration.agentId);
  const auto file = folder / std::string(CommandResultOutbox::fileName);
  run([&]() -> kit::Awaitable<void> {
    auto outbox = CommandResultOutbox::create({.file = file});
    // Copied into both the observer and the handler. The copies stand for one event, so the set()
    // in one releases the wait() in the other.
    const kit::AsyncEvent linkLost;
    auto first = co_await connectedClient([&](RelayClient::Options& o) {
      o.resultOutbox = outbox;
      // Lost only once it was up: the states before the first link do not count.
      auto wasUp = std::make_shared<bool>(false);
      // Takes the place of the fixture's observer and must therefore go on feeding `states`, from
      // which connectedClient reads.
      o.stateObserver = [states = states, linkLost, wasUp](const RelayConnectionState& state) {
        states->tryPush(state);
        if (state.kind() == Kind::connected) *wasUp = true;
        if (*wasUp && state.kind() == Kind::disconnected) linkLost.set();
      };
      // Likewise replaces the fixture's handler, so it records the command itself before it waits
      // for the link to go.
      o.commandHandler = [clock = clock, handled = handled, linkLost](Command command) {
        handled->tryPush(command);
        return succeedOnceLinkLost(std::move(command), clock, linkLost);
      };
    });
    // The relay goes down the moment it has the acknowledgement: it will not deliver the
    // command again, and the result has no link to go out on.
    relay->goDownAfterAck("cmd-1");
    relay->deliverCommand(phone->seal(interrupt("cmd-1", registration.agentId, now())));
    EXPECT_EQ((co_await nextHandled()).id, "cmd-1");
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The result reaches the outbox some time after the link is lost and nothing announces it, so
    // the outbox is polled for up to about 10 s.
    for (int i = 0; i < 2000 && (co_await first->outbox()).empty(); ++i) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    CO_ASSERT_EQ((co_await first->outbox()).size(), 1u);
    // Keeps the pair key that came with the hello. The second client begins with it, as an agent
    // that had saved its credentials would.
    const auto withKey = co_await first->credentials();
    co_await first->stop();
    // The client holds the outbox as well, so both references are given up. The next outbox then
    // knows only what the file says.
    outbox.reset();
    first.reset();

    // The next run reads the outbox from the disk and sends it on its first link.
    relay->comeBack();
    // The first client left states from the outage in the old queue; connectedClient expects to
    // read connecting first.
    states = std::make_shared<kit::AsyncQueue<RelayConnectionState>>(4096);
    auto again = CommandResultOutbox::create({.file = file});
    auto second = co_await connectedClient([&](RelayClient::Options& o) {
      o.credentials = withKey;
      o.resultOutbox = again;
    });
    auto answer = co_await phone->nextEvent();
    CO_ASSERT_EQ(answer.kind, Event::Kind::commandResult);
    EXPECT_EQ(answer.commandResult->commandId, "cmd-1");
    EXPECT_TRUE(answer.commandResult->ok);
    co_await second->stop();
    // Read afresh from the disk: a delivered result must be gone from the file too, not just from
    // the memory of the running outbox.
    EXPECT_TRUE(CommandResultOutbox::create({.file = file})->results(CommandResultOutbox::pairingOf(withKey)).empty())
        << "a delivered result is sent again by the next run";
  });
  std::filesystem::remove_all(folder);
}

TEST_F(RelayClientTest, AnotherPairingsResultsNeverReachThisPairingsPhones) {
  const auto folder = stateFolder("outbox-pairs", registration.agentId);
  const auto file = folder / std::string(CommandResultOutbox::fileName);
  auto earlier = credentials;
  // Another agent id is enough to give a different pairing, though the relay is the same.
  earlier.agentId = "agent-of-the-old-group";
  {
    auto outbox = CommandResultOutbox::create({.file = file});
    outbox->add(CommandResultOutbox::pairingOf(earlier), result("old-group"));
    // Adding changes the outbox in memory; persist() brings it to the file, which the outbox
    // opened further down reads.
    testing::runCo(io, [&]() -> kit::Awaitable<void> { co_await outbox->persist(); });
  }
  run([&]() -> kit::Awaitable<void> {
    auto outbox = CommandResultOutbox::create({.file = file});
    auto client = co_await connectedClient([&](RelayClient::Options& o) { o.resultOutbox = outbox; });
    co_await client->send(Event::makeCommandResult(result("this-group")));
    // It comes directly after the snapshot. Had the other pairing's result been sent, it would
    // have been here first.
    EXPECT_EQ((co_await phone->nextEvent()).commandResult->commandId, "this-group");
    co_await client->stop();
  });
  // The other pairing's results are not just passed over but removed, so they cannot turn up in a
  // later run.
  EXPECT_TRUE(CommandResultOutbox::create({.file = file})->results(CommandResultOutbox::pairingOf(earlier)).empty());
  std::filesystem::remove_all(folder);
}

// A pairing that is left (unpaired) takes its undelivered results with it, from the disk
// too, and a command that ends after it leaves nothing behind.
TEST_F(RelayClientTest, LeavingAPairingDropsItsUndeliveredResultsAndThoseThatComeLater) {
  const auto folder = stateFolder("outbox-left", registration.agentId);
  const auto file = folder / std::string(CommandResultOutbox::fileName);
  run([&]() -> kit::Awaitable<void> {
    auto outbox = CommandResultOutbox::create({.file = file});
    auto client = co_await connectedClient([&](RelayClient::Options& o) { o.resultOutbox = outbox; });
    // Taken while connected, so that the file is later searched under the same pairing that the
    // client stores under.
    const auto pairing = CommandResultOutbox::pairingOf(co_await client->credentials());
    relay->goDown();
    EXPECT_EQ((co_await nextState()).kind(), Kind::disconnected);
    co_await client->send(Event::makeCommandResult(result("undelivered")));
    CO_ASSERT_EQ((co_await client->outbox()).size(), 1u);
    co_await outbox->persist();
    // A check in advance: the result really is on the disk before leave(), or finding nothing
    // there afterwards would prove little.
    CO_ASSERT_EQ(CommandResultOutbox::create({.file = file})->results(pairing).size(), 1u);

    co_await client->leave();
    EXPECT_TRUE((co_await client->outbox()).empty());
    co_await client->send(Event::makeCommandResult(result("after-leaving")));
    EXPECT_TRUE((co_await client->outbox()).empty());
    // Waits until the file is up to date, so that the emptiness read next is the final state and
    // not one that a pending write would still change.
    co_await outbox->persist();
    EXPECT_TRUE(CommandResultOutbox::create({.file = file})->results(pairing).empty());
    relay->comeBack();
  });
  std::filesystem::remove_all(folder);
}

TEST(CommandResultOutboxTest, KeepsTheNewestFiftyOfEachPairingAndSkipsWhatDoesNotRead) {
  const auto folder = stateFolder("outbox-file", "bounds");
  const auto file = folder / std::string(CommandResultOutbox::fileName);
  boost::asio::io_context io;
  {
    auto outbox = CommandResultOutbox::create({.file = file});
    // The limit holds for each pairing on its own: of 55 results under "a" the first five go, and
    // the single one under "b" is not pushed out by them.
    for (int i = 0; i < 55; ++i) outbox->add("a", result("a-" + std::to_string(i)));
    outbox->add("b", result("b-0"));
    testing::runCo(io, [&]() -> kit::Awaitable<void> { co_await outbox->persist(); });
  }
  auto reread = CommandResultOutbox::create({.file = file});
  const auto kept = reread->results("a");
  // Stops the test here on a mismatch, because front() and back() must not be called on an empty
  // list.
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().commandId, "a-5");
  EXPECT_EQ(kept.back().commandId, "a-54");
  EXPECT_EQ(reread->results("b").size(), 1u);

  // One result that does not read costs only itself; a file that does not read is set aside.
  std::ofstream(file) << R"({"results":[{"pairing":"a","result":{"ok":true}},)"
                      << R"({"pairing":"a","result":{"commandId":"c","ok":true,"finishedAt":"2026-01-01T00:00:00Z"}}],"version":1})";
  // The first entry has no commandId and is skipped, the second is complete, hence one result. The
  // temporary stream has closed the file by the end of its statement, so the text is on disk when
  // it is read.
  EXPECT_EQ(CommandResultOutbox::create({.file = file})->results("a").size(), 1u);
  std::ofstream(file) << "not json";
  EXPECT_TRUE(CommandResultOutbox::create({.file = file})->results("a").empty());
  // The unreadable file is kept under another name, which leaves the path free for new results
  // without destroying what was there.
  EXPECT_TRUE(std::filesystem::exists(folder / (std::string(CommandResultOutbox::fileName) + ".corrupt")));
  std::filesystem::remove_all(folder);
}

TEST(CommandReplayGuardTest, ParsesTheTimestampFormsPhonesSend) {
  using G = CommandReplayGuard;
  const auto base = G::parseTimestamp("2026-01-01T00:00:00Z");
  ASSERT_TRUE(base);
  EXPECT_EQ(G::parseTimestamp("2026-01-01T00:00:00.250Z"), *base + std::chrono::milliseconds(250));
  // One o'clock at an offset of +01:00 is midnight UTC: a positive offset is subtracted.
  EXPECT_EQ(G::parseTimestamp("2026-01-01T01:00:00+01:00"), *base);
  // 23:30 at -00:30 is half an hour later in UTC, which carries over into the next day and year.
  EXPECT_EQ(G::parseTimestamp("2025-12-31T23:30:00-00:30"), *base);
  // In order: nothing, no time, a thirteenth month, no zone, text after the end, a space instead
  // of the T, and a day that February does not have. A command with such a time cannot be placed
  // in the window, so guessing at it would weaken the age check.
  for (const char* bad : {"", "2026-01-01", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00", "2026-01-01T00:00:00Zjunk",
                          "2026-01-01 00:00:00Z", "2026-02-30T00:00:00Z"}) {
    EXPECT_FALSE(G::parseTimestamp(bad)) << bad;
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
