// The forwarder against local servers at the edges of HTTP: a raw server on 127.0.0.1 that
// writes the answers a test scripts byte for byte (long heads, interim answers, Latin-1
// values, kept-alive connections it closes unannounced) and records what reached it.
#include "MobrelAgentCore/previews/local_http_forwarder.hpp"
#include "MobrelAgentCore/previews/tests/recording_sink.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "testing/co_assert.hpp"
#include "testing/local_web_server.hpp"
#include "testing/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

namespace mobrel::core::previewtest {
namespace MOBREL_UNITY_ID {

namespace asio = boost::asio;
using Frame = PreviewTunnelFrame;
using Forwarder = LocalHTTPForwarder;
using tcp = asio::ip::tcp;

// Answers every request with the bytes the script gives for its target and its place on its
// connection (0 for the first); `close` ends the connection after them (without saying so in
// the answer, when the script wants that; with no bytes, without answering at all).
class ScriptedServer {
 public:
  struct Answer {
    std::string bytes;
    bool close = false;
  };
  using Script = std::function<Answer(const std::string& target, int place)>;

  ScriptedServer(kit::Executor executor, Script script)
      : state_(std::make_shared<State>(executor, std::move(script))) {
    std::weak_ptr<State> weak = state_;
    state_->listener.acceptEach([weak](tcp::socket socket) {
      if (auto self = weak.lock()) {
        ++self->accepted;
        ++self->open;
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(self, std::move(socket)), asio::detached);
      }
    });
  }
  ~ScriptedServer() { state_->listener.close(); }

  int port() const { return state_->listener.port(); }
  // Connections accepted so far, and those the forwarder has not closed yet.
  int accepted() const { return state_->accepted; }
  int open() const { return state_->open; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  // Answers to "/hold" wait until this many of them are waiting.
  void holdUntil(int count) { state_->holdCount = count; }

 private:
  struct State {
    State(kit::Executor executor, Script script) : listener(executor, testing::LoopbackListener::Options{}), script(std::move(script)) {}
    testing::LoopbackListener listener;
    Script script;
    std::atomic<int> accepted{0};
    std::atomic<int> open{0};
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    std::atomic<int> holdCount{0};
    std::atomic<int> held{0};
    kit::AsyncEvent released;
  };

  static kit::Awaitable<void> serve(std::shared_ptr<State> self, tcp::socket socket) {
    std::string buffer;
    for (int place = 0;; ++place) {
      auto [readError, headLength] =
          co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (readError) break;
      const std::string head = buffer.substr(0, headLength);
      buffer.erase(0, headLength);
      if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
        const auto length = std::stoul(head.substr(at + 16));
        if (buffer.size() < length) {
          auto [bodyError, n] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                          asio::transfer_exactly(length - buffer.size()),
                                                          asio::as_tuple(asio::use_awaitable));
          (void)n;
          if (bodyError) break;
        }
        buffer.erase(0, length);
      }
      {
        std::lock_guard lock(self->mutex);
        self->requests.push_back(head);
      }
      const auto first = head.find(' ');
      const std::string target = head.substr(first + 1, head.find(' ', first + 1) - first - 1);
      if (target == "/hold") {
        if (++self->held >= self->holdCount) self->released.set();
        co_await self->released.wait();
      }
      const auto answer = self->script(target, place);
      auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(answer.bytes), asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (writeError || answer.close) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    --self->open;
  }

  std::shared_ptr<State> state_;
};

std::string ok(std::string_view body, std::string_view extraHeaders = {}) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extraHeaders) + "\r\n" +
         std::string(body);
}

struct Answer {
  int status = 0;
  PreviewHeaders headers;
  std::string body;
  std::optional<std::string> error;
  bool ended = false;
  std::vector<Frame> frames;
};

kit::Awaitable<Answer> answerOf(RecordingSink& sink, std::int64_t id) {
  Answer answer;
  answer.frames = co_await sink.exchange(id);
  for (const auto& frame : answer.frames) {
    if (auto* head = frame.as<Frame::Response>()) {
      answer.status = head->status;
      answer.headers = head->headers;
    } else if (auto* data = frame.as<Frame::Data>()) {
      answer.body += data->payload;
    } else if (frame.as<Frame::End>()) {
      answer.ended = true;
    } else if (auto* error = frame.as<Frame::Error>()) {
      answer.error = error->message;
    }
  }
  co_return answer;
}

std::optional<std::string> header(const PreviewHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

class ForwarderEdgesTest : public ::testing::Test {
 protected:
  // A forwarder to a scripted server answering each target from `answers` (404 otherwise).
  void serve(std::map<std::string, ScriptedServer::Answer> answers) {
    server = std::make_unique<ScriptedServer>(io.get_executor(), [answers = std::move(answers)](const std::string& target, int place) {
      // A server that closed a kept-alive connection just as the next request came.
      if (target == "/late" && place > 0) return ScriptedServer::Answer{"", true};
      auto found = answers.find(target);
      return found != answers.end() ? found->second : ScriptedServer::Answer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    });
    forwarder = Forwarder::create(io.get_executor(), server->port(), sink);
  }
  std::string port() const { return std::to_string(server->port()); }

  asio::io_context io;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<ScriptedServer> server;
  std::shared_ptr<Forwarder> forwarder;
};

TEST_F(ForwarderEdgesTest, LongHeadsReachThePhoneUpToWhatAFrameCarries) {
  // A long policy and many preload links: 40 KiB of head, where HTTP readers often stop at 8.
  const std::string policy = "default-src 'self'; script-src " + std::string(20000, 'a');
  std::string links;
  for (int i = 0; i < 200; ++i) links += "Link: </assets/chunk-" + std::to_string(i) + ".js>; rel=modulepreload\r\n";
  serve({{"/long", {ok("page", "Content-Security-Policy: " + policy + "\r\n" + links)}},
         {"/huge", {ok("page", "X-Filler: " + std::string(70000, 'b') + "\r\n")}},
         // Within the reading limit, but each "/" is written "\/" in the frame: too long there.
         {"/escaped", {ok("page", "X-Paths: " + std::string(40000, '/') + "\r\n")}}});
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await forwarder->handle(Frame::request(1, "GET", "/long"));
    auto answer = co_await answerOf(*sink, 1);
    EXPECT_EQ(answer.error, std::nullopt);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "page");
    EXPECT_EQ(header(answer.headers, "content-security-policy"), policy);
    EXPECT_EQ(std::count_if(answer.headers.begin(), answer.headers.end(), [](const PreviewHeader& h) { return h.name == "link"; }), 200);

    for (const auto& [id, target] : {std::pair{2, "/huge"}, std::pair{3, "/escaped"}}) {
      co_await forwarder->handle(Frame::request(id, "GET", target));
      auto refused = co_await answerOf(*sink, id);
      EXPECT_EQ(refused.status, 0) << target;
      EXPECT_EQ(refused.error, "本机 " + port() + " 端口返回的响应头超过 64 KiB") << target;
    }
    co_await forwarder->shutDown();
  });
}

TEST_F(ForwarderEdgesTest, InterimAnswersAreSkippedForTheFinalOne) {
  serve({{"/hints", {"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" + ok("the page")}},
         {"/continue", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + ok("after two")}},
         {"/switch", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: something\r\nConnection: Upgrade\r\n\r\n", true}}});
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await forwarder->handle(Frame::request(1, "GET", "/hints"));
    auto hints = co_await answerOf(*sink, 1);
    EXPECT_EQ(hints.status, 200);
    EXPECT_EQ(hints.body, "the page");
    EXPECT_TRUE(hints.ended);
    EXPECT_EQ(std::count_if(hints.frames.begin(), hints.frames.end(), [](const Frame& f) { return f.as<Frame::Response>() != nullptr; }), 1);

    co_await forwarder->handle(Frame::request(2, "GET", "/continue"));
    auto continued = co_await answerOf(*sink, 2);
    EXPECT_EQ(continued.status, 200);
    EXPECT_EQ(continued.body, "after two");

    co_await forwarder->handle(Frame::request(3, "GET", "/switch"));
    EXPECT_EQ((co_await answerOf(*sink, 3)).status, 101);
    co_await forwarder->shutDown();
  });
}

TEST_F(ForwarderEdgesTest, HeaderValuesThatAreNotUTF8KeepTheFrameReadableAndTheirBytes) {
  const std::string latin1 = "attachment; filename=\"caf\xe9 \xfc\xdf.txt\"";
  serve({{"/download", {ok("file", "Content-Disposition: " + latin1 + "\r\nX-Fine: caf\xc3\xa9\r\n")}}});
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await forwarder->handle(Frame::request(1, "GET", "/download"));
    auto answer = co_await answerOf(*sink, 1);
    CO_ASSERT_EQ(answer.status, 200);
    // The frame as the phone reads it.
    auto encoded = Frame::encode(answer.frames.front());
    CO_ASSERT_TRUE(std::holds_alternative<std::string>(encoded));
    auto decoded = Frame::decode(std::get<std::string>(encoded));
    CO_ASSERT_TRUE(std::holds_alternative<Frame>(decoded));
    const auto& headers = std::get<Frame>(decoded).as<Frame::Response>()->headers;
    const auto disposition = header(headers, "content-disposition");
    CO_ASSERT_TRUE(disposition.has_value());
    EXPECT_EQ(*disposition, "attachment; filename=\"caf\xc3\xa9 \xc3\xbc\xc3\x9f.txt\"");
    // One character per byte: the bytes come back as they were.
    std::string bytes;
    for (std::size_t i = 0; i < disposition->size(); ++i) {
      const auto c = static_cast<unsigned char>((*disposition)[i]);
      if (c < 0x80) {
        bytes += static_cast<char>(c);
      } else {
        bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>((*disposition)[++i]) & 0x3f));
      }
    }
    EXPECT_EQ(bytes, latin1);
    // A value that is UTF-8 already goes as it is.
    EXPECT_EQ(header(headers, "x-fine"), "caf\xc3\xa9");
    co_await forwarder->shutDown();
  });
}

TEST_F(ForwarderEdgesTest, ControlCharactersFromTheTunnelNeverReachTheLocalServer) {
  serve({{"/page", {ok("page")}}});
  struct Case {
    std::string method;
    PreviewHeaders headers;
    std::string refusal;
  };
  const std::string badHeader = "请求头含有换行或控制字符";
  const std::vector<Case> cases{
      {"GET", {{"X-Note", "a\r\nX-Injected: 1"}}, badHeader},
      {"GET", {{"X-Note", "a\nb"}}, badHeader},
      {"GET", {{"X-Note", std::string("a\0b", 3)}}, badHeader},
      {"GET", {{"X-Note", "a\x7f"}}, badHeader},
      {"GET", {{"X-Bad\r\nX-Injected", "1"}}, badHeader},
      {"GET", {{"X Bad", "1"}}, badHeader},
      {"GET", {{"Cookie", "a=1\r\nX-Injected: 1"}}, badHeader},
      {"GET", {{"", "1"}}, badHeader},
      {"GET /other HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", {}, "请求方法不合法"},
      {"PO ST", {}, "请求方法不合法"},
      {"", {}, "请求方法不合法"},
  };
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    std::int64_t id = 0;
    for (const auto& c : cases) {
      co_await forwarder->handle(Frame::request(++id, c.method, "/page", c.headers));
      co_await forwarder->handle(Frame::end(id));  // a method with a body starts on its end
      EXPECT_EQ((co_await answerOf(*sink, id)).error, c.refusal) << id;
    }
    EXPECT_EQ(server->requests().size(), 0u);
    // A tab is a fine part of a value, and a lower-case method a fine token.
    co_await forwarder->handle(Frame::request(++id, "get", "/page", {{"X-Note", "a\tb"}}));
    EXPECT_EQ((co_await answerOf(*sink, id)).body, "page");
    CO_ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_NE(server->requests().front().find("X-Note: a\tb\r\n"), std::string::npos);
    co_await forwarder->shutDown();
  });
}

TEST_F(ForwarderEdgesTest, KeptAliveConnectionsServeLaterRequests) {
  serve({{"/page", {ok("page")}},
         {"/closing", {ok("closing", "Connection: close\r\n"), true}},
         // Announces nothing, then closes once the answer is out: the next request on that
         // connection finds it closed and goes on a new one.
         {"/vanishing", {ok("vanishing"), true}},
         {"/late", {ok("late")}},
         {"/hold", {ok("held")}}});
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    std::int64_t id = 0;
    for (int i = 0; i < 10; ++i) {
      co_await forwarder->handle(Frame::request(++id, "GET", "/page"));
      EXPECT_EQ((co_await answerOf(*sink, id)).body, "page");
    }
    EXPECT_EQ(server->accepted(), 1);
    // A POST may change something, so it is never sent twice: it takes a connection of its
    // own rather than a kept one that may turn out closed under it. That one is kept after.
    co_await forwarder->handle(Frame::request(++id, "POST", "/page"));
    co_await forwarder->handle(Frame::data(id, "form=1"));
    co_await forwarder->handle(Frame::end(id));
    EXPECT_EQ((co_await answerOf(*sink, id)).body, "page");
    EXPECT_EQ(server->accepted(), 2);

    co_await forwarder->handle(Frame::request(++id, "GET", "/closing"));
    EXPECT_EQ((co_await answerOf(*sink, id)).body, "closing");
    co_await forwarder->handle(Frame::request(++id, "GET", "/vanishing"));
    EXPECT_EQ((co_await answerOf(*sink, id)).body, "vanishing");
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return server->open() == 0; }));
    co_await forwarder->handle(Frame::request(++id, "GET", "/page"));
    EXPECT_EQ((co_await answerOf(*sink, id)).body, "page");
    // The kept connection is closed unanswered under this request: it goes again, once.
    const auto beforeLate = server->accepted();
    co_await forwarder->handle(Frame::request(++id, "GET", "/late"));
    auto late = co_await answerOf(*sink, id);
    EXPECT_EQ(late.error, std::nullopt);
    EXPECT_EQ(late.body, "late");
    EXPECT_EQ(server->accepted(), beforeLate + 1);

    // Forty at once take forty connections; no more than the bound stay open afterwards.
    server->holdUntil(40);
    const auto before = server->accepted();
    const auto first = id + 1;
    for (int i = 0; i < 40; ++i) co_await forwarder->handle(Frame::request(++id, "GET", "/hold"));
    std::map<std::int64_t, std::string> bodies;
    for (int ended = 0; ended < 40;) {
      auto frame = co_await sink->next();
      CO_ASSERT_TRUE(frame.id >= first && frame.id <= id);
      CO_ASSERT_TRUE(frame.as<Frame::Error>() == nullptr);
      if (auto* data = frame.as<Frame::Data>()) bodies[frame.id] += data->payload;
      if (frame.as<Frame::End>()) ++ended;
    }
    EXPECT_EQ(bodies.size(), 40u);
    for (const auto& [each, body] : bodies) EXPECT_EQ(body, "held") << each;
    EXPECT_GE(server->accepted() - before, 39);
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return server->open() == 32; }));
    co_await forwarder->shutDown();
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return server->open() == 0; }));
  });
}

// Only a request that changes nothing goes a second time when the kept connection it took
// turns out closed; any other takes a new connection and reaches the server once.
TEST_F(ForwarderEdgesTest, OnlyGetHeadAndOptionsAreSentAgainOnANewConnection) {
  serve({{"/page", {ok("page")}}, {"/late", {ok("")}}});
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    std::int64_t id = 0;
    co_await forwarder->handle(Frame::request(++id, "GET", "/page"));
    CO_ASSERT_EQ((co_await answerOf(*sink, id)).body, "page");
    // Each answered request leaves a kept connection, which closes under the next "/late".
    const std::pair<std::string, std::size_t> cases[] = {{"GET", 2},    {"HEAD", 2}, {"OPTIONS", 2}, {"PUT", 1},
                                                         {"DELETE", 1}, {"POST", 1}, {"TRACE", 1},   {"PATCH", 1}};
    for (const auto& [method, sends] : cases) {
      co_await forwarder->handle(Frame::request(++id, method, "/late"));
      co_await forwarder->handle(Frame::end(id));
      const auto answer = co_await answerOf(*sink, id);
      EXPECT_EQ(answer.status, 200) << method;
      EXPECT_EQ(answer.error, std::nullopt) << method;
      const auto requests = server->requests();
      const auto seen = std::count_if(requests.begin(), requests.end(),
                                      [&](const std::string& head) { return head.starts_with(method + " /late "); });
      EXPECT_EQ(static_cast<std::size_t>(seen), sends) << method;
    }
    co_await forwarder->shutDown();
  });
}

// After a burst, the kept connections are closed once idle for their lifetime, without a
// later request to notice it.
TEST_F(ForwarderEdgesTest, IdleKeptConnectionsCloseOnTheirOwnAfterABurst) {
  serve({{"/hold", {ok("held")}}});
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    server->holdUntil(3);
    for (std::int64_t id = 1; id <= 3; ++id) co_await forwarder->handle(Frame::request(id, "GET", "/hold"));
    for (int ended = 0; ended < 3;) {
      if ((co_await sink->next()).as<Frame::End>()) ++ended;
    }
    EXPECT_EQ(server->accepted(), 3);
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return server->open() == 0; }));
    co_await forwarder->shutDown();
  });
}

TEST(ForwarderWebSocketEdgesTest, AMessageAboveTheLocalLimitClosesThePhonesSocketAsTooBig) {
  asio::io_context io;
  testing::LocalWebServer server(io.get_executor());
  auto sink = std::make_shared<RecordingSink>();
  auto forwarder = Forwarder::create(io.get_executor(), server.port(), sink);
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await forwarder->handle(Frame::webSocketOpen(1, "/ws"));
    CO_ASSERT_TRUE(co_await sink->next() == Frame::webSocketAccept(1));
    co_await forwarder->handle(Frame::webSocketMessage(1, true, "big:" + std::to_string((1 << 20) + 1)));
    EXPECT_EQ(co_await sink->next(), Frame::webSocketClose(1, 1009, "消息超过 256 KiB"));
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return server.lastClientClose().first != 0; }));
    EXPECT_EQ(server.lastClientClose().first, 1009);

    // The open request's headers are checked as a request's are.
    co_await forwarder->handle(Frame::webSocketOpen(2, "/ws", {{"Cookie", "a=1\r\nX-Injected: 1"}}));
    EXPECT_EQ(co_await sink->next(), Frame::webSocketClose(2, 1011, "请求头含有换行或控制字符"));
    co_await forwarder->shutDown();
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core::previewtest
