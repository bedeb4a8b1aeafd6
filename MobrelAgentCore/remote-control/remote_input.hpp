// The phone's remote-control gestures as synthetic input: pointer moves, clicks with real
// double-click timing, drags, pixel scrolls, named keys, typed text, bringing an application
// forward. The operations keep no state of their own; the pauses between events are real
// sleeps of the calling thread (the remote-control server's), through the injected sleep.
//
// Modifiers are held as key presses around the gesture: command and control both hold
// Control (this platform's shortcut key, so the phone's command-C copies), shift holds Shift,
// option holds Alt.
#pragma once

#include "platform/accessibility.hpp"
#include "platform/input_events.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::core {

class RemoteInput {
 public:
  struct Modifiers {
    unsigned rawValue = 0;
    static constexpr unsigned command = 1, shift = 2, option = 4, control = 8;
    bool contains(unsigned member) const { return (rawValue & member) != 0; }
    bool empty() const { return (rawValue & 0xF) == 0; }
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
  };
  enum class MouseButton { left, right };

  // Every click past the third is dropped: nothing reads a fourth, and each one holds the
  // server for 85 ms.
  static constexpr int kMaxClickCount = 3;
  // Texts longer than this (in characters) are refused whole: each character is a key press.
  static constexpr std::size_t kMaxTypedCharacters = 4096;
  // A pixel scroll is sent as wheel notches of this many pixels (at least one), at most
  // kMaxWheelNotches on each axis.
  static constexpr int kPixelsPerNotch = 40;
  static constexpr int kMaxWheelNotches = 50;

  using Sleep = std::function<void(std::chrono::milliseconds)>;

  RemoteInput(std::shared_ptr<platform::InputEvents> events, std::shared_ptr<platform::Accessibility> accessibility,
              Sleep sleep);

  // Synthetic input can be posted (the trust check's counterpart).
  bool isTrusted();
  // The focused element is a password entry (secure keyboard entry's counterpart).
  bool isSecureInputEnabled();

  // "cmd,shift": pieces split at ",", lower-cased, not trimmed; unknown names are ignored.
  static Modifiers modifiers(std::string_view text);
  static std::optional<MouseButton> mouseButton(std::string_view text);
  // The keysym of a key name of the table (looked up lower-cased), nothing for other names.
  static std::optional<std::uint32_t> keyCode(std::string_view name);

  void move(double x, double y);
  void click(MouseButton button, int count, Modifiers modifiers, double x, double y);
  void drag(Modifiers modifiers, double startX, double startY, double endX, double endY);
  void scroll(std::int32_t horizontal, std::int32_t vertical, Modifiers modifiers, double x, double y);
  // False (nothing posted) for a name not in the table.
  bool pressKey(std::string_view name, Modifiers modifiers);
  // Types the UTF-8 text character by character; false (nothing posted) when it is longer
  // than kMaxTypedCharacters or not valid UTF-8.
  bool typeText(std::string_view text);
  bool activate(pid_t pid);
  // The application whose window has the keyboard focus, empty for none.
  std::string frontmostApplicationName();

 private:
  void holdModifiers(Modifiers modifiers, platform::Press press);

  std::shared_ptr<platform::InputEvents> events_;
  std::shared_ptr<platform::Accessibility> accessibility_;
  Sleep sleep_;
};

}  // namespace mobrel::core
