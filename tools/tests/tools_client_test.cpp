/*
 * Runs ToolsClient over real sockets against FakeHTTPServer and checks both directions: the bytes
 * it sends, and how replies and transport failures turn into results or ToolsError values. Each
 * case starts its own server, because a server holds one script for its whole life, and builds the
 * client's environment from that server's port.
 */
#include "tools/tools_client.hpp"

#include "tools/tests/fake_http_server.hpp"

#include <gtest/gtest.h>

namespace mobrel::tools {
namespace MOBREL_UNITY_ID {

using testing::FakeHTTPServer;
using namespace std::chrono_literals;

// The suffix lets a test vary the end of the base URL; the space in the token shows whether it is
// sent unchanged.
ToolsEnvironment environmentFor(std::uint16_t port, std::string suffix = "") {
  return ToolsEnvironment::fromEnvironment(
      {{"MOBREL_TOOLS_URL", "http://127.0.0.1:" + std::to_string(port) + suffix}, {"MOBREL_TASK_TOKEN", "tok en"}});
}

// When nothing is thrown it records a failure and still returns an error, so the caller's
// comparison can run.
ToolsError callError(const std::function<void()>& call) {
  try {
    call();
  } catch (const ToolsError& error) {
    return error;
  }
  ADD_FAILURE() << "no ToolsError";
  return ToolsError::missingEnvironment();
}

constexpr std::string_view kLink =
    R"({"artifact":{"createdAt":"2026-01-01T00:00:00Z","id":"a1","kind":"link","title":"x","url":"https://x.dev/a"}})";

TEST(ToolsClientTest, PostsTheBodyWithTheTokenToTheRoute) {
  FakeHTTPServer server({FakeHTTPServer::response(200, std::string(kLink))});
  // The base URL ends in "//", yet the request line below must have a single slash before "v1".
  ToolsClient client(environmentFor(server.port(), "//"), ToolsClient::makeSession());
  const auto artifact = client.shareLink("https://x.dev/a", "x");
  EXPECT_EQ(artifact.url, "https://x.dev/a");
  const auto request = server.requests().at(0);
  EXPECT_TRUE(request.starts_with("POST /v1/share/link HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Authorization: Bearer tok en\r\n"), std::string::npos);
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(request.ends_with(R"({"title":"x","url":"https://x.dev/a"})")) << request;
}

TEST(ToolsClientTest, ErrorRepliesBecomeServerErrors) {
  const std::string longBody(1000, 'x');
  // A JSON "error" text is trimmed and used alone; any other body is appended to the status. A
  // long body is cut: 1000 characters become 300 and an ellipsis.
  const std::vector<std::tuple<int, std::string, std::string>> cases{
      {401, "{\"error\":\"  denied \\n\"}", "denied"},
      {500, "", "Mobrel 返回 HTTP 500"},
      {500, "oops", "Mobrel 返回 HTTP 500：oops"},
      {502, longBody, "Mobrel 返回 HTTP 502：" + std::string(300, 'x') + "…"},
  };
  for (const auto& [status, body, message] : cases) {
    FakeHTTPServer server({FakeHTTPServer::response(status, body)});
    ToolsClient client(environmentFor(server.port()), ToolsClient::makeSession());
    const auto error = callError([&] { client.listShares(); });
    EXPECT_EQ(error, ToolsError::server(status, message));
    EXPECT_EQ(error.exitCode(), 1);
  }
}

TEST(ToolsClientTest, UnreadableRepliesAndTransportFailures) {
  {
    FakeHTTPServer server({FakeHTTPServer::response(200, "{}")});
    ToolsClient client(environmentFor(server.port()), ToolsClient::makeSession());
    // Valid JSON, but without the artifact that a share must return.
    EXPECT_EQ(callError([&] { client.shareFile("/a", std::nullopt); }), ToolsError::invalidResponse("{}"));
  }
  {
    FakeHTTPServer server({FakeHTTPServer::response(200, "")});
    ToolsClient client(environmentFor(server.port()), ToolsClient::makeSession());
    // An empty body is not JSON, so even a call that returns nothing rejects it.
    EXPECT_EQ(callError([&] { client.stopPreview("p"); }).kind(), ToolsError::Case::invalidResponse);
  }
  {
    FakeHTTPServer server({FakeHTTPServer::response(200, "[1]")});
    ToolsClient client(environmentFor(server.port()), ToolsClient::makeSession());
    EXPECT_NO_THROW(client.stopPreview("p"));  // any JSON is an empty reply
  }
  {
    FakeHTTPServer server({"SSH-2.0-OpenSSH\r\n\r\n"});
    ToolsClient client(environmentFor(server.port()), ToolsClient::makeSession());
    EXPECT_EQ(callError([&] { client.listShares(); }), ToolsError::invalidResponse("不是 HTTP 响应"));
  }
  // The inner server only supplies a port number; once its scope ends the listener is closed and
  // connecting is refused.
  std::uint16_t closedPort;
  {
    FakeHTTPServer server({""});
    closedPort = server.port();
  }
  ToolsClient refused(environmentFor(closedPort), ToolsClient::makeSession());
  const auto error = callError([&] { refused.listShares(); });
  EXPECT_EQ(error.kind(), ToolsError::Case::unreachable);
  EXPECT_EQ(error.exitCode(), 1);

  // The server accepts and stays quiet, so the client's 300 ms limit must end the call; in whole
  // seconds that is 0.
  FakeHTTPServer silent({.silent = true});
  ToolsClient slow(environmentFor(silent.port()), ToolsClient::makeSession(), 300ms);
  EXPECT_EQ(callError([&] { slow.listShares(); }), ToolsError::timedOut(0));
}

TEST(ToolsClientTest, TheClientWaitsLongerThanTheServicesHold) {
  // The service answers 504 at 150 s; the client must still be listening then.
  EXPECT_GT(ToolsClient::requestTimeout, std::chrono::seconds(150));
  // The reply comes after 200 ms, well within the 2 s limit, so the 504 arrives as a server error
  // and not as a timeout.
  FakeHTTPServer server({FakeHTTPServer::response(504, R"({"error":"Mobrel 处理超时，请稍后重试"})"), 200ms});
  ToolsClient client(environmentFor(server.port()), ToolsClient::makeSession(), 2s);
  EXPECT_EQ(callError([&] { client.listShares(); }), ToolsError::server(504, "Mobrel 处理超时，请稍后重试"));
}

}  // namespace
}  // namespace mobrel::tools
