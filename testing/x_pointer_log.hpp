// The pointer events that reach an X window of ours: xev's window placed on the display, its
// output read as it comes and parsed into events, so that a test sees where synthetic clicks,
// drags and wheel notches arrive (root coordinates, buttons, the button state of a motion).
#pragma once

#include "testing/x_session.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mobrel::testing {

class XPointerLog {
 public:
  struct Event {
    enum class Kind { press, release, motion } kind;
    int x = 0;  // root coordinates
    int y = 0;
    unsigned state = 0;  // the buttons and modifiers held (Button1Mask = 0x100)
    int button = 0;      // press and release: 1 left, 3 right, 4 to 7 the wheel
  };
  // xev's window at `geometry` ("WxH+X+Y"), once it is mapped; nullptr (with the reason in
  // `whyNot`) when xev is missing or its window does not appear within `timeout`.
  static std::unique_ptr<XPointerLog> start(XSession& session, const std::string& geometry,
                                            std::chrono::milliseconds timeout, std::string* whyNot);

  // The events that have arrived so far, oldest first.
  std::vector<Event> events();
  // Polls until `done` holds for the events so far or `timeout` passes.
  bool waitUntil(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds timeout);

 private:
  void readAvailable();
  std::shared_ptr<kit::ChildProcess> xev_;
  std::string text_;   // read, not yet split into lines
  std::string block_;  // the lines of the event being read
  std::vector<Event> events_;
};

// Only the presses and releases of these buttons, in order.
std::vector<XPointerLog::Event> buttonEvents(const std::vector<XPointerLog::Event>& events, std::vector<int> buttons);

}  // namespace mobrel::testing
