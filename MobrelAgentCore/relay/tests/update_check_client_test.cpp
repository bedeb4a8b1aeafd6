/*
 * Runs the update client's check and download coroutines against a real HTTP or HTTPS server on
 * 127.0.0.1. Server and client share the fixture's io_context, so running one test coroutine also
 * drives the server's replies. A test sets routes, builds a configuration from the server's own
 * URL, creates a client and then looks at the result, the error kind, the request count or what is
 * left in a temporary folder. Expected failures go through errorOf, which turns a thrown client
 * error into a value. The configuration is handed over when a client is constructed, so a test
 * that changes it builds a new client.
 */
#include "MobrelAgentCore/relay/update_check_client.hpp"

#include "testing/loopback_streams.hpp"
#include "testing/run_co.hpp"
#include "testing/test_certificates.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using mobrel::testing::runCo;
using mobrel::testing::TestCertificates;
using ErrorKind = AppUpdateClientError::Kind;

// A loopback HTTP/1.1 server, plain or TLS, answering each path with a fixed response and
// counting what it was asked. A route with `hang` reads the request and never answers.
class TestHTTPServer {
 public:
  // The tests fill this by position, as in {302, "", {{"Location", ...}}}, so the order of the
  // fields matters. With `hang` set the other fields are ignored.
  struct Response {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    bool hang = false;
  };

  // Passing certificates makes the listener speak TLS, and url() then gives https. The handler
  // captures `this`, so the io_context must not run a connection after the server is gone. It is
  // generic because plain and TLS streams are different types.
  TestHTTPServer(asio::io_context& io, std::optional<TestCertificates> certificates = std::nullopt)
      : listener_(io.get_executor(), {.tls = std::move(certificates)}) {
    mobrel::testing::serveLoopbackStreams(listener_, [this](auto stream) { return serve(std::move(stream)); });
  }

  // Replaces an earlier route for the same path, which lets a test change the answer between two
  // calls of one client. A request already being answered keeps the copy it took.
  void route(std::string path, Response response) {
    std::lock_guard lock(mutex_);
    routes_[std::move(path)] = std::move(response);
  }
  std::string url(std::string_view path) const {
    return std::string(listener_.secure() ? "https" : "http") + "://127.0.0.1:" + std::to_string(listener_.port()) +
           std::string(path);
  }
  int requestsFor(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(path);
    return found == counts_.end() ? 0 : found->second;
  }
  // Paths without a route count too, so a total of 0 means that no complete request reached the
  // server, not merely that none was answered with 200.
  int requests() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [path, count] : counts_) total += count;
    return total;
  }

 private:
  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    // Lives as long as the connection, not one request: a read may take in bytes beyond the
    // current message, and the next call to answer needs them.
    beast::flat_buffer buffer;
    try {
      while (co_await answer(stream, buffer)) {
      }
    } catch (const std::exception&) {
      // The client went away; nothing to do.
    }
  }

  // Whether the connection stays open for another request.
  template <class Stream>
  asio::awaitable<bool> answer(Stream& stream, beast::flat_buffer& buffer) {
    // A fresh request for each round, so no fields or body carry over from the previous one on a
    // kept-open connection.
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, asio::use_awaitable);
    // The key is the whole request target, including a query if there is one, and must equal the
    // routed path exactly.
    const std::string path(request.target());
    Response response;
    {
      // The lock covers just the lookup and the copy. It must be released before the next
      // co_await: another connection on the same thread would otherwise block on a mutex whose
      // holder cannot resume.
      std::lock_guard lock(mutex_);
      ++counts_[path];
      auto found = routes_.find(path);
      response = found == routes_.end() ? Response{404, "not here"} : found->second;
    }
    if (response.hang) {
      // An hour is far beyond the client timeout the test sets, so the client gives up first.
      // as_tuple hands a cancelled wait back as a value instead of an exception, and returning
      // false ends the connection.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return false;
    }
    http::response<http::string_body> reply{static_cast<http::status>(response.status), 11};
    for (const auto& [name, value] : response.headers) reply.set(name, value);
    reply.body() = response.body;
    // Sets Content-Length from the body, so it has to come after the body is assigned. An empty
    // redirect body gets a length of 0, which tells the client where the reply ends.
    reply.prepare_payload();
    // The reply announces the same choice that is returned to serve, so the header and the actual
    // fate of the connection agree.
    reply.keep_alive(request.keep_alive());
    co_await http::async_write(stream, reply, asio::use_awaitable);
    co_return request.keep_alive();
  }

  mobrel::testing::LoopbackListener listener_;
  // Mutable so that the const counters can lock it. It guards both maps.
  mutable std::mutex mutex_;
  std::map<std::string, Response> routes_;
  std::map<std::string, int> counts_;
};

// Gives 64 lower-case digits for the 32 digest bytes, high half first: 0xA3 becomes "a3". Lower
// case matters because a release with an upper-case digest is refused.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xF];
  }
  return out;
}

// Version and build must match the ones inside fileName, or the release is rejected before the
// digest matters. The digest is pasted in unescaped, which is fine for hex text. The size text is
// not held against the real image, which is 200,020 bytes.
std::string manifestFor(std::string_view sha256) {
  return R"({"available": true, "version": "1.4.2", "build": "57", "fileName": "Mobrel-Mac-1.4.2-57.dmg",)"
         R"( "size": "1 KB", "sha256": ")" +
         std::string(sha256) + R"(", "publishedAt": "2025-03-01T08:15:00Z"})";
}

// The distinct ending makes a cut-off download differ in its content and not just in its length.
const std::string kImage = std::string(200000, 'x') + "the end of the image";

class AppUpdateClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mobrel-update-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
    // string, and folder_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload does not throw, so a failed clean-up cannot fail a test that passed.
    fs::remove_all(folder_, ignored);
  }

  // The common starting point for plain HTTP tests. Downloads are requested below the base, so the
  // image has to be routed at /site/downloads/ plus the file name.
  AppUpdateClientConfiguration loopback(const TestHTTPServer& server) {
    AppUpdateClientConfiguration config;
    config.manifestURL = server.url("/manifest.json");
    config.downloadBaseURL = server.url("/site");
    config.allowsLoopbackHTTP = true;
    return config;
  }

  // Runs `body` and gives the client error it threw (failing the test when none was thrown).
  std::optional<AppUpdateClientError> errorOf(std::function<asio::awaitable<void>()> body) {
    std::optional<AppUpdateClientError> caught;
    // The lambdas work on locals by reference, so the run must finish before this returns. Holding
    // `body` here also keeps its closure alive while the coroutine uses its captures. Exceptions
    // of other types are not caught.
    runCo(io_, [&]() -> asio::awaitable<void> {
      try {
        co_await body();
        ADD_FAILURE() << "no error";
      } catch (const AppUpdateClientError& error) {
        caught = error;
      }
    });
    return caught;
  }

  // The directory order is unspecified, so comparing the result directly suits folders with no
  // more than one entry.
  std::vector<std::string> folderContents() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    return names;
  }

  // As a fixture member it outlives the servers and clients that the test bodies create on it.
  asio::io_context io_;
  fs::path folder_;
};

TEST_F(AppUpdateClientTest, ChecksTheManifestFetchedOverLoopbackHTTP) {
  TestHTTPServer server(io_);
  server.route("/manifest.json", {200, manifestFor(sha256Hex(kImage))});
  AppUpdateClient client(io_.get_executor(), loopback(server));
  UpdateCheckResult result;
  runCo(io_, [&]() -> asio::awaitable<void> { result = co_await client.check("1.4.1", "56"); });
  EXPECT_EQ(result.kind, UpdateCheckResult::Kind::available);
  ASSERT_TRUE(result.release);
  EXPECT_EQ(result.release->fileName, "Mobrel-Mac-1.4.2-57.dmg");
}

// The first half differs from a working setup in one flag. The second half leaves the flag on and
// varies the URL instead: a host that is not loopback, a scheme that is not HTTP, and text that is
// no URL.
TEST_F(AppUpdateClientTest, PlainHTTPIsRefusedUnlessTheTestAllowanceIsOnAndTheHostIsLoopback) {
  TestHTTPServer server(io_);
  server.route("/manifest.json", {200, manifestFor(sha256Hex(kImage))});
  auto config = loopback(server);
  config.allowsLoopbackHTTP = false;
  AppUpdateClient strict(io_.get_executor(), config);
  auto error = errorOf([&]() -> asio::awaitable<void> { co_await strict.check("1.0", "1"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::insecureURL);
  EXPECT_EQ(server.requests(), 0) << "nothing may be fetched in the clear";

  for (const char* url : {"http://updates.example.com/manifest.json", "ftp://127.0.0.1/manifest.json", "no url"}) {
    auto other = loopback(server);
    other.manifestURL = url;
    AppUpdateClient client(io_.get_executor(), other);
    error = errorOf([&]() -> asio::awaitable<void> { co_await client.check("1.0", "1"); });
    ASSERT_TRUE(error) << url;
    EXPECT_EQ(error->kind(), ErrorKind::insecureURL) << url;
  }
}

TEST_F(AppUpdateClientTest, ServerRefusalsAndOversizedManifestsAreErrors) {
  TestHTTPServer server(io_);
  auto config = loopback(server);
  AppUpdateClient client(io_.get_executor(), config);
  // Nothing is routed yet, so this meets the server's own 404, and the error must carry that
  // status.
  auto error = errorOf([&]() -> asio::awaitable<void> { co_await client.check("1.0", "1"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::httpStatus);
  EXPECT_EQ(error->status(), 404);

  // One byte over the limit, to pin down the boundary.
  server.route("/manifest.json", {200, std::string(config.maximumManifestBytes + 1, ' ')});
  error = errorOf([&]() -> asio::awaitable<void> { co_await client.check("1.0", "1"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::tooLarge);

  server.route("/manifest.json", {200, "[\"not an object\"]"});
  // The transfer succeeds and the content is wrong, so the expected error is the manifest's
  // AppUpdateError. errorOf looks for the client's own error type and would not fit.
  EXPECT_THROW(runCo(io_, [&]() -> asio::awaitable<void> { co_await client.check("1.0", "1"); }), AppUpdateError);
}

TEST_F(AppUpdateClientTest, RedirectsAreFollowedWithinALimitAndUnderTheSameRule) {
  TestHTTPServer server(io_);
  // The Location is relative and has to be resolved against the URL just requested. Getting
  // upToDate for 9.0 against 1.4.2 proves that the manifest behind the redirect was read.
  server.route("/manifest.json", {302, "", {{"Location", "/moved/manifest.json"}}});
  server.route("/moved/manifest.json", {200, manifestFor(sha256Hex(kImage))});
  AppUpdateClient client(io_.get_executor(), loopback(server));
  UpdateCheckResult result;
  runCo(io_, [&]() -> asio::awaitable<void> { result = co_await client.check("9.0", "1"); });
  EXPECT_EQ(result.kind, UpdateCheckResult::Kind::upToDate);

  // Redirects to itself, so the chain ends only through the client's limit.
  server.route("/manifest.json", {301, "", {{"Location", "/manifest.json"}}});
  auto error = errorOf([&]() -> asio::awaitable<void> { co_await client.check("1.0", "1"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::tooManyRedirects);

  // The loopback allowance is still on, but it does not cover this host. The URL rule applies to a
  // redirect target just as to the first address.
  server.route("/manifest.json", {307, "", {{"Location", "http://updates.example.com/manifest.json"}}});
  error = errorOf([&]() -> asio::awaitable<void> { co_await client.check("1.0", "1"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::insecureURL) << "a redirect must not lead off to plain http";
}

TEST_F(AppUpdateClientTest, DownloadKeepsTheImageOnlyWhenItsDigestMatches) {
  TestHTTPServer server(io_);
  server.route("/site/downloads/Mobrel-Mac-1.4.2-57.dmg", {200, kImage});
  AppUpdateClient client(io_.get_executor(), loopback(server));
  const AppRelease good{"1.4.2", "57", "Mobrel-Mac-1.4.2-57.dmg", "1 KB", sha256Hex(kImage), "2025-03-01T08:15:00Z"};

  fs::path saved;
  runCo(io_, [&]() -> asio::awaitable<void> { saved = co_await client.download(good, folder_); });
  EXPECT_EQ(saved, folder_ / "Mobrel-Mac-1.4.2-57.dmg");
  std::ifstream in(saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kImage);
  // The exact list also shows that no temporary file stays beside the image.
  EXPECT_EQ(folderContents(), std::vector<std::string>{"Mobrel-Mac-1.4.2-57.dmg"});

  // Clears the folder first, so that the emptiness check below speaks for the second download
  // alone.
  fs::remove(saved);
  auto tampered = good;
  tampered.sha256 = sha256Hex("another image");
  auto error = errorOf([&]() -> asio::awaitable<void> { co_await client.download(tampered, folder_); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::digestMismatch);
  EXPECT_TRUE(folderContents().empty()) << "mismatched bytes must not stay on disk";
}

TEST_F(AppUpdateClientTest, ADownloadThatFailsMidwayLeavesNothingBehind) {
  TestHTTPServer server(io_);
  // The release itself is valid, so the failure comes from the status, and the body "broken" must
  // not be saved as the image.
  server.route("/site/downloads/Mobrel-Mac-1.4.2-57.dmg", {500, "broken"});
  AppUpdateClient client(io_.get_executor(), loopback(server));
  const AppRelease release{"1.4.2", "57", "Mobrel-Mac-1.4.2-57.dmg", "1 KB", sha256Hex(kImage), "2025-03-01T08:15:00Z"};
  auto error = errorOf([&]() -> asio::awaitable<void> { co_await client.download(release, folder_); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::httpStatus);
  EXPECT_TRUE(folderContents().empty());

  auto config = loopback(server);
  // The image would pass its digest check, so the limit of 1000 against 200,020 bytes is the sole
  // reason for refusal.
  config.maximumDownloadBytes = 1000;
  server.route("/site/downloads/Mobrel-Mac-1.4.2-57.dmg", {200, kImage});
  AppUpdateClient limited(io_.get_executor(), config);
  error = errorOf([&]() -> asio::awaitable<void> { co_await limited.download(release, folder_); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::tooLarge);
  EXPECT_TRUE(folderContents().empty());
}

TEST_F(AppUpdateClientTest, AReleaseThatDidNotPassTheManifestChecksIsNotDownloaded) {
  TestHTTPServer server(io_);
  AppUpdateClient client(io_.get_executor(), loopback(server));
  // These are handed to download directly, without a manifest check before it. The second one
  // names build 58 while the release says 57.
  const AppRelease cases[] = {
      {"1.4.2", "57", "../Mobrel-Mac-1.4.2-57.dmg", "1 KB", sha256Hex(kImage), "2025-03-01T08:15:00Z"},
      {"1.4.2", "57", "Mobrel-Mac-1.4.2-58.dmg", "1 KB", sha256Hex(kImage), "2025-03-01T08:15:00Z"},
      {"1.4.2", "57", "Mobrel-Mac-1.4.2-57.dmg", "1 KB", "", "2025-03-01T08:15:00Z"},
  };
  for (const auto& release : cases) {
    auto error = errorOf([&]() -> asio::awaitable<void> { co_await client.download(release, folder_); });
    ASSERT_TRUE(error) << release.fileName;
    EXPECT_EQ(error->kind(), ErrorKind::invalidRelease);
  }
  // The server has no routes, but a request would still be counted, so 0 shows that the refusal
  // came before any was sent.
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(folderContents().empty());
}

TEST_F(AppUpdateClientTest, HTTPSVerifiesTheCertificateAndTheHostName) {
  // Covers the address used by url(), so with the authority trusted both the chain and the name
  // check can succeed.
  const auto certificates = TestCertificates::make({"localhost"}, {"127.0.0.1"});
  const fs::path authority = folder_ / "ca.pem";
  certificates.writeAuthority(authority);
  TestHTTPServer server(io_, certificates);
  server.route("/manifest.json", {200, manifestFor(sha256Hex(kImage))});

  AppUpdateClientConfiguration config;
  config.manifestURL = server.url("/manifest.json");
  config.downloadBaseURL = server.url("/site");
  config.trustedCertificates = authority;
  AppUpdateClient trusted(io_.get_executor(), config);
  UpdateCheckResult result;
  runCo(io_, [&]() -> asio::awaitable<void> { result = co_await trusted.check("1.0", "1"); });
  EXPECT_EQ(result.kind, UpdateCheckResult::Kind::available);

  // The same server, not trusted: the system store knows nothing of the test authority.
  config.trustedCertificates.reset();
  AppUpdateClient untrusted(io_.get_executor(), config);
  auto error = errorOf([&]() -> asio::awaitable<void> { co_await untrusted.check("1.0", "1"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::network);

  // A trusted certificate for another name.
  const auto otherName = TestCertificates::make({"updates.example.com"}, {});
  otherName.writeAuthority(folder_ / "other-ca.pem");
  TestHTTPServer impostor(io_, otherName);
  impostor.route("/manifest.json", {200, manifestFor(sha256Hex(kImage))});
  config.manifestURL = impostor.url("/manifest.json");
  // Trusting this authority makes the chain valid, so what remains to refuse the connection is the
  // name: the certificate does not cover 127.0.0.1.
  config.trustedCertificates = folder_ / "other-ca.pem";
  AppUpdateClient misnamed(io_.get_executor(), config);
  error = errorOf([&]() -> asio::awaitable<void> { co_await misnamed.check("1.0", "1"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::network);
}

TEST_F(AppUpdateClientTest, AServerThatNeverAnswersTimesOut) {
  TestHTTPServer server(io_);
  server.route("/manifest.json", {.hang = true});
  auto config = loopback(server);
  // Short enough to keep the test quick. The expiry is reported as a network error, without a kind
  // of its own.
  config.timeout = std::chrono::milliseconds(200);
  AppUpdateClient client(io_.get_executor(), config);
  auto error = errorOf([&]() -> asio::awaitable<void> { co_await client.check("1.0", "1"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::network);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
