/*
 * Opens X displays with process-wide handlers that log failures, where Xlib's defaults would end
 * the program.
 */
#include "platform/x11_connection.hpp"

#include "platform/log.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>

namespace mobrel::platform {

namespace {

// Atomic because errors may be reported on different threads.
std::atomic<int> protocolErrors{0};

int logProtocolError(::Display* display, XErrorEvent* event) {
  // Only the first few: a vanished window can make every request of a gesture fail.
  if (protocolErrors.fetch_add(1) < 5) {
    char text[128] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    log("remote")->warn("X request {} failed: {}", static_cast<int>(event->request_code), text);
  }
  return 0;
}

// Returning is the point: Xlib's default exit handler ends the process.
void keepRunning(::Display*, void*) {
  log("remote")->warn("the X server connection was lost");
}

int lostServer(::Display*) { return 0; }

}  // namespace

::Display* openX11Display(const std::optional<std::string>& name) {
  static std::once_flag once;
  // Must come before the first XOpenDisplay, as XInitThreads has to precede other Xlib calls.
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(logProtocolError);
    XSetIOErrorHandler(lostServer);
  });
  ::Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
  // This handler belongs to one display, so each new connection needs it.
  if (display) XSetIOErrorExitHandler(display, keepRunning, nullptr);
  return display;
}

}  // namespace mobrel::platform
