// A frame counter on an X display, for measuring how long a change on the screen takes to
// reach a viewer. Each step it paints the counter as a row of black and white blocks (bit 15
// first, white = 1) with the complement of each bit in a second row below, so that a reader
// can tell a clean picture from a torn or blurred one; once the X server has drawn it, it
// writes "<counter> <time>" to the output file: the time just before the drawing was sent, as
// CLOCK_REALTIME milliseconds with a fraction.
//
//   mobrel_frame_counter --out FILE [--interval-ms 100] [--count 0] [--x 16] [--y 16] [--block 24]
//
// The picture is drawn into a pixmap first and copied onto the window in one request, so no
// other client's grab sees half of it. --count 0 counts until the program is stopped.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace {

constexpr int kBits = 16;

double realtimeMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  int intervalMs = 100, count = 0, x = 16, y = 16, block = 24;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--out") out = value;
    else if (name == "--interval-ms") intervalMs = std::atoi(value);
    else if (name == "--count") count = std::atoi(value);
    else if (name == "--x") x = std::atoi(value);
    else if (name == "--y") y = std::atoi(value);
    else if (name == "--block") block = std::atoi(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (out.empty() || intervalMs <= 0 || block <= 0) {
    std::fprintf(stderr, "usage: %s --out FILE [--interval-ms N] [--count N] [--x N] [--y N] [--block N]\n", argv[0]);
    return 2;
  }
  std::FILE* log = std::fopen(out.c_str(), "w");
  if (!log) {
    std::perror(out.c_str());
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the X display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const unsigned width = kBits * block, height = 2 * block;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;  // placed where asked, with or without a window manager
  attributes.background_pixel = BlackPixel(display, screen);
  Window window = XCreateWindow(display, RootWindow(display, screen), x, y, width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  Pixmap picture = XCreatePixmap(display, window, width, height, DefaultDepth(display, screen));
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSync(display, False);

  const auto interval = std::chrono::milliseconds(intervalMs);
  auto next = std::chrono::steady_clock::now();
  for (unsigned counter = 0; count == 0 || counter < static_cast<unsigned>(count); ++counter) {
    std::this_thread::sleep_until(next);
    next += interval;
    const unsigned value = counter & 0xFFFF;
    for (int bit = 0; bit < kBits; ++bit) {
      const bool one = (value >> (kBits - 1 - bit)) & 1;
      XSetForeground(display, gc, one ? WhitePixel(display, screen) : BlackPixel(display, screen));
      XFillRectangle(display, picture, gc, bit * block, 0, block, block);
      XSetForeground(display, gc, one ? BlackPixel(display, screen) : WhitePixel(display, screen));
      XFillRectangle(display, picture, gc, bit * block, block, block, block);
    }
    // The time is taken before the copy is sent, so a latency measured from it is never short.
    const double drawn = realtimeMilliseconds();
    XCopyArea(display, picture, window, gc, 0, 0, width, height, 0, 0);
    XSync(display, False);  // the server has drawn it
    std::fprintf(log, "%u %.3f\n", value, drawn);
    std::fflush(log);
  }
  XFreeGC(display, gc);
  XFreePixmap(display, picture);
  XCloseDisplay(display);
  std::fclose(log);
  return 0;
}
