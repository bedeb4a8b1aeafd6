/*
 * Feeds tunnel frames into a LocalHTTPForwarder, lets it talk to a LocalWebServer on a local port,
 * and checks the frames that come out in a RecordingSink. Forwarder, server and test coroutine
 * share one io_context, which testing::runCo drives. HTTP answers are mostly folded into one
 * Answer by answerOf, while the WebSocket steps read the sink frame by frame, so their order is
 * checked too. What the server saw is checked through its echo, its counters and the last headers
 * and close code it recorded. The final test calls the forwarder's static rules directly, with no
 * server.
 */
#include "MobrelAgentCore/previews/local_http_forwarder.hpp"
#include "MobrelAgentCore/previews/tests/recording_sink.hpp"
#include "testing/co_assert.hpp"
#include "testing/local_web_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

namespace mobrel::core::previewtest {
namespace MOBREL_UNITY_ID {

using Frame = PreviewTunnelFrame;
using Forwarder = LocalHTTPForwarder;

// Returns the first match and compares names exactly, so callers pass them in lower case. A header
// that may repeat, such as set-cookie, needs a loop of its own.
std::optional<std::string> header(const PreviewHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// A status of 0 means no response frame came. Status, body and error can all be set at once, when
// the connection breaks after the head has gone out.
struct Answer {
  int status = 0;
  PreviewHeaders headers;
  std::string body;
  std::optional<std::string> error;
  bool ended = false;
  std::size_t largest = 0;
};

// Folds the frames the sink returns for one id: payloads are joined in the order they came, and
// End and Error are kept apart so that a test can tell a finished answer from one cut short.
kit::Awaitable<Answer> answerOf(RecordingSink& sink, std::int64_t id) {
  Answer answer;
  for (auto& frame : co_await sink.exchange(id)) {
    if (auto* head = frame.as<Frame::Response>()) {
      answer.status = head->status;
      answer.headers = head->headers;
    } else if (auto* data = frame.as<Frame::Data>()) {
      answer.body += data->payload;
      answer.largest = std::max(answer.largest, data->payload.size());
    } else if (frame.as<Frame::End>()) {
      answer.ended = true;
    } else if (auto* error = frame.as<Frame::Error>()) {
      answer.error = error->message;
    }
  }
  co_return answer;
}

class LocalHTTPForwarderTest : public ::testing::Test {
 protected:
  LocalHTTPForwarderTest()
      : server(io.get_executor()),
        sink(std::make_shared<RecordingSink>()),
        forwarder(Forwarder::create(io.get_executor(), server.port(), sink)) {}

  // Members are initialised in this order whatever the constructor's list says. The server needs
  // the io_context, and the forwarder needs the server's port and the sink, so it stays last.
  boost::asio::io_context io;
  testing::LocalWebServer server;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<Forwarder> forwarder;
};

TEST_F(LocalHTTPForwarderTest, ForwardsRequestsWithTheirHeadersRewritten) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // Connection names X-Secret, which makes that header hop-by-hop: it has to go although nothing
    // else marks it. Cookie appears twice, with another header between, to show that the values
    // are joined.
    PreviewHeaders headers{{":authority", "relay"},       {"Connection", "keep-alive, X-Secret"},
                           {"X-Secret", "hop"},           {"Proxy-Authorization", "Basic x"},
                           {"Host", "relay.example"},     {"Accept-Encoding", "gzip"},
                           {"Cookie", "a=1"},             {"Origin", "https://relay.example"},
                           {"Cookie", "b=2"},             {"Referer", "https://relay.example/x"},
                           {"X-Kept", "1"},               {"Expect", "100-continue"}};
    co_await forwarder->handle(Frame::request(1, "GET", "/echo?q=1", headers));
    // A GET takes no body from the tunnel, so this payload must not show up in the echoed body,
    // which is expected to be empty.
    co_await forwarder->handle(Frame::data(1, "ignored"));
    co_await forwarder->handle(Frame::end(1));
    auto answer = co_await answerOf(*sink, 1);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.ended);
    auto echo = boost::json::parse(answer.body).as_object();
    EXPECT_EQ(echo["method"], "GET");
    EXPECT_EQ(echo["target"], "/echo?q=1");
    EXPECT_EQ(echo["body"], "");
    auto& seen = echo["headers"].as_object();
    const std::string port = std::to_string(server.port());
    // The echo lists the values of each header name in an array, so a one-element array also
    // proves that the header was sent once: the two cookies arrive as the single value "a=1; b=2".
    EXPECT_EQ(seen["host"], boost::json::array{"localhost:" + port});
    EXPECT_EQ(seen["cookie"], boost::json::array{"a=1; b=2"});
    EXPECT_EQ(seen["origin"], boost::json::array{"http://localhost:" + port});
    EXPECT_EQ(seen["accept-encoding"], boost::json::array{"identity"});
    // Only Origin is rewritten to the local address; Referer goes through as the phone sent it.
    EXPECT_EQ(seen["referer"], boost::json::array{"https://relay.example/x"});
    EXPECT_EQ(seen["x-kept"], boost::json::array{"1"});
    for (const char* dropped : {"x-secret", "proxy-authorization", "expect", ":authority"}) EXPECT_FALSE(seen.contains(dropped)) << dropped;

    // The answer's headers: lower-case, sorted, hop-by-hop and the length gone.
    EXPECT_EQ(header(answer.headers, "x-custom"), "kept");
    EXPECT_EQ(header(answer.headers, "content-type"), "application/json");
    for (const char* dropped : {"x-custom-hop", "content-length", "connection"}) EXPECT_FALSE(header(answer.headers, dropped)) << dropped;
    // The comparison looks at names alone, so headers that share a name may stand in any order
    // among themselves.
    EXPECT_TRUE(std::is_sorted(answer.headers.begin(), answer.headers.end(),
                               [](const PreviewHeader& a, const PreviewHeader& b) { return a.name < b.name; }));
    co_await forwarder->shutDown();
  });
}

TEST_F(LocalHTTPForwarderTest, RequestBodies) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // Without a content-length the request waits for its end frame, and the two payloads reach the
    // server as one body.
    co_await forwarder->handle(Frame::request(1, "POST", "/echo"));
    co_await forwarder->handle(Frame::data(1, "hello "));
    co_await forwarder->handle(Frame::data(1, "world"));
    co_await forwarder->handle(Frame::end(1));
    auto answer = co_await answerOf(*sink, 1);
    EXPECT_EQ(boost::json::parse(answer.body).as_object()["body"], "hello world");

    // A zero content-length starts at once.
    co_await forwarder->handle(Frame::request(2, "PUT", "/echo", {{"Content-Length", " 0 "}}));
    // No end frame is sent for id 2. If the spaces around the 0 were not trimmed, the request
    // would go on waiting for a body and this line would not get its answer.
    answer = co_await answerOf(*sink, 2);
    EXPECT_EQ(boost::json::parse(answer.body).as_object()["method"], "PUT");

    // 16 MiB exactly is forwarded; one byte more is refused and nothing goes out.
    co_await forwarder->handle(Frame::request(3, "POST", "/echo"));
    // 64 payloads of 262144 bytes make 16777216, exactly 16 MiB.
    for (int i = 0; i < 64; ++i) co_await forwarder->handle(Frame::data(3, std::string(262144, 'x')));
    co_await forwarder->handle(Frame::end(3));
    answer = co_await answerOf(*sink, 3);
    EXPECT_EQ(boost::json::parse(answer.body).as_object()["body"].as_string().size(), 16777216u);
    const auto before = server.requestCount();
    co_await forwarder->handle(Frame::request(4, "POST", "/echo"));
    for (int i = 0; i < 64; ++i) co_await forwarder->handle(Frame::data(4, std::string(262144, 'x')));
    // Brings the total to 16777217, the smallest body over the limit.
    co_await forwarder->handle(Frame::data(4, "y"));
    co_await forwarder->handle(Frame::end(4));
    answer = co_await answerOf(*sink, 4);
    EXPECT_EQ(answer.error, "请求体超过 16 MiB");
    EXPECT_EQ(server.requestCount(), before);
    co_await forwarder->shutDown();
    // 32 MiB through the forwarder under the sanitizers: a loaded core takes longer than the
    // suite's usual bound, which is there to catch a hang, not to time the bodies.
  }, {.timeout = std::chrono::seconds(120)});
}

TEST_F(LocalHTTPForwarderTest, FailuresReachThePhoneAsErrorFrames) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // The target has no leading slash, so it is refused as a path.
    co_await forwarder->handle(Frame::request(1, "GET", "echo"));
    EXPECT_EQ((co_await answerOf(*sink, 1)).error, "无法解析请求路径");
    co_await forwarder->handle(Frame::request(2, "GET", "/drop"));
    // The status and ten bytes are already with the phone when the connection breaks, so the error
    // frame follows a partial answer instead of replacing it.
    auto dropped = co_await answerOf(*sink, 2);
    EXPECT_EQ(dropped.status, 200);
    EXPECT_EQ(dropped.body, "0123456789");
    EXPECT_EQ(dropped.error, "本机 " + std::to_string(server.port()) + " 端口的连接中断了");
    // The redirect is handed to the phone, not followed here: the answer is the 302 itself.
    co_await forwarder->handle(Frame::request(3, "GET", "/redirect"));
    auto redirect = co_await answerOf(*sink, 3);
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(header(redirect.headers, "location"), "/echo?x=1");
    co_await forwarder->handle(Frame::request(4, "GET", "/cookies"));
    auto cookies = co_await answerOf(*sink, 4);
    // Set-Cookie values must stay separate headers. The Expires date contains a comma, so a
    // comma-joined value could not be split again reliably.
    std::vector<std::string> set;
    for (const auto& h : cookies.headers) {
      if (h.name == "set-cookie") set.push_back(h.value);
    }
    EXPECT_EQ(set, (std::vector<std::string>{"a=1; Expires=Wed, 21 Oct 2099 07:28:00 GMT", "b=2"}));
    co_await forwarder->shutDown();

    // The port is read while the server still runs. Creating a forwarder for a port where nothing
    // listens succeeds; the failure shows only once a request or a socket is opened.
    const int port = server.port();
    server.stop();
    auto closed = Forwarder::create(io.get_executor(), port, sink);
    co_await closed->handle(Frame::request(5, "GET", "/echo"));
    EXPECT_EQ((co_await answerOf(*sink, 5)).error, "本机 " + std::to_string(port) + " 端口没有响应");
    co_await closed->handle(Frame::webSocketOpen(6, "/ws"));
    EXPECT_EQ(co_await sink->next(), Frame::webSocketClose(6, 1011, "本机 WebSocket 连不上"));
    co_await closed->shutDown();
  });
}

TEST_F(LocalHTTPForwarderTest, ASlowPhoneSlowsTheLocalReadAndAbortStopsIt) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // 256 MiB, far more than socket buffers take in, so a forwarder that kept reading while the
    // sink is held would pass the 48 MiB bound below.
    const std::uint64_t total = std::uint64_t{256} << 20;
    sink->hold();
    co_await forwarder->handle(Frame::request(1, "GET", "/bytes?n=" + std::to_string(total)));
    boost::asio::steady_timer wait(io, std::chrono::milliseconds(500));
    co_await wait.async_wait(boost::asio::use_awaitable);
    // Only what the socket buffers hold has been written while the phone reads nothing.
    EXPECT_LT(server.bytesWritten(), std::uint64_t{48} << 20);
    sink->release();
    std::size_t largest = 0;
    std::uint64_t received = 0;
    // Stops after 16 of the 256 MiB, so that the abort lands in the middle of the transfer.
    while (received < (std::uint64_t{16} << 20)) {
      auto frame = co_await sink->next();
      if (auto* data = frame.as<Frame::Data>()) {
        largest = std::max(largest, data->payload.size());
        received += data->payload.size();
      }
    }
    EXPECT_LE(largest, Frame::maxOutboundPayload);
    co_await forwarder->handle(Frame::abort(1));
    // Frames already under way when the abort came get time to land. The count taken after that
    // must then stay the same.
    boost::asio::steady_timer settle(io, std::chrono::milliseconds(200));
    co_await settle.async_wait(boost::asio::use_awaitable);
    const auto count = sink->frames().size();
    co_await settle.async_wait(boost::asio::use_awaitable);
    settle.expires_after(std::chrono::milliseconds(200));
    co_await settle.async_wait(boost::asio::use_awaitable);
    EXPECT_EQ(sink->frames().size(), count);
    // An aborted exchange must not look finished to the phone, so no end frame may appear.
    for (const auto& frame : sink->frames()) EXPECT_FALSE(frame.as<Frame::End>());
    EXPECT_LT(server.bytesWritten(), total);
    co_await forwarder->shutDown();
  });
}

TEST_F(LocalHTTPForwarderTest, WebSocketsThroughTheProxy) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // Unlike a plain request, the upgrade carries only selected headers: Origin is rewritten and
    // Cookie kept, but X-Other is dropped. The two subprotocols are offered in one header, and the
    // accept frame names the one chosen.
    co_await forwarder->handle(Frame::webSocketOpen(1, "/ws", {{"Origin", "https://relay.example"}, {"Cookie", "s=1"}, {"X-Other", "no"}},
                                                    {"vite-hmr", "other"}));
    // Sent before the accept: delivered after it, in order.
    co_await forwarder->handle(Frame::webSocketMessage(1, true, "first"));
    co_await forwarder->handle(Frame::webSocketMessage(1, false, std::string("\x01\x02", 2)));
    CO_ASSERT_TRUE(co_await sink->next() == Frame::webSocketAccept(1, "vite-hmr"));
    EXPECT_EQ(co_await sink->next(), Frame::webSocketMessage(1, true, "first"));
    EXPECT_EQ(co_await sink->next(), Frame::webSocketMessage(1, false, std::string("\x01\x02", 2)));
    auto upgrade = server.lastUpgradeHeaders();
    EXPECT_EQ(upgrade["origin"], "http://localhost:" + std::to_string(server.port()));
    EXPECT_EQ(upgrade["cookie"], "s=1");
    EXPECT_EQ(upgrade["sec-websocket-protocol"], "vite-hmr, other");
    EXPECT_FALSE(upgrade.contains("x-other"));

    // The byte ff never occurs in valid UTF-8. In a text message it comes back as U+FFFD, the
    // bytes EF BF BD, and the socket stays open.
    co_await forwarder->handle(Frame::webSocketMessage(1, true, std::string("bad \xff utf8")));
    EXPECT_EQ(co_await sink->next(), Frame::webSocketMessage(1, true, "bad \xEF\xBF\xBD utf8"));
    // The number asks the server for a message of that size. 262144 bytes are exactly 256 KiB and
    // pass; one byte more closes the phone's socket with 1009, the code for a message too big.
    co_await forwarder->handle(Frame::webSocketMessage(1, true, "big:262144"));
    auto big = co_await sink->next();
    EXPECT_EQ(big.as<Frame::WebSocketMessage>()->payload.size(), 262144u);
    co_await forwarder->handle(Frame::webSocketMessage(1, true, "big:262145"));
    EXPECT_EQ(co_await sink->next(), Frame::webSocketClose(1, 1009, "消息超过 256 KiB"));

    co_await forwarder->handle(Frame::webSocketOpen(2, "/ws"));
    CO_ASSERT_TRUE(co_await sink->next() == Frame::webSocketAccept(2));
    // A close begun by the local server reaches the phone with its code and reason unchanged.
    co_await forwarder->handle(Frame::webSocketMessage(2, true, "close:1000:bye"));
    EXPECT_EQ(co_await sink->next(), Frame::webSocketClose(2, 1000, "bye"));

    co_await forwarder->handle(Frame::webSocketOpen(3, "/ws"));
    CO_ASSERT_TRUE(co_await sink->next() == Frame::webSocketAccept(3));
    // The phone gives no code here, and the server sees a normal close, 1000. It arrives some time
    // after handle returns, hence the wait.
    co_await forwarder->handle(Frame::webSocketClose(3));
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return server.lastClientClose().first == 1000; }));

    co_await forwarder->handle(Frame::webSocketOpen(4, "ws"));
    EXPECT_EQ(co_await sink->next(), Frame::webSocketClose(4, 1011, "无法解析 WebSocket 路径"));

    // The same id opened again: the older socket closes with 1001, the new one carries on.
    co_await forwarder->handle(Frame::webSocketOpen(5, "/ws"));
    CO_ASSERT_TRUE(co_await sink->next() == Frame::webSocketAccept(5));
    co_await forwarder->handle(Frame::webSocketOpen(5, "/ws"));
    CO_ASSERT_TRUE(co_await sink->next() == Frame::webSocketAccept(5));
    // No earlier step here expects 1001, so this waits for the replaced socket's own close. The
    // echo below then shows that id 5 belongs to the new one.
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return server.lastClientClose().first == 1001; }));
    co_await forwarder->handle(Frame::webSocketMessage(5, true, "still"));
    EXPECT_EQ(co_await sink->next(), Frame::webSocketMessage(5, true, "still"));
    co_await forwarder->shutDown();
    // Nothing is expected in the sink: a frame that comes after the shutdown only has to be taken
    // without failing.
    co_await forwarder->handle(Frame::webSocketMessage(5, true, "after"));
  });
}

TEST(LocalHTTPForwarderRules, LocationsCloseCodesAndBodies) {
  // A location on the forwarded port loses its origin, and an empty path becomes "/", so "?x"
  // turns into "/?x".
  EXPECT_EQ(Forwarder::rewriteLocation("http://127.0.0.1:3000?x", 3000), "/?x");
  EXPECT_EQ(Forwarder::rewriteLocation("HTTP://LOCALHOST:3000", 3000), "/");
  EXPECT_EQ(Forwarder::rewriteLocation("http://[::1]:3000/a#b", 3000), "/a#b");
  // 30001 begins with 3000, so the whole port has to be compared, not a prefix of it.
  EXPECT_EQ(Forwarder::rewriteLocation("http://localhost:30001/a", 3000), "http://localhost:30001/a");
  EXPECT_EQ(Forwarder::rewriteLocation("https://localhost:3000/a", 3000), "https://localhost:3000/a");
  // 1005 stands for a close that carried no code, so there is none to pass on.
  EXPECT_EQ(Forwarder::phoneCloseCode(1005), std::nullopt);
  for (int code : {1000, 1003, 1007, 1014, 3000, 4999}) EXPECT_EQ(Forwarder::phoneCloseCode(code), code);
  // 1004, 1006 and 1015 are reserved and may not be sent in a close frame; 2999 and 5000 lie just
  // outside the 3000 to 4999 range. All of these become 1011.
  for (int code : {0, 1004, 1006, 1015, 2999, 5000}) EXPECT_EQ(Forwarder::phoneCloseCode(code), 1011);
  EXPECT_TRUE(Forwarder::expectsNoBody("get", {}));
  EXPECT_TRUE(Forwarder::expectsNoBody("POST", {{"content-length", "\t0 "}}));
  // Only the single digit 0 counts as no body, once spaces and tabs are trimmed. "00" does not, so
  // such a request waits for its end frame.
  EXPECT_FALSE(Forwarder::expectsNoBody("POST", {{"content-length", "00"}}));
  // A space would end the target early in the request line, so this one is refused. A target that
  // starts with two slashes is accepted.
  EXPECT_FALSE(Forwarder::requestHeaders("/a b", {}, 3000));
  EXPECT_TRUE(Forwarder::requestHeaders("//evil.example/x", {}, 3000));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core::previewtest
