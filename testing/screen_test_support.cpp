#include "testing/screen_test_support.hpp"

#include "testing/x_session.hpp"

#include <thread>

namespace mobrel::testing {

namespace {
std::shared_ptr<platform::AccessibleElement> find(const std::shared_ptr<platform::AccessibleElement>& root,
                                                  const std::string& title, int depth) {
  if (!root || depth > 20) return nullptr;
  if (root->role() == "AXButton" && root->title().value_or("") == title) return root;
  for (auto& child : root->children()) {
    if (auto found = find(child, title, depth + 1)) return found;
  }
  return nullptr;
}
}  // namespace

std::shared_ptr<platform::AccessibleElement> findButton(const std::shared_ptr<platform::AccessibleElement>& root,
                                                        const std::string& title) {
  return find(root, title, 0);
}

bool exitsWith(kit::ChildProcess& child, int code, std::chrono::milliseconds timeout) {
  return XSession::waitUntil(
      [&] {
        auto status = child.tryReap();
        return status && status->kind == kit::ExitStatus::Kind::exited && status->value == code;
      },
      timeout);
}

std::optional<platform::AccessibleFrame> waitForButtonFrame(const std::string& title, std::chrono::milliseconds timeout) {
  auto tree = platform::Accessibility::atspi();
  // On a busy machine zenity can take longer than the agent's read time-out to answer; the
  // test waits for its answers instead of counting them as missing.
  tree->setReadTimeout(std::chrono::seconds(2));
  std::optional<platform::AccessibleFrame> frame;
  XSession::waitUntil(
      [&] {
        auto front = tree->frontApplication();
        auto button = front ? findButton(front->window, title) : nullptr;
        frame = button ? button->frame() : std::nullopt;
        return frame.has_value();
      },
      timeout);
  return frame;
}

}  // namespace mobrel::testing
