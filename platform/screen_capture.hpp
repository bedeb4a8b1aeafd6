// Screen capture: the displays of the X screen and grabs of one display's pixels.
//
// `ScreenCapture::x11()` connects to the X server named by DISPLAY (or `displayName`): the
// displays come from XRandR's monitor list (one entry per monitor, in the server's order, the
// primary first; the whole screen when XRandR lists none), pixels from an MIT-SHM grab of the
// root window, the pointer's image from XFixes, what changed from DAMAGE. A display's id is its position in that list
// plus one, so the first (main) display is 1; ids are stable while the layout is.
//
// Threading: one ScreenCapture is used from one thread at a time (the capture thread); make
// another one for another thread. Every operation blocks for one round trip to the X server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mobrel::platform {

struct DisplayBounds {
  std::uint32_t id = 0;
  int x = 0;  // in the screen's coordinate space (pixels; the X screen has no points)
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const DisplayBounds&, const DisplayBounds&) = default;
};

// 32-bit BGRX pixels, row after row without padding (stride = width * 4); the fourth byte of
// each pixel is unspecified.
struct ScreenImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;
};

enum class CursorShown { no, yes };

// The X server cannot be reached or lacks what capture needs (the text says which).
class ScreenCaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The displays, main display first. Throws ScreenCaptureError when they cannot be listed.
  virtual std::vector<DisplayBounds> displays() = 0;
  // One picture of `display` (its bounds as displays() gave them), with the pointer drawn in
  // when asked. Throws ScreenCaptureError when the grab fails.
  virtual ScreenImage grab(const DisplayBounds& display, CursorShown cursor) = 0;
  // Whether a grab of `display` now could differ from the last grab (its pixels were drawn on,
  // or, when that grab drew the pointer, the pointer moved or changed shape). True when the
  // backend cannot tell. Blocks for up to two round trips to the X server.
  virtual bool changedSinceGrab(const DisplayBounds& display) {
    (void)display;
    return true;
  }

  static std::unique_ptr<ScreenCapture> x11(const std::optional<std::string>& displayName = std::nullopt);
};

// A fixed picture per display, for tests of what sits above capture.
class FakeScreenCapture final : public ScreenCapture {
 public:
  std::vector<DisplayBounds> layout{{.id = 1, .x = 0, .y = 0, .width = 1920, .height = 1080}};
  bool failListing = false;
  // Filled with this BGRA colour (blue first).
  std::uint32_t colour = 0xFF3060A0;
  int grabs = 0;
  // What changedSinceGrab answers, and how often it was asked.
  bool changes = true;
  int changeChecks = 0;

  std::vector<DisplayBounds> displays() override {
    if (failListing) throw ScreenCaptureError("no X display");
    return layout;
  }
  ScreenImage grab(const DisplayBounds& display, CursorShown) override;
  bool changedSinceGrab(const DisplayBounds&) override {
    ++changeChecks;
    return changes;
  }
};

}  // namespace mobrel::platform
