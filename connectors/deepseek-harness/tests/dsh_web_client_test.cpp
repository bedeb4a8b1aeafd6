/*
 * Runs the web client over real HTTP against a fake host in the same io context, and checks what
 * it sends and how it reads the replies. The host and the client get the same key, from which the
 * client makes the cookie that the host verifies. For each call the host asks the fixture's
 * `script` for a reply and keeps the call's method and arguments, which tests inspect once `run`
 * has returned. Teardown stops the host and requires that it refused no login, so a test that
 * provokes a refusal must put a new host in place. The last tests need no host and check plain
 * parsing and JSON.
 */
#include "connectors/deepseek-harness/dsh_web_client.hpp"
#include "connectors/deepseek-harness/tests/dsh_test_support.hpp"

#include "MobrelConnectorKit/transports/http_client.hpp"
#include "testing/fake_dsh_web_host.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace mobrel::connectors::dsh {
namespace MOBREL_UNITY_ID {

using kit::JSONValue;
using testing::FakeDshWebHost;
using Reply = FakeDshWebHost::Reply;

// Neighbouring bytes differ (100, 101, 102 and so on), so a key copied in the wrong order would
// not match the host's.
FakeDshWebHost::Key testKey() {
  FakeDshWebHost::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(100 + i);
  return key;
}

// The host and the client have separate key types. The copy writes key.size() bytes, so the
// secret's array must be at least that long.
DshWebSecret secretOf(FakeDshWebHost::Key key) {
  DshWebSecret::Bytes bytes{};
  std::copy(key.begin(), key.end(), bytes.begin());
  return DshWebSecret::adopt(bytes);
}

class DshWebClientTest : public ::testing::Test {
 protected:
  // Declared first because `http` takes its executor during construction; members are destroyed in
  // reverse, so io also outlives the host and the HTTP client.
  boost::asio::io_context io;
  std::shared_ptr<FakeDshWebHost> host;
  // Looked up anew at each call, so a test can assign another script while the host is running.
  // Scripts often capture a test's locals by reference, so requests must finish before those go
  // out of scope.
  std::function<Reply(const FakeDshWebHost::Call&, std::size_t)> script = [](const auto&, std::size_t) {
    return Reply::okWithoutValue();
  };
  std::shared_ptr<kit::HTTPClient> http = std::make_shared<kit::HTTPClient>(io.get_executor());

  void SetUp() override {
    host = FakeDshWebHost::start(io.get_executor(), {.key = testKey()},
                                 [this](const FakeDshWebHost::Call& call, std::size_t index) { return script(call, index); });
  }
  void TearDown() override {
    host->stop();
    EXPECT_EQ(host->refusedLogins(), 0u) << "a request carried a cookie the web host refused";
  }
  using Now = std::function<std::chrono::system_clock::time_point()>;
  // `now` is the clock that stamps the cookies; a test that compares cookies passes its own.
  // Without a key the client uses the one the host was started with.
  DshWebClient client(std::optional<FakeDshWebHost::Key> key = std::nullopt,
                      Now now = [] { return std::chrono::system_clock::now(); }) {
    return DshWebClient(DshWebEndpoint{host->port()}, secretOf(key.value_or(testKey())),
                        std::make_shared<KitDshHTTPTransport>(http), std::move(now));
  }
  template <class Body>
  void run(Body body) {
    testing::runCo(io, body);
  }
  // The error `call` throws (DshWebError), or nullopt.
  std::optional<DshWebError> errorOf(std::function<kit::Awaitable<void>()> call) {
    // Only DshWebError is caught; another exception leaves the coroutine as a test failure or
    // reaches runCo. `call` is held by value for the whole run because a lambda coroutine reads
    // its captures from the lambda object.
    std::optional<DshWebError> out;
    run([&]() -> kit::Awaitable<void> {
      try {
        co_await call();
      } catch (const DshWebError& error) {
        out = error;
      }
    });
    return out;
  }
};

TEST_F(DshWebClientTest, RepliesAndTheirErrors) {
  struct Case {
    Reply reply;
    std::optional<DshWebError> error;
    JSONValue value;
  };
  // The HTTP status is judged before the body: a 401 is unauthorized even when its body says ok.
  // In an error, a code that is not a string is dropped while its message is kept, and a missing
  // message gets the default text. `ok` must be a real boolean, so "true" in quotes is malformed,
  // and that error names the method called.
  const std::vector<Case> cases = {
      {Reply::http(401, R"({"result":{"ok":true}})"), DshWebError::unauthorized(), {}},
      {Reply::http(403), DshWebError::unauthorized(), {}},
      {Reply::http(500), DshWebError::httpStatus(500), {}},
      {Reply::okWithoutValue(), std::nullopt, JSONValue()},
      {Reply::ok(JSONValue::object({{"a", 1}})), std::nullopt, JSONValue::object({{"a", 1}})},
      {Reply::raw(R"({"result":{"ok":false}})"), DshWebError::remote(std::nullopt, "DeepSeek Harness 报错"), {}},
      {Reply::raw(R"({"result":{"ok":false,"error":{"code":5,"message":"nope"}}})"), DshWebError::remote(std::nullopt, "nope"), {}},
      {Reply::error("x/y", "bad"), DshWebError::remote("x/y", "bad"), {}},
      {Reply::raw(R"({"result":{"ok":"true"}})"), DshWebError::malformedResponse("thing/do"), {}},
      {Reply::raw("{}"), DshWebError::malformedResponse("thing/do"), {}},
      {Reply::raw("<html>"), DshWebError::malformedResponse("thing/do"), {}},
  };
  for (const auto& c : cases) {
    script = [&](const auto&, std::size_t) { return c.reply; };
    std::optional<DshWebError> error;
    // A marker no reply returns, so a success without a value, which must yield null, differs from
    // a call that assigned nothing.
    JSONValue value("unset");
    run([&]() -> kit::Awaitable<void> {
      try {
        value = co_await client().call("thing/do", JSONValue::object());
      } catch (const DshWebError& e) {
        error = e;
      }
    });
    EXPECT_EQ(error, c.error) << c.reply.body;
    if (!c.error) EXPECT_EQ(value, c.value) << c.reply.body;
  }
  // The log text names the kind and the code but leaves out the remote message; a missing code
  // shows as "?".
  EXPECT_EQ(DshWebError::remote("c", "secret text").logDescription(), "remote c");
  EXPECT_EQ(DshWebError::streamFailed(std::nullopt, "m").logDescription(), "stream ?");
}

TEST_F(DshWebClientTest, EnvelopesWrapArgumentsPerMethod) {
  script = [](const FakeDshWebHost::Call& call, std::size_t) {
    if (call.method == "session/list") return Reply::ok(JSONValue::object({{"items", JSONValue::array()}}));
    return Reply::okWithoutValue();
  };
  // Cookies are stamped to the millisecond: on a clock that steps a millisecond at every
  // reading (a little behind the host's), each request's cookie is its own.
  auto readings = std::make_shared<std::atomic<int>>(0);
  const auto start = std::chrono::system_clock::now() - std::chrono::seconds(2);
  run([&]() -> kit::Awaitable<void> {
    // The counter is shared because the client keeps the clock and calls it later. Readings run
    // start, start + 1 ms, start + 2 ms, so no two cookies are stamped alike.
    auto c = client(std::nullopt, [readings, start] { return start + std::chrono::milliseconds((*readings)++); });
    co_await c.listSessions();
    co_await c.answerApproval("cl", "ev", true);
    co_await c.cancel("s1");
  });
  const auto calls = host->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "session/list");
  // The wrapping differs by method: the list call uses `_request`, the cancel call `request`, and
  // the approval's fields stand at the top level.
  EXPECT_EQ(calls[0].args, JSONValue::object({{"_request", JSONValue::object()}}));
  EXPECT_EQ(calls[1].args, JSONValue::object({{"clientId", "cl"}, {"eventId", "ev"},
                                              {"outcome", JSONValue::object({{"kind", "result"}, {"value", "allowed-once"}})}}));
  EXPECT_EQ(calls[2].args, JSONValue::object({{"request", JSONValue::object({{"sessionId", "s1"}})}}));
  EXPECT_EQ(*calls[2].envelope["type"], JSONValue("client-request"));
  const auto rpc = *calls[2].envelope["rpcId"]->stringValue();
  // 36 characters is the length of a UUID in text form; the next check requires its hex letters to
  // be upper case.
  EXPECT_EQ(rpc.size(), 36u);
  EXPECT_EQ(rpc.find_first_of("abcdef"), std::string::npos);
  // Each request carried a cookie of its own.
  const auto cookies = host->cookies();
  EXPECT_NE(cookies[0], cookies[1]);
}

TEST_F(DshWebClientTest, AWrongKeyIsRefusedAsUnauthorized) {
  auto other = testKey();
  // Flipping the lowest bit turns byte 3 from 103 into 102, so a difference of a single bit must
  // be enough for a refusal.
  other[3] ^= 1;
  const auto error = errorOf([&]() -> kit::Awaitable<void> { co_await client(other).cancel("s"); });
  EXPECT_EQ(error, DshWebError::unauthorized());
  EXPECT_EQ(host->refusedLogins(), 1u);
  // The old host has counted one refusal, which would fail the check in TearDown; the new one
  // starts from zero.
  host->stop();
  // Counted on purpose here; the fixture's check is for the other tests.
  host = FakeDshWebHost::start(io.get_executor(), {.key = testKey()}, [](const auto&, std::size_t) { return Reply::okWithoutValue(); });
}

TEST_F(DshWebClientTest, TypedOperations) {
  script = [](const FakeDshWebHost::Call& call, std::size_t) {
    if (call.method == "workspace/create") return Reply::ok(JSONValue::object({{"workspace", JSONValue::object({{"workspaceId", "w1"}})}}));
    // Echoes the id the client chose, so the reply agrees with the session it asked for.
    if (call.method == "session/create") return Reply::ok(JSONValue::object({{"sessionId", *call.args.lookup({"request", "sessionId"})}}));
    if (call.method == "session/prompt") return Reply::ok(JSONValue::object());
    if (call.method == "session/list")
      return Reply::ok(JSONValue::object({{"items", JSONValue::array({JSONValue::object({{"sessionId", "s1"}, {"running", true}}),
                                                                      JSONValue::object({{"cwd", "/x"}})})}}));
    return Reply::okWithoutValue();
  };
  run([&]() -> kit::Awaitable<void> {
    auto c = client();
    co_await c.createSession("new-1", "/work/p");
    EXPECT_TRUE(co_await c.prompt("new-1", "hello", "mobrel-tools-9"));
    const auto list = co_await c.listSessions();
    // The second item has no sessionId and is dropped; the rest of the list survives.
    EXPECT_EQ(list.size(), 1u);
    EXPECT_TRUE(list.at(0).running);
    co_await c.answerQuestions("cl", "ev", std::map<std::string, std::vector<std::string>>{{"b", {"B"}}, {"a", {"A"}}});
    co_await c.answerQuestions("cl", "ev", std::vector<DshQuestionAnswer>{{"q", {}, ""}});
  });
  const auto calls = host->calls();
  // createSession makes two calls, first for the workspace and then for the session, so five
  // operations after the client is built give six calls, and index 1 is session/create carrying
  // the "w1" that call 0 returned.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1].args, JSONValue::object({{"request", JSONValue::object({{"sessionId", "new-1"}, {"workspaceId", "w1"}})}}));
  EXPECT_EQ(*calls[2].args.lookup({"request", "mode"}), JSONValue("queue"));
  const auto answers = *calls[4].args.lookup({"outcome", "value", "answers"});
  // The map orders its keys, so "a" is sent before "b" although the test lists "b" first.
  EXPECT_EQ(answers, JSONValue::array({JSONValue::object({{"id", "a"}, {"selected", JSONValue::array({"A"})}}),
                                       JSONValue::object({{"id", "b"}, {"selected", JSONValue::array({"B"})}})}));
  // An empty custom text is still sent because the optional holds a value; with nullopt the key is
  // left out.
  EXPECT_EQ(*calls[5].args.lookup({"outcome", "value", "answers"}),
            JSONValue::array({JSONValue::object({{"id", "q"}, {"selected", JSONValue::array()}, {"custom", ""}})}));

  script = [](const FakeDshWebHost::Call& call, std::size_t) {
    // An empty workspace id counts as a malformed reply. The error names workspace/create, so
    // creation stops there and no session is requested with an empty id.
    if (call.method == "workspace/create") return Reply::ok(JSONValue::object({{"workspace", JSONValue::object({{"workspaceId", ""}})}}));
    return Reply::ok(JSONValue::object({{"accepted", false}}));
  };
  EXPECT_EQ(errorOf([&]() -> kit::Awaitable<void> { co_await client().createSession("s", "/p"); }),
            DshWebError::malformedResponse("workspace/create"));
  // `accepted: false` makes prompt return false, whereas the empty object above counted as
  // accepted.
  run([&]() -> kit::Awaitable<void> { EXPECT_FALSE(co_await client().prompt("s", "t", "r")); });
}

TEST_F(DshWebClientTest, LatestPageRetriesOnceAtThePastCursor) {
  std::vector<std::int64_t> throughSeqs;
  std::string failure = "gateway/bad-request";
  std::string message = "cannot page past cursor 41.";
  // Captures `failure` and `message` by reference, so the later steps change the host's answer
  // just by assigning them.
  script = [&](const FakeDshWebHost::Call& call, std::size_t) {
    const auto through = *call.args.lookup({"request", "throughSeq"})->int64Value();
    throughSeqs.push_back(through);
    if (through == DshWebClient::latestSeq) return Reply::error(failure, message);
    return Reply::ok(JSONValue::object({{"records", JSONValue::array({JSONValue::object({{"type", "turn/start"}, {"seq", 41}}), "x"})},
                                        {"hasMore", true}}));
  };
  run([&]() -> kit::Awaitable<void> {
    const auto page = co_await client().latestPage("s", 50);
    // The record "x" is not an object and is skipped, leaving the one at seq 41.
    EXPECT_EQ(page.records.size(), 1u);
    EXPECT_TRUE(page.hasMore);
  });
  EXPECT_EQ(throughSeqs, (std::vector<std::int64_t>{DshWebClient::latestSeq, 41}));

  message = "past cursor -1";
  run([&]() -> kit::Awaitable<void> {
    const auto page = co_await client().latestPage("s", 50);
    EXPECT_TRUE(page.records.empty());
    EXPECT_FALSE(page.hasMore);
  });
  // Cursor -1 means there is nothing to page, so the client returns an empty page without a second
  // request: two calls before, one now, three in total.
  EXPECT_EQ(throughSeqs.size(), 3u);

  // With no number to read, the client passes on the host's error unchanged.
  message = "past cursor x";
  EXPECT_EQ(errorOf([&]() -> kit::Awaitable<void> { co_await client().latestPage("s", 50); }),
            DshWebError::remote(failure, message));
  // The cursor 3 is readable here, but another error code rules out the retry, so both the code
  // and the message have to match.
  failure = "other";
  message = "past cursor 3";
  EXPECT_EQ(errorOf([&]() -> kit::Awaitable<void> { co_await client().latestPage("s", 50); }),
            DshWebError::remote(failure, message));
}

TEST_F(DshWebClientTest, TheCookieGoesOnlyToAListenerOfThisUser) {
  auto squatter = testing::ForeignListener::start({.accepts = true});
  if (!squatter) GTEST_SKIP() << "cannot run a listener as another user here";
  // Built by hand because `client` connects to the fixture's host, and this one must connect to
  // the other user's port.
  DshWebClient c(DshWebEndpoint{squatter->port()}, secretOf(testKey()), std::make_shared<KitDshHTTPTransport>(http),
                 [] { return std::chrono::system_clock::now(); });
  bool refused = false;
  run([&]() -> kit::Awaitable<void> {
    try {
      co_await c.cancel("s");
    } catch (const kit::HTTPClientError& error) {
      refused = error.kind() == kit::HTTPClientError::Kind::foreignPeer;
    }
  });
  EXPECT_TRUE(refused);
  // The refusal must come before the request is written; the listener accepts connections, so a
  // cookie sent early would show up in what it received.
  EXPECT_EQ(squatter->received().find("dsh-auth-"), std::string::npos);
}

TEST(DshWebClientCursorTest, CursorFromMessage) {
  // The number starts right after "past cursor " and ends at the first character that cannot
  // belong to it, so the full stop is ignored. The space is required, a minus sign may lead, and a
  // sign without digits gives nothing.
  EXPECT_EQ(DshWebClient::cursorFromPastCursorError("past cursor 12."), 12);
  EXPECT_EQ(DshWebClient::cursorFromPastCursorError("past cursor12"), std::nullopt);
  EXPECT_EQ(DshWebClient::cursorFromPastCursorError("past cursor ."), std::nullopt);
  EXPECT_EQ(DshWebClient::cursorFromPastCursorError("past cursor --"), std::nullopt);
  EXPECT_EQ(DshWebClient::cursorFromPastCursorError("past cursor -4"), -4);
}

TEST(DshQuestionAnswerTest, JsonAndEmptiness) {
  // Custom text that is set but empty does not count as an answer, though it is still written to
  // the JSON.
  EXPECT_TRUE((DshQuestionAnswer{"q", {}, ""}).isEmpty());
  EXPECT_FALSE((DshQuestionAnswer{"q", {"a"}, std::nullopt}).isEmpty());
  EXPECT_EQ((DshQuestionAnswer{"q", {"a"}, std::nullopt}).jsonValue(),
            JSONValue::object({{"id", "q"}, {"selected", JSONValue::array({"a"})}}));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::dsh
