/*
 * Feeds text straight into a JSONRPCPeer and compares what it sends, with no process or stream in
 * between. The fixture's send function appends each message to sent_, and tests play the other
 * side by passing raw chunks to receive(). Calls of our own run as separate tasks made by start()
 * and are awaited with until(). Time moves only when a test advances the manual clock, and dropped
 * input is recognized by its log line.
 */
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"

#include "MobrelConnectorKit/runtime/clock.hpp"
#include "platform/log.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <limits>
#include <sstream>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

namespace asio = boost::asio;
using mobrel::testing::runCo;

// Each test gets a new peer, whose request ids begin at 1. That is why the tests can write ids
// into the answers as literals.
class JSONRPCPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<std::ostringstream>();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(*logs_);
    platform::addLogSink(sink_);
    clock_ = std::make_shared<ManualClock>();
    peer_ = JSONRPCPeer::create(
        io_.get_executor(),
        [this](std::string text) -> Awaitable<void> {
          // The text comes without a line terminator, so tests can compare whole messages. Nothing
          // here suspends, which keeps sent_ in the order of sending.
          sent_.push_back(std::move(text));
          co_return;
        },
        {.clock = clock_});
  }
  void TearDown() override { platform::removeLogSink(sink_); }

  std::string logs() const { return logs_->str(); }
  bool logged(std::string_view text) const { return logs().find(text) != std::string::npos; }

  // Lets spawned work run until `count` messages have been sent.
  Awaitable<void> sentCount(std::size_t count) {
    // Each post puts this coroutine behind the work that is already queued, so other tasks get
    // their turn. The bound turns a message that never comes into a failed check instead of a
    // hang.
    for (int i = 0; i < 100000 && sent_.size() < count; ++i) co_await asio::post(io_, asio::use_awaitable);
    EXPECT_GE(sent_.size(), count);
  }
  // Lets already started work settle.
  Awaitable<void> settle() {
    // For checks that something does not happen: there is no condition to wait for, so a fixed
    // number of turns is given.
    for (int i = 0; i < 50; ++i) co_await asio::post(io_, asio::use_awaitable);
  }

  // Starts a request in a task of its own; the result (or error text) is stored.
  struct Call {
    // Set last, after either result or error has been stored, so a finished call holds its
    // outcome.
    bool done = false;
    std::optional<JSONValue> result;
    std::exception_ptr error;
  };
  std::shared_ptr<Call> start(std::string method, JSONValue params = JSONValue::object(),
                              std::optional<std::chrono::duration<double>> timeout = std::nullopt) {
    auto call = std::make_shared<Call>();
    // Everything is captured by value because start() returns before the task is finished. The
    // copy of peer_ also keeps the peer alive for the call.
    asio::co_spawn(
        io_,
        [peer = peer_, call, method, params, timeout]() -> Awaitable<void> {
          try {
            call->result = co_await peer->request(method, params, timeout);
          } catch (...) {
            call->error = std::current_exception();
          }
          call->done = true;
        },
        asio::detached);
    return call;
  }
  Awaitable<void> until(const std::shared_ptr<Call>& call) {
    // Bounded like sentCount, so a call that never settles fails the test rather than blocking it.
    for (int i = 0; i < 100000 && !call->done; ++i) co_await asio::post(io_, asio::use_awaitable);
    EXPECT_TRUE(call->done);
  }
  template <class E>
  static E errorOf(const std::shared_ptr<Call>& call) {
    // Three outcomes: an error of type E is returned as a copy, an error of another type leaves
    // this function as it is, and a call without an error ends in the runtime_error below.
    try {
      if (call->error) std::rethrow_exception(call->error);
    } catch (const E& e) {
      return e;
    }
    throw std::runtime_error("call did not fail with the expected error");
  }

  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<JSONRPCPeer> peer_;
  std::vector<std::string> sent_;
  std::shared_ptr<std::ostringstream> logs_;
  spdlog::sink_ptr sink_;
};

TEST_F(JSONRPCPeerTest, RequestsCarryIncreasingIdsInSortedCompactForm) {
  runCo(io_, [&]() -> Awaitable<void> {
    auto first = start("m");
    co_await sentCount(1);
    // Members are in alphabetical order without spaces, so the message can be compared as a
    // string.
    EXPECT_EQ(sent_[0], R"({"id":1,"jsonrpc":"2.0","method":"m","params":{}})");
    // A request that cannot be rendered fails without using an id.
    auto bad = start("bad", JSONValue::object({{"x", std::numeric_limits<double>::infinity()}}));
    // Infinity has no JSON form, so the call fails before anything is sent. The next request gets
    // id 2, with no gap.
    co_await until(bad);
    EXPECT_EQ(errorOf<JSONRPCPeerError>(bad), JSONRPCPeerError::unencodable("bad"));
    EXPECT_STREQ(errorOf<JSONRPCPeerError>(bad).what(), "bad 的参数无法编码成 JSON");
    auto second = start("n", JSONValue::array({1}));
    co_await sentCount(2);
    EXPECT_EQ(sent_[1], R"({"id":2,"jsonrpc":"2.0","method":"n","params":[1]})");
    // Answered in reverse order and in one chunk, so only the ids can bring each result to its
    // caller.
    co_await peer_->receive("{\"id\":2,\"result\":\"two\"}\n{\"id\":1,\"result\":{\"one\":1}}\n");
    co_await until(first);
    co_await until(second);
    EXPECT_EQ(*second->result, JSONValue("two"));
    EXPECT_EQ(*first->result, JSONValue::object({{"one", 1}}));
  });
}

TEST_F(JSONRPCPeerTest, ResponseMatching) {
  runCo(io_, [&]() -> Awaitable<void> {
    auto a = start("a");  // id 1
    auto b = start("b");  // id 2
    auto c = start("c");  // id 3
    auto d = start("d");  // id 4
    co_await sentCount(4);
    // The string "1" is not the integer 1, so request 1 stays open.
    co_await peer_->receive("{\"id\":\"1\",\"result\":0}\n");
    EXPECT_TRUE(logged("jsonrpc: response with non-integer id, dropped"));
    co_await peer_->receive("{\"id\":99,\"result\":0}\n");
    EXPECT_TRUE(logged("jsonrpc: response for unknown or already-settled id, dropped"));
    // A number with a zero fraction counts as an integer: 1.0 settles request 1.
    co_await peer_->receive("{\"id\":1.0,\"result\":\"float id\"}\n");
    // An error wins over a result in the same response, a null error counts as none, and a
    // response with neither gives a null result.
    co_await peer_->receive(
        "{\"id\":2,\"error\":{\"code\":-32000,\"message\":\"no\",\"data\":null},\"result\":1}\n"
        "{\"id\":3,\"error\":null,\"result\":[true]}\n"
        "{\"id\":4}\n");
    co_await until(a);
    co_await until(b);
    co_await until(c);
    co_await until(d);
    EXPECT_EQ(*a->result, JSONValue("float id"));
    const JSONRPCError error = errorOf<JSONRPCError>(b);
    // Data that is present but null differs from no data, and the difference survives parsing.
    EXPECT_EQ(error, JSONRPCError(-32000, "no", JSONValue()));
    EXPECT_TRUE(error.data().has_value());
    EXPECT_EQ(*c->result, JSONValue::array({true}));
    EXPECT_TRUE(d->result->isNull());
  });
}

TEST_F(JSONRPCPeerTest, IncomingRequestsAndReplies) {
  std::vector<std::pair<std::string, bool>> observed;
  // The observer gets a null pointer when the request was answered with an error.
  peer_->setResponseObserver([&](const std::string& method, const JSONValue* result) {
    observed.emplace_back(method, result != nullptr);
  });
  // One method for each way a handler can end: a value, a JSONRPCError, a value that cannot be
  // encoded, and any other exception.
  peer_->setHandlers(
      [](std::string method, JSONValue params) -> Awaitable<JSONValue> {
        if (method == "echo") co_return params;
        if (method == "invalid") throw JSONRPCError(JSONRPCError::invalidParams, "bad params", JSONValue::array({1}));
        if (method == "inf") co_return JSONValue(std::numeric_limits<double>::infinity());
        throw std::runtime_error("handler broke");
      },
      nullptr);
  runCo(io_, [&]() -> Awaitable<void> {
    // A null id still makes this a request, and it is answered under null. The newline is a
    // separate literal because a raw string would keep the backslash as text.
    co_await peer_->receive(R"({"id":null,"method":"echo","params":{"k":"v"}})" "\n");
    co_await sentCount(1);
    EXPECT_EQ(sent_[0], R"({"id":null,"jsonrpc":"2.0","result":{"k":"v"}})");
    co_await peer_->receive(R"({"id":"s","method":"invalid"})" "\n");
    co_await sentCount(2);
    // A JSONRPCError keeps its own code, message and data.
    EXPECT_EQ(sent_[1], R"({"error":{"code":-32602,"data":[1],"message":"bad params"},"id":"s","jsonrpc":"2.0"})");
    co_await peer_->receive(R"({"id":3,"method":"other","result":1})" "\n");  // method + id is a request
    co_await sentCount(3);
    // Any other exception becomes -32603 with its what() text, and "data" is left out.
    EXPECT_EQ(sent_[2], R"({"error":{"code":-32603,"message":"handler broke"},"id":3,"jsonrpc":"2.0"})");
    co_await peer_->receive(R"({"id":4,"method":"inf"})" "\n");
    co_await sentCount(4);
    // The handler succeeded, but infinity cannot be written as JSON. The other side still gets an
    // answer, so its request does not stay open.
    EXPECT_EQ(sent_[3], R"({"error":{"code":-32603,"message":"结果无法编码为 JSON"},"id":4,"jsonrpc":"2.0"})");
    EXPECT_TRUE(logged("jsonrpc: response unencodable, falling back to internalError"));
    // Missing params arrive as an empty object.
    co_await peer_->receive(R"({"id":5,"method":"echo"})" "\n");
    co_await sentCount(5);
    EXPECT_EQ(sent_[4], R"({"id":5,"jsonrpc":"2.0","result":{}})");
  });
  // "inf" is reported as failed although its handler returned a value: the observer hears what was
  // really sent.
  EXPECT_EQ(observed, (std::vector<std::pair<std::string, bool>>{
                          {"echo", true}, {"invalid", false}, {"other", false}, {"inf", false}, {"echo", true}}));
}

TEST_F(JSONRPCPeerTest, ARawRequestHandlerGetsTheMessageAsItArrived) {
  std::vector<std::string> texts;
  peer_->setHandlers([](std::string, JSONValue) -> Awaitable<JSONValue> { co_return JSONValue("plain"); }, nullptr);
  // While it is set, this handler takes requests in place of the plain one installed above.
  peer_->setRawRequestHandler([&](std::string method, JSONValue params, std::string text) -> Awaitable<JSONValue> {
    texts.push_back(text);
    co_return JSONValue::object({{"method", method}, {"members", static_cast<std::int64_t>(params.objectValue()->size())}});
  });
  // The text keeps what the params merged: both spellings of the key.
  const std::string line = R"({"id":1,"method":"ask","params":{"Key":"a","\u212Aey":"b"}})";
  runCo(io_, [&]() -> Awaitable<void> {
    co_await peer_->receive(line + "\r\n");
    co_await sentCount(1);
    EXPECT_EQ(sent_[0], R"({"id":1,"jsonrpc":"2.0","result":{"members":1,"method":"ask"}})");
    // Cleared, the request handler serves again.
    peer_->setRawRequestHandler(nullptr);
    co_await peer_->receive(R"({"id":2,"method":"ask"})" "\n");
    co_await sentCount(2);
    EXPECT_EQ(sent_[1], R"({"id":2,"jsonrpc":"2.0","result":"plain"})");
  });
  // The text is the line without its CR LF, and the second request, served by the plain handler,
  // added nothing.
  EXPECT_EQ(texts, std::vector<std::string>{line});
}

TEST_F(JSONRPCPeerTest, RequestWithoutHandlerIsMethodNotFound) {
  runCo(io_, [&]() -> Awaitable<void> {
    // No handlers were set. The request is refused with an answer rather than left open.
    co_await peer_->receive(R"({"id":7,"method":"tools/list"})" "\n");
    co_await sentCount(1);
    EXPECT_EQ(sent_[0], R"({"error":{"code":-32601,"message":"不支持 tools/list"},"id":7,"jsonrpc":"2.0"})");
  });
}

TEST_F(JSONRPCPeerTest, LinesAreHandledInOrderAndBadLinesAreDroppedAlone) {
  std::vector<std::string> notes;
  peer_->setHandlers(nullptr, [&](std::string method, JSONValue params) -> Awaitable<void> {
    // A missing "n" gives a null pointer, and missing params can still be indexed, so "b" is noted
    // without a number.
    notes.push_back(method + (params["n"] ? std::to_string(*params["n"]->int64Value()) : std::string()));
    co_return;
  });
  runCo(io_, [&]() -> Awaitable<void> {
    // Three complete lines in one chunk reach the handler within the one receive call.
    co_await peer_->receive(
        "{\"method\":\"a\",\"params\":{\"n\":1}}\n{\"method\":\"b\"}\r\n{\"method\":\"c\",\"params\":{\"n\":3}}\n");
    // No settling is needed here: receive() returns only after the notification handlers have run.
    EXPECT_EQ(notes, (std::vector<std::string>{"a1", "b", "c3"}));
    const std::string before = logs();
    co_await peer_->receive("\n   \n\r\n");
    EXPECT_EQ(logs(), before);  // empty and space-only lines are ignored silently
    // Unlike spaces, a lone tab is not ignored silently. The count leaves out the terminator,
    // hence 1 byte.
    co_await peer_->receive("\t\n");
    EXPECT_TRUE(logged("jsonrpc: undecodable line (1 bytes)"));
    // None of the three has both a usable form and a method to call: an array, an object with only
    // a result, and a method that is not a string.
    co_await peer_->receive("[1,2]\n{\"result\":1}\n{\"method\":5}\n");
    EXPECT_TRUE(logged("jsonrpc: message with neither method nor id, dropped"));
    co_await peer_->receive("{\"method\":\"d\"}\n");
    EXPECT_EQ(notes.back(), "d");
  });
}

// What of an unreadable line is not a request: a response to a request of ours fails that
// request at once (rather than at its time-out, or never); a line without an id to answer is
// dropped, and the one log line says so.
TEST_F(JSONRPCPeerTest, AnUnreadableResponseFailsItsRequestAndALineWithoutAnIdSaysSo) {
  runCo(io_, [&]() -> Awaitable<void> {
    auto call = start("m");
    co_await sentCount(1);
    // The result cannot be parsed, but the id can still be found, and that is enough to fail the
    // right call.
    co_await peer_->receive(R"({"id":1,"jsonrpc":"2.0","result":{"ratio":NaN}})" "\n");
    co_await until(call);
    const auto error = errorOf<JSONRPCError>(call);
    EXPECT_EQ(error.code(), JSONRPCError::parseError);
    EXPECT_EQ(error.message(), "读不了对方的回应（JSON 没有的数 NaN）");
    co_await peer_->receive(R"({"jsonrpc":"2.0","method":"session/update","params":{"text":"\ud800"}})" "\n");
    // Gives a wrongly sent reply time to appear before sent_ is counted below.
    co_await settle();
    EXPECT_TRUE(logged("单独的代理项 \\ud800; a request or notification without a readable id, not answered"));
    // Here the id itself is what cannot be read, so the open request it was meant for is unknown.
    co_await peer_->receive(R"({"id":NaN,"jsonrpc":"2.0","result":1})" "\n");
    EXPECT_TRUE(logged("JSON 没有的数 NaN; no id to answer, dropped"));
    EXPECT_EQ(sent_.size(), 1u);  // nothing answered a line without an id
    // The other side's request under the id of one of ours is its own: answered, and ours
    // still waits for its answer.
    auto ours = start("m");
    co_await sentCount(2);
    // The id equals that of our open request, but the "method" member makes the line a request. It
    // must be answered, not matched.
    co_await peer_->receive(R"({"id":2,"jsonrpc":"2.0","method":"\ud800","params":{}})" "\n");
    // Three messages by now: our two requests and the error reply.
    co_await sentCount(3);
    EXPECT_EQ(sent_[2], R"({"error":{"code":-32700,"message":"Mobrel 读不了这条请求（单独的代理项 \\ud800）"},"id":2,"jsonrpc":"2.0"})");
    EXPECT_FALSE(ours->done);
    co_await peer_->receive(R"({"id":2,"jsonrpc":"2.0","result":"fine"})" "\n");
    co_await until(ours);
    EXPECT_EQ(ours->result, JSONValue("fine"));
  });
}

TEST_F(JSONRPCPeerTest, InputCutAtEveryByteGivesTheSameMessages) {
  // A cut can fall inside the two-byte or the four-byte character, between CR and LF, or beside
  // the empty line. The input ends with a newline, so nothing is left over for the next round.
  const std::string input =
      "{\"method\":\"caf\xC3\xA9\",\"params\":{\"n\":1}}\r\n{\"method\":\"\xF0\x9F\x98\x80\"}\n\n{\"method\":\"z\"}\n";
  std::vector<std::string> notes;
  peer_->setHandlers(nullptr, [&](std::string method, JSONValue) -> Awaitable<void> {
    notes.push_back(method);
    co_return;
  });
  const std::vector<std::string> expected{"caf\xC3\xA9", "\xF0\x9F\x98\x80", "z"};
  runCo(io_, [&]() -> Awaitable<void> {
    // The first and last cuts leave one chunk empty, which must be harmless too.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      notes.clear();
      co_await peer_->receive(input.substr(0, cut));
      co_await peer_->receive(input.substr(cut));
      EXPECT_EQ(notes, expected) << "cut at " << cut;
    }
  });
  // A character decoded before all its bytes had come would have made an unreadable line.
  EXPECT_FALSE(logged("undecodable"));
}

TEST_F(JSONRPCPeerTest, UnterminatedInputOverTheLimitIsDropped) {
  // A separate peer with a small limit; what it would send is thrown away.
  auto small = JSONRPCPeer::create(
      io_.get_executor(), [](std::string) -> Awaitable<void> { co_return; }, {.maxLineBytes = 64});
  std::vector<std::string> notes;
  small->setHandlers(nullptr, [&](std::string method, JSONValue) -> Awaitable<void> {
    notes.push_back(method);
    co_return;
  });
  runCo(io_, [&]() -> Awaitable<void> {
    co_await small->receive(std::string(64, ' '));  // exactly the limit stays
    EXPECT_FALSE(logged("over limit"));
    // The 64 spaces still waiting become the start of this line. Space before an object is valid
    // JSON, so the message shows that they were kept without damage.
    co_await small->receive("{\"method\":\"kept\"}\n");
    EXPECT_EQ(notes, (std::vector<std::string>{"kept"}));
    // One byte over the limit of 64 without a newline: the waiting text is dropped at once, not
    // when the line ends.
    co_await small->receive(std::string(65, 'x'));
    EXPECT_TRUE(logged("jsonrpc line over limit, dropped 65 bytes"));
    // The peer does not remember that it dropped the beginning. The tail is read as a line of its
    // own, 10 bytes long, and fails alone.
    co_await small->receive("rest of it\n{\"method\":\"after\"}\n");
    EXPECT_TRUE(logged("jsonrpc: undecodable line (10 bytes)"));
    EXPECT_EQ(notes.back(), "after");
    // A complete long line in one chunk is handled.
    co_await small->receive("{\"method\":\"long\",\"params\":{\"pad\":\"" + std::string(500, 'p') + "\"}}\n");
    // The limit applies to text still waiting for its newline, so a complete line of over 500
    // bytes passes.
    EXPECT_EQ(notes.back(), "long");
  });
}

TEST_F(JSONRPCPeerTest, DefaultLimitIsSixteenMebibytes) {
  std::size_t received = 0;
  peer_->setHandlers(nullptr, [&](std::string, JSONValue params) -> Awaitable<void> {
    received = params["s"]->stringValue()->size();
    co_return;
  });
  runCo(io_, [&]() -> Awaitable<void> {
    // Exactly 16 MiB, 16777216 bytes, may wait for a newline. The single space sent next makes
    // 16777217 and empties the buffer.
    co_await peer_->receive(std::string(JSONRPCPeer::kMaxLineBytes, ' '));
    EXPECT_FALSE(logged("over limit"));
    co_await peer_->receive(" ");
    EXPECT_TRUE(logged("jsonrpc line over limit, dropped 16777217 bytes"));
    // A 20 MiB line delivered whole, terminator included, is handled.
    const std::size_t big = 20u << 20;
    // This line starts in an empty buffer, since the text before it was dropped.
    co_await peer_->receive("{\"method\":\"big\",\"params\":{\"s\":\"" + std::string(big, 'b') + "\"}}\n");
    EXPECT_EQ(received, big);
  });
}

TEST_F(JSONRPCPeerTest, TimeoutFailsTheCallAndALateAnswerIsDropped) {
  runCo(io_, [&]() -> Awaitable<void> {
    auto call = start("slow", JSONValue::object(), std::chrono::milliseconds(500));
    // Without this wait the clock could move before the request had begun its sleep, and the 500
    // ms would be counted from the later time.
    co_await clock_->waitForSleepers(1);
    // One millisecond short of the limit must not be enough; the step of 1 ms below reaches
    // exactly 500.
    clock_->advance(std::chrono::milliseconds(499));
    co_await settle();
    EXPECT_FALSE(call->done);
    clock_->advance(std::chrono::milliseconds(1));
    co_await until(call);
    EXPECT_EQ(errorOf<JSONRPCPeerError>(call), JSONRPCPeerError::timeout("slow"));
    EXPECT_STREQ(errorOf<JSONRPCPeerError>(call).what(), "等 slow 的回应超时");
    // The timed-out call has given up its id, so the late answer is treated like one to an unknown
    // request.
    co_await peer_->receive("{\"id\":1,\"result\":1}\n");
    EXPECT_TRUE(logged("jsonrpc: response for unknown or already-settled id, dropped"));
  });
}

TEST_F(JSONRPCPeerTest, AnswerCancelsTheTimer) {
  runCo(io_, [&]() -> Awaitable<void> {
    auto call = start("fast", JSONValue::object(), std::chrono::seconds(30));
    co_await clock_->waitForSleepers(1);
    co_await peer_->receive("{\"id\":1,\"result\":\"ok\"}\n");
    co_await until(call);
    EXPECT_EQ(*call->result, JSONValue("ok"));
    co_await settle();
    // The sleeper must be gone as soon as the answer is in. Otherwise each answered request would
    // leave a timer behind for the rest of its 30 seconds.
    EXPECT_EQ(clock_->sleepers(), 0u);
  });
}

TEST_F(JSONRPCPeerTest, CloseFailsWaitersAndRefusesEverythingAfter) {
  std::vector<std::string> notes;
  peer_->setHandlers(nullptr, [&](std::string method, JSONValue) -> Awaitable<void> {
    notes.push_back(method);
    co_return;
  });
  runCo(io_, [&]() -> Awaitable<void> {
    auto waiting = start("w");
    co_await sentCount(1);
    co_await peer_->close("agent exited");
    co_await until(waiting);
    EXPECT_EQ(errorOf<JSONRPCPeerError>(waiting), JSONRPCPeerError::closed("agent exited"));
    EXPECT_STREQ(errorOf<JSONRPCPeerError>(waiting).what(), "agent exited");
    EXPECT_TRUE(peer_->isClosed());
    // A second close is harmless and does not replace the reason, as the late request below shows.
    co_await peer_->close("other reason");
    auto late = start("late");
    co_await until(late);
    EXPECT_EQ(errorOf<JSONRPCPeerError>(late), JSONRPCPeerError::closed("agent exited"));
    // Unlike a request, a notification on a closed peer returns quietly, because no caller waits
    // for an outcome.
    co_await peer_->notify("n", JSONValue::object());
    co_await peer_->receive("{\"method\":\"ignored\"}\n{\"id\":1,\"method\":\"ignored\"}\n");
    co_await settle();
    // Only "w" was ever sent: not the late request, not the notification, and no answer to the
    // incoming request.
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_TRUE(notes.empty());
  });
}

TEST_F(JSONRPCPeerTest, Notifications) {
  runCo(io_, [&]() -> Awaitable<void> {
    const JSONValue progress = JSONValue::object({{"path", "a/b"}});
    co_await peer_->notify("progress", progress);
    // No id, so the other side has nothing to answer. The text is there as soon as notify()
    // returns.
    EXPECT_EQ(sent_.at(0), R"({"jsonrpc":"2.0","method":"progress","params":{"path":"a/b"}})");
    // NaN cannot be encoded. A request would throw here; the notification is only logged and
    // dropped.
    co_await peer_->notify("bad", JSONValue(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_TRUE(logged("jsonrpc: notification unencodable, dropped"));
  });
}

TEST_F(JSONRPCPeerTest, NotificationRunsKeepTheOrderOfTheLines) {
  std::vector<std::string> seen;
  std::shared_ptr<Call> call;
  peer_->setNotificationRunHandler([&](std::vector<JSONRPCNotification> run) -> Awaitable<void> {
    // The prefix records whether the "load" call had finished when the run was handed over.
    std::string text = call && call->done ? "after:" : "run:";
    for (const auto& notification : run) {
      text += notification.method;
      if (const JSONValue* n = notification.params["n"]) text += std::to_string(*n->int64Value());
    }
    seen.push_back(text);
    co_return;
  });
  std::vector<std::string> single;
  peer_->setHandlers(nullptr, [&](std::string method, JSONValue) -> Awaitable<void> {
    single.push_back(method);
    co_return;
  });
  runCo(io_, [&]() -> Awaitable<void> {
    call = start("load");
    co_await sentCount(1);
    // A response or a request ends a run; so does the end of the chunk.
    co_await peer_->receive(
        "{\"method\":\"a\",\"params\":{\"n\":1}}\n{\"method\":\"b\"}\n{\"id\":1,\"result\":7}\n"
        "{\"method\":\"c\"}\n{\"id\":\"x\",\"method\":\"ask\"}\n{\"method\":\"d\"}\n{\"method\":\"e\"}\n");
    // The response ends "a1b" and the request ends "c". Both later runs still say "run:" because
    // the task awaiting the response has not gone on yet while the chunk is being handled.
    EXPECT_EQ(seen, (std::vector<std::string>{"run:a1b", "run:c", "run:de"}));
    co_await until(call);
    EXPECT_EQ(*call->result, JSONValue(7));
    // While a run handler is set, the per-notification handler gets nothing.
    EXPECT_TRUE(single.empty());

    // A long run is handed over in pieces of at most kMaxNotificationRun.
    seen.clear();
    std::string many;
    // Three more than the maximum makes two pieces: a full one and one of three.
    for (std::size_t i = 0; i < JSONRPCPeer::kMaxNotificationRun + 3; ++i) many += "{\"method\":\"n\"}\n";
    co_await peer_->receive(many);
    EXPECT_EQ(seen.size(), 2u);
    // Each notification adds one "n", so the length after the prefix is the size of the run.
    if (seen.size() == 2) EXPECT_EQ(seen[0].size(), std::string("after:").size() + JSONRPCPeer::kMaxNotificationRun);
    if (seen.size() == 2) EXPECT_EQ(seen[1], "after:nnn");

    // Cleared, the per-notification handler takes them again; closed, nothing is handed over.
    peer_->setNotificationRunHandler(nullptr);
    co_await peer_->receive("{\"method\":\"f\"}\n{\"method\":\"g\"}\n");
    EXPECT_EQ(single, (std::vector<std::string>{"f", "g"}));
    co_await peer_->close("done");
    co_await peer_->receive("{\"method\":\"h\"}\n");
    EXPECT_EQ(single.size(), 2u);
    EXPECT_EQ(seen.size(), 2u);
  });
}

// A run handler that reads a member as the other side holds it gets each notification's line
// (without its CR LF) once the peer keeps them, and nothing of the text before.
TEST_F(JSONRPCPeerTest, NotificationRunsCarryTheirLinesWhenKept) {
  std::vector<std::string> texts;
  peer_->setNotificationRunHandler([&](std::vector<JSONRPCNotification> run) -> Awaitable<void> {
    for (const auto& notification : run) texts.push_back(notification.text);
    co_return;
  });
  runCo(io_, [&]() -> Awaitable<void> {
    // Sent before the text is kept, so this notification arrives with an empty text.
    co_await peer_->receive("{\"method\":\"a\",\"params\":{\"K\":1}}\n");
    peer_->keepNotificationText(true);
    co_await peer_->receive("{\"method\":\"b\",\"params\":{\"Key\":1,\"\u212Aey\":2}}\r\n{\"method\":\"c\"}\n");
    EXPECT_EQ(texts, (std::vector<std::string>{"", "{\"method\":\"b\",\"params\":{\"Key\":1,\"\u212Aey\":2}}",
                                               "{\"method\":\"c\"}"}));
  });
}

TEST(JSONRPCErrorTest, ObjectConversions) {
  EXPECT_EQ(JSONRPCError(-1, "m").jsonValue(), JSONValue::object({{"code", -1}, {"message", "m"}}));
  // Data given as null is written out as null; data not given leaves the member out.
  EXPECT_EQ(JSONRPCError(-1, "m", JSONValue()).jsonValue(),
            JSONValue::object({{"code", -1}, {"message", "m"}, {"data", nullptr}}));
  EXPECT_EQ(JSONRPCError::fromJSON(JSONValue("text")), JSONRPCError(-32603, "未知错误"));
  // Code and message are judged separately: 5.0 is taken as 5, while a message that is not a
  // string gets the default text.
  EXPECT_EQ(JSONRPCError::fromJSON(JSONValue::object({{"code", 5.0}, {"message", 3}})), JSONRPCError(5, "未知错误"));
  // A code written as a string is not converted: it falls back to -32603, and the valid message is
  // kept.
  EXPECT_EQ(JSONRPCError::fromJSON(JSONValue::object({{"code", "5"}, {"message", "x"}})), JSONRPCError(-32603, "x"));
  EXPECT_EQ(JSONRPCError(1, "a").hash(), JSONRPCError(1, "a").hash());
  // Absent data and null data make two different errors.
  EXPECT_NE(JSONRPCError(1, "a"), JSONRPCError(1, "a", JSONValue()));
}

}  // namespace
}  // namespace mobrel::kit
