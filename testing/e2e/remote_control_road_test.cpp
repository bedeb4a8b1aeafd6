// Remote control end to end: mobrel-agent as a real process on a private X display, the test
// relay and the test phone. The phone switches remote control on, opens the workspace preview
// through the relay, watches the screen (sealed blocks, decoded by ffmpeg to the display's
// picture) and clicks a real GTK button.
#include "testing/e2e/road_fixture.hpp"

#include "MobrelAgentCore/previews/preview_tunnel_frame.hpp"
#include "MobrelProtocol/workspace_records.hpp"
#include "platform/accessibility.hpp"
#include "testing/phone/preview_phone.hpp"
#include "testing/process_run.hpp"
#include "testing/screen_test_support.hpp"
#include "testing/workspace_phone.hpp"
#include "testing/x_session.hpp"

#include <boost/json.hpp>

#include <fstream>

namespace mobrel::e2e {
namespace {

using Frame = core::PreviewTunnelFrame;
using mobrel::testing::kTestTimeout;

class RemoteControlRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    std::string why;
    x = mobrel::testing::XSession::start({.width = 1280, .height = 720}, &why);
    if (!x) GTEST_SKIP() << why;
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    extraAgentEnvironment["DISPLAY"] = x->display();
    extraAgentEnvironment["DBUS_SESSION_BUS_ADDRESS"] = x->busAddress();
    extraAgentEnvironment["XDG_RUNTIME_DIR"] = std::getenv("XDG_RUNTIME_DIR");
    // The relay's preview endpoint takes the preview's id and title in the clear.
    extraRelayMembers = {"previewId", "title"};
    // The display and the bus go once the agent has ended, before the leftover check.
    afterAgentExit = [this] { x.reset(); };
  }
  void TearDown() override {
    if (x || afterAgentExit) RoadTest::TearDown();
    x.reset();
  }
  std::unique_ptr<mobrel::testing::XSession> x;
};

TEST_F(RemoteControlRoadTest, ThePhoneWatchesTheScreenAndClicksAButton) {
  ASSERT_EQ(x->run("xsetroot", {"-solid", "#3060A0"}).status, 0);
  auto zenity = x->launch("zenity", {"--question", "--title=Mobrel test", "--text=Go?"});
  ASSERT_TRUE(x->waitForWindow("Mobrel test", kTestTimeout));
  const auto frame = mobrel::testing::waitForButtonFrame("Yes", mobrel::testing::kTestTimeout);
  ASSERT_TRUE(frame) << "no Yes button on the display";
  const auto button = *frame;

  pairAndStartAgent();
  const auto& started = resultOf(send(phone->command(protocol::CommandRemoteControl{.enabled = true})));
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  ASSERT_TRUE(started.artifactId);
  const auto previewId = *started.artifactId;
  const auto& pairing = phone->pairing();
  mobrel::testing::WorkspacePhone sealer(pairing.agentId, pairing.key());

  auto link = openPreviewLink(previewId);
  const auto packets = watchScreen(*link, sealer, 6, 640);
  onIo<bool>([&]() -> kit::Awaitable<bool> {
    // The page itself comes through the tunnel in the clear; everything it then sends is sealed.
    auto page = co_await link->get("/", kTestTimeout);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>远程操作</title>"), std::string::npos);
    const auto armOn = sealer.seal("/arm", boost::json::object{{"on", true}});
    auto armed = co_await link->fetch("POST", "/arm", {{"content-type", "application/json"}}, armOn.body, kTestTimeout);
    EXPECT_EQ(armed.status, 200) << armed.body;
    const auto click = sealer.seal(
        "/click", boost::json::object{{"x", button.x + button.width / 2}, {"y", button.y + button.height / 2}});
    auto clicked = co_await link->fetch("POST", "/click", {{"content-type", "application/json"}}, click.body, kTestTimeout);
    EXPECT_EQ(clicked.status, 200) << clicked.body;
    co_await link->shutDown();
    co_return true;
  }, 2 * kTestTimeout);

  EXPECT_TRUE(mobrel::testing::XSession::waitUntil(
      [&] {
        auto status = zenity->tryReap();
        return status && status->kind == kit::ExitStatus::Kind::exited && status->value == 0;
      },
      kTestTimeout))
      << "the phone's click did not press Yes";

  ASSERT_GE(packets.size(), 6u);
  ASSERT_EQ(packets[0].at(0), 0) << "parameter sets first";
  EXPECT_EQ(packets[1].at(0), 1) << "then a key frame";
  const auto stream = mobrel::testing::annexBFromPackets(packets);
  const auto file = root / "screen.h264";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  auto probe = mobrel::testing::runProcess({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                            "stream=nb_read_frames,width", "-of", "default=noprint_wrappers=1", file.string()},
                                           {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("width=640"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("nb_read_frames=" + std::to_string(packets.size() - 1)), std::string::npos) << probe.out;
  auto pixel = mobrel::testing::runProcess({"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-vf",
                                            "crop=2:2:10:10", "-f", "rawvideo", "-pix_fmt", "bgra", "-"},
                                           {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(pixel.out.size(), 16u) << pixel.err;
  EXPECT_NEAR(static_cast<std::uint8_t>(pixel.out[0]), 0xA0, 8) << "the phone sees the display's own colour";
  EXPECT_NEAR(static_cast<std::uint8_t>(pixel.out[2]), 0x30, 8);
}

}  // namespace
}  // namespace mobrel::e2e
