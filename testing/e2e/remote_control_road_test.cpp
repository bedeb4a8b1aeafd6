// Remote control end to end: mobrel-agent as a real process on a private X display, the test
// relay and the test phone. The phone switches remote control on, opens the workspace preview
// through the relay, watches the screen (sealed blocks, decoded by ffmpeg to the display's
// picture) and clicks a real GTK button; it lists a window's elements, scrolls, drags and
// presses a button; Chromium shows the page through the relay and its tap presses a button;
// the phone's command line saves a frame of the screen as a PNG that shows the display's
// picture, and says plainly when there is nothing to show.
#include "testing/e2e/road_fixture.hpp"

#include "MobrelAgentCore/previews/preview_tunnel_frame.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/workspace_records.hpp"
#include "platform/accessibility.hpp"
#include "testing/phone/preview_phone.hpp"
#include "testing/phone/preview_web_view.hpp"
#include "testing/process_run.hpp"
#include "testing/remote_page_driver.hpp"
#include "testing/screen_test_support.hpp"
#include "testing/workspace_phone.hpp"
#include "testing/x_pointer_log.hpp"
#include "testing/x_session.hpp"

#include <boost/json.hpp>

#include <array>
#include <fstream>
#include <tuple>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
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

  EXPECT_TRUE(mobrel::testing::exitsWith(*zenity, 0, kTestTimeout))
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

// The page's other gestures, as the page sends them, through mobrel-agent: the window's element
// list and a press on one of its buttons, wheel notches for a swipe, and a drag, each seen
// arriving on the display (zenity at the top left, xev's window on the right half).
TEST_F(RemoteControlRoadTest, ThePhoneListsTheWindowsElementsScrollsDragsAndPressesAButton) {
  auto zenity = x->launch("zenity", {"--question", "--title=Mobrel test", "--text=Go?"});
  ASSERT_TRUE(x->waitForWindow("Mobrel test", kTestTimeout));
  ASSERT_TRUE(mobrel::testing::waitForButtonFrame("Yes", kTestTimeout)) << "no Yes button on the display";
  std::string why;
  auto pointer = mobrel::testing::XPointerLog::start(*x, "640x720+640+0", kTestTimeout, &why);
  ASSERT_TRUE(pointer) << why;

  pairAndStartAgent();
  const auto previewId = startRemoteControl();
  const auto& pairing = phone->pairing();
  mobrel::testing::WorkspacePhone sealer(pairing.agentId, pairing.key());
  auto link = openPreviewLink(previewId);

  const auto elementsRequest = sealer.seal("/elements");
  const auto elements = onIo<phone::PreviewPhone::Response>([&]() -> kit::Awaitable<phone::PreviewPhone::Response> {
    const std::string sealedText(boost::json::parse(elementsRequest.body).at("sealed").as_string());
    co_return co_await link->get("/elements?sealed=" + sealedText, kTestTimeout);
  });
  ASSERT_EQ(elements.status, 200) << elements.body;
  const auto window = boost::json::parse(sealer.openReply(elements.body, elementsRequest)).as_object();
  EXPECT_EQ(window.at("trusted"), true);
  EXPECT_EQ(window.at("title"), "Mobrel test");
  std::optional<boost::json::object> yes;
  for (const auto& element : window.at("elements").as_array()) {
    if (element.at("role") == "AXButton" && element.at("label") == "Yes") yes = element.as_object();
  }
  ASSERT_TRUE(yes) << window;

  EXPECT_NE(postSealed(*link, sealer, "/arm", boost::json::object{{"on", true}}), "");
  // A swipe of 80 points up: two notches of the wheel down where it started.
  EXPECT_NE(postSealed(*link, sealer, "/scroll",
                       boost::json::object{{"x", 960}, {"y", 360}, {"dx", 0}, {"dy", -80}, {"mods", ""}}),
            "");
  EXPECT_NE(postSealed(*link, sealer, "/drag",
                       boost::json::object{{"x1", 700}, {"y1", 100}, {"x2", 1200}, {"y2", 600}, {"mods", ""}}),
            "");
  using Kind = mobrel::testing::XPointerLog::Event::Kind;
  struct Expected {
    Kind kind;
    int button, x, y;
  };
  const std::vector<Expected> expected{{Kind::press, 5, 960, 360},  {Kind::release, 5, 960, 360},
                                       {Kind::press, 5, 960, 360},  {Kind::release, 5, 960, 360},
                                       {Kind::press, 1, 700, 100},  {Kind::release, 1, 1200, 600}};
  const std::vector<int> buttons{1, 2, 3, 4, 5, 6, 7};
  pointer->waitUntil([&](const auto& events) { return buttonEvents(events, buttons).size() >= expected.size(); },
                     kTestTimeout);
  const auto seen = buttonEvents(pointer->events(), buttons);
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(seen[i].kind, expected[i].kind);
    EXPECT_EQ(seen[i].button, expected[i].button);
    EXPECT_EQ(seen[i].x, expected[i].x);
    EXPECT_EQ(seen[i].y, expected[i].y);
  }

  const auto pressed = postSealed(*link, sealer, "/press", boost::json::object{{"x", yes->at("x")}, {"y", yes->at("y")}});
  ASSERT_NE(pressed, "");
  EXPECT_EQ(boost::json::parse(pressed).at("method"), "pressed");
  EXPECT_TRUE(mobrel::testing::exitsWith(*zenity, 0, kTestTimeout))
      << "the phone's press did not press Yes";
  closePreviewLink(link);
}

// The remote-control page as the phone app shows it: Chromium loads it from the workspace
// preview through the relay (the test phone's web view carries each request through the
// tunnel), with the pairing's remote-control key injected. Its status and arming come from the
// workspace endpoints, its picture from the sealed stream, and its tap presses a real button.
TEST_F(RemoteControlRoadTest, ThePageInABrowserThroughTheRelayShowsTheScreenAndItsTapPressesAButton) {
  ASSERT_EQ(x->run("xsetroot", {"-solid", "#3060A0"}).status, 0);
  auto zenity = x->launch("zenity", {"--question", "--title=Mobrel test", "--text=Go?"});
  ASSERT_TRUE(x->waitForWindow("Mobrel test", kTestTimeout));
  const auto frame = mobrel::testing::waitForButtonFrame("Yes", kTestTimeout);
  ASSERT_TRUE(frame) << "no Yes button on the display";
  const auto button = *frame;

  pairAndStartAgent();
  const auto previewId = startRemoteControl();
  const auto& pairing = phone->pairing();
  auto link = openPreviewLink(previewId);
  phone::PreviewWebView webView(io.get_executor(), link);
  const auto purposeKey = pairing.key().key(protocol::PairKey::Purpose::remoteControl);

  auto result = mobrel::testing::runRemotePageDriver(
      MOBREL_SOURCE_DIR, "drive_page.mjs",
      {{"url", "http://127.0.0.1:" + std::to_string(webView.port()) + "/"},
       {"key", protocol::Base64URL::encode(protocol::ByteView(purposeKey))},
       {"agentId", pairing.agentId},
       {"click", {{"x", button.x + button.width / 2}, {"y", button.y + button.height / 2}}}});
  webView.close();
  closePreviewLink(link);
  if (result.contains("missing")) GTEST_SKIP() << result.at("missing");
  ASSERT_FALSE(result.contains("error")) << result.at("error");
  EXPECT_EQ(result.at("canvas"), (boost::json::object{{"width", 1280}, {"height", 720}}));
  const auto& pixel = result.at("pixel").as_array();
  EXPECT_NEAR(pixel.at(0).to_number<int>(), 0x30, 10) << "the page draws the display's own colour";
  EXPECT_NEAR(pixel.at(1).to_number<int>(), 0x60, 10);
  EXPECT_NEAR(pixel.at(2).to_number<int>(), 0xA0, 10);
  EXPECT_EQ(result.at("pill"), "输入已锁定") << "the page read the workspace's status";
  EXPECT_EQ(result.at("armedPill"), "已解锁");
  EXPECT_EQ(result.at("typeLog"), "已输入 5 个字符");
  EXPECT_TRUE(mobrel::testing::exitsWith(*zenity, 0, kTestTimeout))
      << "the page's tap did not press Yes; the page logged " << result.at("clickLog");
}

// The phone's pairing in a state file of its own, for the command-line phone.
std::string handOverPairing(const phone::PhonePairing& pairing, const fs::path& root) {
  const std::string state = (root / "tool-phone" / "pairing.json").string();
  pairing.save(state);
  return state;
}

// One pixel of a picture file, as ffmpeg reads it: red, green, blue.
std::array<int, 3> pixelAt(const fs::path& picture, int x, int y) {
  auto run = mobrel::testing::runProcess({"ffmpeg", "-v", "error", "-i", picture.string(), "-vf",
                                          "crop=1:1:" + std::to_string(x) + ":" + std::to_string(y), "-f", "rawvideo",
                                          "-pix_fmt", "rgb24", "-"},
                                         {"PATH=/usr/bin:/bin"});
  if (run.out.size() != 3) return {-1, -1, -1};
  return {static_cast<std::uint8_t>(run.out[0]), static_cast<std::uint8_t>(run.out[1]), static_cast<std::uint8_t>(run.out[2])};
}

// The width and height a PNG file's header gives (0, 0 for a file that is no PNG).
std::pair<std::uint32_t, std::uint32_t> pngSize(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 24> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  static constexpr std::array<unsigned char, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!in || !std::equal(signature.begin(), signature.end(), head.begin())) return {0, 0};
  auto word = [&](std::size_t at) {
    return (std::uint32_t{head[at]} << 24) | (std::uint32_t{head[at + 1]} << 16) | (std::uint32_t{head[at + 2]} << 8) | head[at + 3];
  };
  return {word(16), word(20)};
}

TEST_F(RemoteControlRoadTest, ThePhoneToolSavesAFrameOfTheScreenAsAPNG) {
  // The root window tiled with a 640-pixel bitmap: bands 320 pixels wide, blue, orange, blue,
  // orange from the left, so the saved frame shows where things are, not only a colour.
  const auto bitmap = root / "bands.xbm";
  {
    std::ofstream xbm(bitmap);
    // One value a line: Xlib's reader takes the opening line apart on its own.
    xbm << "#define bands_width 640\n#define bands_height 8\nstatic unsigned char bands_bits[] = {\n";
    for (int row = 0; row < 8; ++row) {
      for (int byte = 0; byte < 80; ++byte) xbm << (row || byte ? ",\n" : "") << (byte < 40 ? "0xff" : "0x00");
    }
    xbm << "};\n";
  }
  ASSERT_EQ(x->run("xsetroot", {"-bitmap", bitmap.string(), "-fg", "#3060A0", "-bg", "#C08020"}).status, 0);

  pairAndStartAgent();
  const std::string state = handOverPairing(phone->pairing(), root);
  const auto picture = root / "shot.png";
  const auto shot = runPhoneTool({"--state", state, "screen", "--out", picture.string()});
  ASSERT_EQ(shot.status, 0) << shot.out;
  // One JSON line: the file and the picture's size.
  const auto said = boost::json::parse(shot.out.substr(0, shot.out.find('\n')));
  EXPECT_EQ(said, (boost::json::value{{"screen", picture.string()}, {"width", 1280}, {"height", 720}})) << shot.out;
  EXPECT_EQ(pngSize(picture), std::make_pair(1280u, 720u));
  const std::array<int, 3> blue{0x30, 0x60, 0xA0}, orange{0xC0, 0x80, 0x20};
  for (const auto& [px, py, colour] : {std::tuple{160, 100, blue}, std::tuple{480, 360, orange},
                                       std::tuple{800, 600, blue}, std::tuple{1120, 40, orange}}) {
    const auto seen = pixelAt(picture, px, py);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(seen[c], colour[c], 10) << "at " << px << "," << py << " channel " << c;
  }

  // A display the computer does not have is named, with the ones it has; nothing is written.
  const auto elsewhere = root / "elsewhere.png";
  const auto missing = runPhoneTool({"--state", state, "screen", "--display", "7", "--out", elsewhere.string()});
  EXPECT_EQ(missing.status, 1) << missing.out;
  EXPECT_NE(missing.out.find("the computer has no display 7; its displays: 1 (1280x720)"), std::string::npos) << missing.out;
  EXPECT_FALSE(fs::exists(elsewhere));
}

// The agent started without an X display: the phone's screen command says so instead of
// waiting for frames that never come.
class ScreenWithoutDisplayRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    extraRelayMembers = {"previewId", "title"};
  }
};

TEST_F(ScreenWithoutDisplayRoadTest, ThePhoneToolSaysThereIsNoDisplay) {
  pairAndStartAgent();
  const std::string state = handOverPairing(phone->pairing(), root);
  const auto picture = root / "shot.png";
  const auto shot = runPhoneTool({"--state", state, "screen", "--out", picture.string()});
  EXPECT_EQ(shot.status, 1) << shot.out;
  EXPECT_NE(shot.out.find("the computer has no display to capture"), std::string::npos) << shot.out;
  EXPECT_FALSE(fs::exists(picture));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
