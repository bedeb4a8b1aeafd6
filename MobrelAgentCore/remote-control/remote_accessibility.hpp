// What the phone sees of the controlled screen without reading pixels: the focused element
// (and whether typing there is secret), the interactive controls of the front window, and a
// press at a point that prefers the element's own press action over a synthetic click.
//
// The operations keep no state and block the calling thread (the remote-control server's)
// while the accessibility bus answers; each read is bounded by its time-out and the element
// walk by 600 visited elements, 120 listed ones, depth 13 and 3 s on the injected clock.
#pragma once

#include "MobrelAgentCore/remote-control/remote_input.hpp"
#include "platform/accessibility.hpp"

#include <boost/json/fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::core {

class RemoteAccessibility {
 public:
  struct Rect {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
  };
  struct Focus {
    bool trusted = false;
    bool focused = false;
    std::string role, subrole, title;
    bool isTextField = false;
    bool isSecure = false;
    bool secureInput = false;
    std::optional<Rect> frame;
    friend bool operator==(const Focus&, const Focus&) = default;
  };
  struct Element {
    std::string role, subrole, label;
    std::int64_t x = 0, y = 0, width = 0, height = 0;  // x and y are the centre
    friend bool operator==(const Element&, const Element&) = default;
  };
  struct Window {
    bool trusted = false;
    std::string app, title;
    std::vector<Element> elements;
    friend bool operator==(const Window&, const Window&) = default;
  };
  enum class PressResult { pressed, clicked, untrusted };

  static constexpr int kMaxDepth = 13;
  static constexpr int kVisitBudget = 600;
  static constexpr std::size_t kMaxElements = 120;
  static constexpr std::chrono::seconds kWalkTime{3};

  using Now = std::function<std::chrono::steady_clock::time_point()>;

  RemoteAccessibility(std::shared_ptr<platform::Accessibility> accessibility, std::shared_ptr<RemoteInput> input,
                      Now now = [] { return std::chrono::steady_clock::now(); });

  Focus focus();
  Window frontWindow();
  PressResult press(double x, double y);

  static bool isInteractiveRole(const std::string& role);
  // The first non-empty of title, description and value.
  static std::string label(platform::AccessibleElement& element);

 private:
  void collect(const std::shared_ptr<platform::AccessibleElement>& element, int depth, int& budget,
               std::chrono::steady_clock::time_point deadline, std::vector<Element>& out);

  std::shared_ptr<platform::Accessibility> accessibility_;
  std::shared_ptr<RemoteInput> input_;
  Now now_;
};

std::string toRawValue(RemoteAccessibility::PressResult result);

// JSON objects with exactly the record's keys in its order (frame left out when absent).
boost::json::object toJSON(const RemoteAccessibility::Focus& focus);
boost::json::object toJSON(const RemoteAccessibility::Element& element);
boost::json::object toJSON(const RemoteAccessibility::Window& window);
// Every key required but the focus's frame; throws std::invalid_argument naming the member.
RemoteAccessibility::Focus focusFromJSON(const boost::json::value& value);
RemoteAccessibility::Window windowFromJSON(const boost::json::value& value);

}  // namespace mobrel::core
