// The remote-control web page in headless Chromium, served by the remote-control server on a
// real X display (Xvfb, libx264, XTest, AT-SPI): the page seals its own requests, opens the
// sealed stream, decodes it with WebCodecs and draws the display's picture, and its arm
// button, tap and typed text reach the server and the display.
#include "MobrelAgentCore/remote-control/remote_control_server.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/remote_control_page.hpp"
#include "platform/accessibility.hpp"
#include "testing/remote_page_driver.hpp"
#include "testing/run_co.hpp"
#include "testing/screen_test_support.hpp"
#include "testing/x_pointer_log.hpp"
#include "testing/x_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace asio = boost::asio;
namespace json = boost::json;
using testing::kTestTimeout;

protocol::PairKey pairKey() {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(7);
  return protocol::PairKey(raw);
}

// A page driver (testing/remote-page/<name>) with these options; its JSON result.
json::object runDriver(const std::string& name, const json::object& options) {
  return testing::runRemotePageDriver(MOBREL_SOURCE_DIR, name, options);
}

json::object drivePage(const json::object& options) { return runDriver("drive_page.mjs", options); }

std::vector<std::string> requests(const json::object& result) {
  std::vector<std::string> out;
  for (const auto& r : result.at("requests").as_array()) out.emplace_back(r.as_string());
  return out;
}

class RemoteControlPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    x = testing::XSession::start({.width = 1280, .height = 720}, &why);
    if (!x) GTEST_SKIP() << why;
    ASSERT_EQ(x->run("xsetroot", {"-solid", "#3060A0"}).status, 0);
    sealing->configure("agent-page", pairKey());
    server = makeDesktopRemoteControlServer(io.get_executor(), sealing, arm);
    thread = std::thread([this] { io.run(); });
    port = asio::co_spawn(io, server->start(), asio::use_future).get();
  }
  void TearDown() override {
    if (server) asio::co_spawn(io, server->stop(), asio::use_future).get();
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
    // Remote control's blocking thread lets go of `io` before it goes.
    RemoteControlServer::waitForBlockingWork();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  std::string key() const {
    const auto purposeKey = pairKey().key(protocol::PairKey::Purpose::remoteControl);
    return protocol::Base64URL::encode(protocol::ByteView(purposeKey));
  }

  std::unique_ptr<testing::XSession> x;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<RemoteControlSealing> sealing = std::make_shared<RemoteControlSealing>();
  std::shared_ptr<WorkspaceArm> arm = std::make_shared<WorkspaceArm>();
  std::shared_ptr<RemoteControlServer> server;
  std::uint16_t port = 0;
};

TEST_F(RemoteControlPageTest, WithoutTheInjectedKeyThePageSaysSoAndSendsNothing) {
  auto result = drivePage({{"url", url()}});
  if (result.contains("missing")) GTEST_SKIP() << result.at("missing");
  ASSERT_FALSE(result.contains("error")) << result.at("error");
  EXPECT_EQ(result.at("title"), "远程操作");
  EXPECT_EQ(result.at("fatal"), "请在 Mobrel app 里打开远程操作：画面是端到端加密的，浏览器里没有密钥。");
  for (const auto& request : requests(result)) {
    EXPECT_TRUE(request == "GET /" || request == "GET /favicon.ico") << request;
  }
}

TEST_F(RemoteControlPageTest, ThePageShowsTheScreenAndItsTapPressesAButton) {
  auto zenity = x->launch("zenity", {"--question", "--title=Mobrel test", "--text=Go?"});
  ASSERT_TRUE(x->waitForWindow("Mobrel test", kTestTimeout));
  const auto found = testing::waitForButtonFrame("Yes", kTestTimeout);
  ASSERT_TRUE(found) << "zenity's Yes button in the accessibility tree";
  const auto button = *found;

  auto result = drivePage({{"url", url()},
                           {"key", key()},
                           {"agentId", "agent-page"},
                           {"click", {{"x", button.x + button.width / 2}, {"y", button.y + button.height / 2}}}});
  if (result.contains("missing")) GTEST_SKIP() << result.at("missing");
  ASSERT_FALSE(result.contains("error")) << result.at("error");
  EXPECT_EQ(result.at("canvas"), (json::object{{"width", 1280}, {"height", 720}}));
  const auto& pixel = result.at("pixel").as_array();
  EXPECT_NEAR(pixel.at(0).to_number<int>(), 0x30, 10) << "the page draws the display's own colour";
  EXPECT_NEAR(pixel.at(1).to_number<int>(), 0x60, 10);
  EXPECT_NEAR(pixel.at(2).to_number<int>(), 0xA0, 10);
  EXPECT_EQ(result.at("pill"), "输入已锁定");
  EXPECT_EQ(result.at("armedPill"), "已解锁");
  EXPECT_TRUE(arm->isArmed()) << "the page's arm button reached the server";
  EXPECT_EQ(result.at("typeLog"), "已输入 5 个字符");
  EXPECT_TRUE(testing::exitsWith(*zenity, 0, kTestTimeout))
      << "the page's tap did not press Yes; the page logged " << result.at("clickLog");
  auto sent = requests(result);
  for (const char* route : {"GET /status", "GET /stream", "POST /arm", "POST /click", "POST /type"}) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), route), sent.end()) << route;
  }
}

// ---- gestures: touch emulation on a fake clock (testing/remote-page/drive_gestures.mjs)

json::array at(double x, double y) { return json::array{x, y}; }
// Touch frames: each lists the fingers down by index (null for one lifted); a number advances
// the page's clock.
json::object touch(json::array frames, int gap) { return {{"op", "touch"}, {"frames", std::move(frames)}, {"gap", gap}}; }
json::object touch(std::initializer_list<json::value> frames, int gap = 20) {
  return touch(json::array(frames.begin(), frames.end()), gap);
}
json::array fingers(std::initializer_list<json::value> down) { return json::array(down.begin(), down.end()); }

json::object driveGestures(const std::string& url, const std::string& key, json::array steps) {
  return runDriver("drive_gestures.mjs",
                   {{"url", url}, {"key", key}, {"agentId", "agent-page"}, {"steps", std::move(steps)}});
}

std::vector<std::string> posts(const json::value& step) {
  std::vector<std::string> out;
  for (const auto& p : step.at("posts").as_array()) out.emplace_back(p.as_string());
  return out;
}

struct Point {
  double x = 0, y = 0;
};

// Where a point of the stage lands on the display under the view (scale s, translation tx, ty):
// the picture point under it, in canvas pixels, scaled to the display's points.
Point displayPoint(const json::object& result, Point stage, double s, double tx, double ty) {
  const auto& canvas = result.at("canvas").as_object();
  const auto& point = result.at("point").as_array();
  return {(stage.x - tx) / s * point.at(0).to_number<double>() / canvas.at("width").to_number<double>(),
          (stage.y - ty) / s * point.at(1).to_number<double>() / canvas.at("height").to_number<double>()};
}

// One line per event, for failure messages.
std::string describe(const std::vector<testing::XPointerLog::Event>& events) {
  using Kind = testing::XPointerLog::Event::Kind;
  std::string out;
  for (const auto& e : events) {
    out += fmt::format("{} {} at {},{}\n", e.kind == Kind::press ? "press" : e.kind == Kind::release ? "release" : "motion",
                       e.button, e.x, e.y);
  }
  return out;
}

TEST_F(RemoteControlPageTest, PinchPanTapScrollAndDragReachTheDisplayWhereTheZoomedPictureShowsThem) {
  std::string why;
  auto pointer = testing::XPointerLog::start(*x, "1280x720+0+0", kTestTimeout, &why);
  ASSERT_TRUE(pointer) << why;

  // A swipe of three moves of 100 px, 70 ms apart (more than the page's 60 ms between scrolls),
  // then lifted. On the picture zoomed 2x, 100 px are 80 points: two notches of 40 each.
  struct Swipe {
    const char* name;
    Point start;
    Point step;
    int button;  // X's wheel button: 4 up, 5 down, 6 left, 7 right
  };
  const Swipe swipes[] = {
      {"finger up scrolls down", {400, 400}, {0, -100}, 5},
      {"finger down scrolls up", {400, 100}, {0, 100}, 4},
      {"finger left scrolls right", {700, 300}, {-100, 0}, 7},
      {"finger right scrolls left", {100, 300}, {100, 0}, 6},
  };
  constexpr int kNotchesPerScroll = 2;
  json::array steps{
      // 0: while locked, two fingers 100 px apart spread to 200 px about (400, 200): scale 2,
      // the picture point under the midpoint stays there.
      touch({fingers({at(350, 200)}), fingers({at(350, 200), at(450, 200)}), fingers({at(325, 200), at(475, 200)}),
             fingers({at(300, 200), at(500, 200)})}),
      // 1: both fingers move by (-60, -30): the picture follows the midpoint.
      touch({fingers({at(280, 190), at(480, 190)}), fingers({at(260, 180), at(460, 180)}),
             fingers({at(240, 170), at(440, 170)})}),
      // 2: the second finger lifts: no jump.
      touch({fingers({at(240, 170), nullptr})}),
      // 3: the other goes on as a pan by (40, 30), then lifts.
      touch({fingers({at(260, 185)}), fingers({at(280, 200)}), fingers({})}),
      // 4: one finger pans the zoomed picture by (-30, -20) while locked.
      touch({fingers({at(400, 300)}), fingers({at(385, 290)}), fingers({at(370, 280)}), fingers({})}),
      // 5: a tap while locked only says so.
      touch({fingers({at(400, 300)}), fingers({})}),
      // 6: a second tap 120 ms later resets the view.
      touch({100, fingers({at(400, 300)}), fingers({})}),
      // 7: zoom 2 about (200, 100) again, both fingers lifting together.
      touch({fingers({at(150, 100)}), fingers({at(150, 100), at(250, 100)}), fingers({at(125, 100), at(275, 100)}),
             fingers({at(100, 100), at(300, 100)}), fingers({})}),
      // 8: unlock input.
      {{"op", "arm"}},
      // 9: a tap on the zoomed picture.
      touch({fingers({at(500, 300)}), fingers({})}),
      // 10: a second finger during a press cancels it: nothing is sent.
      touch({fingers({at(600, 300)}), fingers({at(600, 300), at(700, 300)}), fingers({})}),
  };
  for (const auto& swipe : swipes) {
    json::array frames;
    for (int i = 0; i <= 3; ++i) frames.push_back(fingers({at(swipe.start.x + swipe.step.x * i, swipe.start.y + swipe.step.y * i)}));
    frames.push_back(fingers({}));
    steps.push_back(touch(std::move(frames), 70));
  }
  // A press held 700 ms and released where it began sends nothing (drag mode, but no drag).
  const std::size_t heldStep = steps.size();
  steps.push_back(touch({fingers({at(400, 300)}), 700, fingers({})}));
  const std::size_t dragStep = steps.size();
  // A press held 600 ms enters drag mode; moved to (300, 250) and released, it drags. A second
  // finger meanwhile is ignored.
  steps.push_back(touch({fingers({at(200, 200)}), 600}));
  steps.push_back(touch({fingers({at(200, 200), at(600, 400)}), fingers({at(250, 225), at(600, 400)}),
                         fingers({at(300, 250), at(620, 410)}), fingers({})}));
  // Spreading the fingers seven times as far stops at scale 5; pinching them in stops at 1.
  const std::size_t widestStep = steps.size();
  steps.push_back(touch({fingers({at(350, 200)}), fingers({at(350, 200), at(450, 200)}), fingers({at(150, 200), at(650, 200)}),
                         fingers({at(50, 200), at(750, 200)})}));
  steps.push_back(touch({fingers({at(200, 200), at(600, 200)}), fingers({at(375, 200), at(425, 200)}), fingers({})}));

  auto result = driveGestures(url(), key(), std::move(steps));
  if (result.contains("missing")) GTEST_SKIP() << result.at("missing");
  ASSERT_FALSE(result.contains("error")) << result.at("error");
  const auto& canvas = result.at("canvas").as_object();
  ASSERT_EQ(canvas.at("width").to_number<double>(), 800) << "the canvas fills the stage's width";
  ASSERT_GE(result.at("stage").at("height").to_number<double>(), 420) << "the stage holds every finger of the gestures";
  const auto& observed = result.at("steps").as_array();
  ASSERT_EQ(observed.size(), widestStep + 2);

  struct View {
    std::size_t step;
    double s, x, y;
    const char* what;
  };
  const std::vector<View> views{
      {0, 2, -400, -200, "a pinch to twice the distance zooms 2x about the midpoint"},
      {1, 2, -460, -230, "moving both fingers pans"},
      {2, 2, -460, -230, "lifting one finger does not move the picture"},
      {3, 2, -420, -200, "the remaining finger pans"},
      {4, 2, -450, -220, "one finger pans while locked"},
      {5, 2, -450, -220, "a single tap leaves the view"},
      {6, 1, 0, 0, "a double tap resets the view"},
      {7, 2, -200, -100, "a second pinch zooms again"},
      {10, 2, -200, -100, "a cancelled press leaves the view"},
      // about (400, 200), the picture point (300, 150) under it
      {widestStep, 5, 400 - 300 * 5, 200 - 150 * 5, "the scale stops at 5"},
      {widestStep + 1, 1, 0, 0, "and at 1, which removes the transform"},
  };
  for (const auto& v : views) {
    SCOPED_TRACE(v.what);
    const auto& view = observed.at(v.step).at("view").as_object();
    EXPECT_NEAR(view.at("s").to_number<double>(), v.s, 0.01);
    EXPECT_NEAR(view.at("x").to_number<double>(), v.x, 0.5);
    EXPECT_NEAR(view.at("y").to_number<double>(), v.y, 0.5);
    if (v.s == 1) {
      EXPECT_EQ(observed.at(v.step).at("transform"), "");
      EXPECT_TRUE(observed.at(v.step).at("zoomTag").is_null());
    } else {
      EXPECT_EQ(observed.at(v.step).at("zoomTag"), json::value(fmt::format("{:.1f}×", v.s)));
      EXPECT_NE(observed.at(v.step).at("transform").as_string().find(fmt::format("scale({})", v.s)), std::string_view::npos);
    }
  }
  for (std::size_t step = 0; step < 8; ++step) EXPECT_TRUE(posts(observed.at(step)).empty()) << "locked step " << step;
  EXPECT_EQ(observed.at(5).at("log"), "输入已锁定 — 点右上角「解锁输入」后才能点击");
  EXPECT_EQ(posts(observed.at(9)), std::vector<std::string>{"/click"});
  EXPECT_TRUE(posts(observed.at(10)).empty()) << "a second finger cancels the press";
  for (std::size_t i = 0; i < std::size(swipes); ++i) {
    EXPECT_EQ(posts(observed.at(11 + i)), std::vector<std::string>(3, "/scroll")) << swipes[i].name;
  }
  EXPECT_TRUE(posts(observed.at(heldStep)).empty()) << "a long press without a move";
  EXPECT_FALSE(observed.at(heldStep).at("dragTag").as_bool());
  EXPECT_TRUE(observed.at(dragStep).at("dragTag").as_bool()) << "a held press shows the drag tag";
  EXPECT_TRUE(posts(observed.at(dragStep)).empty());
  EXPECT_EQ(posts(observed.at(dragStep + 1)), std::vector<std::string>{"/drag"});
  EXPECT_FALSE(observed.at(dragStep + 1).at("dragTag").as_bool());

  // What the display saw, in order: the click, the notches of each swipe, the drag.
  struct Expected {
    testing::XPointerLog::Event::Kind kind;
    int button;
    Point at;
  };
  using Kind = testing::XPointerLog::Event::Kind;
  std::vector<Expected> expected;
  const auto tap = displayPoint(result, {500, 300}, 2, -200, -100);
  expected.push_back({Kind::press, 1, tap});
  expected.push_back({Kind::release, 1, tap});
  for (const auto& swipe : swipes) {
    const auto start = displayPoint(result, swipe.start, 2, -200, -100);
    for (int i = 0; i < 3 * kNotchesPerScroll; ++i) {
      expected.push_back({Kind::press, swipe.button, start});
      expected.push_back({Kind::release, swipe.button, start});
    }
  }
  const auto dragFrom = displayPoint(result, {200, 200}, 2, -200, -100);
  const auto dragTo = displayPoint(result, {300, 250}, 2, -200, -100);
  expected.push_back({Kind::press, 1, dragFrom});
  expected.push_back({Kind::release, 1, dragTo});
  EXPECT_NEAR(tap.x, 560, 0.01) << "the test's own arithmetic";
  EXPECT_NEAR(tap.y, 320, 0.01);

  const std::vector<int> buttons{1, 2, 3, 4, 5, 6, 7};
  pointer->waitUntil([&](const auto& events) { return buttonEvents(events, buttons).size() >= expected.size(); },
                     kTestTimeout);
  const auto events = pointer->events();
  const auto seen = buttonEvents(events, buttons);
  ASSERT_EQ(seen.size(), expected.size()) << describe(seen);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i) + " of\n" + describe(seen));
    EXPECT_EQ(seen[i].kind, expected[i].kind);
    EXPECT_EQ(seen[i].button, expected[i].button);
    EXPECT_NEAR(seen[i].x, expected[i].at.x, 1.5);
    EXPECT_NEAR(seen[i].y, expected[i].at.y, 1.5);
  }
  // Between the drag's press and release the pointer moved with the button held.
  int held = 0;
  bool inDrag = false;
  for (const auto& e : events) {
    if (e.kind == Kind::press && e.button == 1) inDrag = true;
    if (e.kind == Kind::motion && inDrag && (e.state & 0x100)) ++held;
    if (e.kind == Kind::release && e.button == 1) inDrag = false;
  }
  EXPECT_GE(held, 6) << "the drag moves in steps with the left button down\n" << describe(events);
}

TEST_F(RemoteControlPageTest, TheElementPanelListsTheWindowsButtonsAndPressesTheOneChosen) {
  auto zenity = x->launch("zenity", {"--question", "--title=Mobrel test", "--text=Go?"});
  ASSERT_TRUE(x->waitForWindow("Mobrel test", kTestTimeout));
  ASSERT_TRUE(testing::waitForButtonFrame("Yes", kTestTimeout)) << "zenity's Yes button in the accessibility tree";

  auto result = driveGestures(url(), key(),
                              {{{"op", "arm"}}, {{"op", "panel"}}, {{"op", "pressRow"}, {"label", "No"}}});
  if (result.contains("missing")) GTEST_SKIP() << result.at("missing");
  ASSERT_FALSE(result.contains("error")) << result.at("error");
  const auto& observed = result.at("steps").as_array();
  ASSERT_EQ(observed.size(), 3u);
  const auto& rows = observed.at(1).at("panel");
  ASSERT_TRUE(rows.is_array()) << "the panel is open";
  ASSERT_GE(rows.as_array().size(), 3u) << rows;
  EXPECT_EQ(rows.at(0), (json::array{"窗口", "zenity · Mobrel test"}));
  std::vector<std::string> buttons;
  for (const auto& row : rows.as_array()) {
    if (row.as_array().size() == 2 && row.at(0) == "Button") buttons.emplace_back(row.at(1).as_string());
  }
  EXPECT_NE(std::find(buttons.begin(), buttons.end(), "Yes"), buttons.end()) << rows;
  EXPECT_NE(std::find(buttons.begin(), buttons.end(), "No"), buttons.end()) << rows;
  EXPECT_EQ(posts(observed.at(1)), std::vector<std::string>{}) << "reading the panel changes nothing";

  EXPECT_EQ(posts(observed.at(2)), std::vector<std::string>{"/press"});
  EXPECT_EQ(observed.at(2).at("log"), "已按下（AXPress）");
  EXPECT_TRUE(observed.at(2).at("panel").is_null()) << "the panel closes";
  EXPECT_TRUE(testing::exitsWith(*zenity, 1, kTestTimeout))
      << "the row pressed zenity's No";
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
