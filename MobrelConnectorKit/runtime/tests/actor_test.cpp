/*
 * Runs coroutines on an io_context to check what onStrand and MainActor promise: one body at a
 * time on the strand, the caller resumed on its own executor, exceptions and cancellation carried
 * across, and posts kept in order. Counter notes in flags what its calls saw, and the test reads
 * them after runCo returns. Tests that start many calls count them in an atomic and set an
 * AsyncEvent at the last one, so the locals the calls share stay alive until then. Four threads
 * are used where overlap has to be possible.
 */
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

namespace asio = boost::asio;
using mobrel::testing::runCo;

// An actor whose operation has two await-free critical sections with a wait between them.
// It records whether two calls ever overlapped inside a section (never allowed) and whether
// calls overlapped across the wait (expected: the actor model lets them).
class Counter : public std::enable_shared_from_this<Counter> {
 public:
  explicit Counter(Executor executor) : strand_(makeStrand(executor)) {}

  // shared_from_this keeps the counter alive while a call is suspended, so bump() needs an object
  // owned by a shared_ptr.
  Awaitable<int> bump() {
    return onStrand(strand_, [self = shared_from_this()]() -> Awaitable<int> {
      self->enter();
      const int before = self->value_;
      self->leave();

      // Queues the rest of the body on the strand again, so other calls can run in between: A and
      // B may both have read 0, A then makes it 1, and B, finding 1 instead of 0, sets
      // interleaved_ and returns 2.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);

      self->enter();
      // Another call may have run meanwhile: state is re-read after every wait.
      if (self->value_ != before) self->interleaved_ = true;
      // Increment and read sit in one section, so two calls cannot return the same number.
      const int mine = ++self->value_;
      self->leave();
      co_return mine;
    });
  }

  bool overlapped() const { return overlapped_.load(); }
  bool interleaved() const { return interleaved_; }
  bool strayThread() const { return strayThread_.load(); }
  int value() const { return value_; }

 private:
  void enter() {
    if (!strand_.running_in_this_thread()) strayThread_ = true;
    // exchange gives back the previous value, so true means another call had entered and not yet
    // left.
    if (inside_.exchange(true)) overlapped_ = true;
    // Widen the window so that a missing guarantee shows up on four threads.
    for (int i = 0; i < 2000; ++i) spin_.fetch_add(1, std::memory_order_relaxed);
  }
  void leave() { inside_.store(false); }

  Strand strand_;
  std::atomic<int> spin_{0};
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
  std::atomic<bool> strayThread_{false};
  // Plain fields: bump() touches them between enter() and leave() on the strand, and the test
  // reads them once runCo has returned.
  bool interleaved_ = false;
  int value_ = 0;
};

TEST(Actor, RunsOneCallAtATimeButInterleavesAcrossAwaits) {
  asio::io_context io;
  auto counter = std::make_shared<Counter>(io.get_executor());
  constexpr int kCalls = 200;
  std::vector<int> results;
  std::mutex resultsMutex;

  runCo(
      io,
      [&]() -> Awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        std::atomic<int> finished{0};
        AsyncEvent allDone;
        for (int i = 0; i < kCalls; ++i) {
          // Callers run on the bare multi-threaded io_context, off the actor's strand.
          asio::co_spawn(
              executor,
              [&, allDone]() -> Awaitable<void> {
                const int mine = co_await counter->bump();
                {
                  // Callers resume off the actor's strand on four threads, so the vector needs a
                  // lock of its own.
                  std::lock_guard lock(resultsMutex);
                  results.push_back(mine);
                }
                // Only the call that raises the count to 200 sets the event. It uses its own copy,
                // because the waiting body may return and destroy its locals as soon as the event
                // is set.
                if (++finished == kCalls) allDone.set();
              },
              asio::detached);
        }
        co_await allDone.wait();
      },
      {.threads = 4});

  EXPECT_FALSE(counter->overlapped()) << "two calls ran inside the actor at once";
  EXPECT_FALSE(counter->strayThread()) << "a body ran off the actor's strand";
  EXPECT_TRUE(counter->interleaved()) << "calls never interleaved across an await";
  EXPECT_EQ(counter->value(), kCalls);
  // A lost increment would hand two calls the same number and leave fewer than 200 in the set.
  std::set<int> distinct(results.begin(), results.end());
  EXPECT_EQ(distinct.size(), std::size_t(kCalls));
}

TEST(Actor, BodyExceptionReachesTheCallerOnItsOwnExecutor) {
  asio::io_context io;
  auto strand = makeStrand(io.get_executor());
  runCo(io, [&]() -> Awaitable<void> {
    auto callerStrand = makeStrand(io.get_executor());
    co_await onStrand(callerStrand, [&]() -> Awaitable<void> {
      EXPECT_THROW(co_await onStrand(strand, []() -> Awaitable<void> {
        throw std::runtime_error("refused");
        // Not reached, but it makes the lambda a coroutine: without it the throw would happen at
        // the call itself and not inside the running body.
        co_return;
      }), std::runtime_error);
      // Holds only if a failure, too, resumes the caller on callerStrand and not on the strand
      // where the body threw.
      EXPECT_TRUE(callerStrand.running_in_this_thread());
    });
  });
}

TEST(Actor, CancellingTheCallerCancelsTheBodysWaitOnItsStrand) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto strand = makeStrand(io.get_executor());
  std::atomic<bool> bodyAborted{false};
  std::atomic<bool> onBodyStrand{false};
  runCo(io, [&]() -> Awaitable<void> {
    auto body = [&]() -> Awaitable<void> {
      // An hour far outlasts the 20 ms deadline, so within the test only cancellation ends this
      // wait.
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
      try {
        co_await wait.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        bodyAborted = e.code() == asio::error::operation_aborted;
        onBodyStrand = strand.running_in_this_thread();
        throw;
      }
    };
    asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    // When the deadline passes, || cancels the other side and waits for that side to end before it
    // returns; index 1 is the deadline, the right operand.
    auto first = co_await (onStrand(strand, std::move(body)) || deadline.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
  });
  EXPECT_TRUE(bodyAborted) << "the body's wait was not cancelled";
  EXPECT_TRUE(onBodyStrand);
}

// The caller is cancelled just as the body finishes on another thread, thousands of times:
// the cancellation must either reach the running body or be dropped, never touch freed state
// (the sanitizer build reports the latter).
TEST(Actor, ACallerCancelledWhileTheBodyFinishesIsSafe) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  runCo(
      io,
      [&]() -> Awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        constexpr int kRounds = 3000;
        std::atomic<int> finished{0};
        AsyncEvent allDone;
        for (int i = 0; i < kRounds; ++i) {
          // Each round has a strand of its own, so both sides of its race start on one strand
          // while separate rounds can run in parallel.
          asio::co_spawn(
              makeStrand(executor),
              [&, allDone]() -> Awaitable<void> {
                auto strand = makeStrand(co_await asio::this_coro::executor);
                auto body = []() -> Awaitable<int> {
                  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                  co_return 1;
                };
                auto other = [&]() -> Awaitable<int> {
                  // One post on each side makes both about equally long, so the cancellation after
                  // a win falls close to the body's end.
                  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                  co_return 2;
                };
                try {
                  (void)co_await (onStrand(strand, std::move(body)) || other());
                } catch (const boost::system::system_error&) {
                }
                // Counted whichever side won, or the wait for 3000 rounds would not end.
                if (++finished == kRounds) allDone.set();
              },
              asio::detached);
        }
        co_await allDone.wait();
      },
      {.threads = 4});
}

TEST(MainActor, PostedCallbacksRunOnTheMainStrandInOrder) {
  asio::io_context io;
  MainActor::install(io.get_executor());
  std::vector<int> order;
  bool allOnMain = true;
  runCo(
      io,
      [&]() -> Awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          // i is copied because the callback may run after the loop has moved on.
          MainActor::post([&, i] {
            allOnMain = allOnMain && MainActor::isCurrent();
            order.push_back(i);
          });
        }
        EXPECT_FALSE(MainActor::isCurrent());
        const int fromBody = co_await MainActor::run([&]() -> Awaitable<int> {
          EXPECT_TRUE(MainActor::isCurrent());
          // Reads the vector on the main strand, where the callbacks fill it, so no lock is
          // needed.
          co_return static_cast<int>(order.size());
        });
        EXPECT_EQ(fromBody, 3) << "run() was queued behind the earlier posts";
      },
      {.threads = 2});
  EXPECT_TRUE(allOnMain);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Undoes the install, so that nothing later in the process posts to this test's io_context.
  MainActor::uninstall();
  EXPECT_THROW(MainActor::strand(), std::logic_error);
}

}  // namespace
}  // namespace mobrel::kit
