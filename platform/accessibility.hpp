// The accessibility tree of the applications on the X display, through AT-SPI on the session
// bus: the focused element, the element at a screen point, the front application and its
// window, and each element's role, labels, frame, children and press action.
//
// Roles come in the remote-control page's vocabulary ("AXButton", "AXTextField", ...): push
// buttons are "AXButton", toggle buttons and check boxes "AXCheckBox", radio buttons
// "AXRadioButton", combo boxes "AXPopUpButton", menu buttons "AXMenuButton", single-line
// entries "AXTextField" (a password entry with the subrole "AXSecureTextField"), multi-line
// text "AXTextArea", links "AXLink"; any other role is "AX" followed by its AT-SPI name in
// camel case ("AXFrame", "AXLabel").
//
// Without a window manager the front window is the one AT-SPI reports ACTIVE (the one that
// has the X input focus).
//
// Threading: every call may block for a bus round trip, bounded by the read time-out; calls
// from several threads are serialised inside.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::platform {

struct AccessibleFrame {
  double x = 0;  // top-left corner, screen pixels
  double y = 0;
  double width = 0;
  double height = 0;
};

class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
  virtual std::string role() = 0;
  virtual std::string subrole() = 0;  // empty when there is none
  // Each absent when it cannot be read or is empty.
  virtual std::optional<std::string> title() = 0;        // the accessible name
  virtual std::optional<std::string> description() = 0;  // the accessible description
  virtual std::optional<std::string> value() = 0;        // the text it holds (text elements only)
  virtual std::optional<AccessibleFrame> frame() = 0;
  virtual std::vector<std::shared_ptr<AccessibleElement>> children() = 0;
  // Runs its press action ("click", "press" or "activate"); false when it has none or it failed.
  virtual bool press() = 0;
};

struct FrontApplication {
  std::string name;  // empty when unknown
  pid_t pid = 0;
  // The focused (active) window, else the first of its windows; null when it has none.
  std::shared_ptr<AccessibleElement> window;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The accessibility bus answers (AT-SPI is running in this session).
  virtual bool trusted() = 0;
  virtual std::shared_ptr<AccessibleElement> focusedElement(std::chrono::milliseconds timeout) = 0;
  // The deepest element at a screen point, null when none is there.
  virtual std::shared_ptr<AccessibleElement> elementAt(double x, double y) = 0;
  virtual std::optional<FrontApplication> frontApplication() = 0;
  // The time-out of each later read of an element (0.1 s unless set).
  virtual void setReadTimeout(std::chrono::milliseconds timeout) = 0;

  static std::shared_ptr<Accessibility> atspi();
};

}  // namespace mobrel::platform

namespace mobrel::platform {

// A tree held in memory, for tests of what sits above accessibility.
class FakeAccessibleElement final : public AccessibleElement {
 public:
  std::string roleName, subroleName;
  std::optional<std::string> titleText, descriptionText, valueText;
  std::optional<AccessibleFrame> frameValue;
  std::vector<std::shared_ptr<AccessibleElement>> childElements;
  bool pressWorks = true;
  int presses = 0;
  int childReads = 0;

  std::string role() override { return roleName; }
  std::string subrole() override { return subroleName; }
  std::optional<std::string> title() override { return titleText; }
  std::optional<std::string> description() override { return descriptionText; }
  std::optional<std::string> value() override { return valueText; }
  std::optional<AccessibleFrame> frame() override { return frameValue; }
  std::vector<std::shared_ptr<AccessibleElement>> children() override {
    ++childReads;
    return childElements;
  }
  bool press() override {
    ++presses;
    return pressWorks;
  }
};

class FakeAccessibility final : public Accessibility {
 public:
  bool isTrusted = true;
  std::shared_ptr<AccessibleElement> focus;
  std::shared_ptr<AccessibleElement> atPoint;
  std::optional<FrontApplication> front;
  std::vector<std::chrono::milliseconds> timeouts;

  bool trusted() override { return isTrusted; }
  std::shared_ptr<AccessibleElement> focusedElement(std::chrono::milliseconds timeout) override {
    timeouts.push_back(timeout);
    return focus;
  }
  std::shared_ptr<AccessibleElement> elementAt(double, double) override { return atPoint; }
  std::optional<FrontApplication> frontApplication() override { return front; }
  void setReadTimeout(std::chrono::milliseconds timeout) override { timeouts.push_back(timeout); }
};

}  // namespace mobrel::platform
