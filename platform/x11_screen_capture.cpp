// X11 capture: XRandR monitors, MIT-SHM grabs of the root window, the XFixes cursor, and
// DAMAGE's record of what was drawn since the last grab.
#include "platform/screen_capture.hpp"
#include "platform/x11_connection.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

namespace mobrel::platform {

ScreenImage FakeScreenCapture::grab(const DisplayBounds& display, CursorShown) {
  ++grabs;
  ScreenImage image{.width = display.width, .height = display.height};
  image.bgra.resize(static_cast<std::size_t>(display.width) * display.height * 4);
  for (std::size_t i = 0; i < image.bgra.size(); i += 4) std::memcpy(&image.bgra[i], &colour, 4);
  return image;
}

namespace {

class X11ScreenCapture final : public ScreenCapture {
 public:
  explicit X11ScreenCapture(const std::optional<std::string>& name) {
    display_ = openX11Display(name);
    if (!display_) throw ScreenCaptureError("cannot open the X display");
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(display_, &major, &minor, &pixmaps)) {
      XCloseDisplay(display_);
      throw ScreenCaptureError("the X server has no MIT-SHM");
    }
    int eventBase = 0, errorBase = 0;
    hasFixes_ = XFixesQueryExtension(display_, &fixesEventBase_, &errorBase);
    hasRandr_ = XRRQueryExtension(display_, &eventBase, &errorBase);
    // Changes are told apart only with both DAMAGE (what was drawn) and XFixes (its regions,
    // the pointer's shape); without them every check answers "changed".
    if (hasFixes_ && XDamageQueryExtension(display_, &damageEventBase_, &errorBase)) {
      Window root = DefaultRootWindow(display_);
      damage_ = XDamageCreate(display_, root, XDamageReportNonEmpty);
      damaged_ = XFixesCreateRegion(display_, nullptr, 0);
      XFixesSelectCursorInput(display_, root, XFixesDisplayCursorNotifyMask);
      XSync(display_, False);
    }
  }

  ~X11ScreenCapture() override {
    if (damage_) {
      XDamageDestroy(display_, damage_);
      XFixesDestroyRegion(display_, damaged_);
    }
    releaseSegment();
    XCloseDisplay(display_);
  }

  std::vector<DisplayBounds> displays() override {
    std::vector<DisplayBounds> out;
    Window root = DefaultRootWindow(display_);
    if (hasRandr_) {
      int count = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(display_, root, True, &count);
      if (monitors) {
        // The primary monitor first, the others in the server's order.
        for (int pass = 0; pass < 2; ++pass) {
          for (int i = 0; i < count; ++i) {
            const auto& m = monitors[i];
            if ((pass == 0) != (m.primary != 0)) continue;
            out.push_back({.id = static_cast<std::uint32_t>(out.size() + 1), .x = m.x, .y = m.y,
                           .width = m.width, .height = m.height});
          }
        }
        XRRFreeMonitors(monitors);
      }
    }
    if (out.empty()) {
      int screen = DefaultScreen(display_);
      out.push_back({.id = 1, .x = 0, .y = 0, .width = DisplayWidth(display_, screen),
                     .height = DisplayHeight(display_, screen)});
    }
    return out;
  }

  ScreenImage grab(const DisplayBounds& bounds, CursorShown cursor) override {
    int screen = DefaultScreen(display_);
    int screenWidth = DisplayWidth(display_, screen), screenHeight = DisplayHeight(display_, screen);
    // A monitor reaching past the screen (a layout changing under us) is cut to the screen.
    int x = std::clamp(bounds.x, 0, screenWidth), y = std::clamp(bounds.y, 0, screenHeight);
    int width = std::min(bounds.width, screenWidth - x), height = std::min(bounds.height, screenHeight - y);
    if (width <= 0 || height <= 0) throw ScreenCaptureError("the display lies outside the screen");
    ensureSegment(width, height);
    // What is drawn from here on counts as a change for the next check, even when this grab
    // already sees it (an extra frame, never a missed one).
    if (damage_) {
      drainEvents();
      XDamageSubtract(display_, damage_, None, None);
      pendingChange_ = false;
    }
    if (!XShmGetImage(display_, DefaultRootWindow(display_), image_, x, y, AllPlanes)) {
      throw ScreenCaptureError("the screen grab failed");
    }
    ScreenImage out{.width = width, .height = height};
    out.bgra.resize(static_cast<std::size_t>(width) * height * 4);
    const auto rowBytes = static_cast<std::size_t>(width) * 4;
    for (int row = 0; row < height; ++row) {
      std::memcpy(out.bgra.data() + row * rowBytes, image_->data + static_cast<std::ptrdiff_t>(row) * image_->bytes_per_line,
                  rowBytes);
    }
    pointerDrawn_ = cursor == CursorShown::yes && hasFixes_;
    if (pointerDrawn_) drawCursor(out, x, y);
    return out;
  }

  bool changedSinceGrab(const DisplayBounds& bounds) override {
    if (!damage_) return true;
    drainEvents();
    bool changed = pendingChange_;
    if (damageNotified_) {
      damageNotified_ = false;
      // Take what was drawn since the last grab; a later drawing notifies again.
      XDamageSubtract(display_, damage_, None, damaged_);
      int count = 0;
      XRectangle* rects = XFixesFetchRegion(display_, damaged_, &count);
      for (int i = 0; rects && i < count; ++i) {
        const auto& r = rects[i];
        if (r.x < bounds.x + bounds.width && r.x + r.width > bounds.x && r.y < bounds.y + bounds.height &&
            r.y + r.height > bounds.y) {
          changed = true;
        }
      }
      if (rects) XFree(rects);
      // Drawings elsewhere are dropped; drawings here stay a change until the next grab.
      pendingChange_ = changed;
    }
    if (pointerDrawn_ && !changed) {
      Window rootReturn = 0, child = 0;
      int rootX = 0, rootY = 0, winX = 0, winY = 0;
      unsigned mask = 0;
      if (XQueryPointer(display_, DefaultRootWindow(display_), &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask) &&
          (rootX != pointerX_ || rootY != pointerY_)) {
        auto inside = [&](int px, int py) {
          // The pointer's image reaches a little around its hotspot.
          return px >= bounds.x - 64 && px < bounds.x + bounds.width + 64 && py >= bounds.y - 64 &&
                 py < bounds.y + bounds.height + 64;
        };
        changed = inside(rootX, rootY) || inside(pointerX_, pointerY_);
      }
    }
    return changed;
  }

 private:
  void ensureSegment(int width, int height) {
    if (image_ && image_->width == width && image_->height == height) return;
    releaseSegment();
    int screen = DefaultScreen(display_);
    Visual* visual = DefaultVisual(display_, screen);
    int depth = DefaultDepth(display_, screen);
    image_ = XShmCreateImage(display_, visual, depth, ZPixmap, nullptr, &segment_, width, height);
    if (!image_) throw ScreenCaptureError("cannot make a shared-memory image");
    if (image_->bits_per_pixel != 32) {
      releaseSegment();
      throw ScreenCaptureError("the screen is not 32 bits per pixel");
    }
    segment_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
    if (segment_.shmid < 0) {
      XDestroyImage(image_);
      image_ = nullptr;
      throw ScreenCaptureError("cannot make a shared-memory segment");
    }
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    segment_.readOnly = False;
    XShmAttach(display_, &segment_);
    XSync(display_, False);
    // Marked for removal at once: the segment goes away with the last detach, even after a crash.
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    attached_ = true;
  }

  void releaseSegment() {
    if (!image_) return;
    if (attached_) {
      XShmDetach(display_, &segment_);
      XSync(display_, False);
      shmdt(segment_.shmaddr);
      attached_ = false;
    }
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }

  // Reads the events queued for this connection: a damage notification or a new pointer shape.
  void drainEvents() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == damageEventBase_ + XDamageNotify) damageNotified_ = true;
      if (event.type == fixesEventBase_ + XFixesCursorNotify && pointerDrawn_) pendingChange_ = true;
    }
  }

  // Blends the pointer's ARGB image over the picture at its hotspot.
  void drawCursor(ScreenImage& out, int originX, int originY) {
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
    if (!cursor) return;
    pointerX_ = cursor->x;
    pointerY_ = cursor->y;
    int left = cursor->x - cursor->xhot - originX, top = cursor->y - cursor->yhot - originY;
    for (int cy = 0; cy < cursor->height; ++cy) {
      int py = top + cy;
      if (py < 0 || py >= out.height) continue;
      for (int cx = 0; cx < cursor->width; ++cx) {
        int px = left + cx;
        if (px < 0 || px >= out.width) continue;
        // XFixes hands each ARGB pixel in an unsigned long, premultiplied.
        auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
        unsigned alpha = argb >> 24;
        if (alpha == 0) continue;
        std::uint8_t* pixel = &out.bgra[(static_cast<std::size_t>(py) * out.width + px) * 4];
        for (int channel = 0; channel < 3; ++channel) {
          unsigned source = (argb >> (8 * channel)) & 0xFF;
          pixel[channel] = static_cast<std::uint8_t>(source + pixel[channel] * (255 - alpha) / 255);
        }
      }
    }
    XFree(cursor);
  }

  ::Display* display_ = nullptr;
  bool hasFixes_ = false;
  int fixesEventBase_ = 0, damageEventBase_ = 0;
  Damage damage_ = 0;
  XserverRegion damaged_ = 0;
  bool damageNotified_ = false;  // drawn on since the last look at the damage
  bool pendingChange_ = false;   // a change of this display seen since the last grab
  bool pointerDrawn_ = false;    // the last grab drew the pointer, at pointerX_, pointerY_
  int pointerX_ = -1, pointerY_ = -1;
  bool hasRandr_ = false;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  bool attached_ = false;
};

}  // namespace

std::unique_ptr<ScreenCapture> ScreenCapture::x11(const std::optional<std::string>& displayName) {
  return std::make_unique<X11ScreenCapture>(displayName);
}

}  // namespace mobrel::platform
