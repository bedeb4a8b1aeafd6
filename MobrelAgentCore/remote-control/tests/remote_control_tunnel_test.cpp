// The screen from the phone's side, end to end through the relay's preview tunnel: the test
// relay, the agent's tunnel with the workspace tunnel handler and its forwarder, the
// remote-control server on the real X display (Xvfb, MIT-SHM, libx264, XTest, AT-SPI), and the
// phone's preview half sealing requests and opening the stream's blocks.
#include "MobrelAgentCore/previews/local_http_forwarder.hpp"
#include "MobrelAgentCore/previews/tests/preview_test_support.hpp"
#include "MobrelAgentCore/remote-control/remote_control_server.hpp"
#include "MobrelAgentCore/workspace/workspace_blocking_executor.hpp"
#include "MobrelAgentCore/workspace/workspace_endpoints.hpp"
#include "MobrelAgentCore/workspace/workspace_tunnel_handler.hpp"
#include "MobrelProtocol/workspace_records.hpp"
#include "platform/accessibility.hpp"
#include "testing/process_run.hpp"
#include "testing/screen_test_support.hpp"
#include "testing/workspace_phone.hpp"
#include "testing/x_session.hpp"

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using previewtest::Frame;
using testing::kTestTimeout;
using namespace std::chrono_literals;

protocol::PairKey pairKey() {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(5);
  return protocol::PairKey(raw);
}

TEST(RemoteControlThroughTheTunnel, ThePhoneWatchesTheScreenAndClicksAButton) {
  std::string why;
  auto x = testing::XSession::start({.width = 1280, .height = 720}, &why);
  if (!x) GTEST_SKIP() << why;
  ASSERT_EQ(x->run("xsetroot", {"-solid", "#3060A0"}).status, 0);
  auto zenity = x->launch("zenity", {"--question", "--title=Mobrel test", "--text=Go?"});
  ASSERT_TRUE(x->waitForWindow("Mobrel test", kTestTimeout));
  const auto found = testing::waitForButtonFrame("Yes", kTestTimeout);
  ASSERT_TRUE(found) << "zenity's Yes button in the accessibility tree";
  const auto frame = *found;

  boost::asio::io_context io;
  // Before `io` goes, remote control's blocking thread lets go of it.
  struct DrainBlockingWork {
    ~DrainBlockingWork() { RemoteControlServer::waitForBlockingWork(); }
  } drain;
  previewtest::PairedRelay paired(io);
  auto sealing = std::make_shared<RemoteControlSealing>();
  sealing->configure(paired.credentials.agentId, pairKey());
  auto arm = std::make_shared<WorkspaceArm>();
  testing::WorkspacePhone phone(paired.credentials.agentId, pairKey());
  auto server = makeDesktopRemoteControlServer(io.get_executor(), sealing, arm);
  auto endpoints = std::make_shared<WorkspaceEndpoints>(WorkspaceEndpoints::Parts{
      .sealing = sealing,
      .arm = arm,
      .files = WorkspaceFiles(WorkspaceFiles::xdgTrasher("/nonexistent")),
      .uploads = std::make_shared<WorkspaceUploads>(),
      .executor = std::make_shared<WorkspaceBlockingExecutor>(),
      .status = [&]() -> kit::Awaitable<protocol::WorkspaceStatus> {
        co_return protocol::WorkspaceStatus{.armed = arm->isArmed(), .platform = "linux"};
      }});
  std::vector<protocol::Bytes> packets;

  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    auto port = co_await server->start();
    const auto created = co_await paired.api->createPreview(std::string("操作电脑"), paired.credentials);
    PreviewTunnel::Options options;
    options.previewId = created.previewId;
    options.expiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
    auto api = paired.api;
    auto credentials = paired.credentials;
    auto previewId = created.previewId;
    options.endpoint = [api, credentials, previewId]() -> kit::Awaitable<std::optional<PreviewTunnelEndpoint>> {
      co_return api->tunnelEndpoint(previewId, credentials);
    };
    options.transport = paired.transport;
    options.clock = kit::RealClock::shared();
    options.makeHandler = [&](std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
      return WorkspaceTunnelHandler::make(
          {.executor = io.get_executor(),
           .sink = std::move(sink),
           .routes = endpoints,
           .screenPort = [server] { return server->port(); },
           .makeForwarder = [&io](std::uint16_t p, std::shared_ptr<PreviewFrameSink> s) -> std::shared_ptr<PreviewTunnelHandler> {
             return LocalHTTPForwarder::create(io.get_executor(), p, std::move(s));
           }});
    };
    auto tunnel = PreviewTunnel::create(io.get_executor(), std::move(options));
    tunnel->start();
    EXPECT_EQ(co_await tunnel->waitUntilSettled(20), PreviewTunnel::State::connected());
    auto link = co_await phone::PreviewPhone::open(io.get_executor(), paired.phoneLink(created.previewId));
    EXPECT_NE(port, 0);

    // The screen, sealed for this viewer only.
    const auto request = phone.seal("/stream", boost::json::object{});
    const std::string sealedText(boost::json::parse(request.body).at("sealed").as_string());
    const auto id = link->newId();
    co_await link->send(Frame::request(id, "GET", "/stream?sealed=" + sealedText + "&w=640&fps=10"));
    co_await link->send(Frame::end(id));
    auto head = co_await link->next(id, kTestTimeout);
    const auto* response = head.as<Frame::Response>();
    EXPECT_TRUE(response && response->status == 200);
    protocol::Bytes buffer;
    std::vector<protocol::Bytes> blocks;
    while (blocks.size() < 6) {
      auto next = co_await link->next(id, kTestTimeout);
      const auto* data = next.as<Frame::Data>();
      if (!data) break;
      buffer.insert(buffer.end(), data->payload.begin(), data->payload.end());
      for (auto& block : protocol::WorkspacePacket::drainBlocks(buffer)) blocks.push_back(std::move(block));
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) packets.push_back(phone.openPart(blocks[i], request, static_cast<std::int64_t>(i)));
    co_await link->send(Frame::abort(id));

    // Arm through the workspace's own route, then click the button through the server's.
    const auto armOn = phone.seal("/arm", boost::json::object{{"on", true}});
    auto armed = co_await link->fetch("POST", "/arm", {{"content-type", "application/json"}}, armOn.body, kTestTimeout);
    EXPECT_EQ(armed.status, 200) << armed.body;
    const auto click = phone.seal("/click", boost::json::object{{"x", frame.x + frame.width / 2}, {"y", frame.y + frame.height / 2}});
    auto clicked = co_await link->fetch("POST", "/click", {{"content-type", "application/json"}}, click.body, kTestTimeout);
    EXPECT_EQ(clicked.status, 200) << clicked.body;
    auto focus = boost::json::parse(phone.openReply(clicked.body, click));
    EXPECT_EQ(focus.at("trusted"), true);

    co_await link->shutDown();
    co_await tunnel->stop();
    co_await server->stop();
  });

  EXPECT_TRUE(testing::exitsWith(*zenity, 0, kTestTimeout))
      << "the click did not press Yes";

  ASSERT_GE(packets.size(), 6u);
  EXPECT_EQ(packets[0].at(0), 0);
  EXPECT_EQ(packets[1].at(0), 1);
  auto stream = testing::annexBFromPackets(packets);
  auto file = std::filesystem::temp_directory_path() / ("mobrel-tunnel-" + std::to_string(::getpid()) + ".h264");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  auto pixel = testing::runProcess({"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-vf", "crop=2:2:10:10", "-f",
                                    "rawvideo", "-pix_fmt", "bgra", "-"},
                                   {"PATH=/usr/bin:/bin"});
  auto probe = testing::runProcess({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames,width,height",
                                    "-of", "default=noprint_wrappers=1", file.string()},
                                   {"PATH=/usr/bin:/bin"});
  std::filesystem::remove(file);
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("width=640"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("nb_read_frames=" + std::to_string(packets.size() - 1)), std::string::npos) << probe.out;
  ASSERT_EQ(pixel.out.size(), 16u) << pixel.err;
  EXPECT_NEAR(static_cast<std::uint8_t>(pixel.out[0]), 0xA0, 8) << "the decoded picture is the root colour";
  EXPECT_NEAR(static_cast<std::uint8_t>(pixel.out[2]), 0x30, 8);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
