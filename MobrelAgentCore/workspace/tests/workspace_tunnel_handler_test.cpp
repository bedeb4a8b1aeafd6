/*
 * Feeds hand-made frames to the tunnel handler and checks the exact frames that come back, with no
 * relay in between. Frames go in through handle(), the handler gets its replies from the scripted
 * routes, and the answers land in a recording sink that the tests read back by request id. Replies
 * are made by coroutines on the fixture's io_context, so a test waits for a closing frame before
 * it looks at an answer. The later tests put a bounding handler in front that shares the same
 * sink, and the last one moves time by hand.
 */
#include "MobrelAgentCore/workspace/workspace_tunnel_handler.hpp"

#include "MobrelAgentCore/previews/bounded_tunnel_handler.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "testing/co_assert.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using Frame = PreviewTunnelFrame;
using testing::eventually;

// Keeps every frame; refuses from the `failAt`-th send on.
class RecordingSink final : public PreviewFrameSink {
 public:
  // A refused send stores nothing and leaves `sent` as it was, so once the limit is hit the sends
  // after it are refused too. With failAt = 3 two frames pass, then 2 + 1 >= 3 gives false from
  // there on. The body awaits nothing, so the lock is not held across a suspension.
  kit::Awaitable<bool> send(Frame frame) override {
    std::lock_guard lock(mutex);
    if (failAt && sent + 1 >= *failAt) co_return false;
    ++sent;
    frames.push_back(std::move(frame));
    co_return true;
  }
  // Returns copies taken under the lock, in the order sent, so a caller can keep pointers into its
  // own vector while more frames arrive.
  std::vector<Frame> of(std::int64_t id) {
    std::lock_guard lock(mutex);
    std::vector<Frame> out;
    for (const auto& f : frames) {
      if (f.id == id) out.push_back(f);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<Frame> frames;
  int sent = 0;
  // Counted from 1; empty means that no send is refused.
  std::optional<int> failAt;
};

// Answers by path: "/fs/big" a JSON body of 600,000 bytes, "/fs/fail" a stream that writes two
// blocks and throws, "/fs/slow" a reply that never comes, anything else the request body echoed.
class ScriptedRoutes final : public WorkspaceRouting {
 public:
  bool handles(std::string_view, std::string_view path) const override { return path.starts_with("/fs/"); }
  kit::Awaitable<WorkspaceHTTPResponse> route(WorkspaceHTTPRequest request) const override {
    if (request.path == "/fs/big") co_return WorkspaceHTTPResponse{WorkspaceHTTPResponse::JSON{std::string(600'000, 'j')}};
    if (request.path == "/fs/fail") {
      co_return WorkspaceHTTPResponse{WorkspaceHTTPResponse::Stream{
          [](WorkspaceHTTPResponse::Write write) -> kit::Awaitable<void> {
            co_await write(protocol::Bytes{1, 2});
            co_await write(protocol::Bytes{3});
            throw std::runtime_error("disk gone");
          }}};
    }
    if (request.path == "/fs/slow") {
      // An hour outlasts a test run, so this request ends only by being cancelled. If the timer
      // did fire, control would fall through to the echo below.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return WorkspaceHTTPResponse{WorkspaceHTTPResponse::Text{.status = 201, .message = request.method + " " + request.body}};
  }
  bool acceptsSocket(std::string_view) const override { return false; }
  std::shared_ptr<WorkspaceSocketHandler> makeSocketHandler(std::string_view, const std::map<std::string, std::string>&,
                                                            std::shared_ptr<WorkspaceSocket>) const override {
    return nullptr;
  }
};

class WorkspaceTunnelHandlerTest : public ::testing::Test {
 protected:
  // Declared first because the handlers below are built on its executor; it is therefore destroyed
  // after them.
  boost::asio::io_context io;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // No screen port or forwarder is given, so a path outside the routes has nowhere to go and gets
  // 404.
  std::shared_ptr<WorkspaceTunnelHandler> handler = WorkspaceTunnelHandler::make(
      {.executor = io.get_executor(), .sink = sink, .routes = std::make_shared<ScriptedRoutes>()});
  // The handler as a tunnel holds it, behind the bounds on pending bodies.
  std::shared_ptr<BoundedTunnelHandler> bounded = BoundedTunnelHandler::make(io.get_executor(), handler, sink);
  // Waits for the last frame of `id` to be an end or error.
  kit::Awaitable<std::vector<Frame>> finished(std::int64_t id) {
    // A WebSocketClose counts as final too, because a refused socket gets that one frame and no
    // end.
    co_await eventually([&] {
      auto frames = sink->of(id);
      return !frames.empty() && (frames.back().as<Frame::End>() || frames.back().as<Frame::Error>() ||
                                 frames.back().as<Frame::WebSocketClose>());
    });
    co_return sink->of(id);
  }
};

TEST_F(WorkspaceTunnelHandlerTest, RepliesAreCutIntoQuarterMegabyteFrames) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // No end frame follows: a GET is answered as soon as its head arrives, and the lower-case
    // method has to work as well.
    co_await handler->handle(Frame::request(1, "get", "/fs/big"));
    const auto frames = co_await finished(1);
    // 600,000 bytes make 262,144 + 262,144 + 75,712, so the head, three data frames and the end
    // give five.
    CO_ASSERT_EQ(frames.size(), 5u);
    const auto* head = frames[0].as<Frame::Response>();
    CO_ASSERT_TRUE(head != nullptr);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers, (PreviewHeaders{{"content-type", "application/json"},
                                             {"cache-control", "no-store"},
                                             {"x-content-type-options", "nosniff"}}));
    EXPECT_EQ(frames[1].as<Frame::Data>()->payload.size(), 262'144u);
    EXPECT_EQ(frames[3].as<Frame::Data>()->payload.size(), 75'712u);
  });
}

TEST_F(WorkspaceTunnelHandlerTest, APostStartsAtItsEndWithItsBody) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await handler->handle(Frame::request(2, "POST", "/fs/echo"));
    co_await handler->handle(Frame::data(2, "ab"));
    co_await handler->handle(Frame::data(2, "cd"));
    EXPECT_TRUE(sink->of(2).empty());
    co_await handler->handle(Frame::end(2));
    const auto frames = co_await finished(2);
    CO_ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].as<Frame::Response>()->status, 201);
    EXPECT_EQ(frames[1].as<Frame::Data>()->payload, "POST abcd");
  });
}

TEST_F(WorkspaceTunnelHandlerTest, AnOversizedBodyIsRefusedAndAbortsDropOrCancel) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await handler->handle(Frame::request(3, "POST", "/fs/echo"));
    // Exactly 16,777,216 bytes are still accepted. The single byte that follows takes the body
    // over the limit, and the 413 goes out without waiting for the end frame.
    co_await handler->handle(Frame::data(3, std::string(16'777'216, 'x')));
    co_await handler->handle(Frame::data(3, "y"));
    const auto refused = co_await finished(3);
    EXPECT_EQ(refused[0].as<Frame::Response>()->status, 413);
    EXPECT_EQ(refused[1].as<Frame::Data>()->payload, "request body too large");
    co_await handler->handle(Frame::end(3));  // nothing pending any more: no second answer
    EXPECT_EQ(sink->of(3).size(), 3u);

    co_await handler->handle(Frame::request(4, "POST", "/fs/echo"));
    co_await handler->handle(Frame::abort(4));
    co_await handler->handle(Frame::end(4));
    // Unlike request 4, which is aborted while its body is pending, this one has no body to wait
    // for, so the abort has to cancel the route's hour-long wait.
    co_await handler->handle(Frame::request(5, "GET", "/fs/slow"));
    co_await handler->handle(Frame::abort(5));
    co_await handler->handle(Frame::request(6, "GET", "/fs/echo"));
    // Waiting for a later request to finish gives stray replies to 4 and 5 a chance to appear
    // before the checks.
    co_await finished(6);
    EXPECT_TRUE(sink->of(4).empty());
    EXPECT_TRUE(sink->of(5).empty());
  });
}

TEST_F(WorkspaceTunnelHandlerTest, AFailingStreamEndsWithAnErrorFrame) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await handler->handle(Frame::request(7, "GET", "/fs/fail"));
    const auto frames = co_await finished(7);
    CO_ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].as<Frame::Response>()->headers[0].value, "application/octet-stream");
    EXPECT_EQ(frames[1].as<Frame::Data>()->payload, std::string("\x01\x02", 2));
    // The 200 head is already out, so the failure can only be told in an error frame. Its text is
    // fixed; the exception's own words, "disk gone", are not passed on.
    EXPECT_EQ(frames[3].as<Frame::Error>()->message, "workspace stream failed");
  });
}

TEST_F(WorkspaceTunnelHandlerTest, OtherPathsAndSocketsAreRefusedWithoutAScreen) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await handler->handle(Frame::request(8, "GET", "/index.html"));
    const auto page = co_await finished(8);
    EXPECT_EQ(page[0].as<Frame::Response>()->status, 404);
    EXPECT_EQ(page[1].as<Frame::Data>()->payload, "not found");
    co_await handler->handle(Frame::webSocketOpen(9, "/term/attach?id=x"));
    const auto socket = co_await finished(9);
    EXPECT_EQ(socket[0].as<Frame::WebSocketClose>()->code, 1011);
    EXPECT_EQ(socket[0].as<Frame::WebSocketClose>()->reason, "not supported");

    co_await handler->shutDown();
    co_await handler->handle(Frame::request(10, "GET", "/fs/echo"));
    EXPECT_TRUE(sink->of(10).empty());
  });
}

TEST_F(WorkspaceTunnelHandlerTest, ARefusedHeadSendsNothingMore) {
  sink->failAt = 1;
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await handler->handle(Frame::request(11, "GET", "/fs/fail"));
    co_await handler->handle(Frame::request(12, "GET", "/fs/echo"));
    // finished() can't be used here: with no frame recorded, its condition would not come true.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(boost::asio::use_awaitable);  // the runs' time to send
    EXPECT_TRUE(sink->of(11).empty());
    EXPECT_TRUE(sink->of(12).empty());
  });
}

// A relay that opens requests with bodies and never ends them: what they hold together is
// bounded, a request past either bound is refused 503, and a GET still gets through.
TEST_F(WorkspaceTunnelHandlerTest, BodiesThatNeverEndAreBoundedTogether) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // Ids 1 to count fill all the pending places. Ids 100 and 101 below are fixed, so the bound
    // has to stay under 99 for them not to collide with count + 1.
    constexpr auto count = static_cast<std::int64_t>(BoundedTunnelHandler::kMaxPendingRequests);
    for (std::int64_t id = 1; id <= count; ++id) {
      co_await bounded->handle(Frame::request(id, "POST", "/fs/echo"));
      co_await bounded->handle(Frame::data(id, "x"));
    }
    co_await bounded->handle(Frame::request(count + 1, "POST", "/fs/echo"));
    const auto refused = co_await finished(count + 1);
    EXPECT_EQ(refused[0].as<Frame::Response>()->status, 503);
    EXPECT_EQ(refused[1].as<Frame::Data>()->payload, "too many pending requests");
    // A GET has no body to wait for, so it needs no pending place and gets through while all are
    // taken.
    co_await bounded->handle(Frame::request(100, "GET", "/fs/echo"));
    EXPECT_EQ((co_await finished(100))[0].as<Frame::Response>()->status, 201);
    // An abort makes room for one more.
    co_await bounded->handle(Frame::abort(1));
    co_await bounded->handle(Frame::request(101, "POST", "/fs/echo"));
    co_await bounded->handle(Frame::data(101, "ok"));
    co_await bounded->handle(Frame::end(101));
    EXPECT_EQ((co_await finished(101))[1].as<Frame::Data>()->payload, "POST ok");
  });
}

TEST_F(WorkspaceTunnelHandlerTest, TheBytesOfAllPendingBodiesAreBoundedTogether) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    constexpr auto full = WorkspaceTunnelHandler::maxBodyBytes;
    // How many bodies of full size fit in the shared budget. The budget must be a whole multiple
    // of maxBodyBytes for the single byte "y" to go over it, and bodies + 1 must stay within the
    // request bound, or the 503 would come from the count and not from the bytes.
    constexpr auto bodies = static_cast<std::int64_t>(BoundedTunnelHandler::kMaxPendingBodyBytes / full);
    const std::string payload(full, 'b');
    for (std::int64_t id = 1; id <= bodies; ++id) {
      co_await bounded->handle(Frame::request(id, "PUT", "/fs/echo"));
      co_await bounded->handle(Frame::data(id, payload));
    }
    EXPECT_TRUE(sink->frames.empty());
    co_await bounded->handle(Frame::request(bodies + 1, "PUT", "/fs/echo"));
    co_await bounded->handle(Frame::data(bodies + 1, "y"));
    EXPECT_EQ((co_await finished(bodies + 1))[0].as<Frame::Response>()->status, 503);
    // A request that starts gives its bytes back.
    co_await bounded->handle(Frame::end(1));
    // Waiting for the reply makes sure that request 1 has started, and so freed its share, before
    // the next body arrives.
    co_await finished(1);
    co_await bounded->handle(Frame::request(bodies + 2, "PUT", "/fs/echo"));
    co_await bounded->handle(Frame::data(bodies + 2, "z"));
    co_await bounded->handle(Frame::end(bodies + 2));
    EXPECT_EQ((co_await finished(bodies + 2))[1].as<Frame::Data>()->payload, "PUT z");
  });
}

class StallingTunnelHandlerTest : public WorkspaceTunnelHandlerTest {
 protected:
  // Time stands still unless a test advances it. Declared before `stalling`, which takes it as its
  // clock.
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<BoundedTunnelHandler> stalling = BoundedTunnelHandler::make(
      io.get_executor(),
      WorkspaceTunnelHandler::make({.executor = io.get_executor(), .sink = sink, .routes = std::make_shared<ScriptedRoutes>()}), sink,
      clock);
};

// With S as the stall time: both requests open at 0 and request 2 gets data at S - 10 s. At S,
// request 1 has been idle for S but request 2 for just 10 s, so only request 1 is dropped. At 2S
// request 2 has been idle for S + 10 s and is dropped as well.
TEST_F(StallingTunnelHandlerTest, ABodyThatGetsNoFrameForTheStallTimeIsDropped) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    constexpr auto stall = BoundedTunnelHandler::kPendingStallTimeout;
    co_await stalling->handle(Frame::request(1, "POST", "/fs/echo"));
    co_await stalling->handle(Frame::data(1, "never ends"));
    co_await stalling->handle(Frame::request(2, "POST", "/fs/echo"));
    // The stall timer must be asleep on the clock before time moves, or the advance could pass
    // before its wake-up time is set. The same wait comes before each later advance.
    co_await clock->waitForSleepers(1);
    clock->advance(stall - std::chrono::seconds(10));
    co_await stalling->handle(Frame::data(2, "still coming"));
    co_await clock->waitForSleepers(1);
    clock->advance(std::chrono::seconds(10));
    const auto dropped = co_await finished(1);
    EXPECT_EQ(dropped[0].as<Frame::Response>()->status, 408);
    EXPECT_EQ(dropped[1].as<Frame::Data>()->payload, "request body stalled");
    EXPECT_TRUE(sink->of(2).empty());
    co_await stalling->handle(Frame::end(1));  // gone: nothing more for it
    co_await clock->waitForSleepers(1);
    clock->advance(stall);
    EXPECT_EQ((co_await finished(2))[0].as<Frame::Response>()->status, 408);
    // Still the head, text and end of the 408: neither the late end frame nor the second advance
    // added anything.
    EXPECT_EQ(sink->of(1).size(), 3u);
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core

