/*
 * Drives JSON-RPC connections over real byte streams: mostly the pipes of a spawned peer program,
 * and in the last test a Unix socket pair. The fixture owns the io_context, the child and a log
 * sink. Each test creates a connection, takes its peer, calls start() and then runs one coroutine
 * on the same io_context through runCo. A request that must stay open while the test goes on is
 * spawned with launch and awaited later through its box. The reason given by finished() shows
 * which side ended the link.
 */
#include "MobrelConnectorKit/transports/json_rpc_connection.hpp"

#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "platform/log.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#ifndef MOBREL_FAKE_JSONRPC_PEER
#error "MOBREL_FAKE_JSONRPC_PEER must name the fake JSON-RPC peer program"
#endif

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

namespace asio = boost::asio;
using mobrel::testing::runCo;

// Starts a request now, in a task of its own; the box gets its outcome.
std::shared_ptr<OneShotContinuation<JSONValue>> launch(asio::io_context& io, Awaitable<JSONValue> call) {
  // The box is shared by the caller and the completion handler, so it lives until both have let
  // go. An awaitable is lazy: without the co_spawn below, the request would not be sent until
  // somebody awaited it.
  auto box = OneShotContinuation<JSONValue>::make();
  asio::co_spawn(io, std::move(call), [box](std::exception_ptr error, JSONValue value) {
    // On failure co_spawn passes a default-made value beside the exception, so the error has to be
    // looked at first. The caller sees it rethrown when it awaits value().
    if (error) {
      box->resumeThrowing(error);
    } else {
      box->resumeReturning(std::move(value));
    }
  });
  return box;
}

// Members are destroyed in reverse order: the sink goes before the stream it writes to, and io_
// goes last, after the child that was spawned on its executor.
class JSONRPCConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<std::ostringstream>();
    // The sink keeps a reference to the stream, not a copy, so logs_ must outlive every use of
    // sink_.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(*logs_);
    platform::addLogSink(sink_);
  }
  // The sink is registered outside the fixture. Left there, it would write into a stream that is
  // destroyed with this test.
  void TearDown() override { platform::removeLogSink(sink_); }
  // Looks for a part of the text, so the logger's own prefix does not matter. The text piles up
  // for the whole test.
  bool logged(std::string_view text) const { return logs_->str().find(text) != std::string::npos; }

  // The fake agent as a child, with a connection over its pipes.
  std::shared_ptr<JSONRPCConnection> connectToAgent(JSONRPCConnection::Options options = {}) {
    // Kept in the fixture so that a test can wait for the exit status. The child's error output
    // goes to the test's own, where its messages can be read.
    child_ = spawnProcess(io_.get_executor(), {.executable = MOBREL_FAKE_JSONRPC_PEER,
                                               .stdio = {.error = Stdio::inherit}});
    // The child's output is our input and the other way round. Both pipe ends are moved into the
    // connection, so one child serves one connection, and stopping that connection is what closes
    // the child's input.
    return JSONRPCConnection::create(io_.get_executor(), makeByteReader(std::move(*child_->standardOutput())),
                                     makeByteWriter(std::move(*child_->standardInput())), std::move(options));
  }

  asio::io_context io_;
  std::shared_ptr<ChildProcess> child_;
  std::shared_ptr<std::ostringstream> logs_;
  spdlog::sink_ptr sink_;
};

TEST_F(JSONRPCConnectionTest, TalksToAChildProcessInBothDirections) {
  auto connection = connectToAgent();
  auto peer = connection->peer();
  std::vector<std::pair<std::string, JSONValue>> notes;
  // Installed before start(), so no incoming line can be read while the handlers are still
  // missing.
  peer->setHandlers(
      [](std::string method, JSONValue params) -> Awaitable<JSONValue> {
        if (method == "parent.question") co_return JSONValue::object({{"heard", params}});
        throw JSONRPCError(JSONRPCError::methodNotFound, "no " + method);
      },
      [&](std::string method, JSONValue params) -> Awaitable<void> {
        notes.emplace_back(method, params);
        co_return;
      });
  connection->start();
  runCo(io_, [&]() -> Awaitable<void> {
    // Text that the framing could damage: a two-byte UTF-8 character, quotes, and a newline that
    // would split the message in two if it were sent unescaped. The integer and the fraction must
    // also come back equal.
    const JSONValue params = JSONValue::object({{"text", "caf\xC3\xA9 / \"quoted\"\nline"}, {"n", 1}, {"f", 1.5}});
    EXPECT_EQ(co_await peer->request("echo", params), params);
    const JSONValue addends = JSONValue::object({{"a", 40}, {"b", 2}});
    EXPECT_EQ(co_await peer->request("add", addends), JSONValue(42));

    // The notification sent before the answer is handled before the answer arrives.
    const JSONValue note = JSONValue::object({{"k", "v"}});
    EXPECT_EQ(co_await peer->request("notify", note), JSONValue("done"));
    EXPECT_EQ(notes.size(), 1u);
    // EXPECT does not stop the test, and gtest's ASSERT macros use a plain return, which a
    // coroutine may not contain. The index is therefore guarded by hand.
    if (!notes.empty()) {
      EXPECT_EQ(notes[0].first, "note");
    }

    // The agent asks back while our request waits; our handler answers it.
    const JSONValue question = JSONValue::object({{"q", "?"}});
    // Built from the inside out: our handler wraps the question as {"heard": {"q": "?"}}, and the
    // agent puts that under "answer".
    const JSONValue expectedAnswer =
        JSONValue::object({{"answer", JSONValue::object({{"heard", JSONValue::object({{"q", "?"}})}})}});
    EXPECT_EQ(co_await peer->request("ask", question), expectedAnswer);

    // A garbage line is dropped on its own.
    EXPECT_EQ(co_await peer->request("garbage", JSONValue::object()), JSONValue(true));
    // Checked as soon as the answer is there, so the garbage must have been read before it. The
    // connection went on to the next line.
    EXPECT_TRUE(logged("jsonrpc: undecodable line (16 bytes)"));

    try {
      co_await peer->request("nope", JSONValue::object());
      ADD_FAILURE() << "unknown method answered";
    } catch (const JSONRPCError& e) {
      // An error reply from the other side arrives as JSONRPCError. Failures on our side, such as
      // closing or a time-out, are JSONRPCPeerError.
      EXPECT_EQ(e.code(), JSONRPCError::methodNotFound);
    }

    const JSONValue ping = JSONValue::object({{"seq", 7}});
    // A notification has no answer to await, so the echo that follows serves as the fence.
    co_await peer->notify("ping", ping);
    EXPECT_EQ(co_await peer->request("echo", JSONValue(1)), JSONValue(1));  // pong was written before this answer
    EXPECT_EQ(notes.size(), 2u);
    if (notes.size() >= 2) {
      EXPECT_EQ(notes[1], (std::pair<std::string, JSONValue>{"pong", ping}));
    }

    co_await connection->stop("test over");
    EXPECT_EQ(co_await connection->finished(), "test over");
    const ExitStatus status = co_await child_->wait();  // input closed: the agent ends by itself
    EXPECT_TRUE(status.succeeded()) << status.description();
  });
}

TEST_F(JSONRPCConnectionTest, ManyConcurrentRequestsThroughASmallQueue) {
  // With room for 2 messages and 300 requests, senders have to wait for space. A message lost or
  // refused on a full queue would leave the test without its result.
  auto connection = connectToAgent({.writeQueueCapacity = 2});
  auto peer = connection->peer();
  connection->start();
  runCo(io_, [&]() -> Awaitable<void> {
    constexpr int kCount = 300;
    // Sized up front: each task writes its own slot, and the vector never reallocates under them.
    std::vector<std::optional<JSONValue>> results(kCount);
    int done = 0;
    auto finished = OneShotContinuation<void>::make();
    for (int i = 0; i < kCount; ++i) {
      // The lambda itself is passed, not its awaitable, so co_spawn keeps the captures alive as
      // long as the task. Only i is copied, since it changes with the loop; the rest stays valid
      // because this coroutine waits below.
      asio::co_spawn(
          io_,
          [&, i]() -> Awaitable<void> {
            const JSONValue addends = JSONValue::object({{"a", i}, {"b", 1000}});
            results[i] = co_await peer->request("add", addends);
            if (++done == kCount) finished->resumeReturning();
          },
          asio::detached);
    }
    co_await finished->value();
    // Each sum names its request: slot 7 must hold 1007, so answers given to the wrong caller
    // would show.
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(results[i], JSONValue(i + 1000)) << i;
    co_await connection->stop("done");
  });
}

TEST_F(JSONRPCConnectionTest, ChildExitClosesThePeerAndFailsWaitingRequests) {
  auto clock = std::make_shared<ManualClock>();
  // This clock is never advanced, so a time-out cannot be what fails the waiting request.
  auto connection = connectToAgent({.peer = {.clock = clock}});
  auto peer = connection->peer();
  connection->start();
  runCo(io_, [&]() -> Awaitable<void> {
    auto waiting = launch(io_, peer->request("silent", JSONValue::object()));
    EXPECT_EQ(co_await peer->request("echo", JSONValue("x")), JSONValue("x"));  // "silent" was read before
    co_await peer->notify("exit", JSONValue::object());                           // a notification: ignored
    try {
      const JSONValue code = JSONValue::object({{"code", 4}});
      co_await peer->request("exit", code);
      ADD_FAILURE() << "exit was answered";
    } catch (const JSONRPCPeerError& e) {
      EXPECT_EQ(e.kind(), JSONRPCPeerError::Kind::closed);
      // The end of input is the reason given to both open requests, the one that caused the exit
      // and the one sent long before it.
      EXPECT_EQ(e.detail(), "jsonrpc input ended");
    }
    try {
      co_await waiting->value();
      ADD_FAILURE() << "silent was answered";
    } catch (const JSONRPCPeerError& e) {
      EXPECT_EQ(e, JSONRPCPeerError::closed("jsonrpc input ended"));
    }
    EXPECT_EQ(co_await connection->finished(), "jsonrpc input ended");
    EXPECT_TRUE(peer->isClosed());
    EXPECT_EQ((co_await child_->wait()).value, 4);
    // Stopping after the end is allowed and changes nothing: the first reason stays.
    co_await connection->stop("after the end");
    EXPECT_EQ(co_await connection->finished(), "jsonrpc input ended");
  });
}

TEST_F(JSONRPCConnectionTest, RequestTimeoutAgainstASilentChild) {
  auto clock = std::make_shared<ManualClock>();
  auto connection = connectToAgent({.peer = {.clock = clock}});
  auto peer = connection->peer();
  connection->start();
  runCo(io_, [&]() -> Awaitable<void> {
    auto waiting = launch(io_, peer->request("silent", JSONValue::object(), std::chrono::seconds(60)));
    // The timer must be asleep on the clock before time moves. Advanced too early, the clock would
    // leave a timer that starts afterwards still waiting for its full 60 seconds.
    co_await clock->waitForSleepers(1);
    clock->advance(std::chrono::seconds(60));
    try {
      co_await waiting->value();
      ADD_FAILURE() << "silent was answered";
    } catch (const JSONRPCPeerError& e) {
      EXPECT_EQ(e, JSONRPCPeerError::timeout("silent"));
    }
    EXPECT_FALSE(peer->isClosed());  // a time-out does not end the connection
    EXPECT_EQ(co_await peer->request("echo", JSONValue(2)), JSONValue(2));
    co_await connection->stop("done");
  });
}

// Requests a strict parser refuses, as the agents' own JSON writes them: JavaScript's lone
// surrogate, Python's json.dumps NaN and Infinity, a model's input nested past our bound. Each
// is answered to its own id, with what could not be read, and the lines after it still are.
TEST_F(JSONRPCConnectionTest, ARequestOurParserRefusesIsAnsweredToItsId) {
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += '[';
  for (int i = 0; i < 600; ++i) deep += ']';
  struct Case {
    std::string params;
    JSONValue id;
    std::string why;
  };
  // Raw strings keep the backslashes, so the parser meets the escapes themselves. The second case
  // adds a valid surrogate pair, which must not be blamed. Ids are strings and integers, as both
  // must be found; 600 brackets exceed the bound of 512.
  const std::vector<Case> cases = {
      {R"({"command":"echo \ud800"})", JSONValue("r1"), "单独的代理项 \\ud800"},
      {R"({"command":"echo \udc00 \ud83d\ude00"})", JSONValue(7), "单独的代理项 \\udc00"},
      {R"({"timeout":NaN})", JSONValue("r3"), "JSON 没有的数 NaN"},
      {R"({"timeout": Infinity})", JSONValue(9), "JSON 没有的数 Infinity"},
      {R"({"limits":[-Infinity]})", JSONValue("r5"), "JSON 没有的数 -Infinity"},
      {R"({"input":)" + deep + "}", JSONValue("r6"), "嵌套超过 512 层"},
  };
  auto connection = connectToAgent();
  auto peer = connection->peer();
  std::vector<JSONRPCUnreadableRequest> told;
  // A line accepted by mistake would be answered with "read" as its result, and the checks on
  // result and error would catch it.
  peer->setHandlers([](std::string, JSONValue) -> Awaitable<JSONValue> { co_return JSONValue("read"); }, nullptr);
  connection->start();
  runCo(io_, [&]() -> Awaitable<void> {
    for (const Case& c : cases) {
      // The id after params, as a peer may write it: found past the unreadable member.
      const std::string line =
          R"({"jsonrpc":"2.0","method":"session/request_permission","params":)" + c.params + R"(,"id":)" + c.id.jsonText() + "}";
      // The bad line travels as a string inside a good request. What the other side got back for
      // that id returns under "answer".
      const JSONValue sent = co_await peer->request("send", JSONValue::object({{"line", line}, {"id", c.id}}));
      const JSONValue* answer = sent["answer"];
      // Lookup gives a null pointer for a missing member, so the answer is checked before it is
      // dereferenced. The loop goes on, and one failure does not hide the other cases.
      if (answer == nullptr || answer->objectValue() == nullptr) {
        ADD_FAILURE() << c.why << ": not answered: " << sent.jsonText();
        continue;
      }
      EXPECT_EQ(*(*answer)["id"], c.id) << c.why;
      EXPECT_EQ((*answer)["result"], nullptr) << c.why;
      const auto error = JSONRPCError::fromJSON(*(*answer)["error"]);
      EXPECT_EQ(error.code(), JSONRPCError::parseError) << c.why;
      EXPECT_EQ(error.message(), "Mobrel 读不了这条请求（" + c.why + "）");
    }
    // An owner's handler decides the answer and hears what could be read.
    peer->setUnreadableRequestHandler([&](JSONRPCUnreadableRequest request) -> Awaitable<JSONRPCError> {
      told.push_back(request);
      co_return JSONRPCError(JSONRPCError::invalidParams, "看不懂的审批请求");
    });
    const std::string line = R"({"id":"r9","jsonrpc":"2.0","method":"session/request_permission","params":{"x":NaN}})";
    // The whole answer is compared: the handler's code and message replace the default parse
    // error, while id and version are still filled in by the peer.
    const JSONValue sent = co_await peer->request("send", JSONValue::object({{"line", line}, {"id", "r9"}}));
    EXPECT_EQ(sent, JSONValue::object({{"answer", JSONValue::object({{"error", JSONValue::object({{"code", -32602},
                                                                                                  {"message", "看不懂的审批请求"}})},
                                                                     {"id", "r9"},
                                                                     {"jsonrpc", "2.0"}})}}));
    EXPECT_EQ(told.size(), 1u);
    if (!told.empty()) {
      EXPECT_EQ(told[0].method, "session/request_permission");
      EXPECT_EQ(told[0].text, line);
      EXPECT_EQ(told[0].why, "JSON 没有的数 NaN");
    }
    // A readable request after them is served as ever.
    const std::string readable = R"({"id":"r10","jsonrpc":"2.0","method":"m","params":{}})";
    // The result "read" comes from the handler set at the start, so the one for unreadable
    // requests did not take its place.
    EXPECT_EQ(co_await peer->request("send", JSONValue::object({{"line", readable}, {"id", "r10"}})),
              JSONValue::object({{"answer", JSONValue::object({{"id", "r10"}, {"jsonrpc", "2.0"}, {"result", "read"}})}}));
    co_await connection->stop("done");
  });
}

TEST_F(JSONRPCConnectionTest, TwoPeersOverAUnixSocketPair) {
  asio::local::stream_protocol::socket left(io_), right(io_);
  asio::local::connect_pair(left, right);
  auto leftStreams = makeByteStreams(std::move(left));
  auto rightStreams = makeByteStreams(std::move(right));
  auto a = JSONRPCConnection::create(io_.get_executor(), std::move(leftStreams.reader), std::move(leftStreams.writer));
  auto b = JSONRPCConnection::create(io_.get_executor(), std::move(rightStreams.reader), std::move(rightStreams.writer));
  // Makes a handler that reports which side ran it. The side is captured by value because the
  // handler outlives this call.
  auto answer = [](std::string side) {
    return [side](std::string method, JSONValue params) -> Awaitable<JSONValue> {
      co_return JSONValue::object({{"side", side}, {"method", method}, {"params", params}});
    };
  };
  a->peer()->setHandlers(answer("a"), nullptr);
  // b's handler calls back into a over the same link while a's request waits. It holds its
  // peer weakly: a handler that owned the peer would keep it alive forever.
  std::weak_ptr<JSONRPCPeer> bPeer = b->peer();
  b->peer()->setHandlers(
      [bPeer](std::string method, JSONValue params) -> Awaitable<JSONValue> {
        auto peer = bPeer.lock();
        if (!peer) throw JSONRPCError(JSONRPCError::internalError, "gone");
        // The answer to this request comes in on the link that delivered "outer", so b must go on
        // reading while its handler is suspended.
        JSONValue inner = co_await peer->request("inner", params);
        co_return JSONValue::object({{"outer", method}, {"inner", inner}});
      },
      nullptr);
  a->start();
  b->start();
  runCo(io_, [&]() -> Awaitable<void> {
    const JSONValue list = JSONValue::array({1, 2});
    const JSONValue result = co_await a->peer()->request("outer", list);
    EXPECT_EQ(result, JSONValue::object({{"outer", "outer"},
                                         {"inner", JSONValue::object({{"side", "a"},
                                                                      {"method", "inner"},
                                                                      {"params", JSONValue::array({1, 2})}})}}));
    co_await a->stop("a leaves");
    // The reason is local: b sees only that its input ended, not the words a was stopped with.
    EXPECT_EQ(co_await b->finished(), "jsonrpc input ended");
    co_await b->stop("b leaves");
  });
}

}  // namespace
}  // namespace mobrel::kit
