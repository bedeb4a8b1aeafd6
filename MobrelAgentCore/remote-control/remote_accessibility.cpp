/*
 * Reads the focused element and the front window's controls into plain structs, presses the
 * element at a point, and converts the structs to and from JSON. Reads return an untouched default
 * struct when accessibility is not trusted, so `trusted` has to be looked at before the other
 * fields. The read time-out is a setting on the shared accessibility object, which focus() raises
 * briefly and puts back. The decoders expect what the toJSON functions write and throw
 * std::invalid_argument for a missing member or a wrong type.
 */
#include "MobrelAgentCore/remote-control/remote_accessibility.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace mobrel::core {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// The longer focus time-out covers finding the focused element and reading its role and subrole,
// because isSecure and isTextField are derived from those two.
constexpr auto kReadTimeout = 100ms;
constexpr auto kFocusReadTimeout = 500ms;

// Truncated toward zero; nothing for a value that is not finite or does not fit.
std::optional<std::int64_t> truncated(double value) {
  // The bound lies just under 2^63, about 9.22e18; converting a double outside the int64 range is
  // undefined. -2.7 becomes -2.
  if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<RemoteAccessibility::Rect> rectOf(const platform::AccessibleFrame& f) {
  auto x = truncated(f.x), y = truncated(f.y), w = truncated(f.width), h = truncated(f.height);
  // All four numbers or none: one that cannot be converted drops the whole rectangle.
  if (!x || !y || !w || !h) return std::nullopt;
  return RemoteAccessibility::Rect{*x, *y, *w, *h};
}

const json::value& member(const json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) throw std::invalid_argument(std::string("missing member ") + key);
  return it->value();
}
bool boolean(const json::object& o, const char* key) {
  const auto& v = member(o, key);
  if (!v.is_bool()) throw std::invalid_argument(std::string(key) + " is not a bool");
  return v.get_bool();
}
std::string text(const json::object& o, const char* key) {
  const auto& v = member(o, key);
  if (!v.is_string()) throw std::invalid_argument(std::string(key) + " is not a string");
  return std::string(v.get_string());
}
std::int64_t integer(const json::object& o, const char* key) {
  const auto& v = member(o, key);
  // Boost.JSON can hold a non-negative integer as uint64, so that kind is accepted while it fits
  // in int64. A double is refused even when whole, such as 3.0.
  if (!v.is_int64()) {
    if (v.is_uint64() && v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v.get_uint64());
    }
    throw std::invalid_argument(std::string(key) + " is not an integer");
  }
  return v.get_int64();
}
const json::object& object(const json::value& v, const char* what) {
  if (!v.is_object()) throw std::invalid_argument(std::string(what) + " is not an object");
  return v.get_object();
}

}  // namespace

RemoteAccessibility::RemoteAccessibility(std::shared_ptr<platform::Accessibility> accessibility,
                                         std::shared_ptr<RemoteInput> input, Now now)
    : accessibility_(std::move(accessibility)), input_(std::move(input)), now_(std::move(now)) {}

bool RemoteAccessibility::isInteractiveRole(const std::string& role) {
  static const std::vector<std::string> roles = {"AXButton",    "AXRadioButton", "AXCheckBox", "AXPopUpButton",
                                                 "AXMenuButton", "AXTextField",   "AXTextArea", "AXLink"};
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// The first text that is not empty wins: an empty title with the description "Close" gives
// "Close", and the value is not read.
std::string RemoteAccessibility::label(platform::AccessibleElement& element) {
  if (auto t = element.title(); t && !t->empty()) return *t;
  if (auto d = element.description(); d && !d->empty()) return *d;
  if (auto v = element.value(); v && !v->empty()) return *v;
  return {};
}

RemoteAccessibility::Focus RemoteAccessibility::focus() {
  Focus out;
  if (!accessibility_ || !accessibility_->trusted()) return out;
  out.trusted = true;
  // Set before the element is looked up, so it is reported even when nothing has focus.
  out.secureInput = input_ && input_->isSecureInputEnabled();
  auto element = accessibility_->focusedElement(kFocusReadTimeout);
  if (!element) return out;
  accessibility_->setReadTimeout(kFocusReadTimeout);
  out.role = element->role();
  out.subrole = element->subrole();
  // Back to the short time-out before the frame and label are read; it also stays in force for
  // later reads on the shared object.
  accessibility_->setReadTimeout(kReadTimeout);
  out.isSecure = out.subrole == "AXSecureTextField";
  out.isTextField = out.isSecure || out.role == "AXTextField" || out.role == "AXTextArea";
  // An unreadable or unconvertible frame leaves `frame` empty, but the element still counts as
  // focused.
  if (auto frame = element->frame()) out.frame = rectOf(*frame);
  out.title = label(*element);
  out.focused = true;
  return out;
}

RemoteAccessibility::Window RemoteAccessibility::frontWindow() {
  Window out;
  if (!accessibility_ || !accessibility_->trusted()) return out;
  out.trusted = true;
  accessibility_->setReadTimeout(kReadTimeout);
  auto front = accessibility_->frontApplication();
  if (!front) return out;
  out.app = front->name;
  // Without a window the result still names the application, with an empty title and no elements.
  if (!front->window) return out;
  // Passed by reference, so the whole walk draws on one budget instead of each branch getting its
  // own. The deadline is likewise computed once, before the walk starts.
  int budget = kVisitBudget;
  collect(front->window, 0, budget, now_() + kWalkTime, out.elements);
  out.title = front->window->title().value_or("");
  return out;
}

void RemoteAccessibility::collect(const std::shared_ptr<platform::AccessibleElement>& element, int depth, int& budget,
                                  std::chrono::steady_clock::time_point deadline, std::vector<Element>& out) {
  // The window itself has depth 0, so elements down to and including kMaxDepth are visited.
  // Hitting a limit is not an error: what was collected so far is kept, and the caller is not told
  // that the list was cut short.
  if (depth > kMaxDepth || budget <= 0 || out.size() >= kMaxElements || !(now_() < deadline)) return;
  // Every visited element costs budget, including containers that are never listed.
  --budget;
  std::string role = element->role();
  if (isInteractiveRole(role)) {
    auto frame = element->frame();
    if (frame && frame->width > 1 && frame->height > 1) {
      // The reported point is the centre, ready to be passed to press(): x 10 with width 5 gives
      // 12.5, stored as 12.
      auto cx = truncated(frame->x + frame->width / 2), cy = truncated(frame->y + frame->height / 2);
      auto w = truncated(frame->width), h = truncated(frame->height);
      // A frame that cannot be converted leaves the element out.
      if (cx && cy && w && h) {
        out.push_back({.role = role, .subrole = element->subrole(), .label = label(*element), .x = *cx, .y = *cy,
                       .width = *w, .height = *h});
      }
    }
  }
  // Children are walked whatever the parent's role or size, so controls inside unlisted containers
  // are found. Parents come before their children in the list.
  for (const auto& child : element->children()) collect(child, depth + 1, budget, deadline, out);
}

RemoteAccessibility::PressResult RemoteAccessibility::press(double x, double y) {
  // Input must be trusted as well, even though a direct press does not use it, because the
  // fallback below does.
  if (!accessibility_ || !accessibility_->trusted() || !input_ || !input_->isTrusted()) return PressResult::untrusted;
  auto element = accessibility_->elementAt(static_cast<float>(x), static_cast<float>(y));
  if (element && element->press()) return PressResult::pressed;
  // Reached when no element is at the point or it refuses the press. `clicked` therefore says that
  // a click was sent, not that a control reacted.
  input_->click(RemoteInput::MouseButton::left, 1, {}, x, y);
  return PressResult::clicked;
}

std::string toRawValue(RemoteAccessibility::PressResult result) {
  switch (result) {
    case RemoteAccessibility::PressResult::pressed: return "pressed";
    case RemoteAccessibility::PressResult::clicked: return "clicked";
    case RemoteAccessibility::PressResult::untrusted: return "untrusted";
  }
  // Covers a value outside the enumerators, which a cast could produce.
  return "untrusted";
}

json::object toJSON(const RemoteAccessibility::Focus& f) {
  json::object o;
  o["trusted"] = f.trusted;
  o["focused"] = f.focused;
  o["role"] = f.role;
  o["subrole"] = f.subrole;
  o["title"] = f.title;
  o["isTextField"] = f.isTextField;
  o["isSecure"] = f.isSecure;
  o["secureInput"] = f.secureInput;
  // Without a frame the key is left out rather than set to null. focusFromJSON depends on this: it
  // reads a missing key as no frame but throws on null.
  if (f.frame) {
    o["frame"] = json::object{{"x", f.frame->x}, {"y", f.frame->y}, {"width", f.frame->width}, {"height", f.frame->height}};
  }
  return o;
}

json::object toJSON(const RemoteAccessibility::Element& e) {
  json::object o;
  o["role"] = e.role;
  o["subrole"] = e.subrole;
  o["label"] = e.label;
  // Here x and y are the element's centre, whereas in a focus frame they are the frame's origin.
  o["x"] = e.x;
  o["y"] = e.y;
  o["width"] = e.width;
  o["height"] = e.height;
  return o;
}

json::object toJSON(const RemoteAccessibility::Window& w) {
  json::object o;
  o["trusted"] = w.trusted;
  o["app"] = w.app;
  o["title"] = w.title;
  json::array elements;
  for (const auto& e : w.elements) elements.push_back(toJSON(e));
  // Written even when the list is empty, because windowFromJSON requires the member.
  o["elements"] = std::move(elements);
  return o;
}

// Unknown members are ignored. The flags are taken as given, so isSecure and isTextField are not
// derived again from the role.
RemoteAccessibility::Focus focusFromJSON(const json::value& value) {
  const auto& o = object(value, "focus");
  RemoteAccessibility::Focus f{.trusted = boolean(o, "trusted"), .focused = boolean(o, "focused"),
                               .role = text(o, "role"), .subrole = text(o, "subrole"), .title = text(o, "title"),
                               .isTextField = boolean(o, "isTextField"), .isSecure = boolean(o, "isSecure"),
                               .secureInput = boolean(o, "secureInput")};
  if (auto it = o.find("frame"); it != o.end()) {
    const auto& r = object(it->value(), "frame");
    f.frame = RemoteAccessibility::Rect{integer(r, "x"), integer(r, "y"), integer(r, "width"), integer(r, "height")};
  }
  return f;
}

RemoteAccessibility::Window windowFromJSON(const json::value& value) {
  const auto& o = object(value, "window");
  RemoteAccessibility::Window w{.trusted = boolean(o, "trusted"), .app = text(o, "app"), .title = text(o, "title")};
  const auto& list = member(o, "elements");
  if (!list.is_array()) throw std::invalid_argument("elements is not an array");
  for (const auto& item : list.get_array()) {
    // One malformed element throws and discards the whole window; there is no partial result.
    const auto& e = object(item, "element");
    w.elements.push_back({.role = text(e, "role"), .subrole = text(e, "subrole"), .label = text(e, "label"),
                          .x = integer(e, "x"), .y = integer(e, "y"), .width = integer(e, "width"),
                          .height = integer(e, "height")});
  }
  return w;
}

}  // namespace mobrel::core
