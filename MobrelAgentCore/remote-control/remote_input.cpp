/*
 * Carries out each gesture as a fixed sequence of calls on events_, with pauses through sleep_ in
 * between. The static parsers (modifiers, mouseButton, keyCode) need no instance and post nothing,
 * so a request's words can be checked before any event goes out. click, drag and scroll share one
 * shape: place the pointer, pause, press the modifiers through holdModifiers, act, then release
 * the same modifiers. These operations use events_ directly, so it must be set before they are
 * called; isTrusted and frontmostApplicationName accept a null one.
 */
#include "MobrelAgentCore/remote-control/remote_input.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace mobrel::core {

using platform::Press;
using namespace std::chrono_literals;

namespace {

// X11 keysyms of the left-hand Control, Shift and Alt keys.
constexpr std::uint32_t kControl = 0xFFE3, kShift = 0xFFE1, kAlt = 0xFFE9;

// Names must be entered in lower case, since keyCode lower-cases what it looks up. "delete" erases
// backward (0xFF08, BackSpace) and "forwarddelete" is the Delete key (0xFFFF). A letter's keysym
// equals its character code; letters not listed, such as "e", are unknown to pressKey and have to
// be typed with typeText.
const std::map<std::string, std::uint32_t, std::less<>>& keyTable() {
  static const std::map<std::string, std::uint32_t, std::less<>> table = {
      {"return", 0xFF0D}, {"enter", 0xFF0D},  {"tab", 0xFF09},       {"space", 0x20},      {"delete", 0xFF08},
      {"forwarddelete", 0xFFFF}, {"escape", 0xFF1B}, {"esc", 0xFF1B}, {"left", 0xFF51},    {"right", 0xFF53},
      {"down", 0xFF54},   {"up", 0xFF52},     {"home", 0xFF50},      {"end", 0xFF57},      {"pageup", 0xFF55},
      {"pagedown", 0xFF56}, {"a", 'a'}, {"s", 's'}, {"d", 'd'}, {"f", 'f'}, {"z", 'z'}, {"x", 'x'}, {"c", 'c'},
      {"v", 'v'}, {"b", 'b'}, {"q", 'q'}, {"w", 'w'}, {"r", 'r'}, {"t", 't'}, {"n", 'n'}, {"l", 'l'},
  };
  return table;
}

// Changes ASCII letters only, so the result does not depend on the locale and bytes of multi-byte
// characters pass unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Code points of valid UTF-8, nothing for invalid text.
std::optional<std::u32string> decodeUtf8(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or an
    // impossible lead byte.
    int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    // The mask keeps the lead byte's payload bits. For E2 82 AC the length is 3 and the mask 0x0F:
    // 2, then 0x82, then 0x20AC, the euro sign.
    char32_t c = length == 1 ? b : b & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 80 would decode to 0, below the 0x80 a two-byte form must reach),
    // surrogates, and values past the end of Unicode.
    if (c < kMinimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += length;
  }
  return out;
}

// Gives a count without direction; scroll takes that from the sign. 10 pixels give 1 notch, 100
// give 3 (2.5 rounds away from zero), and 5000 give 50 rather than 125. Widening to double before
// abs matters for the lowest int32, which has no positive counterpart.
int notches(std::int32_t pixels) {
  if (pixels == 0) return 0;
  double magnitude = std::abs(static_cast<double>(pixels));
  return std::clamp(static_cast<int>(std::lround(magnitude / RemoteInput::kPixelsPerNotch)), 1,
                    RemoteInput::kMaxWheelNotches);
}

}  // namespace

RemoteInput::RemoteInput(std::shared_ptr<platform::InputEvents> events,
                         std::shared_ptr<platform::Accessibility> accessibility, Sleep sleep)
    : events_(std::move(events)), accessibility_(std::move(accessibility)), sleep_(std::move(sleep)) {}

bool RemoteInput::isTrusted() { return events_ && events_->available(); }

// False also covers a missing accessibility_ and the case where no focused element is found.
bool RemoteInput::isSecureInputEnabled() {
  if (!accessibility_) return false;
  auto focused = accessibility_->focusedElement(500ms);
  return focused && focused->subrole() == "AXSecureTextField";
}

RemoteInput::Modifiers RemoteInput::modifiers(std::string_view text) {
  Modifiers out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string piece = lower(text.substr(0, comma));
    // A trailing comma leaves an empty rest and ends the loop. "Cmd,,shift" gives command | shift,
    // because the empty piece matches no name; repeated names set the same bit again.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (piece == "cmd" || piece == "command" || piece == "meta") out.rawValue |= Modifiers::command;
    else if (piece == "shift") out.rawValue |= Modifiers::shift;
    else if (piece == "alt" || piece == "option") out.rawValue |= Modifiers::option;
    else if (piece == "ctrl" || piece == "control") out.rawValue |= Modifiers::control;
  }
  return out;
}

// Matches exactly, without the lower-casing that modifiers and keyCode do.
std::optional<RemoteInput::MouseButton> RemoteInput::mouseButton(std::string_view text) {
  if (text == "left") return MouseButton::left;
  if (text == "right") return MouseButton::right;
  return std::nullopt;
}

std::optional<std::uint32_t> RemoteInput::keyCode(std::string_view name) {
  auto it = keyTable().find(lower(name));
  if (it == keyTable().end()) return std::nullopt;
  return it->second;
}

// Command and control together press Control once. Releases run in reverse, so command and shift
// give Control down, Shift down, then Shift up, Control up. Pass the same modifiers for both
// calls, or a key stays held.
void RemoteInput::holdModifiers(Modifiers modifiers, Press press) {
  std::vector<std::uint32_t> keys;
  if (modifiers.contains(Modifiers::command) || modifiers.contains(Modifiers::control)) keys.push_back(kControl);
  if (modifiers.contains(Modifiers::shift)) keys.push_back(kShift);
  if (modifiers.contains(Modifiers::option)) keys.push_back(kAlt);
  if (press == Press::up) std::reverse(keys.begin(), keys.end());
  for (auto key : keys) events_->key(key, press);
}

void RemoteInput::move(double x, double y) { events_->moveTo(x, y); }

void RemoteInput::click(MouseButton button, int count, Modifiers modifiers, double x, double y) {
  auto which = button == MouseButton::right ? platform::PointerButton::right : platform::PointerButton::left;
  // Zero and negative counts still click once.
  int presses = std::clamp(count, 1, kMaxClickCount);
  events_->moveTo(x, y);
  sleep_(30ms);
  // Without a window manager a click does not move the keyboard focus; the typing that
  // usually follows a click needs it there.
  events_->focusWindowUnderPointer();
  // Pressed after the focus has moved, so that the modifier keys reach the window being clicked.
  holdModifiers(modifiers, Press::down);
  // For two clicks the button goes down at 0 ms, up at 25, down at 85 and up at 110; the last
  // release is followed by no pause.
  for (int i = 1; i <= presses; ++i) {
    events_->button(which, Press::down);
    sleep_(25ms);
    events_->button(which, Press::up);
    if (i < presses) sleep_(60ms);
  }
  holdModifiers(modifiers, Press::up);
}

void RemoteInput::drag(Modifiers modifiers, double startX, double startY, double endX, double endY) {
  events_->moveTo(startX, startY);
  sleep_(40ms);
  events_->focusWindowUnderPointer();
  holdModifiers(modifiers, Press::down);
  events_->button(platform::PointerButton::left, Press::down);
  sleep_(60ms);
  // Moves in twelve equal steps instead of one jump, because programs commonly recognise a drag by
  // motion while the button is held. From x 0 to 120 the pointer stops at 10, 20 and so on up to
  // 120.
  for (int i = 1; i <= 12; ++i) {
    events_->moveTo(startX + (endX - startX) * i / 12, startY + (endY - startY) * i / 12);
    sleep_(12ms);
  }
  events_->button(platform::PointerButton::left, Press::up);
  holdModifiers(modifiers, Press::up);
}

// Leaves the keyboard focus alone, unlike click and drag. An amount of 0 skips its axis; a
// vertical of -90 becomes 2 notches down.
void RemoteInput::scroll(std::int32_t horizontal, std::int32_t vertical, Modifiers modifiers, double x, double y) {
  events_->moveTo(x, y);
  sleep_(15ms);
  holdModifiers(modifiers, Press::down);
  // Positive amounts scroll up and left, as a pixel scroll of the phone's page means.
  if (int n = notches(vertical)) events_->wheel(vertical > 0 ? platform::WheelDirection::up : platform::WheelDirection::down, n);
  if (int n = notches(horizontal)) {
    events_->wheel(horizontal > 0 ? platform::WheelDirection::left : platform::WheelDirection::right, n);
  }
  holdModifiers(modifiers, Press::up);
}

bool RemoteInput::pressKey(std::string_view name, Modifiers modifiers) {
  // Looked up before any key goes down, so an unknown name cannot leave a modifier held.
  auto code = keyCode(name);
  if (!code) return false;
  holdModifiers(modifiers, Press::down);
  events_->key(*code, Press::down);
  sleep_(20ms);
  events_->key(*code, Press::up);
  holdModifiers(modifiers, Press::up);
  return true;
}

bool RemoteInput::typeText(std::string_view text) {
  // The whole text is decoded before the first key press, so a bad byte near the end does not
  // leave half of it typed. The limit counts code points, not bytes.
  auto characters = decodeUtf8(text);
  if (!characters || characters->size() > kMaxTypedCharacters) return false;
  for (char32_t c : *characters) {
    std::uint32_t keysym = platform::keysymForCharacter(c);
    // A character without a keysym is skipped, and the call still returns true.
    if (keysym == 0) continue;
    events_->key(keysym, Press::down);
    events_->key(keysym, Press::up);
  }
  return true;
}

std::string RemoteInput::frontmostApplicationName() { return events_ ? events_->focusedApplicationName() : std::string(); }

bool RemoteInput::activate(pid_t pid) { return pid > 0 && events_->activateProcess(pid); }

}  // namespace mobrel::core
