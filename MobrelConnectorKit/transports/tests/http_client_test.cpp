/*
 * Runs an HTTP client against loopback servers living in the same test, so one io_context drives
 * both ends. The server records a request before it answers; tests then compare what the client
 * reported with what reached the wire, and a refusal is shown by an empty record. Connection
 * counts reveal whether the client reused a connection or opened another. The fixture supplies the
 * io_context, a scratch folder and a test certificate authority, while time limits run on a manual
 * clock that the test advances itself.
 */
#include "MobrelConnectorKit/transports/http_client.hpp"

#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/transports/tls_client_context.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/loopback_streams.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using mobrel::testing::eventually;
using mobrel::testing::runCo;
using mobrel::testing::TestCertificates;
using Kind = HTTPClientError::Kind;
using namespace std::chrono_literals;

// A loopback HTTP/1.1 server that keeps connections alive, counts them and records every
// request. A route answers with a status, headers and body; `hang` reads the request and
// never answers; `closeAfter` answers and then closes the connection without saying so.
class KeepAliveServer {
 public:
  // The defaults describe a plain 200 answer, so a test names only the fields it cares about. A
  // path without a route gets a 404 instead of these defaults.
  struct Route {
    int status = 200;
    std::string body = "ok";
    std::map<std::string, std::string> headers;
    bool hang = false;
    bool closeAfter = false;
  };
  // Header names are stored in lower case, so lookups must use "host" or "x-other" whatever
  // spelling the client sent.
  struct Seen {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
  };

  // Serving begins during construction, and the handler holds `this`: the server must stay at its
  // address while the io_context runs its streams.
  KeepAliveServer(asio::io_context& io, std::optional<TestCertificates> tls = std::nullopt)
      : listener_(io.get_executor(), {.tls = std::move(tls)}) {
    mobrel::testing::serveLoopbackStreams(listener_, [this](auto stream) { return serve(std::move(stream)); });
  }

  // Registering a path again replaces its route. Routes are looked up per request, so a change
  // also applies to connections that are already open.
  void route(std::string path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[std::move(path)] = std::move(route);
  }
  // The path is appended straight after the port and must begin with a slash. Passing "localhost"
  // instead of the default reaches the same listener under another origin, which the reuse and
  // certificate tests rely on.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return std::string(listener_.secure() ? "https://" : "http://") + std::string(host) + ":" +
           std::to_string(listener_.port()) + std::string(path);
  }
  std::uint16_t port() const { return listener_.port(); }
  int connections() const { return connections_.load(); }
  // Returns a copy taken under the lock, so the caller can inspect it while requests are still
  // being recorded.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // One call serves one connection for its whole life, looping over its requests; returning drops
  // the stream. It is a template so that plain and TLS streams share the same loop.
  template <class Stream>
  Awaitable<void> serve(Stream stream) {
    ++connections_;
    // Lives outside the loop because a read may take in bytes past the end of one message; those
    // belong to the next request on this connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
      (void)n;
      // A client closing its idle connection also ends up here, so a read error is a normal end,
      // not a test failure.
      if (ec) co_return;
      Route route{404, "no route"};
      {
        // The lock covers recording and lookup only and is released before the next co_await. The
        // route is copied out, so a concurrent change cannot alter an answer halfway.
        std::lock_guard lock(mutex_);
        Seen entry{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
        for (const auto& field : request) {
          std::string name(field.name_string());
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // Assignment means that a header sent twice keeps only its last value.
          entry.headers[name] = std::string(field.value());
        }
        // Recorded before the route is acted on, so a test can see that a request arrived even
        // when the route never answers it.
        seen_.push_back(std::move(entry));
        if (auto found = routes_.find(std::string(request.target())); found != routes_.end()) route = found->second;
      }
      if (route.hang) {
        // This timer runs on real time, not on the client's manual clock, so advancing that clock
        // does not wake the server.
        asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      http::response<http::string_body> reply{static_cast<http::status>(route.status), 11};
      for (const auto& [name, value] : route.headers) reply.set(name, value);
      reply.body() = route.body;
      // Sets Content-Length from the body, so it must follow the body assignment. Without a length
      // the client could not tell where an answer ends on a connection that stays open.
      reply.prepare_payload();
      reply.keep_alive(request.keep_alive());
      auto [writeError, written] = co_await http::async_write(stream, reply, asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (writeError || !request.keep_alive() || route.closeAfter) co_return;
    }
  }

  mobrel::testing::LoopbackListener listener_;
  std::atomic<int> connections_{0};
  // Guards routes_ and seen_; mutable so that the const accessor can lock it. connections_ is
  // atomic and needs no lock.
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
};

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "http-client-test-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so afterwards `pattern` holds the
    // real folder name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    certificates_ = TestCertificates::make();
    certificates_.writeAuthority(dir_ / "ca.pem");
  }
  void TearDown() override { fs::remove_all(dir_); }

  HTTPRequest get(std::string url) {
    HTTPRequest request;
    request.url = std::move(url);
    return request;
  }

  // The failure of `request`, which must fail.
  HTTPClientError failureOf(HTTPClient& client, HTTPRequest request) {
    // Filled from inside the coroutine and read after runCo returns. If it is still empty the
    // request succeeded, and the throw below fails the test instead of reading an empty optional.
    std::optional<HTTPClientError> failure;
    runCo(io_, [&]() -> Awaitable<void> {
      try {
        (void)co_await client.perform(std::move(request));
      } catch (const HTTPClientError& error) {
        failure = error;
      }
    });
    if (!failure) throw std::runtime_error("the request succeeded");
    return *failure;
  }

  // As a fixture member it outlives the servers and clients that the tests create as locals on its
  // executor.
  asio::io_context io_;
  fs::path dir_;
  TestCertificates certificates_;
};

TEST_F(HTTPClientTest, KeepsConnectionsAliveAndReusesThemPerOrigin) {
  KeepAliveServer server(io_);
  server.route("/a", {.body = "first"});
  server.route("/b", {.status = 201, .body = "second", .headers = {{"X-Thing", "1"}}});
  HTTPClient client(io_.get_executor());
  runCo(io_, [&]() -> Awaitable<void> {
    auto first = co_await client.perform(get(server.url("/a")));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "first");
    auto request = get(server.url("/b"));
    request.method = "POST";
    request.body = "payload";
    auto second = co_await client.perform(std::move(request));
    EXPECT_EQ(second.status, 201);
    EXPECT_EQ(second.body, "second");
    EXPECT_EQ(second.headers.at("x-thing"), "1");
    // "localhost" is another origin: a connection of its own.
    (void)co_await client.perform(get(server.url("/a", "localhost")));
  });
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(client.idleConnections(), 2u);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].body, "payload");
  // The port is part of the Host value because it is not the scheme's default.
  EXPECT_EQ(seen[1].headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(HTTPClientTest, AConnectionTheServerClosedIsReplacedWithoutAFailure) {
  KeepAliveServer server(io_);
  server.route("/closing", {.body = "bye", .closeAfter = true});
  HTTPClient client(io_.get_executor());
  runCo(io_, [&]() -> Awaitable<void> {
    // The server drops the connection after each answer although its headers promised to keep it.
    // The POST in the middle checks that a method which must not be blindly repeated also gets
    // through; three recorded requests show that none was sent twice.
    for (const char* method : {"GET", "POST", "GET"}) {
      auto request = get(server.url("/closing"));
      request.method = method;
      auto reply = co_await client.perform(std::move(request));
      EXPECT_EQ(reply.body, "bye") << method;
    }
  });
  EXPECT_EQ(server.seen().size(), 3u);
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(HTTPClientTest, TLSSharesOneContextPerTrustAndVerifiesTheServer) {
  KeepAliveServer server(io_, certificates_);
  server.route("/", {.body = "secure"});
  HTTPClient first(io_.get_executor(), {.trustedCertificates = dir_ / "ca.pem"});
  // The count is taken after the first client exists, so any increase must come from the second.
  // Comparing with a baseline keeps the check independent of contexts built by earlier tests.
  const auto built = TLSClientContext::contextsBuilt();
  HTTPClient second(io_.get_executor(), {.trustedCertificates = dir_ / "ca.pem"});
  EXPECT_EQ(TLSClientContext::contextsBuilt(), built) << "the same bundle is parsed once per process";
  runCo(io_, [&]() -> Awaitable<void> {
    EXPECT_EQ((co_await first.perform(get(server.url("/", "localhost")))).body, "secure");
    EXPECT_EQ((co_await second.perform(get(server.url("/", "127.0.0.1")))).body, "secure");
  });
  // The system store does not know the test authority; a name the certificate lacks fails too.
  HTTPClient untrusting(io_.get_executor());
  EXPECT_EQ(failureOf(untrusting, get(server.url("/", "localhost"))).kind(), Kind::network);
  const auto otherName = TestCertificates::make({"elsewhere.test"}, {});
  KeepAliveServer misnamed(io_, otherName);
  otherName.writeAuthority(dir_ / "other.pem");
  // Trusts the authority that issued the certificate, which leaves the host name as the only
  // reason to fail.
  HTTPClient trustingOther(io_.get_executor(), {.trustedCertificates = dir_ / "other.pem"});
  EXPECT_EQ(failureOf(trustingOther, get(misnamed.url("/", "localhost"))).kind(), Kind::network);
  // Verification fails before any request is written, so the server has nothing on record.
  EXPECT_TRUE(misnamed.seen().empty());
}

TEST_F(HTTPClientTest, RefusesWhatItMustNotSend) {
  KeepAliveServer server(io_);
  HTTPClient client(io_.get_executor());
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    Kind kind;
  };
  // Plain HTTP to a non-loopback address is insecure, whereas an unsupported scheme or unparsable
  // URL is invalid. The last case carries a line break in a header value, which on the wire would
  // become a second header.
  const std::vector<Case> cases = {
      {"http://192.0.2.7/x", {}, Kind::insecureURL},
      {"ftp://127.0.0.1/x", {}, Kind::invalidRequest},
      {"not a url", {}, Kind::invalidRequest},
      {server.url("/x"), {{"X-Evil", "a\r\nInjected: 1"}}, Kind::invalidRequest},
  };
  for (const auto& c : cases) {
    auto request = get(c.url);
    request.headers = c.headers;
    EXPECT_EQ(failureOf(client, std::move(request)).kind(), c.kind) << c.url;
  }
  // The same plain loopback URL is acceptable by default; only requiresHTTPS turns it into a
  // refusal.
  auto strict = get(server.url("/x"));
  strict.requiresHTTPS = true;
  EXPECT_EQ(failureOf(client, std::move(strict)).kind(), Kind::insecureURL);
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(HTTPClientTest, AnswersAboveTheirLimitAreRefused) {
  KeepAliveServer server(io_);
  server.route("/big", {.body = std::string(2048, 'x')});
  server.route("/head", {.headers = {{"X-Long", std::string(4096, 'h')}}});
  // The 2048-byte body exceeds one limit; the 4096-byte header exceeds the other while its body is
  // just "ok", so each limit is tested alone.
  HTTPClient client(io_.get_executor(), {.maxBodyBytes = 1024, .maxHeaderBytes = 1024});
  EXPECT_EQ(failureOf(client, get(server.url("/big"))).kind(), Kind::tooLarge);
  EXPECT_EQ(failureOf(client, get(server.url("/head"))).kind(), Kind::tooLarge);
  auto larger = get(server.url("/big"));
  // The request's own limit overrides the client's 1024, so the same 2048-byte body now fits.
  larger.maxBodyBytes = 4096;
  runCo(io_, [&]() -> Awaitable<void> { EXPECT_EQ((co_await client.perform(std::move(larger))).body.size(), 2048u); });
}

TEST_F(HTTPClientTest, RedirectsAreAnswersUnlessTheRequestFollowsThem) {
  KeepAliveServer server(io_);
  KeepAliveServer other(io_);
  server.route("/old", {.status = 302, .body = "", .headers = {{"Location", "/new"}}});
  server.route("/new", {.body = "moved here"});
  // Both servers share a host and differ only in port, which is enough to make this redirect cross
  // to another origin.
  server.route("/away", {.status = 307, .body = "", .headers = {{"Location", other.url("/landing")}}});
  server.route("/loop", {.status = 301, .body = "", .headers = {{"Location", "/loop"}}});
  other.route("/landing", {.body = "landed"});
  HTTPClient client(io_.get_executor());
  runCo(io_, [&]() -> Awaitable<void> {
    auto plain = co_await client.perform(get(server.url("/old")));
    EXPECT_EQ(plain.status, 302);
    auto following = get(server.url("/old"));
    following.maxRedirects = 3;
    auto moved = co_await client.perform(std::move(following));
    EXPECT_EQ(moved.body, "moved here");
    // The reply carries the URL that finally answered, not the one first asked for.
    EXPECT_EQ(moved.url, server.url("/new"));
    // Credentials stay with their origin.
    auto away = get(server.url("/away"));
    away.maxRedirects = 3;
    away.headers = {{"Authorization", "Bearer secret"}, {"X-Other", "kept"}};
    EXPECT_EQ((co_await client.perform(std::move(away))).body, "landed");
  });
  const auto landed = other.seen();
  ASSERT_EQ(landed.size(), 1u);
  // Only the credential is dropped on the way to the other origin; the ordinary header travels
  // along.
  EXPECT_FALSE(landed[0].headers.contains("authorization"));
  EXPECT_EQ(landed[0].headers.at("x-other"), "kept");
  auto loop = get(server.url("/loop"));
  loop.maxRedirects = 2;
  EXPECT_EQ(failureOf(client, std::move(loop)).kind(), Kind::tooManyRedirects);
}

TEST_F(HTTPClientTest, TheWholeRequestTimesOutOnTheClientsClock) {
  KeepAliveServer server(io_);
  server.route("/hang", {.hang = true});
  auto clock = std::make_shared<ManualClock>();
  HTTPClient client(io_.get_executor(), {.clock = clock});
  runCo(io_, [&]() -> Awaitable<void> {
    auto request = get(server.url("/hang"));
    request.timeout = 5s;
    auto attempt = spawnTask(io_.get_executor(), [&, request]() -> Awaitable<int> {
      co_return (co_await client.perform(request)).status;
    });
    // The order matters: first the request has reached the server, then the client's timeout is
    // asleep on the manual clock, and only then does time move. The full 5 seconds therefore
    // expire while the client awaits an answer.
    EXPECT_TRUE(co_await eventually([&] { return server.seen().size() == 1; }));
    co_await clock->waitForSleepers(1);
    clock->advance(5s);
    try {
      (void)co_await attempt.wait();
      ADD_FAILURE() << "answered";
    } catch (const HTTPClientError& error) {
      EXPECT_EQ(error.kind(), Kind::timedOut);
      EXPECT_EQ(error.code(), asio::error::timed_out);
    }
  });
}

// A request abandoned before its name is resolved (cancelled at once) must not go out later.
TEST_F(HTTPClientTest, ACancelledRequestSendsNothingLater) {
  KeepAliveServer server(io_);
  server.route("/", {.body = "fence"});
  HTTPClient client(io_.get_executor());
  runCo(io_, [&]() -> Awaitable<void> {
    auto request = get(server.url("/", "localhost"));
    request.headers = {{"Authorization", "Bearer secret"}};
    auto attempt = spawnTask(io_.get_executor(), [&, request]() -> Awaitable<void> { (void)co_await client.perform(request); });
    // Cancelled with no co_await since the spawn. The outcome may be the client's own cancelled
    // error or a bare operation_aborted, so both are accepted below.
    attempt.cancel();
    try {
      co_await attempt.wait();
      ADD_FAILURE() << "the cancelled request finished";
    } catch (const HTTPClientError& error) {
      EXPECT_EQ(error.kind(), Kind::cancelled);
    } catch (const boost::system::system_error& error) {
      EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    // A later request on a new client goes all the way; the abandoned one would have been
    // resolved, connected and written long before it.
    HTTPClient fence(io_.get_executor());
    EXPECT_EQ((co_await fence.perform(get(server.url("/", "localhost")))).body, "fence");
  });
  const auto seen = server.seen();
  // The single recorded request must be the later one, which carries no Authorization header; the
  // cancelled one did.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].headers.contains("authorization"));
}

TEST_F(HTTPClientTest, CredentialsGoOnlyToALoopbackListenerOfThisUser) {
  auto squatter = mobrel::testing::ForeignListener::start();
  if (!squatter) GTEST_SKIP() << "needs root to run a listener as another user";
  HTTPClient client(io_.get_executor());
  auto request = get("http://127.0.0.1:" + std::to_string(squatter->port()) + "/agent/devices");
  request.headers = {{"Authorization", "Bearer agent-token"}};
  request.timeout = 5s;
  // The request is passed as a copy, so it keeps its credentials and can be pointed at the user's
  // own listener below.
  const auto failure = failureOf(client, request);
  // The peer's owner decides here: the address is loopback in both halves of the test, yet only
  // the listener of the same user receives the token.
  EXPECT_EQ(failure.kind(), Kind::foreignPeer);
  EXPECT_NE(std::string(failure.what()).find(std::to_string(squatter->port())), std::string::npos) << failure.what();

  // This user's own listener gets them.
  KeepAliveServer own(io_);
  own.route("/agent/devices", {.body = "{}"});
  request.url = own.url("/agent/devices");
  runCo(io_, [&]() -> Awaitable<void> { EXPECT_EQ((co_await client.perform(request)).status, 200); });
  EXPECT_EQ(own.seen().at(0).headers.at("authorization"), "Bearer agent-token");
}

}  // namespace
}  // namespace mobrel::kit
