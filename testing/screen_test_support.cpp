#include "testing/screen_test_support.hpp"

#include "testing/x_session.hpp"

#include <stdexcept>
#include <thread>

namespace mobrel::testing {

namespace {
constexpr std::uint8_t kStart[] = {0, 0, 0, 1};

void appendUnit(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& from, std::size_t at, std::size_t length) {
  if (at + length > from.size()) throw std::runtime_error("a NAL unit runs past its buffer");
  out.insert(out.end(), kStart, kStart + 4);
  out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(at), from.begin() + static_cast<std::ptrdiff_t>(at + length));
}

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

std::vector<std::uint8_t> annexB(const std::vector<std::uint8_t>& avcC, const std::vector<std::vector<std::uint8_t>>& frames) {
  std::vector<std::uint8_t> out;
  std::size_t at = 5;
  for (int set = 0; set < 2; ++set) {
    const int count = avcC.at(at++) & (set == 0 ? 0x1F : 0xFF);
    for (int i = 0; i < count; ++i) {
      const std::size_t length = (std::size_t{avcC.at(at)} << 8) | avcC.at(at + 1);
      appendUnit(out, avcC, at + 2, length);
      at += 2 + length;
    }
  }
  for (const auto& frame : frames) {
    for (std::size_t i = 0; i + 4 <= frame.size();) {
      const std::size_t length =
          (std::size_t{frame[i]} << 24) | (std::size_t{frame[i + 1]} << 16) | (std::size_t{frame[i + 2]} << 8) | frame[i + 3];
      appendUnit(out, frame, i + 4, length);
      i += 4 + length;
    }
  }
  return out;
}

std::vector<std::uint8_t> annexBFromPackets(const std::vector<std::vector<std::uint8_t>>& packets) {
  const auto& sets = packets.at(0);
  if (sets.at(0) != 0) throw std::runtime_error("the first packet holds no parameter sets");
  const std::size_t headerLength = (std::size_t{sets.at(1)} << 8) | sets.at(2);
  std::vector<std::uint8_t> avcC(sets.begin() + 3 + static_cast<std::ptrdiff_t>(headerLength), sets.end());
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t i = 1; i < packets.size(); ++i) frames.emplace_back(packets[i].begin() + 1, packets[i].end());
  return annexB(avcC, frames);
}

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
