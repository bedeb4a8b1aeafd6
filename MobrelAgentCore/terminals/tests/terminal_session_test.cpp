/*
 * Checks how terminal output is kept for replay and how a session carries it from a pseudo
 * terminal to its listeners. The buffer tests use the buffer alone, while the session tests share
 * a fixture with an io context, a clock moved by hand and a count of session ends. With a fake
 * terminal, emitted bytes stay pending until the interval, the size limit, a flush, an attach or a
 * close sends them on, and a recording listener keeps the events for comparison. A started session
 * also needs its terminal's output and process to end, or its tasks stay suspended after the test.
 * The last two tests run a real shell to check the order and timing of the exit.
 */
#include "MobrelAgentCore/terminals/terminal_session.hpp"
#include "MobrelAgentCore/terminals/terminal_shell.hpp"
#include "MobrelAgentCore/terminals/tests/terminal_test_support.hpp"

#include "testing/run_co.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using namespace mobrel::core::terminaltest;
using mobrel::testing::eventually;
using mobrel::testing::runCo;
using Clock = std::chrono::system_clock;

TerminalBytes filled(std::size_t n, std::uint8_t value = 'x') { return TerminalBytes(n, value); }
TerminalBytes text(std::string_view s) { return TerminalBytes(s.begin(), s.end()); }

// Passing twice the capacity cuts the buffer back to the capacity itself, so not every append has
// to trim. Here 8 + 13 = 21 is over 20, and the last 10 bytes stay, which drops the second piece's
// "abc" too.
TEST(TerminalReplayBuffer, TrimsAtTwiceTheCapacity) {
  TerminalReplayBuffer buffer(10);
  buffer.append(text("12345678"));
  EXPECT_EQ(buffer.contents(), text("12345678"));
  buffer.append(text("abcdefghijklm"));  // 21 bytes in all
  EXPECT_TRUE(buffer.trimmed());
  EXPECT_EQ(buffer.stored(), 10u);
  EXPECT_EQ(buffer.contents(), text("defghijklm"));
}

TEST(TerminalReplayBuffer, ATrimmedTailStartsAtASafePoint) {
  struct Case {
    TerminalBytes tail;
    TerminalBytes expected;
  };
  // A replay should not begin inside a line, an escape sequence or a character. The cut goes past
  // a newline but keeps an escape byte. At most three continuation bytes are skipped, since a
  // UTF-8 character has no more, so the fourth, 0x83, stays.
  const std::vector<Case> cases = {
      {text("ab\ncd"), text("cd")},
      {text("ab\x1b[1mcd"), text("\x1b[1mcd")},
      {{0x80, 0x81, 'x', 'y', 'z'}, text("xyz")},
      {{0x80, 0x81, 0x82, 0x83, 'x'}, {0x83, 'x'}},
  };
  for (const auto& c : cases) {
    TerminalReplayBuffer buffer(c.tail.size());
    // Exactly twice the capacity doesn't trim yet. For a 5-byte tail, 10 filler bytes stay whole,
    // then 15 is over the limit and just the tail remains.
    buffer.append(filled(c.tail.size() * 2, 'q'));
    buffer.append(c.tail);  // over twice the capacity: only the tail is kept
    ASSERT_TRUE(buffer.trimmed());
    EXPECT_EQ(buffer.contents(), c.expected);
  }
  // Untrimmed but over the capacity: the last `capacity` bytes, cut by the same rule.
  TerminalReplayBuffer buffer(5);
  // Nine bytes are within twice 5, so all stay stored. The contents start from the last five,
  // "ab\ncd", and the newline rule leaves "cd".
  buffer.append(text("0123ab\ncd"));
  EXPECT_FALSE(buffer.trimmed());
  EXPECT_EQ(buffer.contents(), text("cd"));
}

class RecordingListener : public TerminalListener {
 public:
  explicit RecordingListener(std::string id) : id_(std::move(id)) {}
  std::string listenerId() const override { return id_; }
  void deliver(TerminalEvent event) override { events.push_back(std::move(event)); }
  void sessionEnded() override { ended = true; }

  // Joins the output in order of arrival, so a search also finds text that was split between
  // deliveries.
  std::string outputText() const {
    std::string out;
    for (const auto& e : events)
      if (e.kind == TerminalEvent::Kind::output) out.append(e.bytes.begin(), e.bytes.end());
    return out;
  }
  std::vector<TerminalEvent> events;
  bool ended = false;

 private:
  std::string id_;
};

class TerminalSessionTest : public ::testing::Test {
 protected:
  // The clock callback reads the fixture's now at each call, so a test moves the session's time by
  // changing that field. It captures this, so the session must not ask for the time once the
  // fixture is gone.
  std::shared_ptr<TerminalSession> makeSession(std::shared_ptr<PseudoTerminal> pty,
                                               std::chrono::milliseconds coalesce = std::chrono::milliseconds(20),
                                               std::size_t replay = 262144) {
    protocol::TerminalSessionInfo info{"sid", "sh", "/tmp", 80, 24, 1, std::nullopt};
    return TerminalSession::make(io.get_executor(), "sid", info, std::move(pty), replay, coalesce, [this] { return now; });
  }
  boost::asio::io_context& io = terminaltest::terminalTestIo();
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'000'000));
  // Ends a fake terminal's tasks so that nothing is left suspended when the test ends.
  kit::Awaitable<void> finish(FakePseudoTerminal& pty) {
    // The count is taken before the end is set off, so an earlier end can't satisfy the wait. The
    // session must have been started with onEnd, or the count never rises.
    const int before = ends;
    pty.endOutput();
    pty.exitWith(0);
    EXPECT_TRUE(co_await eventually([&] { return ends > before; }));
  }
  // Waits until the session has read the emitted bytes, which an emit alone doesn't show. It has
  // no time limit, so callers use a one-hour interval and amounts below the size limit; otherwise
  // a delivery could empty the pending output first.
  static kit::Awaitable<void> untilPending(TerminalSession& session, std::size_t bytes) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (co_await session.pendingOutput() < bytes) {
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  }
  int ends = 0;
  // Rises only when the session runs this callback, so waiting on ends means waiting for the
  // session's own end handling.
  std::function<kit::Awaitable<void>()> onEnd = [this]() -> kit::Awaitable<void> {
    ++ends;
    co_return;
  };
};

TEST_F(TerminalSessionTest, SmallOutputIsCoalescedIntoOneDelivery) {
  auto pty = std::make_shared<FakePseudoTerminal>();
  auto session = makeSession(pty);
  auto listener = std::make_shared<RecordingListener>("L1");
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    co_await session->start(onEnd);
    EXPECT_TRUE(co_await session->attach(listener));
    // Ten single bytes are expected to fall within one 20 ms interval. The 60 ms wait further down
    // spans three intervals, enough for a second delivery to appear.
    for (int i = 0; i < 10; ++i) pty->emit("x");
    EXPECT_TRUE(co_await eventually([&] { return !listener->events.empty(); }));
    // Give any stray second delivery a chance to show.
    boost::asio::steady_timer t(io, std::chrono::milliseconds(60));
    co_await t.async_wait(boost::asio::use_awaitable);
    EXPECT_EQ(listener->events, std::vector<TerminalEvent>{TerminalEvent::output(filled(10))});
    co_await finish(*pty);
  });
}

TEST_F(TerminalSessionTest, A64KiBBurstIsDeliveredAtOnceAndLargerFlushesAreCut) {
  auto pty = std::make_shared<FakePseudoTerminal>();
  // A coalescing interval far beyond the test's bound: only the size rule can deliver.
  auto session = makeSession(pty, std::chrono::hours(1));
  auto listener = std::make_shared<RecordingListener>("L1");
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    co_await session->start(onEnd);
    co_await session->attach(listener);
    // 4 × 16384 = 65536 bytes, just enough to reach the size limit.
    for (int i = 0; i < 4; ++i) pty->emit(filled(16384));
    EXPECT_TRUE(co_await eventually([&] { return listener->events.size() == 1; }));
    EXPECT_EQ(listener->events[0].bytes.size(), 65536u);
    listener->events.clear();
    // 60000 bytes stay under the limit; the next 10000 make 70000, delivered as 65536 and 4464.
    // The cut falls inside the second piece, so the last event ends in 'y'.
    pty->emit(filled(60000));
    pty->emit(filled(10000, 'y'));
    EXPECT_TRUE(co_await eventually([&] { return listener->events.size() == 2; }));
    EXPECT_EQ(listener->events[0].bytes.size(), 65536u);
    EXPECT_EQ(listener->events[1].bytes.size(), 4464u);
    EXPECT_EQ(listener->events[1].bytes.back(), 'y');
    co_await finish(*pty);
  });
}

TEST_F(TerminalSessionTest, ANewListenerGetsPendingOutputInItsReplayAndNotTwice) {
  auto pty = std::make_shared<FakePseudoTerminal>();
  auto session = makeSession(pty, std::chrono::hours(1));
  auto first = std::make_shared<RecordingListener>("L1");
  auto second = std::make_shared<RecordingListener>("L2");
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    co_await session->start(onEnd);
    co_await session->attach(first);
    pty->emit(filled(5000));
    co_await untilPending(*session, 5000);
    // With an hour's interval, this sends the first 5000 bytes now, leaving only the 'z' bytes
    // pending for the attach.
    co_await session->flush();
    EXPECT_EQ(first->events.size(), 1u);
    first->events.clear();
    pty->emit(filled(5000, 'z'));
    co_await untilPending(*session, 5000);
    // Attaching first delivers the pending 5000 bytes to the listeners already there, then hands
    // the newcomer all 10000 as replay. If the newcomer were added before that delivery, it would
    // get the 'z' bytes twice.
    const auto attached = co_await session->attach(second);
    EXPECT_TRUE(attached);
    EXPECT_EQ(attached->replay.size(), 10000u);
    EXPECT_EQ(attached->replay.back(), 'z');
    EXPECT_EQ(first->events, std::vector<TerminalEvent>{TerminalEvent::output(filled(5000, 'z'))});
    EXPECT_TRUE(second->events.empty());
    co_await finish(*pty);
  });
}

TEST_F(TerminalSessionTest, FourListenersAtMostAndTheSameIdReplaces) {
  auto pty = std::make_shared<FakePseudoTerminal>();
  auto session = makeSession(pty);
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await session->attach(std::make_shared<RecordingListener>("L" + std::to_string(i))));
    // A fifth id is refused, while a second "L2" takes the place of the first and keeps the count
    // at four. Only a detach makes room for "L9".
    EXPECT_FALSE(co_await session->attach(std::make_shared<RecordingListener>("L9")));
    EXPECT_TRUE(co_await session->attach(std::make_shared<RecordingListener>("L2")));
    co_await session->detach("L0");
    EXPECT_TRUE(co_await session->attach(std::make_shared<RecordingListener>("L9")));
  });
}

TEST_F(TerminalSessionTest, TheIdleMarkFollowsVerifiedListeners) {
  auto pty = std::make_shared<FakePseudoTerminal>();
  auto session = makeSession(pty);
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    const auto created = now;
    // Until a verified listener has been there, the session counts as idle since its creation.
    // Attaching alone doesn't change that.
    EXPECT_EQ(co_await session->idleSince(), created);
    co_await session->attach(std::make_shared<RecordingListener>("A"));
    co_await session->attach(std::make_shared<RecordingListener>("B"));
    co_await session->markVerified("ghost");  // not registered: nothing
    EXPECT_EQ(co_await session->idleSince(), created);
    co_await session->markVerified("A");
    EXPECT_EQ(co_await session->idleSince(), std::nullopt);
    now += std::chrono::seconds(30);
    co_await session->detach("B");  // never verified
    EXPECT_EQ(co_await session->idleSince(), std::nullopt);
    // The last verified listener leaves at 1,000,030 seconds, and that becomes the idle mark.
    co_await session->detach("A");
    EXPECT_EQ(co_await session->idleSince(), now);
    const auto mark = now;
    now += std::chrono::seconds(30);
    // The clock now stands at 1,000,060, so a repeated detach that wrongly moved the mark would
    // show.
    co_await session->detach("A");  // no longer registered
    EXPECT_EQ(co_await session->idleSince(), mark);
  });
}

TEST_F(TerminalSessionTest, CloseFlushesThenEndsEveryListener) {
  auto pty = std::make_shared<FakePseudoTerminal>();
  auto session = makeSession(pty, std::chrono::hours(1));
  auto listener = std::make_shared<RecordingListener>("L1");
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    co_await session->start(onEnd);
    co_await session->attach(listener);
    co_await session->markVerified("L1");
    pty->emit("tail");
    co_await untilPending(*session, 4);
    // With an hour's interval the four bytes are still pending, so only the close can deliver
    // them, and it must do so before it drops the listeners.
    co_await session->close();
    EXPECT_EQ(listener->outputText(), "tail");
    EXPECT_TRUE(listener->ended);
    EXPECT_EQ(pty->hangUps, 1);
    // Nothing registered any more: a new listener is accepted among zero.
    EXPECT_TRUE(co_await session->attach(std::make_shared<RecordingListener>("X")));
    // Closing hangs up the terminal, but the fake's output and process still have to end, and
    // onEnd is expected even after a close.
    co_await finish(*pty);
  });
}

TEST_F(TerminalSessionTest, InputAndResizeStopAtTheExitAndResizesAreClamped) {
  auto pty = std::make_shared<FakePseudoTerminal>();
  auto session = makeSession(pty);
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    co_await session->start(onEnd);
    EXPECT_TRUE(co_await session->write(text("ls\n")));
    // Both sizes are held between 1 and 1000, so 0 columns become 1 and 2000 rows become 1000. The
    // terminal and the session's info must agree on the result.
    co_await session->resize(0, 2000);
    EXPECT_EQ(pty->sizes, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1, 1000}}));
    const auto info = co_await session->info();
    EXPECT_EQ(info.cols, 1);
    EXPECT_EQ(info.rows, 1000);
    pty->refuseInput = true;
    EXPECT_FALSE(co_await session->write(text("x")));
    pty->refuseInput = false;
    pty->endOutput();
    pty->exitWith(3);
    EXPECT_TRUE(co_await eventually([&] { return ends == 1; }));
    EXPECT_EQ((co_await session->info()).exited, protocol::TerminalSessionInfo::Exit{3});
    // After the exit a write reports success but goes nowhere, unlike a refused write to a live
    // terminal, which returns false. The input still holds just "ls\n".
    EXPECT_TRUE(co_await session->write(text("late")));
    co_await session->resize(50, 50);
    EXPECT_EQ(pty->input, text("ls\n"));
    EXPECT_EQ(pty->sizes.size(), 1u);
    EXPECT_EQ(pty->hangUps, 1);
    // A listener that comes after the exit gets no exit event to wait for; it learns the code from
    // the attach result.
    const auto attached = co_await session->attach(std::make_shared<RecordingListener>("late"));
    EXPECT_EQ(attached->exitCode, 3);
  });
}

TEST_F(TerminalSessionTest, ARealShellsLastOutputComesBeforeItsExit) {
  auto pty = spawnTerminal(shellLaunch("i=0; while [ $i -lt 300 ]; do echo line-$i; i=$((i+1)); done; exit 7"));
  auto session = makeSession(pty);
  auto listener = std::make_shared<RecordingListener>("L1");
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    // Attached before the start, because the shell may finish quickly and its first lines should
    // arrive as events.
    co_await session->attach(listener);
    co_await session->start(onEnd);
    EXPECT_TRUE(co_await eventually([&] { return ends == 1; }));
    EXPECT_FALSE(listener->events.empty());
    // A failed expectation doesn't stop the test, so the check guards back() against an empty
    // list. The exit must be the very last event, after line-299, the last of 300 lines.
    if (!listener->events.empty()) EXPECT_EQ(listener->events.back(), TerminalEvent::exit(7));
    EXPECT_NE(listener->outputText().find("line-299"), std::string::npos);
  });
}

TEST_F(TerminalSessionTest, ABackgroundJobHoldingTheTerminalDelaysTheExitByAboutASecondAndIsSwept) {
  // The job moves to its own process group but keeps the terminal open, so the output doesn't end
  // with the shell. The short sleep gives it time to change group before the shell exits.
  auto pty = spawnTerminal(shellLaunch("perl -e 'setpgrp(0, 0); sleep 60' & echo JOB-$!; sleep 0.2; exit 0"));
  auto session = makeSession(pty);
  auto listener = std::make_shared<RecordingListener>("L1");
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    co_await session->attach(listener);
    co_await session->start(onEnd);
    const std::int32_t code = co_await pty->waitExit();
    const auto exited = std::chrono::steady_clock::now();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(co_await eventually([&] { return ends == 1; }));
    // The session waits about a second for the output to end before it reports the exit. The bound
    // is 900 ms because the measurement starts only once waitExit has returned here.
    EXPECT_GE(std::chrono::steady_clock::now() - exited, std::chrono::milliseconds(900));
    EXPECT_EQ(listener->events.back(), TerminalEvent::exit(0));
    co_await pty->waitSwept();
    const std::string out = listener->outputText();
    // Skips the four characters of "JOB-"; stoi stops at the first character that isn't a digit,
    // so the line ending after the process id does no harm.
    const pid_t job = std::stoi(out.substr(out.find("JOB-") + 4));
    // The job is gone (or a zombie waiting for init to reap it).
    EXPECT_TRUE(co_await eventually([&] { return processGone(job); }));
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
