/*
 * Checks the relay's HTTP calls for creating and deleting previews, and the tunnel address built
 * from the credentials. The fixture tests send real requests to the loopback relay and compare its
 * log, or make it fail and look at the error that comes out. The endpoint and id tests need no
 * relay and no event loop.
 */
#include "MobrelAgentCore/previews/tests/preview_test_support.hpp"

#include "MobrelProtocol/protocol_version.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace mobrel::core::previewtest {
namespace MOBREL_UNITY_ID {

class PreviewRelayAPITest : public ::testing::Test {
 protected:
  PreviewRelayAPITest() : paired(io) {}

  // Returns copies of the logged requests whose target contains the previews path, in log order,
  // so anything else the relay received does not shift the indexes.
  std::vector<testing::TestRelay::Request> previewRequests() const {
    std::vector<testing::TestRelay::Request> out;
    for (auto& request : paired.relay.requests()) {
      if (request.target.find("/agent/previews") != std::string::npos) out.push_back(request);
    }
    return out;
  }

  boost::asio::io_context io;
  PairedRelay paired;
};

TEST_F(PreviewRelayAPITest, CreatesWithOrWithoutTitleAndDeletes) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    auto untitled = co_await paired.api->createPreview(std::nullopt, paired.credentials);
    auto titled = co_await paired.api->createPreview(std::string("My/site"), paired.credentials);
    EXPECT_TRUE(isValidPreviewId(untitled.previewId));
    EXPECT_EQ(titled.expiresAt, "2099-01-01T00:00:00Z");
    auto requests = previewRequests();
    CO_ASSERT_TRUE(requests.size() == 2);
    EXPECT_EQ(requests[0].method, "POST");
    // A missing title is left out of the object, not sent as null or as an empty string.
    EXPECT_EQ(requests[0].body, "{}");
    // The slash must arrive unescaped, which some JSON writers would not do.
    EXPECT_EQ(requests[1].body, R"({"title":"My/site"})");
    EXPECT_EQ(requests[1].headers["content-type"], "application/json");
    EXPECT_EQ(requests[1].headers["authorization"], "Bearer " + paired.credentials.agentToken);

    co_await paired.api->deletePreview(titled.previewId, paired.credentials);
    EXPECT_EQ(paired.relay.previewIds(paired.credentials.agentId), std::vector<std::string>{untitled.previewId});
    co_await paired.api->deletePreview(titled.previewId, paired.credentials);  // 404 counts as deleted
    const auto before = previewRequests().size();
    // Neither id is valid, and as part of a path one would add a segment and the other would step
    // up a level. The call returns without an error and without sending a request.
    co_await paired.api->deletePreview("a/b", paired.credentials);
    co_await paired.api->deletePreview("..", paired.credentials);
    EXPECT_EQ(previewRequests().size(), before);
  });
}

TEST_F(PreviewRelayAPITest, RefusalsCarryStatusAndBodyText) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    paired.relay.failRequests(429, 1, "/agent/previews");
    try {
      co_await paired.api->createPreview(std::nullopt, paired.credentials);
      // Without this line a call that wrongly succeeds would let the test pass.
      ADD_FAILURE() << "no error";
    } catch (const RelayAPIError& error) {
      EXPECT_EQ(error.status(), 429);
      EXPECT_EQ(error.body(), "injected failure");
    }
    auto created = co_await paired.api->createPreview(std::nullopt, paired.credentials);
    // Set after the creation above, since this single failure names no path and the next request
    // would use it up. Unlike 404, a 500 on deletion is an error.
    paired.relay.failRequests(500, 1);
    try {
      co_await paired.api->deletePreview(created.previewId, paired.credentials);
      ADD_FAILURE() << "no error";
    } catch (const RelayAPIError& error) {
      EXPECT_EQ(error.status(), 500);
    }
    // The relay now states a version the client does not accept, which is reported as its own
    // error type and not as a refused request.
    paired.relay.setProtocolVersion("2.9");
    try {
      co_await paired.api->createPreview(std::nullopt, paired.credentials);
      ADD_FAILURE() << "no error";
    } catch (const protocol::ProtocolIncompatibilityError&) {
    }
  });
}

TEST_F(PreviewRelayAPITest, ARelayThatNeverAnswersTimesOut) {
  // Accepts connections and reads nothing: the request hangs until the bound.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  // Keeps the accepted sockets open. If they were destroyed, the connection would close and the
  // request would end early instead of timing out.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held;
  // Each accept starts the next one through this function, captured by reference, so it must
  // outlive the pending handler. Closing the acceptor delivers an error, which ends the chain.
  std::function<void()> acceptNext = [&]() {
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    silent.async_accept(*socket, [&, socket](boost::system::error_code ec) {
      if (ec) return;
      held.push_back(socket);
      acceptNext();
    });
  };
  acceptNext();
  auto credentials = paired.credentials;
  credentials.relayURL = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  paired.api->requestTimeout = std::chrono::milliseconds(300);
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // The first round creates and the second deletes, so both calls are held to the timeout.
    for (int call = 0; call < 2; ++call) {
      const auto started = std::chrono::steady_clock::now();
      try {
        if (call == 0) co_await paired.api->createPreview(std::nullopt, credentials);
        else co_await paired.api->deletePreview("pv-1", credentials);
        ADD_FAILURE() << "no error";
      } catch (const RelayAPIError& error) {
        // Status 0 marks a failure in which no HTTP answer arrived.
        EXPECT_EQ(error.status(), 0);
        EXPECT_EQ(error.body(), "timed out");
      }
      // Far above the 300 ms bound, so a slow machine still passes while a hanging request does
      // not.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    silent.close();
  });
}

TEST(PreviewRelayEndpoint, SchemeAndPath) {
  // Building an endpoint is pure string work, so a null session is enough.
  RelayPreviewAPI api(std::shared_ptr<RelayHTTPSession>{});
  RelayCredentials credentials;
  credentials.agentId = "agent-1";
  credentials.agentToken = "t";
  // The trailing slash must not be doubled and the base path must be kept: "/base/" gives
  // "/base/agent/previews/...".
  credentials.relayURL = "http://127.0.0.1:8080/base/";
  auto endpoint = api.tunnelEndpoint("pv-1", credentials);
  EXPECT_EQ(endpoint.url, "ws://127.0.0.1:8080/base/agent/previews/pv-1/tunnel");
  EXPECT_EQ(endpoint.headers.at("Authorization"), "Bearer t");
  credentials.relayURL = "https://relay.example";
  EXPECT_EQ(api.tunnelEndpoint("pv-1", credentials).url, "wss://relay.example/agent/previews/pv-1/tunnel");
  // The scheme comparison is case-sensitive: lower-case "http" gives ws, while this spelling is
  // treated like https and gives wss.
  credentials.relayURL = "HTTP://relay.example";
  EXPECT_EQ(api.tunnelEndpoint("pv-1", credentials).url.substr(0, 6), "wss://");
}

TEST(PreviewRelayEndpoint, ValidPreviewIds) {
  // 64 characters is the longest id accepted; 65 is refused below. Letters, digits, "-" and "_"
  // pass, while a slash or a dot does not.
  EXPECT_TRUE(isValidPreviewId(std::string(64, 'a')));
  EXPECT_TRUE(isValidPreviewId("A-z_09"));
  EXPECT_FALSE(isValidPreviewId(std::string(65, 'a')));
  EXPECT_FALSE(isValidPreviewId(""));
  EXPECT_FALSE(isValidPreviewId("a/b"));
  EXPECT_FALSE(isValidPreviewId("a.b"));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core::previewtest
