// Synthetic input at the X server: pointer moves, buttons, wheel notches, keys by keysym and
// typed characters, through the XTEST extension, as if from the hardware.
//
// Keys are named by X keysym. A keysym that the keyboard map lacks (or holds only on a
// shifted level) is bound for the key press to one of the spare, unmapped keycodes, taken in
// turn so that a client still reading the previous binding does not see it change under a
// pending press; the spare codes are unbound again when the object goes.
//
// Without a window manager nothing gives the keyboard focus to the window clicked, so
// `focusWindowUnderPointer` does that where no manager runs (and nothing where one does).
//
// Threading: one object per thread; every call flushes its events to the server before it
// returns, so that a sleep after it is a sleep between events.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::platform {

enum class PointerButton { left = 1, middle = 2, right = 3 };
enum class Press { down, up };
enum class WheelDirection { up = 4, down = 5, left = 6, right = 7 };

class InputEvents {
 public:
  virtual ~InputEvents() = default;
  // The server takes synthetic input (the XTEST extension is there).
  virtual bool available() = 0;
  virtual void moveTo(double x, double y) = 0;
  virtual void button(PointerButton button, Press press) = 0;
  // `notches` presses and releases of one wheel button.
  virtual void wheel(WheelDirection direction, int notches) = 0;
  // False when the keysym cannot be typed at all (no keycode, no spare keycode).
  virtual bool key(std::uint32_t keysym, Press press) = 0;
  // Gives the keyboard focus to the top-level window under the pointer when no window manager
  // runs; true when it did.
  virtual bool focusWindowUnderPointer() = 0;
  // Raises and focuses the mapped top-level windows of the process (_NET_WM_PID); false when
  // it has none.
  virtual bool activateProcess(pid_t pid) = 0;
  // The name (WM_CLASS) of the process owning the focused top-level window, empty for none.
  virtual std::string focusedApplicationName() = 0;

  static std::unique_ptr<InputEvents> xtest(const std::optional<std::string>& displayName = std::nullopt);
};

// The keysym that types one Unicode character: Latin-1 keysyms for U+0020..U+007E and
// U+00A0..U+00FF, Return and Tab for "\n" and "\t", the Unicode keysym range otherwise;
// 0 for other control characters.
std::uint32_t keysymForCharacter(char32_t c);

// Records the calls as text ("move 10,5", "down left", "up right", "wheel up 3", "key down
// 0xff0d", "focus", "activate 42"), for tests of what sits above input.
class FakeInputEvents final : public InputEvents {
 public:
  bool xtestPresent = true;
  std::vector<pid_t> applications;
  std::vector<std::string> events;

  bool available() override { return xtestPresent; }
  void moveTo(double x, double y) override;
  void button(PointerButton button, Press press) override;
  void wheel(WheelDirection direction, int notches) override;
  bool key(std::uint32_t keysym, Press press) override;
  bool focusWindowUnderPointer() override {
    events.push_back("focus");
    return true;
  }
  bool activateProcess(pid_t pid) override;
  std::string focusedApplicationName() override { return "fake"; }
};

}  // namespace mobrel::platform
