// The workspace through a real preview tunnel: the test relay, the agent's tunnel with the
// workspace tunnel handler, and the phone's preview half sealing workspace requests.
#include "MobrelAgentCore/git/tests/git_test_support.hpp"
#include "MobrelAgentCore/previews/tests/preview_test_support.hpp"
#include "MobrelAgentCore/workspace/tests/workspace_test_support.hpp"
#include "MobrelAgentCore/workspace/workspace_endpoints.hpp"
#include "MobrelAgentCore/workspace/workspace_tunnel_handler.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "testing/workspace_phone.hpp"

#include <boost/json.hpp>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using previewtest::Frame;
using testing::kTestTimeout;

// Gives the same key on each call, so the agent's sealing and the phone, which are set up
// separately, can open each other's messages.
protocol::PairKey pairKey() {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(9);
  return protocol::PairKey(raw);
}

using testing::standardBase64;

// Answers every request with a fixed body, standing in for the remote-control server.
class ScreenStandIn final : public PreviewTunnelHandler {
 public:
  explicit ScreenStandIn(std::shared_ptr<PreviewFrameSink> sink) : sink_(std::move(sink)) {}
  // Answers at the request head and ignores the data and end frames that may follow, so a
  // request's body has no effect on the reply.
  kit::Awaitable<void> handle(Frame frame) override {
    if (frame.as<Frame::Request>()) {
      co_await sink_->send(Frame::response(frame.id, 200));
      co_await sink_->send(Frame::data(frame.id, "screen page"));
      co_await sink_->send(Frame::end(frame.id));
    }
  }
  kit::Awaitable<void> shutDown() override { co_return; }

 private:
  std::shared_ptr<PreviewFrameSink> sink_;
};

// Builds both ends around one relay: `sealing` and `endpoints` on the agent's side and `phone` on
// the other, joined by the same agent id and key. `arm` is shared with the endpoints, so the
// status callback sees what an /arm request changed.
class WorkspaceTunnelTest : public gittest::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    // A skip raised in the base SetUp() only returns from that function, so it has to be checked
    // here too; the pointers set below then stay null.
    if (IsSkipped()) return;
    paired = std::make_unique<previewtest::PairedRelay>(io);
    sealing->configure(paired->credentials.agentId, pairKey());
    phone = std::make_unique<testing::WorkspacePhone>(paired->credentials.agentId, pairKey());
    endpoints = std::make_shared<WorkspaceEndpoints>(workspacetest::realParts(
        root, sealing, arm, [this] { return protocol::WorkspaceStatus{.armed = arm->isArmed(), .platform = "linux"}; }));
  }

  std::shared_ptr<PreviewTunnel> makeTunnel(const std::string& previewId) {
    // The tunnel hands its own sink to the factory, so replies go back over the same tunnel.
    // `screenPort` is read through a callback and not copied, which lets a test change it while
    // the tunnel is up. The forwarder ignores the port number, so nothing has to listen on it.
    return paired->tunnel(
        io, previewId, [this](std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
          return WorkspaceTunnelHandler::make({.executor = io.get_executor(),
                                               .sink = std::move(sink),
                                               .routes = endpoints,
                                               .screenPort = [this] { return screenPort; },
                                               .makeForwarder = [](std::uint16_t, std::shared_ptr<PreviewFrameSink> sink) {
                                                 return std::make_shared<ScreenStandIn>(std::move(sink));
                                               }});
        });
  }

  // One sealed POST through the tunnel; the opened reply.
  kit::Awaitable<std::string> post(phone::PreviewPhone& link, std::string_view path, boost::json::value record) {
    const auto sealed = phone->seal(path, record);
    auto response = co_await link.fetch("POST", std::string(path), {{"content-type", "application/json"}}, sealed.body,
                                        kTestTimeout);
    // 200 is expected for refused operations too: a failure such as `locked` travels inside the
    // sealed body, where the caller has to look for it with WorkspaceReply::probe.
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.header("cache-control"), "no-store");
    co_return phone->openReply(response.body, sealed);
  }

  boost::asio::io_context io;
  std::unique_ptr<previewtest::PairedRelay> paired;
  std::shared_ptr<RemoteControlSealing> sealing = std::make_shared<RemoteControlSealing>();
  std::shared_ptr<WorkspaceArm> arm = std::make_shared<WorkspaceArm>();
  std::shared_ptr<WorkspaceEndpoints> endpoints;
  std::unique_ptr<testing::WorkspacePhone> phone;
  std::optional<std::uint16_t> screenPort;
};

TEST_F(WorkspaceTunnelTest, BrowsesReadsAndWritesThroughTheRelayWhichSeesOnlySealedBytes) {
  const auto repo = makeRepository("project", {{"README.md", "# secret project readme\n"}});
  gittest::write(repo / "README.md", "# secret project readme, changed\n");
  // 28 characters plus 300,000 make 300,028 bytes, more than one 262,144-byte reply frame holds.
  const std::string content = "confidential upload payload " + std::string(300'000, 'q');

  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto created = co_await paired->api->createPreview(std::string("操作电脑"), paired->credentials);
    auto tunnel = makeTunnel(created.previewId);
    tunnel->start();
    EXPECT_EQ(co_await tunnel->waitUntilSettled(20), PreviewTunnel::State::connected());
    auto link = co_await phone::PreviewPhone::open(io.get_executor(), paired->phoneLink(created.previewId));

    // Status without a body; a path of the screen service without one gets 404.
    auto status = co_await link->get("/status", kTestTimeout);
    EXPECT_EQ(status.status, 200);
    // The GET carried no sealed request, so the reply is opened with a default Sealed in its
    // place.
    EXPECT_FALSE(protocol::ProtocolJSON::decode<protocol::WorkspaceStatus>(
                     phone->openReply(status.body, testing::WorkspacePhone::Sealed{}))
                     .armed);
    auto page = co_await link->get("/index.html", kTestTimeout);
    EXPECT_EQ(page.status, 404);
    EXPECT_EQ(page.body, "not found");
    EXPECT_EQ(page.header("content-type"), "text/plain; charset=utf-8");
    screenPort = 4242;
    page = co_await link->get("/index.html", kTestTimeout);
    EXPECT_EQ(page.body, "screen page");

    // List with git marks.
    const auto listing = protocol::ProtocolJSON::decode<protocol::WorkspaceListing>(
        co_await post(*link, "/fs/list", boost::json::object{{"path", repo.string()}}));
    EXPECT_EQ(listing.repoRoot, repo.string());
    CO_ASSERT_TRUE(listing.entries.size() == 1u);
    EXPECT_EQ(listing.entries[0].name, "README.md");
    EXPECT_EQ(listing.entries[0].git, "M");

    // A write while disarmed is refused; armed, an upload in two chunks lands.
    EXPECT_EQ(protocol::WorkspaceReply::probe(co_await post(*link, "/fs/write",
                                                            boost::json::object{{"path", (repo / "x.txt").string()},
                                                                                {"content", standardBase64("x")}}))
                  ->code,
              protocol::WorkspaceFailure::Code::locked);
    // Arming is state kept on the agent's side, so this one request covers all the upload steps
    // below.
    co_await post(*link, "/arm", boost::json::object{{"on", true}});
    const auto begun = protocol::ProtocolJSON::decode<protocol::WorkspaceUploadStarted>(co_await post(
        *link, "/fs/upload/begin",
        boost::json::object{{"dir", repo.string()}, {"name", "notes.txt"}, {"size", static_cast<std::int64_t>(content.size())}}));
    // 300,028 / 2 = 150,014: the first chunk holds bytes 0 to 150,013 and the second starts at
    // offset 150,014, exactly where the first stopped. Base64 makes each about 200,000 characters
    // long.
    const auto half = content.size() / 2;
    co_await post(*link, "/fs/upload/chunk",
                  boost::json::object{{"uploadId", begun.uploadId}, {"offset", 0}, {"bytes", standardBase64(content.substr(0, half))}});
    co_await post(*link, "/fs/upload/chunk",
                  boost::json::object{{"uploadId", begun.uploadId},
                                      {"offset", static_cast<std::int64_t>(half)},
                                      {"bytes", standardBase64(content.substr(half))}});
    const auto committed = protocol::ProtocolJSON::decode<protocol::WorkspaceCommitted>(
        co_await post(*link, "/fs/upload/commit", boost::json::object{{"uploadId", begun.uploadId}}));
    EXPECT_EQ(committed.path, (repo / "notes.txt").string());
    // Read straight from disk, so the upload is checked without relying on /fs/read, which comes
    // next.
    EXPECT_EQ(gittest::read(repo / "notes.txt"), content);

    // Read it back as a sealed stream.
    const auto readRequest = phone->seal("/fs/read", boost::json::object{{"path", committed.path}});
    // Not sent through post(), which expects a JSON reply; this answer is a sealed stream and
    // needs openReadStream().
    auto streamed = co_await link->fetch("POST", "/fs/read", {}, readRequest.body, kTestTimeout);
    EXPECT_EQ(streamed.header("content-type"), "application/octet-stream");
    EXPECT_TRUE(streamed.ended);
    const auto read = phone->openReadStream(streamed.body, readRequest);
    EXPECT_EQ(read.content, content);
    // The real type sits inside the sealed header, while the outer content type, which the relay
    // handles, says only octet-stream.
    EXPECT_EQ(read.header.contentType, "text/plain");

    // Terminal sockets are refused without terminals.
    const auto socketId = link->newId();
    co_await link->send(Frame::webSocketOpen(socketId, "/term/attach?id=a&cn=b"));
    const auto closed = co_await link->next(socketId, kTestTimeout);
    const auto* close = closed.as<Frame::WebSocketClose>();
    CO_ASSERT_TRUE(close != nullptr);
    EXPECT_EQ(close->code, 1011);
    EXPECT_EQ(close->reason, "not supported");

    co_await link->shutDown();
    co_await tunnel->stop();
  });

  const auto relayed = paired->relay.traffic();
  std::size_t total = 0;
  for (const auto& traffic : relayed) total += traffic.bytes.size();
  // Keeps the search below from passing on nothing: an empty recording would hold none of the
  // texts either.
  EXPECT_GT(total, content.size());  // the upload and the read crossed it, sealed
  for (const auto& traffic : relayed) {
    for (const auto* secret : {"confidential upload payload", "secret project readme", "notes.txt", "README.md"}) {
      EXPECT_EQ(traffic.bytes.find(secret), std::string::npos) << "the relay saw \"" << secret << "\"";
    }
  }
}

// Case by case: "%2B" decodes to "+"; an empty path becomes "/" and a key without "=" gets an
// empty value; of two values for x the later one, "2", wins; "%zz" is no valid escape, so that
// pair is dropped while the path stays; without a "?" the query is empty.
TEST_F(WorkspaceTunnelTest, SplitsTargetsIntoPathAndDecodedQuery) {
  struct Case {
    std::string target, path;
    std::map<std::string, std::string> query;
  };
  const std::vector<Case> cases = {
      {"/term/attach?id=a%2Bb&cn=c", "/term/attach", {{"id", "a+b"}, {"cn", "c"}}},
      {"?x", "/", {{"x", ""}}},
      {"/a?x=1&x=2", "/a", {{"x", "2"}}},
      {"/a?x=%zz", "/a", {}},
      {"/plain", "/plain", {}},
  };
  for (const auto& c : cases) {
    const auto [path, query] = WorkspaceTunnelHandler::splitTarget(c.target);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
