/*
 * Drives a LocalHookServer over real loopback sockets and checks what it answers, what reaches its
 * handler and what it leaves behind. The fixture's handler and error responder write into a shared
 * Recorded, so a test can compare the bytes the client got with what the server passed on. The
 * server's time-outs run on a ManualClock: a test first waits until the expected sleepers are
 * registered and then advances it by hand, while sockets and polling run in real time. Log text is
 * captured by a sink that lives as long as one test.
 */
#include "MobrelConnectorKit/transports/local_hook_server.hpp"

#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "platform/log.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using mobrel::testing::runCo;
using Server = LocalHookServer;
using namespace std::chrono_literals;

// Sends `bytes` on a new connection, optionally ends the sending side, and reads the whole
// answer until the server closes.
Awaitable<std::string> exchange(std::uint16_t port, std::string bytes, bool endAfterSending = false) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  // A half-close: the server sees the end of the input, but its answer can still be read.
  if (endAfterSending) socket.shutdown(tcp::socket::shutdown_send);
  std::string answer;
  // The read normally ends with an end-of-file error when the server closes; as_tuple returns that
  // as a value instead of throwing, so the bytes read so far are kept. An empty result means the
  // connection ended without an answer.
  auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  co_return answer;
}

// Each entry in extraHeaders must bring its own CR LF, as the text goes in unchanged before
// Content-Length. The length counts bytes: a body of "{}" gives 2.
std::string post(std::string_view target, std::string_view body, std::string_view extraHeaders = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extraHeaders) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Waits (bounded) until `done` holds, checking after each short real pause.
Awaitable<bool> eventually(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The deadline uses the real clock, not the ManualClock, so the wait stays bounded in tests that
  // never advance time.
  const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
  while (!done()) {
    // Looked at only after done() has failed, so a condition that already holds gives true without
    // a pause.
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Runs a program and collects its standard output.
Awaitable<std::string> runProgram(Executor executor, std::string program, std::vector<std::string> arguments) {
  auto child = spawnProcess(executor, {.executable = std::move(program),
                                       .arguments = std::move(arguments),
                                       .stdio = {.input = Stdio::null, .output = Stdio::pipe, .error = Stdio::null}});
  // The pipe is read to its end before wait(): a child that fills the pipe would block in its
  // write, and waiting for it first could then last forever.
  std::string output;
  while (auto chunk = co_await readChunk(*child->standardOutput())) output += *chunk;
  co_await child->wait();
  co_return output;
}

// Filled by the server's callbacks while a test may be looking on, hence the mutex. Use
// requestCount() while the server is running; the tests read the vectors directly once runCo has
// returned.
struct Recorded {
  std::mutex mutex;
  std::vector<Server::Request> requests;
  std::vector<std::pair<int, std::string>> errors;
  std::size_t requestCount() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

class LocalHookServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hook-server-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer, and dir_ can be set
    // only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    clock_ = std::make_shared<ManualClock>();
    logs_ = std::make_shared<std::ostringstream>();
    // The sink keeps a reference to the stream, not a copy, so logs_ must outlive it; the order of
    // the members below sees to that.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(*logs_);
    platform::addLogSink(sink_);
  }
  void TearDown() override {
    // Null in tests that make no server. Only the server made last is held here, so a test that
    // makes several must stop the earlier ones itself.
    if (server_) server_->stop();
    platform::removeLogSink(sink_);
    fs::remove_all(dir_);
  }

  // A server whose handler records each request and answers with `answer`.
  std::shared_ptr<Server> makeServer(std::function<Awaitable<Server::Reply>(Server::Request)> answer = {},
                                     std::function<void(Server::Configuration&)> adjust = {}) {
    Server::Configuration config;
    // The fixture does not create this folder, which lets a test check that a server without files
    // to publish leaves it absent.
    config.supportDirectory = dir_ / "state";
    // Kept small so that tests can stand right at the edge: 64 bytes pass and 65 are refused.
    config.maxBodyBytes = 64;
    config.clock = clock_;
    // The shared pointer is captured by value, so a callback does not depend on the fixture's own
    // recorded_ member still being there.
    config.errorResponder = [recorded = recorded_](int status, const std::string& message) {
      std::lock_guard lock(recorded->mutex);
      recorded->errors.emplace_back(status, message);
      return Server::Response::text(status, message);
    };
    // The captures live in the closure, not in the coroutine's frame, so the function object that
    // holds this lambda must outlive every call still in progress.
    config.handler = [recorded = recorded_, answer](Server::Request request) -> Awaitable<Server::Reply> {
      {
        std::lock_guard lock(recorded->mutex);
        // The request is copied here because it may be moved into `answer` below. The block ends
        // the lock before the co_await; a std::mutex must not stay locked across a suspension, as
        // the coroutine may resume on another thread.
        recorded->requests.push_back(request);
      }
      // An empty std::function is false, so a server made without `answer` replies 200 with "{}".
      if (answer) co_return co_await answer(std::move(request));
      co_return Server::Reply::now(Server::Response::json("{}"));
    };
    // Runs after the defaults are set, so a test can override any of them.
    if (adjust) adjust(config);
    server_ = Server::create(io_.get_executor(), std::move(config));
    return server_;
  }

  std::string logText() {
    // Returns everything logged since SetUp, not only the newest lines. A check that some text is
    // absent must therefore come before the step that logs it.
    sink_->flush();
    return logs_->str();
  }

  // Declared first and so destroyed last: coroutines still suspended in the context are destroyed
  // after the other members, and what they need must be kept alive by their own shared pointers.
  asio::io_context io_;
  fs::path dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::shared_ptr<Server> server_;
  std::shared_ptr<std::ostringstream> logs_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(LocalHookServerTest, HandsTheParsedRequestToTheHandler) {
  auto server = makeServer();
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    EXPECT_NE(port, 0);
    EXPECT_EQ(server->port(), port);
    // One request with several oddities: a lower-case method, a header given twice under different
    // case, a value with colons of its own and bytes after the body. The body is 4 bytes long, as
    // é takes two: h, C3, A9 and "!".
    const auto answer = co_await exchange(
        port, "post /hooks/x?a=1 HTTP/1.1\r\nX-Foo: a\r\nx-foo:   b \r\nX-Url: http://h:1/p\r\n"
              "Content-Length: 4\r\n\r\nh\xC3\xA9!EXTRA");
    EXPECT_EQ(answer,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  });
  ASSERT_EQ(recorded_->requests.size(), 1u);
  const auto& request = recorded_->requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/hooks/x?a=1");
  // The path stops at the question mark, while the target keeps the query.
  EXPECT_EQ(request.path, "/hooks/x");
  EXPECT_EQ(request.body, "h\xC3\xA9!");  // bytes beyond Content-Length are dropped
  EXPECT_EQ(request.bodyText(), "hé!");
  // The later of the two X-Foo headers wins, without the blanks around its value, and the lookup
  // ignores case.
  EXPECT_EQ(request.header("X-FOO"), "b");
  // Only the first colon separates the name from the value.
  EXPECT_EQ(request.header("x-url"), "http://h:1/p");
  EXPECT_EQ(request.header("missing"), std::nullopt);
  EXPECT_TRUE(recorded_->errors.empty());
}

TEST_F(LocalHookServerTest, RefusesMalformedRequestsThroughTheErrorResponder) {
  auto server = makeServer();
  struct Case {
    std::string name;
    std::string bytes;
    // Set for requests that stop short. Without the half-close the server would go on waiting for
    // the rest, and its read time-out would not help, since this test never advances the clock.
    bool endAfterSending;
    int status;
    std::string message;
  };
  // The value alone fills the limit and the prefix takes the head over it, with no blank line to
  // end it.
  const std::string longHead = "POST / HTTP/1.1\r\nX-Long: " + std::string(Server::kMaxHeadBytes, 'a');
  // Each entry breaks one rule, and both status and message are checked, so a request refused for
  // another reason fails too. The overflow entry has 23 digits, more than 64 bits can hold; the 65
  // in "too large" is one above maxBodyBytes.
  const std::vector<Case> cases = {
      {"get", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, 405, "只支持 POST"},
      {"two spaces", "POST  /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, 400, "请求行无法解析"},
      {"no version", "POST /x\r\nContent-Length: 0\r\n\r\n", false, 400, "请求行无法解析"},
      {"no length", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", false, 400, "缺少或非法的 Content-Length"},
      {"negative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, 400, "缺少或非法的 Content-Length"},
      {"suffix", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", false, 400, "缺少或非法的 Content-Length"},
      {"hex", "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", false, 400, "缺少或非法的 Content-Length"},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", false, 400,
       "缺少或非法的 Content-Length"},
      // Lengths that two readers could frame differently stay refused: a sign, two that
      // disagree, a length beside a transfer coding.
      {"sign", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", false, 400, "缺少或非法的 Content-Length"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, 400,
       "缺少或非法的 Content-Length"},
      {"length and coding", "POST / HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nab", false,
       400, "缺少或非法的 Content-Length"},
      {"overflow", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false, 400,
       "缺少或非法的 Content-Length"},
      {"empty name", "POST / HTTP/1.1\r\n : x\r\nContent-Length: 0\r\n\r\n", false, 400, "请求头无法解析"},
      {"no target", "POST  HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, 400, "请求行无法解析"},
      {"not http", "POST / FTP/1.1\r\nContent-Length: 0\r\n\r\n", false, 400, "请求行无法解析"},
      {"too large", "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'x'), false, 413, "请求体过大"},
      {"no colon", "POST / HTTP/1.1\r\nNoColon\r\nContent-Length: 0\r\n\r\n", false, 400, "请求头无法解析"},
      {"head too long", longHead, false, 431, "请求头过长"},
      {"head cut", "POST / HTTP/1.1\r\nContent-Length: 0\r\n", true, 400, "请求头不完整"},
      {"body cut", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, 400, "请求体不完整"},
  };
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    for (const auto& c : cases) {
      const auto answer = co_await exchange(port, c.bytes, c.endAfterSending);
      // size() counts UTF-8 bytes, as Content-Length must: "请求体过大" is five characters but 15
      // bytes.
      const std::string expected = "HTTP/1.1 " + std::to_string(c.status) + " " +
                                   std::string(Server::reasonPhrase(c.status)) +
                                   "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(c.message.size()) + "\r\nConnection: close\r\n\r\n" + c.message;
      EXPECT_EQ(answer, expected) << c.name;
    }
    // At the limits: a body of exactly maxBodyBytes and HTTP/1.0 are fine.
    EXPECT_THAT(co_await exchange(port, post("/", std::string(64, 'y'))), ::testing::StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(co_await exchange(port, "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n"),
                ::testing::StartsWith("HTTP/1.1 200 OK"));
  });
  // One error for each refused case shows that the responder ran once for each; the two requests
  // the handler saw are the ones at the limits.
  EXPECT_EQ(recorded_->errors.size(), cases.size());
  EXPECT_EQ(recorded_->requests.size(), 2u);
}

// What the reader takes that a stricter HTTP parser would not: any HTTP version, blanks
// around a header name, and a head longer than the limit that came in whole, terminator
// included.
TEST_F(LocalHookServerTest, TakesAnyVersionBlankPaddedNamesAndALongHeadThatCameWhole) {
  auto server = makeServer();
  const std::string longValue(20'000, 'v');
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    // In the second request the blanks around the names are spaces, tabs and a no-break space (the
    // bytes C2 A0). The names must still be found under their plain spelling.
    for (const std::string& bytes :
         {std::string("POST /two HTTP/2\r\nContent-Length: 2\r\n\r\nok"),
          std::string("POST /blanks HTTP/1.1\r\nX-Foo \t : a\r\n\tX-Bar\xC2\xA0: b\r\nContent-Length : 0\r\n\r\n"),
          "POST /long HTTP/1.1\r\nX-Long: " + longValue + "\r\nContent-Length: 0\r\n\r\n"}) {
      EXPECT_THAT(co_await exchange(port, bytes), ::testing::StartsWith("HTTP/1.1 200 OK")) << bytes.substr(0, 40);
    }
    // A head of exactly the limit without its terminator keeps being read.
    tcp::socket socket(io_);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    std::string atLimit = "POST /limit HTTP/1.1\r\nContent-Length: 0\r\nX-Pad: ";
    // Fills the head up to exactly kMaxHeadBytes: the prefix is subtracted from the limit and the
    // rest is padding.
    atLimit.append(Server::kMaxHeadBytes - atLimit.size(), 'p');
    co_await asio::async_write(socket, asio::buffer(atLimit), asio::use_awaitable);
    // The terminator goes out in a second write, once the server is seen to hold the connection.
    // Had the server refused the head at the limit, the answer below would not be a 200.
    EXPECT_TRUE(co_await eventually([&] { return server->liveConnections() == 1; }));
    co_await asio::async_write(socket, asio::buffer(std::string("\r\n\r\n")), asio::use_awaitable);
    std::string answer;
    co_await asio::async_read(socket, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK"));
  });
  // Each exchange waits for its answer before the next one begins, so the records stand in the
  // order of sending.
  ASSERT_EQ(recorded_->requests.size(), 4u);
  EXPECT_EQ(recorded_->requests[0].body, "ok");
  EXPECT_EQ(recorded_->requests[1].header("x-foo"), "a");
  EXPECT_EQ(recorded_->requests[1].header("x-bar"), "b");
  EXPECT_EQ(recorded_->requests[2].header("x-long"), longValue);
  EXPECT_EQ(recorded_->requests[3].path, "/limit");
  EXPECT_TRUE(recorded_->errors.empty());
}

// Malformed requests one after another, each cut off in a different way: every one is
// answered or closed at once, and none leaves its connection behind.
TEST_F(LocalHookServerTest, ManyMalformedRequestsInARowLeaveNothingBehind) {
  auto server = makeServer();
  struct Malformed {
    std::string bytes;
    bool cut;  // ends before the request does: only the peer's half-close ends it
  };
  // Where `cut` is false, the bytes already sent are enough to refuse the request, some with more
  // data following. The last entry connects and ends without sending a byte.
  const std::vector<Malformed> malformed = {
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true},
      {"POST / HTTP/1.1\r\nContent-Le", true},
      {"POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n" + std::string(100, 'x'), false},
      {"\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nNoColon\r\nContent-Length: 0\r\n\r\nPOST / HTTP/1.1\r\n", false},
      {"POST /x HTTP/1.1\r\nX: " + std::string(Server::kMaxHeadBytes + 10, 'a'), false},
      {"", true},
  };
  // With 8 entries this makes 2,500 rounds through the table.
  constexpr int kRequests = 20'000;
  runCo(
      io_,
      [&]() -> Awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        const auto port = co_await server->start();
        const auto executor = co_await asio::this_coro::executor;
        // The loop ends at the first late request, so a server that hangs costs one second and not
        // one for each remaining request.
        int late = 0;
        for (int i = 0; i < kRequests && late == 0; ++i) {
          // Every other whole one ends its sending side too (the peer's half-close); the rest
          // close only after reading the answer.
          const Malformed& request = malformed[static_cast<std::size_t>(i) % malformed.size()];
          // Chosen by round, not by request: 0 to 7 half-close, 8 to 15 do so only if cut. As the
          // table has an even number of entries, i % 2 would give each entry the same way of
          // closing in every round.
          const bool halfClose = request.cut || (i / static_cast<int>(malformed.size())) % 2 == 0;
          // A real timer. The ManualClock stands still here, so the server's read time-out cannot
          // end a request that got stuck.
          asio::steady_timer limit(executor, 1s);
          // The || ends with the first side to succeed and cancels the other. Index 0 is the
          // exchange, which counts as finished even with an empty answer.
          auto outcome = co_await (exchange(port, request.bytes, halfClose) || limit.async_wait(asio::use_awaitable));
          if (outcome.index() != 0) ++late;
        }
        EXPECT_EQ(late, 0) << "a request was neither answered nor closed within a second";
        // Polled, because the client can see the connection close before the server has taken it
        // off its count.
        EXPECT_TRUE(co_await eventually([&] { return server->liveConnections() == 0; }));
      },
      {.timeout = std::chrono::minutes(5)});
  EXPECT_EQ(recorded_->requestCount(), 0u);
}

TEST_F(LocalHookServerTest, EncodesResponses) {
  // A 204 has no body, so the type, the text and the Content-Length are all left out.
  EXPECT_EQ(Server::encodeResponse({204, "text/plain", "ignored"}), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  // 201 gets the plain phrase "OK" and 418 below gets "Error", while 204, 403 and 431 have phrases
  // of their own.
  EXPECT_EQ(Server::encodeResponse({201, std::nullopt, "x"}), "HTTP/1.1 201 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
  EXPECT_EQ(Server::encodeResponse({418, std::nullopt, ""}), "HTTP/1.1 418 Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Server::encodeResponse(Server::Response::forbidden()),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // One character but two bytes in UTF-8, hence the length of 2.
  EXPECT_EQ(Server::encodeResponse(Server::Response::text(431, "é")),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\né");
}

TEST_F(LocalHookServerTest, LoopbackHosts) {
  // Covers the whole 127.x.x.x range, a name in mixed case, an IPv6 address with a zone after the
  // percent sign and an IPv4 address mapped into IPv6.
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.9.9.9", "::1", "::1%lo0", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(Server::isLoopbackHost(host)) << host;
  }
  for (const char* host : {"10.0.0.1", "localhost.localdomain", "0.0.0.0", "%lo0", "", "::ffff:10.0.0.1", "::",
                           "example.com", "127.0.0.1.example.com"}) {
    EXPECT_FALSE(Server::isLoopbackHost(host)) << host;
  }
}

TEST_F(LocalHookServerTest, StartTwiceAndPortInUse) {
  auto server = makeServer();
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    try {
      co_await server->start();
      ADD_FAILURE() << "second start succeeded";
    } catch (const Server::Failure& failure) {
      EXPECT_EQ(failure, Server::Failure::alreadyRunning());
    }
    // Asks for the port on which the first server is still listening, so its start has to fail.
    auto other = Server::create(io_.get_executor(), {.supportDirectory = dir_, .requestedPort = port,
                                                     .handler = [](Server::Request) -> Awaitable<Server::Reply> {
                                                       co_return Server::Reply::now(Server::Response::noContent());
                                                     }});
    try {
      co_await other->start();
      ADD_FAILURE() << "two listeners on one port";
    } catch (const Server::Failure& failure) {
      EXPECT_EQ(failure.kind(), Server::Failure::Kind::listenerFailed);
      EXPECT_FALSE(failure.description().empty());
    }
    // A failed start must not leave a port behind, or callers would take the server for a running
    // one.
    EXPECT_EQ(other->port(), std::nullopt);
  });
}

TEST_F(LocalHookServerTest, RestartsOnTheSamePortAfterServingRequests) {
  std::uint16_t port = 0;
  auto first = makeServer();
  runCo(io_, [&]() -> Awaitable<void> {
    port = co_await first->start();
    // The server closes first, so its side of this connection lingers in TIME_WAIT.
    EXPECT_THAT(co_await exchange(port, post("/", "")), ::testing::StartsWith("HTTP/1.1 200"));
    first->stop();
    EXPECT_EQ(first->port(), std::nullopt);
  });
  // makeServer replaces server_ with the new server. The first one lives on through `first` and
  // was stopped above, which frees the port for this one.
  auto fixed = makeServer({}, [&](Server::Configuration& c) { c.requestedPort = port; });
  runCo(io_, [&]() -> Awaitable<void> {
    // Binding succeeds despite the lingering connection only if the listener allows the address to
    // be reused.
    EXPECT_EQ(co_await fixed->start(), port);
    EXPECT_THAT(co_await exchange(port, post("/", "")), ::testing::StartsWith("HTTP/1.1 200"));
    // The same object must also be able to stop and start again on its fixed port.
    fixed->stop();
    EXPECT_EQ(co_await fixed->start(), port);
    EXPECT_THAT(co_await exchange(port, post("/", "")), ::testing::StartsWith("HTTP/1.1 200"));
  });
}

TEST_F(LocalHookServerTest, SlowClientsGetARequestTimeout) {
  auto server = makeServer();
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    tcp::socket socket(io_);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    // Stops in the middle of a header name and keeps the sending side open, so only the read
    // time-out can end this request.
    co_await asio::async_write(socket, asio::buffer(std::string("POST / HTTP/1.1\r\nContent-Le")), asio::use_awaitable);
    // The server must be sleeping on the clock before time moves. An advance made earlier would be
    // over before the deadline was set, and the request would then wait for time that never comes.
    co_await clock_->waitForSleepers(1);
    // The two steps add up to exactly kDefaultReadTimeout, so the deadline must fire when it is
    // reached, not only once it has passed.
    clock_->advance(Server::kDefaultReadTimeout - 1s);
    clock_->advance(1s);
    std::string answer;
    co_await asio::async_read(socket, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  });
  EXPECT_TRUE(recorded_->requests.empty());
}

TEST_F(LocalHookServerTest, CapsLiveConnections) {
  auto server = makeServer({}, [](Server::Configuration& c) { c.maxConnections = 2; });
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    // The sockets stay open and silent, each taking one of the two places.
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 2; ++i) {
      idle.emplace_back(io_);
      co_await idle.back().async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    }
    co_await clock_->waitForSleepers(2);  // both are being read
    // The third is closed at once, without an answer.
    EXPECT_EQ(co_await exchange(port, post("/", "")), "");
    EXPECT_THAT(logText(), ::testing::HasSubstr("连接过多"));
    // Once one finishes, there is room again.
    co_await asio::async_write(idle[0], asio::buffer(post("/", "")), asio::use_awaitable);
    std::string answer;
    co_await asio::async_read(idle[0], asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
    bool served = false;
    // The place may become free slightly after the client has read its answer, so early attempts
    // can still be turned away with an empty string. The other idle socket keeps its place
    // throughout, which leaves room for one connection at a time.
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
      served = (co_await exchange(port, post("/", ""))).starts_with("HTTP/1.1 200");
    }
    EXPECT_TRUE(served);
  });
}

TEST_F(LocalHookServerTest, AHandlerThatThrowsStillAnswers) {
  auto server = makeServer([](Server::Request) -> Awaitable<Server::Reply> {
    throw std::runtime_error("boom");
    // Never reached, but the co_return makes this lambda a coroutine, so the exception is thrown
    // when the handler is awaited. Without it the lambda would be a plain function that throws
    // during the call itself.
    co_return Server::Reply::now(Server::Response::noContent());
  });
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    EXPECT_THAT(co_await exchange(port, post("/", "")), ::testing::StartsWith("HTTP/1.1 500"));
  });
}

// ---- Holds ----

TEST_F(LocalHookServerTest, HoldResolvedBeforeTheHandlerReturnsIsAnsweredAtOnce) {
  auto server = makeServer([](Server::Request) -> Awaitable<Server::Reply> {
    // The clock is not advanced in this test, so the fallback cannot be what answers.
    auto hold = Server::Hold::make(20s, [] { return Server::Response::text(200, "fallback"); });
    // The first resolve wins and returns true; later ones return false and change nothing. Here
    // both come before the server has even received the hold.
    EXPECT_TRUE(hold->resolve(Server::Response::text(202, "early")));
    EXPECT_FALSE(hold->resolve(Server::Response::text(200, "late")));
    co_return Server::Reply::hold(hold);
  });
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    EXPECT_THAT(co_await exchange(port, post("/", "")), ::testing::StartsWith("HTTP/1.1 202 Accepted"));
  });
}

TEST_F(LocalHookServerTest, HoldTimesOutWithItsFallback) {
  std::shared_ptr<Server::Hold> parked;
  auto server = makeServer([&](Server::Request) -> Awaitable<Server::Reply> {
    parked = Server::Hold::make(20s, [] { return Server::Response::text(200, "fallback"); });
    co_return Server::Reply::hold(parked);
  });
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    // The client runs as a task of its own because its exchange does not end until the hold is
    // answered. Awaiting it right here would never get as far as advancing the clock.
    auto answer = spawnTask(io_.get_executor(), [port] { return exchange(port, post("/", "")); });
    // The read deadline is no longer running once the request is parked: the only sleeper
    // is the hold's time-out, and a time longer than the read deadline passes first.
    EXPECT_TRUE(co_await eventually([&] { return parked != nullptr; }));
    co_await clock_->waitForSleepers(1);
    // 19 s is still short of the hold's 20 s, so the hold stays parked; the next advance takes the
    // time past it.
    clock_->advance(19s);
    clock_->advance(Server::kDefaultReadTimeout);  // well past the hold's 20 s
    EXPECT_THAT(co_await answer.wait(), ::testing::EndsWith("\r\n\r\nfallback"));
    // The time-out has already answered the hold, so its owner can no longer do so.
    EXPECT_FALSE(parked->resolve(Server::Response::noContent()));
  });
}

TEST_F(LocalHookServerTest, HoldIsResolvedByItsOwnerLater) {
  std::shared_ptr<Server::Hold> parked;
  auto server = makeServer([&](Server::Request) -> Awaitable<Server::Reply> {
    // No fallback is given, and none is needed: the clock stands still, so the time-out is not
    // reached.
    parked = Server::Hold::make(Server::defaultHoldTimeout, {});
    co_return Server::Reply::hold(parked);
  });
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    auto answer = spawnTask(io_.get_executor(), [port] { return exchange(port, post("/approve", "{}")); });
    EXPECT_TRUE(co_await eventually([&] { return parked != nullptr; }));
    // A non-null `parked` shows only that the handler has made the hold. The sleeper shows that
    // the server has received it and started its time-out, so the resolve below meets a request
    // that is really parked.
    co_await clock_->waitForSleepers(1);
    EXPECT_TRUE(parked->resolve(Server::Response::json("{\"ok\":true}")));
    EXPECT_THAT(co_await answer.wait(), ::testing::EndsWith("\r\n\r\n{\"ok\":true}"));
  });
}

TEST_F(LocalHookServerTest, ClientGoingAwayAnswersTheHold) {
  std::shared_ptr<Server::Hold> parked;
  auto server = makeServer([&](Server::Request) -> Awaitable<Server::Reply> {
    parked = Server::Hold::make(Server::defaultHoldTimeout, {});
    co_return Server::Reply::hold(parked);
  });
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    {
      // The inner scope closes the socket at its end, while the hold is still open.
      tcp::socket socket(io_);
      co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(post("/", "")), asio::use_awaitable);
      EXPECT_TRUE(co_await eventually([&] { return parked != nullptr; }));
      // Waits until the hold's time-out is running, so that the close falls in the parked phase
      // and not while the handler is still returning.
      co_await clock_->waitForSleepers(1);
    }  // closed
    // The watch answers it 503; the owner's later resolve loses.
    EXPECT_TRUE(co_await eventually([&] { return !parked->resolve(Server::Response::noContent()); }));
  });
}

TEST_F(LocalHookServerTest, StopAnswersParkedHoldsAndAStartAcceptsAgain) {
  // Guards `parked`, which the handler fills while the test polls its size.
  std::mutex mutex;
  std::vector<std::shared_ptr<Server::Hold>> parked;
  auto server = makeServer([&](Server::Request) -> Awaitable<Server::Reply> {
    auto hold = Server::Hold::make(Server::defaultHoldTimeout, {});
    {
      std::lock_guard lock(mutex);
      parked.push_back(hold);
    }
    co_return Server::Reply::hold(hold);
  });
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    auto first = spawnTask(io_.get_executor(), [port] { return exchange(port, post("/", "")); });
    auto second = spawnTask(io_.get_executor(), [port] { return exchange(port, post("/", "")); });
    EXPECT_TRUE(co_await eventually([&] {
      std::lock_guard lock(mutex);
      return parked.size() == 2;
    }));
    // Called with both requests parked and the clock standing still, so stop() alone has to end
    // them.
    server->stop();
    // The connections are gone (the 503 is normally undeliverable) and the holds answered.
    EXPECT_THAT(co_await first.wait(), ::testing::AnyOf("", ::testing::StartsWith("HTTP/1.1 503")));
    EXPECT_THAT(co_await second.wait(), ::testing::AnyOf("", ::testing::StartsWith("HTTP/1.1 503")));
    // False from each resolve shows that stop() has already answered that hold.
    for (auto& hold : parked) EXPECT_FALSE(hold->resolve(Server::Response::noContent()));
    // The time-outs of the two holds must end as well, or they would stay behind as sleepers on
    // the clock.
    EXPECT_TRUE(co_await eventually([&] { return clock_->sleepers() == 0; }));

    // No fixed port was asked for, so the new one may differ from the first; the third client must
    // use `again`.
    const auto again = co_await server->start();
    auto third = spawnTask(io_.get_executor(), [again] { return exchange(again, post("/", "")); });
    EXPECT_TRUE(co_await eventually([&] {
      std::lock_guard lock(mutex);
      return parked.size() == 3;
    }));
    // The first two entries date from before the stop, so index 2 is the hold of the new request.
    parked[2]->resolve(Server::Response::noContent());
    EXPECT_EQ(co_await third.wait(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
}

// ---- The shared secret, the port file and the secret file ----

class SecretTest : public LocalHookServerTest {
 protected:
  // An empty SharedSecret asks for a secret without naming one: the server makes its own at each
  // start, and the tests read it back with activeSecret().
  std::shared_ptr<Server> makeSecretServer() {
    return makeServer({}, [](Server::Configuration& c) {
      c.portFileName = std::string(Server::defaultPortFileName);
      c.sharedSecret = Server::SharedSecret{};
    });
  }
};

TEST_F(SecretTest, RequestsMustCarryTheSecret) {
  auto server = makeSecretServer();
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    const auto secret = *server->activeSecret();
    std::string wrongSameLength = secret;
    // Changes one character to one that is sure to differ and keeps the length, so the refusal
    // must come from comparing the text and not from its size.
    wrongSameLength[10] = wrongSameLength[10] == 'a' ? 'b' : 'a';
    const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

    EXPECT_EQ(co_await exchange(port, post("/hook", "")), forbidden);
    // A missing header is refused without this log line. It has to be checked here, because the
    // wrong secrets that follow do log it and the captured text only grows.
    EXPECT_THAT(logText(), ::testing::Not(::testing::HasSubstr("密钥不对")));
    EXPECT_EQ(co_await exchange(port, post("/hook", "", "X-Mobrel-Hook-Secret: " + wrongSameLength + "\r\n")), forbidden);
    EXPECT_EQ(co_await exchange(port, post("/hook", "", "X-Mobrel-Hook-Secret: " + secret + "0\r\n")), forbidden);
    EXPECT_EQ(co_await exchange(port, post("/hook", "", "X-Mobrel-Hook-Secret:\r\n")), forbidden);
    EXPECT_THAT(logText(), ::testing::HasSubstr("hook 请求的密钥不对，已拒绝"));
    // The longer value sent above starts with the real secret, so logging the received header
    // would be caught here as well.
    EXPECT_THAT(logText(), ::testing::Not(::testing::HasSubstr(secret)));
    // All the refusals came before the handler ran.
    EXPECT_EQ(recorded_->requestCount(), 0u);

    // The header name may come in any case, and the blanks before the value are not part of the
    // secret.
    EXPECT_THAT(co_await exchange(port, post("/hook", "", "x-MOBREL-hook-secret:  " + secret + "\r\n")),
                ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_EQ(recorded_->requestCount(), 1u);
  });
}

TEST_F(SecretTest, AServerWithoutASecretIgnoresTheHeader) {
  auto server = makeServer();
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    EXPECT_EQ(server->activeSecret(), std::nullopt);
    EXPECT_THAT(co_await exchange(port, post("/", "", "X-Mobrel-Hook-Secret: anything\r\n")),
                ::testing::StartsWith("HTTP/1.1 200"));
  });
  // With no port file and no secret to publish, the server must not even create its folder.
  EXPECT_FALSE(fs::exists(dir_ / "state"));
}

TEST_F(SecretTest, FilesArePublishedAtStartAndWithdrawnAtStop) {
  auto server = makeSecretServer();
  const auto state = dir_ / "state";
  std::string firstSecret;
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    firstSecret = *server->activeSecret();
    // 64 lower-case hex digits, which is 32 bytes written out.
    EXPECT_EQ(firstSecret.size(), 64u);
    EXPECT_EQ(firstSecret.find_first_not_of("0123456789abcdef"), std::string::npos);

    EXPECT_EQ(server->secretFileURL(), state / "agent-secret.curlrc");
    EXPECT_EQ(server->portFileURL(), state / "agent.json");
    std::ifstream secretFile(state / "agent-secret.curlrc", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(secretFile)), {});
    // A line in curl's configuration file format, so a script can pass the header by naming the
    // file and keep the secret off its command line.
    EXPECT_EQ(content, "header = \"X-Mobrel-Hook-Secret: " + firstSecret + "\"\n");
    // 10 characters for the option name up to the opening quote, 22 for the header name with colon
    // and space, 64 for the secret and 2 for the closing quote and newline make 98.
    EXPECT_EQ(content.size(), 98u);
    struct stat info {};
    EXPECT_EQ(::stat((state / "agent-secret.curlrc").c_str(), &info), 0);
    // The mask removes the file type bits. 0600 and 0700 keep the file and its folder to their
    // owner.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(::stat(state.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    std::ifstream portFile(state / "agent.json");
    const std::string portJSON((std::istreambuf_iterator<char>(portFile)), {});
    EXPECT_EQ(portJSON, "{\"port\":" + std::to_string(port) + "}");
    // The full list of names also shows that writing the files left no temporary file beside them.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(state)) names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("agent.json", "agent-secret.curlrc"));

    server->stop();
    EXPECT_FALSE(fs::exists(state / "agent.json"));
    EXPECT_FALSE(fs::exists(state / "agent-secret.curlrc"));
    EXPECT_EQ(server->activeSecret(), std::nullopt);

    co_await server->start();
    // Each start makes a new secret, so one read before a restart is no longer accepted.
    EXPECT_NE(*server->activeSecret(), firstSecret);
    EXPECT_TRUE(fs::exists(state / "agent.json"));
    EXPECT_TRUE(fs::exists(state / "agent-secret.curlrc"));
  });
}

TEST_F(SecretTest, AnUnwritableStateDirectoryIsLoggedAndTheServerRuns) {
  // A plain file in the folder's place makes both writes fail, even for root, whom permission bits
  // would not stop.
  std::ofstream(dir_ / "state") << "a file where the folder should be";
  auto server = makeSecretServer();
  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    EXPECT_THAT(logText(), ::testing::HasSubstr("写 hook 密钥文件失败："));
    EXPECT_THAT(logText(), ::testing::HasSubstr("写端口文件失败："));
    // The secret stays in force although its file could not be written: a request without it is
    // still refused.
    EXPECT_EQ(co_await exchange(port, post("/hook", "")),
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
}

TEST(SecretsMatch, ComparesWholeTexts) {
  EXPECT_TRUE(Server::secretsMatch("", ""));
  EXPECT_TRUE(Server::secretsMatch("abc", "abc"));
  EXPECT_FALSE(Server::secretsMatch("abc", "abd"));
  // A secret that is only the beginning of the other text must not match.
  EXPECT_FALSE(Server::secretsMatch("abc", "abcd"));
  EXPECT_FALSE(Server::secretsMatch("", "a"));
  EXPECT_NE(Server::makeSecret(), Server::makeSecret());
}

// The hook script hands the secret file to curl as a configuration file.
TEST_F(SecretTest, CurlReadsTheSecretFile) {
  const std::string curl = "/usr/bin/curl";
  // GTEST_SKIP returns from the function it stands in, so it belongs in the test body and before
  // the coroutine starts.
  if (!fs::exists(curl)) GTEST_SKIP() << "curl is not installed";
  auto server = makeSecretServer();

  runCo(io_, [&]() -> Awaitable<void> {
    const auto port = co_await server->start();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hooks/PreToolUse";
    const auto secretFile = server->secretFileURL()->string();
    // The body goes to /dev/null and -w prints the status code, so the output of curl is just the
    // three digits. -K makes it read the secret file as configuration, which adds the header.
    std::vector<std::string> withSecret{"-s", "-o", "/dev/null", "-w", "%{http_code}", "-K", secretFile,
                                        "-X", "POST", "--data-binary", "{\"a\":1}", "-H",
                                        "Content-Type: application/json", url};
    std::vector<std::string> withoutSecret{"-s", "-o", "/dev/null", "-w", "%{http_code}",
                                           "-X", "POST", "--data-binary", "{}", url};
    const auto first = co_await runProgram(io_.get_executor(), curl, std::move(withSecret));
    EXPECT_EQ(first, "200");
    const auto second = co_await runProgram(io_.get_executor(), curl, std::move(withoutSecret));
    EXPECT_EQ(second, "403");
  }, mobrel::testing::RunOptions{.threads = 2});
  // The second request was refused with 403 and so never reached the handler.
  ASSERT_EQ(recorded_->requests.size(), 1u);
  EXPECT_EQ(recorded_->requests[0].path, "/hooks/PreToolUse");
  EXPECT_EQ(recorded_->requests[0].body, "{\"a\":1}");
  // The server is still running here, as only TearDown stops it; after a stop activeSecret() would
  // be empty and the comparison would fail.
  EXPECT_EQ(recorded_->requests[0].header(Server::secretHeaderName), server->activeSecret());
}

}  // namespace
}  // namespace mobrel::kit
