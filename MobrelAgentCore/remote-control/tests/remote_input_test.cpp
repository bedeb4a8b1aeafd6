#include "MobrelAgentCore/remote-control/remote_input.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using namespace std::chrono_literals;
using Modifiers = RemoteInput::Modifiers;

struct Recorder {
  std::shared_ptr<platform::FakeInputEvents> events = std::make_shared<platform::FakeInputEvents>();
  std::shared_ptr<platform::FakeAccessibility> accessibility = std::make_shared<platform::FakeAccessibility>();
  RemoteInput input{events, accessibility, [this](std::chrono::milliseconds d) {
                      events->events.push_back(fmt::format("sleep {}", d.count()));
                    }};
  std::vector<std::string>& log() { return events->events; }
};

TEST(RemoteInputModifiers, ParsesNamesAsThePhoneSendsThem) {
  struct Case {
    const char* text;
    unsigned raw;
  } cases[] = {{"cmd,shift", Modifiers::command | Modifiers::shift},
               {"Ctrl,OPTION", Modifiers::control | Modifiers::option},
               {"cmd, shift", Modifiers::command},
               {"hyper", 0},
               {"", 0},
               {",,meta,,", Modifiers::command},
               {"alt,command,control", Modifiers::option | Modifiers::command | Modifiers::control}};
  for (const auto& c : cases) EXPECT_EQ(RemoteInput::modifiers(c.text).rawValue, c.raw) << c.text;
}

TEST(RemoteInputKeys, KnowsTheTableAndNothingElse) {
  EXPECT_EQ(RemoteInput::keyCode("Return"), 0xFF0Du);
  EXPECT_EQ(RemoteInput::keyCode("ESC"), 0xFF1Bu);
  EXPECT_EQ(RemoteInput::keyCode("delete"), 0xFF08u) << "delete is backspace";
  EXPECT_EQ(RemoteInput::keyCode("forwarddelete"), 0xFFFFu);
  EXPECT_EQ(RemoteInput::keyCode("v"), std::uint32_t{'v'});
  EXPECT_FALSE(RemoteInput::keyCode("F5"));
  EXPECT_FALSE(RemoteInput::keyCode("e")) << "only the table's letters";
  Recorder r;
  EXPECT_FALSE(r.input.pressKey("F5", {}));
  EXPECT_TRUE(r.log().empty());
}

TEST(RemoteInput, ATripleClickHasItsPausesAndFocusesFirst) {
  Recorder r;
  r.input.click(RemoteInput::MouseButton::left, 3, {}, 10, 20);
  EXPECT_EQ(r.log(), (std::vector<std::string>{"move 10,20", "sleep 30", "focus", "down left", "sleep 25", "up left",
                                               "sleep 60", "down left", "sleep 25", "up left", "sleep 60", "down left",
                                               "sleep 25", "up left"}));
}

TEST(RemoteInput, ClickCountsAreBounded) {
  for (int count : {0, 1, 1000}) {
    Recorder r;
    r.input.click(RemoteInput::MouseButton::right, count, {}, 0, 0);
    auto downs = std::count(r.log().begin(), r.log().end(), "down right");
    EXPECT_EQ(downs, count == 1000 ? RemoteInput::kMaxClickCount : 1) << count;
  }
}

TEST(RemoteInput, ModifiersAreHeldAroundTheGesture) {
  Recorder r;
  r.input.click(RemoteInput::MouseButton::left, 1, RemoteInput::modifiers("cmd,shift"), 1, 2);
  EXPECT_EQ(r.log(), (std::vector<std::string>{"move 1,2", "sleep 30", "focus", "key down 0xffe3", "key down 0xffe1",
                                               "down left", "sleep 25", "up left", "key up 0xffe1", "key up 0xffe3"}));
}

TEST(RemoteInput, ADragMovesInTwelveSteps) {
  Recorder r;
  r.input.drag({}, 0, 0, 120, 60);
  std::vector<std::string> expected{"move 0,0", "sleep 40", "focus", "down left", "sleep 60"};
  for (int i = 1; i <= 12; ++i) {
    expected.push_back(fmt::format("move {},{}", 10 * i, 5 * i));
    expected.push_back("sleep 12");
  }
  expected.push_back("up left");
  EXPECT_EQ(r.log(), expected);
}

TEST(RemoteInput, PixelScrollsBecomeWheelNotches) {
  struct Case {
    int dx, dy;
    std::vector<std::string> wheels;
  } cases[] = {{0, -40, {"wheel down 1"}},
               {0, 120, {"wheel up 3"}},
               {0, 5, {"wheel up 1"}},
               {-90, 0, {"wheel right 2"}},
               {0, 2'000'000'000, {"wheel up 50"}},
               {0, 0, {}}};
  for (const auto& c : cases) {
    Recorder r;
    r.input.scroll(c.dx, c.dy, {}, 7, 8);
    std::vector<std::string> expected{"move 7,8", "sleep 15"};
    expected.insert(expected.end(), c.wheels.begin(), c.wheels.end());
    EXPECT_EQ(r.log(), expected) << c.dx << "," << c.dy;
  }
}

TEST(RemoteInput, TypingPressesEachCharacterAndRefusesWhatItCannotType) {
  Recorder r;
  EXPECT_TRUE(r.input.typeText(""));
  EXPECT_TRUE(r.log().empty());
  EXPECT_TRUE(r.input.typeText("aé✓"));
  EXPECT_EQ(r.log(), (std::vector<std::string>{"key down 0x61", "key up 0x61", "key down 0xe9", "key up 0xe9",
                                               "key down 0x1002713", "key up 0x1002713"}));
  r.log().clear();
  EXPECT_FALSE(r.input.typeText(std::string(RemoteInput::kMaxTypedCharacters + 1, 'x')));
  EXPECT_FALSE(r.input.typeText("\xC3"));
  EXPECT_FALSE(r.input.typeText("\xED\xA0\x80")) << "a surrogate is no character";
  EXPECT_TRUE(r.log().empty());
  EXPECT_TRUE(r.input.typeText(std::string(RemoteInput::kMaxTypedCharacters, 'x')));
}

TEST(RemoteInput, ActivatingAProcessWithoutWindowsFails) {
  Recorder r;
  r.events->applications = {42};
  EXPECT_TRUE(r.input.activate(42));
  EXPECT_FALSE(r.input.activate(43));
  EXPECT_FALSE(r.input.activate(0));
}

TEST(RemoteInput, SecureInputFollowsAFocusedPasswordField) {
  Recorder r;
  EXPECT_FALSE(r.input.isSecureInputEnabled());
  auto field = std::make_shared<platform::FakeAccessibleElement>();
  field->roleName = "AXTextField";
  field->subroleName = "AXSecureTextField";
  r.accessibility->focus = field;
  EXPECT_TRUE(r.input.isSecureInputEnabled());
  r.events->xtestPresent = false;
  EXPECT_FALSE(r.input.isTrusted());
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core

#include "MobrelAgentCore/remote-control/system_permission_capture.hpp"

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

TEST(SystemPermissionCapture, FindsNoDialogHereAndKeepsItsScreenshotReplaceable) {
  EXPECT_FALSE(captureSystemPermission());
  EXPECT_FALSE(captureSystemPermission());
  SystemPermissionCapture capture("dialog-1", "2026-12-18T00:00:00Z", "Allow?");
  EXPECT_FALSE(capture.png);
  capture.png = std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'};
  EXPECT_EQ(capture.png->size(), 4u);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
