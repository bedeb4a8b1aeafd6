// XTEST input and AT-SPI accessibility against GTK windows (zenity) on a private Xvfb with a
// session bus of its own.
#include "platform/accessibility.hpp"
#include "platform/input_events.hpp"
#include "testing/x_session.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

namespace mobrel::platform {
namespace MOBREL_UNITY_ID {

using namespace std::chrono_literals;
using mobrel::testing::XSession;

// An upper bound for one wait, not a delay: the waits end as soon as their condition holds.
constexpr auto kWait = 20s;

// Searches depth first and returns the first match, or null. A missing title counts as "", so
// searching for "" finds unnamed controls. The root has depth 0 and levels down to 20 are visited,
// which bounds the walk through a very deep tree.
std::shared_ptr<AccessibleElement> findByTitle(const std::shared_ptr<AccessibleElement>& root, const std::string& role,
                                               const std::string& title, int depth = 0) {
  if (!root || depth > 20) return nullptr;
  if (root->role() == role && root->title().value_or("") == title) return root;
  for (auto& child : root->children()) {
    if (auto found = findByTitle(child, role, title, depth + 1)) return found;
  }
  return nullptr;
}

// Gives each test its own X session with an input layer. The accessibility layer is made later, by
// the first call of zenity(), so control() may only be used after that.
class InputAccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    session_ = XSession::start({.width = 1280, .height = 720}, &why);
    // A machine that cannot start the session skips the tests; once it runs, missing XTEST input
    // is a failure.
    if (!session_) GTEST_SKIP() << why;
    input_ = InputEvents::xtest();
    ASSERT_TRUE(input_->available());
  }

  // Starts zenity and waits until AT-SPI shows its window with the given control.
  std::shared_ptr<kit::ChildProcess> zenity(std::vector<std::string> arguments, const std::string& role,
                                            const std::string& title) {
    // The caller's arguments must include the title "Mobrel test", because the wait below looks
    // for that window.
    auto child = session_->launch("zenity", std::move(arguments));
    EXPECT_TRUE(session_->waitForWindow("Mobrel test", kWait)) << "zenity's window never showed";
    // The first GTK window brings up the accessibility bus; connect once it is there.
    if (!accessibility_) accessibility_ = Accessibility::atspi();
    // A window on the screen does not mean that its controls are listed yet, so this waits a
    // second time. EXPECT is used because ASSERT cannot return from a function with a result; the
    // child is returned even after a timeout.
    EXPECT_TRUE(XSession::waitUntil(
        [&] {
          auto front = accessibility_->frontApplication();
          return front && front->window && findByTitle(front->window, role, title);
        },
        kWait))
        << "AT-SPI never listed " << title;
    return child;
  }

  std::shared_ptr<AccessibleElement> control(const std::string& role, const std::string& title) {
    auto front = accessibility_->frontApplication();
    return front ? findByTitle(front->window, role, title) : nullptr;
  }

  // The pointer moves first, since both the focus and the button press act on what lies under it.
  void clickAt(double x, double y) {
    input_->moveTo(x, y);
    input_->focusWindowUnderPointer();
    input_->button(PointerButton::left, Press::down);
    input_->button(PointerButton::left, Press::up);
  }

  // Another exit code or a death by signal is not reported apart: it gives false, as does a child
  // that runs on past the limit.
  static bool exitsWith(kit::ChildProcess& child, int code) {
    return XSession::waitUntil(
        [&] {
          auto status = child.tryReap();
          return status && status->kind == kit::ExitStatus::Kind::exited && status->value == code;
        },
        kWait);
  }

  // Members are destroyed in reverse order, so the accessibility and input layers go before the
  // session they work on.
  std::unique_ptr<XSession> session_;
  std::unique_ptr<InputEvents> input_;
  std::shared_ptr<Accessibility> accessibility_;
};

TEST_F(InputAccessibilityTest, TypedUnicodeTextArrivesInAGtkEntry) {
  auto child = zenity({"--entry", "--title=Mobrel test", "--text=Name"}, "AXTextField", "");
  // The entry has no name; find it by role.
  auto front = accessibility_->frontApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->name, "zenity");
  // Ties the application that AT-SPI reports to the very process started here, not merely to one
  // of the same name.
  EXPECT_EQ(front->pid, child->pid());
  std::shared_ptr<AccessibleElement> entry;
  // A std::function, because the lambda has to call itself by name. Once an entry is found, the
  // remaining calls return at once.
  std::function<void(const std::shared_ptr<AccessibleElement>&)> walk = [&](const auto& e) {
    if (entry) return;
    if (e->role() == "AXTextField") entry = e;
    for (auto& c : e->children()) walk(c);
  };
  walk(front->window);
  ASSERT_TRUE(entry);
  auto frame = entry->frame();
  ASSERT_TRUE(frame);
  // The click in the middle of the entry gives it the focus that the typed keys need.
  clickAt(frame->x + frame->width / 2, frame->y + frame->height / 2);
  // UTF-32 makes each loop turn one whole character; in UTF-8 the check mark alone would be three
  // bytes. The text mixes ASCII, Latin-1 letters and a sign beyond Latin-1, which take different
  // keysym forms.
  const std::u32string text = U"héllo wörld ✓ 42";
  for (char32_t c : text) {
    ASSERT_TRUE(input_->key(keysymForCharacter(c), Press::down));
    ASSERT_TRUE(input_->key(keysymForCharacter(c), Press::up));
  }
  // The keys are handled by another process, so the value is polled until the full text has
  // arrived.
  EXPECT_TRUE(XSession::waitUntil([&] { return entry->value().value_or("") == "héllo wörld ✓ 42"; }, kWait))
      << "read back: " << entry->value().value_or("<none>");
  auto focused = accessibility_->focusedElement(500ms);
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->role(), "AXTextField");
  EXPECT_EQ(focused->subrole(), "");
  // The input layer gives the name with a capital, unlike the "zenity" that the accessibility
  // layer reported above.
  EXPECT_EQ(input_->focusedApplicationName(), "Zenity");
}

// Proves that frames from AT-SPI and pointer positions share one coordinate system: the click
// lands on Yes only if they agree, and zenity then exits with 0.
TEST_F(InputAccessibilityTest, AClickAtAButtonsCentrePressesIt) {
  auto child = zenity({"--question", "--title=Mobrel test", "--text=Go?"}, "AXButton", "Yes");
  auto yes = control("AXButton", "Yes");
  ASSERT_TRUE(yes);
  auto frame = yes->frame();
  ASSERT_TRUE(frame);
  // A frame without real size would put the centre on a corner and make the click meaningless.
  EXPECT_GT(frame->width, 1);
  clickAt(frame->x + frame->width / 2, frame->y + frame->height / 2);
  EXPECT_TRUE(exitsWith(*child, 0)) << "zenity did not answer Yes";
}

// Goes the other way, from a point to its element, and then presses through the accessibility
// action without using the pointer. No makes zenity exit with 1.
TEST_F(InputAccessibilityTest, TheElementAtAPointIsTheButtonThereAndItsPressActionWorks) {
  auto child = zenity({"--question", "--title=Mobrel test", "--text=Go?"}, "AXButton", "No");
  auto no = control("AXButton", "No");
  ASSERT_TRUE(no);
  auto frame = no->frame().value();
  auto hit = accessibility_->elementAt(frame.x + frame.width / 2, frame.y + frame.height / 2);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->role(), "AXButton");
  EXPECT_EQ(hit->title().value_or(""), "No");
  EXPECT_FALSE(accessibility_->elementAt(5, 5)) << "no window covers the corner";
  EXPECT_TRUE(hit->press());
  EXPECT_TRUE(exitsWith(*child, 1)) << "zenity did not answer No";
}

TEST_F(InputAccessibilityTest, AFocusedPasswordEntryIsSecure) {
  // Waits for the OK button, which has a title to look for.
  auto child = zenity({"--password", "--title=Mobrel test"}, "AXButton", "OK");
  ASSERT_TRUE(input_->activateProcess(child->pid()));
  // 0x3FFFFFFF is 1073741823, far above the largest process id Linux hands out (below 4194304), so
  // no process can have it.
  EXPECT_FALSE(input_->activateProcess(0x3FFFFFFF));
  // Lives outside the lambda so that the element from the last poll can be examined afterwards.
  std::shared_ptr<AccessibleElement> focused;
  EXPECT_TRUE(XSession::waitUntil(
      [&] {
        focused = accessibility_->focusedElement(500ms);
        // Only the subrole marks a password entry; its role is the same as that of an ordinary
        // entry, whose subrole is "".
        return focused && focused->subrole() == "AXSecureTextField";
      },
      kWait));
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->role(), "AXTextField");
}

TEST_F(InputAccessibilityTest, WheelAndRightButtonReachTheServer) {
  // xdotool reads the pointer back: the move arrived; wheel and right button must not throw
  // or block without a client listening.
  input_->moveTo(321, 123);
  // xdotool is a separate client, so the position it prints comes from the X server and not from
  // anything the input layer remembers.
  auto where = session_->run("xdotool", {"getmouselocation"});
  EXPECT_NE(where.out.find("x:321 y:123"), std::string::npos) << where.out;
  input_->wheel(WheelDirection::up, 3);
  input_->button(PointerButton::right, Press::down);
  input_->button(PointerButton::right, Press::up);
}

// Where the applications are, when the agent lives longer than one accessibility bus: one
// accessibility layer follows the session bus the environment names now (a second session in
// the same process), and after that session's accessibility bus restarts it finds the
// applications on the new bus.
TEST(AtspiReconnection, FollowsANewSessionAndARestartedAccessibilityBus) {
  // Made once, before either session exists, and kept through both rounds; a new one for each
  // round would prove nothing about following.
  auto accessibility = Accessibility::atspi();
  auto frontTitled = [&](const std::string& title) {
    return XSession::waitUntil(
        [&] {
          auto front = accessibility->frontApplication();
          return front && front->window && front->window->title().value_or("") == title;
        },
        kWait);
  };
  // Round 1 only shows that the first session is seen, and its session ends with the loop body.
  // Round 2 must then find the new one and goes on to the restart.
  for (int round = 1; round <= 2; ++round) {
    std::string why;
    auto session = XSession::start({.width = 800, .height = 600}, &why);
    if (!session) GTEST_SKIP() << why;
    // The number in the title keeps a stale answer from round 1 from passing in round 2.
    const std::string title = "Mobrel session " + std::to_string(round);
    auto first = session->launch("zenity", {"--question", "--title=" + title, "--text=Go?"});
    ASSERT_TRUE(frontTitled(title)) << "AT-SPI never showed " << title;
    if (round == 1) continue;

    // The launcher that owns org.a11y.Bus, and the accessibility bus it runs, go away; the next
    // application that asks for the bus starts a new one.
    auto owner = session->run("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                            "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                            "string:org.a11y.Bus"});
    const auto at = owner.out.find("uint32 ");
    ASSERT_NE(at, std::string::npos) << owner.out;
    // "uint32 " is 7 characters long, so the text from at + 7 begins with the process id, and stoi
    // stops at the first character that is no digit.
    const pid_t launcher = std::stoi(owner.out.substr(at + 7));
    // The kernel lists the children here separated by spaces. They are read before the launcher is
    // killed, because afterwards they would belong to another parent.
    std::ifstream children("/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) + "/children");
    std::vector<pid_t> buses;
    for (pid_t child; children >> child;) buses.push_back(child);
    ::kill(launcher, SIGTERM);
    for (pid_t bus : buses) ::kill(bus, SIGTERM);
    // The first window is told to end as well, so that the one started next can become the front
    // application.
    first->signal(SIGTERM);

    auto second = session->launch("zenity", {"--question", "--title=Mobrel after the restart", "--text=Go?"});
    EXPECT_TRUE(frontTitled("Mobrel after the restart")) << "AT-SPI stayed on the accessibility bus that went away";
  }
}

// Latin-1 characters are their own keysyms: é is U+00E9 and gives 0xE9. Others add 0x01000000, so
// U+2713 gives 0x01002713. Newline and tab map to the Return and Tab keys, and other control
// characters give 0, meaning no key.
TEST(KeysymForCharacter, MapsLatin1UnicodeAndControls) {
  EXPECT_EQ(keysymForCharacter(U'a'), 0x61u);
  EXPECT_EQ(keysymForCharacter(U'é'), 0xE9u);
  EXPECT_EQ(keysymForCharacter(U'✓'), 0x01002713u);
  EXPECT_EQ(keysymForCharacter(U'\n'), 0xFF0Du);
  EXPECT_EQ(keysymForCharacter(U'\t'), 0xFF09u);
  EXPECT_EQ(keysymForCharacter(U'\x07'), 0u);
  EXPECT_EQ(keysymForCharacter(U'\x85'), 0u);
}

}  // namespace
}  // namespace mobrel::platform
