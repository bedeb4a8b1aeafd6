#include "MobrelAgentCore/remote-control/remote_accessibility.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using platform::AccessibleFrame;
using platform::FakeAccessibleElement;

std::shared_ptr<FakeAccessibleElement> node(std::string role, std::optional<AccessibleFrame> frame = AccessibleFrame{0, 0, 20, 10},
                                            std::optional<std::string> title = std::nullopt) {
  auto e = std::make_shared<FakeAccessibleElement>();
  e->roleName = std::move(role);
  e->frameValue = frame;
  e->titleText = std::move(title);
  return e;
}

struct Rig {
  std::shared_ptr<platform::FakeInputEvents> events = std::make_shared<platform::FakeInputEvents>();
  std::shared_ptr<platform::FakeAccessibility> tree = std::make_shared<platform::FakeAccessibility>();
  std::shared_ptr<RemoteInput> input = std::make_shared<RemoteInput>(events, tree, [](auto) {});
  std::chrono::steady_clock::time_point clock{};
  RemoteAccessibility accessibility{tree, input, [this] { return clock; }};
};

TEST(RemoteAccessibility, WithoutTrustNothingIsReadAndNothingClicked) {
  Rig rig;
  rig.tree->isTrusted = false;
  rig.tree->focus = node("AXButton");
  EXPECT_EQ(rig.accessibility.focus(), RemoteAccessibility::Focus{});
  EXPECT_EQ(rig.accessibility.frontWindow(), RemoteAccessibility::Window{});
  EXPECT_EQ(rig.accessibility.press(5, 5), RemoteAccessibility::PressResult::untrusted);
  EXPECT_TRUE(rig.events->events.empty());
}

TEST(RemoteAccessibility, FocusTellsTextFieldsAndSecretsApart) {
  struct Case {
    std::string role, subrole;
    bool isTextField, isSecure;
  } cases[] = {{"AXTextField", "AXSecureTextField", true, true},
               {"AXTextArea", "", true, false},
               {"AXButton", "", false, false}};
  for (const auto& c : cases) {
    Rig rig;
    auto e = node(c.role, AccessibleFrame{10.9, -3.7, 100.5, 20.2}, "Name");
    e->subroleName = c.subrole;
    rig.tree->focus = e;
    auto f = rig.accessibility.focus();
    EXPECT_TRUE(f.trusted && f.focused);
    EXPECT_EQ(f.isTextField, c.isTextField) << c.role;
    EXPECT_EQ(f.isSecure, c.isSecure) << c.role;
    EXPECT_EQ(f.secureInput, c.isSecure) << "the probe reads the same focused password field";
    EXPECT_EQ(f.title, "Name");
    EXPECT_EQ(f.frame, (RemoteAccessibility::Rect{10, -3, 100, 20}));
  }
}

TEST(RemoteAccessibility, AFocusWithoutAFrameHasNoFrameKey) {
  Rig rig;
  rig.tree->focus = node("AXButton", std::nullopt);
  auto json = toJSON(rig.accessibility.focus());
  EXPECT_FALSE(json.contains("frame"));
  EXPECT_EQ(boost::json::serialize(json),
            R"({"trusted":true,"focused":true,"role":"AXButton","subrole":"","title":"","isTextField":false,"isSecure":false,"secureInput":false})");
  EXPECT_EQ(focusFromJSON(json), rig.accessibility.focus());
  rig.tree->focus = node("AXButton", AccessibleFrame{std::nan(""), 0, 1, 1});
  EXPECT_FALSE(rig.accessibility.focus().frame) << "a frame that is not finite is not converted";
}

TEST(RemoteAccessibility, LabelsFallBackFromTitleToDescriptionToValue) {
  auto closeButton = node("AXButton");
  closeButton->descriptionText = "Close";
  auto field = node("AXTextField");
  field->valueText = "typed";
  auto box = node("AXCheckBox");
  EXPECT_EQ(RemoteAccessibility::label(*closeButton), "Close");
  EXPECT_EQ(RemoteAccessibility::label(*field), "typed");
  EXPECT_EQ(RemoteAccessibility::label(*box), "");
}

TEST(RemoteAccessibility, TheWalkListsInteractiveElementsWithinItsLimits) {
  Rig rig;
  auto window = node("AXWindow", AccessibleFrame{0, 0, 800, 600}, "Main");
  auto thin = node("AXButton", AccessibleFrame{0, 0, 1, 30}, "thin");
  auto inner = node("AXButton", AccessibleFrame{10, 20, 30, 40}, "inner");
  thin->childElements = {inner};
  window->childElements = {thin, node("AXLabel", AccessibleFrame{0, 0, 50, 50}, "text")};
  // A chain reaching depth 14: the element at 13 is listed, the one at 14 never visited.
  std::shared_ptr<FakeAccessibleElement> at = window;
  for (int depth = 1; depth <= 14; ++depth) {
    auto next = node(depth >= 13 ? "AXLink" : "AXGroup", AccessibleFrame{0, 0, 10, 10}, "depth " + std::to_string(depth));
    at->childElements.push_back(next);
    at = next;
  }
  rig.tree->front = platform::FrontApplication{.name = "Editor", .pid = 7, .window = window};
  auto w = rig.accessibility.frontWindow();
  EXPECT_EQ(w.app, "Editor");
  EXPECT_EQ(w.title, "Main");
  ASSERT_EQ(w.elements.size(), 2u);
  EXPECT_EQ(w.elements[0], (RemoteAccessibility::Element{"AXButton", "", "inner", 25, 40, 30, 40}));
  EXPECT_EQ(w.elements[1].label, "depth 13");
  EXPECT_EQ(at->childReads, 0) << "depth 14 is never visited";
  EXPECT_EQ(windowFromJSON(toJSON(w)), w);
}

TEST(RemoteAccessibility, ManyButtonsListTheFirst120AndTheVisitBudgetHolds) {
  Rig rig;
  auto window = node("AXWindow");
  for (int i = 0; i < 500; ++i) window->childElements.push_back(node("AXButton", AccessibleFrame{0, 0, 5, 5}, std::to_string(i)));
  rig.tree->front = platform::FrontApplication{.name = "Many", .window = window};
  auto w = rig.accessibility.frontWindow();
  ASSERT_EQ(w.elements.size(), RemoteAccessibility::kMaxElements);
  EXPECT_EQ(w.elements.front().label, "0");
  EXPECT_EQ(w.elements.back().label, "119");

  // 700 plain groups: the walk stops after 600 visits, so a button behind them is not reached.
  auto deep = node("AXWindow");
  for (int i = 0; i < 700; ++i) deep->childElements.push_back(node("AXGroup"));
  deep->childElements.push_back(node("AXButton", AccessibleFrame{0, 0, 5, 5}, "late"));
  rig.tree->front->window = deep;
  EXPECT_TRUE(rig.accessibility.frontWindow().elements.empty());
}

TEST(RemoteAccessibility, TheWalkEndsAtItsDeadline) {
  Rig rig;
  auto window = node("AXWindow");
  int reads = 0;
  for (int i = 0; i < 10; ++i) window->childElements.push_back(node("AXButton", AccessibleFrame{0, 0, 5, 5}, "b"));
  rig.tree->front = platform::FrontApplication{.name = "Slow", .window = window};
  // Each visit costs a second on the injected clock: the window and two buttons fit in 3 s.
  RemoteAccessibility slow{rig.tree, rig.input, [&] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(reads++ / 2); }};
  auto w = slow.frontWindow();
  EXPECT_LT(w.elements.size(), 10u);
  EXPECT_GT(w.elements.size(), 0u);
}

TEST(RemoteAccessibility, AFrontApplicationWithoutWindowsAnswersItsNameOnly) {
  Rig rig;
  rig.tree->front = platform::FrontApplication{.name = "Bare"};
  auto w = rig.accessibility.frontWindow();
  EXPECT_TRUE(w.trusted);
  EXPECT_EQ(w.app, "Bare");
  EXPECT_EQ(w.title, "");
  EXPECT_TRUE(w.elements.empty());
}

TEST(RemoteAccessibility, PressPrefersThePressActionAndFallsBackToAClick) {
  Rig rig;
  EXPECT_EQ(rig.accessibility.press(3, 4), RemoteAccessibility::PressResult::clicked) << "nothing there";
  EXPECT_NE(std::find(rig.events->events.begin(), rig.events->events.end(), "down left"), rig.events->events.end());

  rig.events->events.clear();
  auto button = node("AXButton");
  rig.tree->atPoint = button;
  EXPECT_EQ(rig.accessibility.press(3, 4), RemoteAccessibility::PressResult::pressed);
  EXPECT_EQ(button->presses, 1);
  EXPECT_TRUE(rig.events->events.empty()) << "no click after a working press";

  button->pressWorks = false;
  EXPECT_EQ(rig.accessibility.press(3, 4), RemoteAccessibility::PressResult::clicked);
  EXPECT_NE(std::find(rig.events->events.begin(), rig.events->events.end(), "down left"), rig.events->events.end());
}

TEST(RemoteAccessibility, DecodingNamesTheMissingMember) {
  EXPECT_THROW(focusFromJSON(boost::json::parse(R"({"trusted":true})")), std::invalid_argument);
  EXPECT_THROW(windowFromJSON(boost::json::parse(R"({"trusted":true,"app":"a","title":"t","elements":[{}]})")),
               std::invalid_argument);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
