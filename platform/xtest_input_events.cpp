// XTEST input with spare keycodes for keysyms the keyboard map lacks.
#include "platform/input_events.hpp"
#include "platform/x11_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace mobrel::platform {

std::uint32_t keysymForCharacter(char32_t c) {
  if (c == U'\n' || c == U'\r') return 0xFF0D;  // Return
  if (c == U'\t') return 0xFF09;               // Tab
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<std::uint32_t>(c);
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF) return 0;
  return 0x01000000u | static_cast<std::uint32_t>(c);
}

void FakeInputEvents::moveTo(double x, double y) { events.push_back(fmt::format("move {},{}", x, y)); }
void FakeInputEvents::button(PointerButton b, Press p) {
  events.push_back(fmt::format("{} {}", p == Press::down ? "down" : "up",
                               b == PointerButton::left ? "left" : b == PointerButton::right ? "right" : "middle"));
}
void FakeInputEvents::wheel(WheelDirection d, int notches) {
  const char* names[] = {"up", "down", "left", "right"};
  events.push_back(fmt::format("wheel {} {}", names[static_cast<int>(d) - 4], notches));
}
bool FakeInputEvents::key(std::uint32_t keysym, Press p) {
  events.push_back(fmt::format("key {} {:#x}", p == Press::down ? "down" : "up", keysym));
  return true;
}
bool FakeInputEvents::activateProcess(pid_t pid) {
  events.push_back(fmt::format("activate {}", pid));
  return std::find(applications.begin(), applications.end(), pid) != applications.end();
}

namespace {

class XTestInputEvents final : public InputEvents {
 public:
  explicit XTestInputEvents(const std::optional<std::string>& name) {
    display_ = openX11Display(name);
    if (!display_) return;
    int event = 0, error = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(display_, &event, &error, &major, &minor);
    findSpareKeycodes();
  }
  ~XTestInputEvents() override {
    if (!display_) return;
    for (int code : bound_) bind(code, 0);
    XSync(display_, False);
    XCloseDisplay(display_);
  }

  bool available() override { return display_ && xtest_; }

  void moveTo(double x, double y) override {
    if (!available()) return;
    XTestFakeMotionEvent(display_, -1, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), CurrentTime);
    XSync(display_, False);
  }

  void button(PointerButton b, Press p) override {
    if (!available()) return;
    XTestFakeButtonEvent(display_, static_cast<unsigned>(b), p == Press::down, CurrentTime);
    XSync(display_, False);
  }

  void wheel(WheelDirection d, int notches) override {
    if (!available()) return;
    for (int i = 0; i < notches; ++i) {
      XTestFakeButtonEvent(display_, static_cast<unsigned>(d), True, CurrentTime);
      XTestFakeButtonEvent(display_, static_cast<unsigned>(d), False, CurrentTime);
    }
    XSync(display_, False);
  }

  bool key(std::uint32_t keysym, Press p) override {
    if (!available() || keysym == 0) return false;
    int code = keycodeFor(keysym, p);
    if (code == 0) return false;
    XTestFakeKeyEvent(display_, static_cast<unsigned>(code), p == Press::down, CurrentTime);
    XSync(display_, False);
    return true;
  }

  bool focusWindowUnderPointer() override {
    if (!display_ || windowManagerRuns()) return false;
    Window root = DefaultRootWindow(display_), rootReturn = 0, child = 0;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!XQueryPointer(display_, root, &rootReturn, &child, &rx, &ry, &wx, &wy, &mask) || child == 0) return false;
    XSetInputFocus(display_, child, RevertToParent, CurrentTime);
    XSync(display_, False);
    return true;
  }

  bool activateProcess(pid_t pid) override {
    if (!display_ || pid <= 0) return false;
    Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      auto owner = cardinalProperty(children[i], pidAtom);
      if (!owner || static_cast<pid_t>(*owner) != pid) continue;
      XRaiseWindow(display_, children[i]);
      if (!found) XSetInputFocus(display_, children[i], RevertToParent, CurrentTime);
      found = true;
    }
    if (children) XFree(children);
    XSync(display_, False);
    return found;
  }

  std::string focusedApplicationName() override {
    if (!display_) return {};
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == None || focus == PointerRoot) return {};
    // The focus may sit on a child of the top-level window: walk up to the one with a class.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    for (Window w = focus; w && w != DefaultRootWindow(display_); w = parent) {
      XClassHint hint{};
      if (XGetClassHint(display_, w, &hint)) {
        std::string name = hint.res_class ? hint.res_class : "";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return name;
      }
      if (!XQueryTree(display_, w, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
    }
    return {};
  }

 private:
  bool windowManagerRuns() {
    Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    return cardinalProperty(DefaultRootWindow(display_), check, XA_WINDOW).has_value();
  }

  std::optional<unsigned long> cardinalProperty(Window w, Atom property, Atom type = XA_CARDINAL) {
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, property, 0, 1, False, type, &actual, &format, &items, &after, &data) != Success) {
      return std::nullopt;
    }
    std::optional<unsigned long> value;
    if (data && items == 1 && format == 32) value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return value;
  }

  void findSpareKeycodes() {
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(display_, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    if (!map) return;
    for (int code = maxCode; code >= minCode && spare_.size() < 8; --code) {
      bool empty = true;
      for (int level = 0; level < perCode; ++level) empty = empty && map[(code - minCode) * perCode + level] == NoSymbol;
      if (empty) spare_.push_back(code);
    }
    XFree(map);
    perCode_ = perCode;
  }

  // The keycode that gives `keysym` without a modifier: the keyboard's own, else a spare one
  // bound to it (a release goes to the code its press used).
  int keycodeFor(std::uint32_t keysym, Press p) {
    KeyCode own = XKeysymToKeycode(display_, keysym);
    if (own != 0 && XkbKeycodeToKeysymCompat(own) == keysym) return own;
    if (p == Press::up) {
      for (auto& [code, sym] : bindings_) {
        if (sym == keysym) return code;
      }
    }
    if (spare_.empty()) return 0;
    int code = spare_[next_++ % spare_.size()];
    bind(code, keysym);
    bindings_.push_back({code, keysym});
    if (bindings_.size() > spare_.size()) bindings_.erase(bindings_.begin());
    if (std::find(bound_.begin(), bound_.end(), code) == bound_.end()) bound_.push_back(code);
    return code;
  }

  std::uint32_t XkbKeycodeToKeysymCompat(KeyCode code) {
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(display_, code, 1, &perCode);
    if (!map) return 0;
    auto sym = static_cast<std::uint32_t>(map[0]);
    XFree(map);
    return sym;
  }

  void bind(int code, std::uint32_t keysym) {
    std::vector<KeySym> levels(static_cast<std::size_t>(std::max(perCode_, 1)), keysym == 0 ? NoSymbol : keysym);
    XChangeKeyboardMapping(display_, code, static_cast<int>(levels.size()), levels.data(), 1);
    XSync(display_, False);
  }

  ::Display* display_ = nullptr;
  bool xtest_ = false;
  int perCode_ = 1;
  std::vector<int> spare_;
  std::vector<int> bound_;
  std::vector<std::pair<int, std::uint32_t>> bindings_;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<InputEvents> InputEvents::xtest(const std::optional<std::string>& displayName) {
  return std::make_unique<XTestInputEvents>(displayName);
}

}  // namespace mobrel::platform
