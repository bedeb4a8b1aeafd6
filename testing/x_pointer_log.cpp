/*
 * Launches xev through stdbuf and turns its printed text into pointer events. No thread reads in
 * the background: the pipe is drained when events() is called, directly or by the polling in
 * waitUntil(), and text_ and block_ carry an unfinished line or event over to the next call.
 */
#include "testing/x_pointer_log.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>

namespace mobrel::testing {

namespace {

// One of xev's event blocks, from its "<Type> event, serial" line to its "same_screen" line.
std::optional<XPointerLog::Event> parseBlock(const std::string& block) {
  using Kind = XPointerLog::Event::Kind;
  XPointerLog::Event event{};
  if (block.starts_with("ButtonPress event")) event.kind = Kind::press;
  else if (block.starts_with("ButtonRelease event")) event.kind = Kind::release;
  else if (block.starts_with("MotionNotify event")) event.kind = Kind::motion;
  else return std::nullopt;
  // A block with "root:(640,-5)", "state 0x100" and "button 1" gives x 640, y -5, state 256 and
  // button 1. Missing root coordinates drop the event; a missing state or button leaves 0.
  static const std::regex root(R"(root:\((-?\d+),(-?\d+)\))"), state(R"(state 0x([0-9a-fA-F]+))"), button(R"(button (\d+))");
  std::smatch m;
  if (!std::regex_search(block, m, root)) return std::nullopt;
  event.x = std::stoi(m[1]);
  event.y = std::stoi(m[2]);
  if (std::regex_search(block, m, state)) event.state = static_cast<unsigned>(std::stoul(m[1], nullptr, 16));
  if (event.kind != Kind::motion && std::regex_search(block, m, button)) event.button = std::stoi(m[1]);
  return event;
}

}  // namespace

std::unique_ptr<XPointerLog> XPointerLog::start(XSession& session, const std::string& geometry,
                                                std::chrono::milliseconds timeout, std::string* whyNot) {
  auto log = std::make_unique<XPointerLog>();
  try {
    // Line-buffered, so that each event can be read as soon as xev has printed it.
    log->xev_ = session.launch("stdbuf", {"-oL", "xev", "-geometry", geometry, "-event", "mouse"}, {}, kit::Stdio::pipe);
  } catch (const std::exception& e) {
    if (whyNot) *whyNot = e.what();
    return nullptr;
  }
  if (!session.waitForWindow("Event Tester", timeout)) {
    if (whyNot) *whyNot = "xev's window did not appear (x11-utils, scripts/setup)";
    return nullptr;
  }
  return log;
}

void XPointerLog::readAvailable() {
  auto& pipe = xev_->standardOutput();
  if (!pipe) return;
  char buffer[4096];
  for (;;) {
    pollfd pfd{.fd = pipe->native_handle(), .events = POLLIN};
    // The zero time-out makes this a look and not a wait, so read() is reached just when there is
    // something to take and a quiet xev does not block the caller.
    if (::poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN)) break;
    ssize_t n = ::read(pipe->native_handle(), buffer, sizeof buffer);
    if (n <= 0) break;
    text_.append(buffer, static_cast<std::size_t>(n));
  }
  // A button or motion event's block ends with its "same_screen" line.
  for (auto end = text_.find('\n'); end != std::string::npos; end = text_.find('\n')) {
    auto line = text_.substr(0, end);
    text_.erase(0, end + 1);
    // A new event's first line discards what was gathered before it, such as other output of xev
    // or a block that never reached "same_screen".
    if (line.find(" event, serial ") != std::string::npos) block_.clear();
    block_ += line + "\n";
    if (line.find("same_screen") == std::string::npos) continue;
    // Event types other than the three parsed ones give nullopt, and their block is cleared all
    // the same.
    if (auto event = parseBlock(block_)) events_.push_back(*event);
    block_.clear();
  }
}

std::vector<XPointerLog::Event> XPointerLog::events() {
  readAvailable();
  return events_;
}

bool XPointerLog::waitUntil(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds timeout) {
  // `done` sees the whole history on each poll, since events_ is not cleared between calls; events
  // from an earlier step can already satisfy it.
  return XSession::waitUntil([&] { return done(events()); }, timeout);
}

std::vector<XPointerLog::Event> buttonEvents(const std::vector<XPointerLog::Event>& events, std::vector<int> buttons) {
  std::vector<XPointerLog::Event> out;
  for (const auto& e : events) {
    // Motions are ruled out by kind, as their button stays 0 and would match a 0 in `buttons`.
    if (e.kind != XPointerLog::Event::Kind::motion && std::find(buttons.begin(), buttons.end(), e.button) != buttons.end()) {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace mobrel::testing
