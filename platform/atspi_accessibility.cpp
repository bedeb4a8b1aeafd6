// AT-SPI (libatspi) behind the accessibility interface.
#include "platform/accessibility.hpp"

#include <atspi/atspi.h>

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <mutex>

namespace mobrel::platform {

namespace {

// Applications that are still starting are given this long before the read time-out applies.
constexpr int kStartupGraceMs = 2000;

// libatspi keeps one connection and is not safe from several threads at once.
std::mutex& atspiMutex() {
  static std::mutex mutex;
  return mutex;
}

// libatspi ends the process when it cannot reach the accessibility bus, so it is started only
// where a session bus and a display are named, and only once.
bool ensureInitialised() {
  static const bool ready = [] {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* display = std::getenv("DISPLAY");
    if (!bus || !*bus || std::string_view(bus).starts_with("disabled:") || !display || !*display) return false;
    atspi_init();
    return true;
  }();
  return ready;
}

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using Ref = std::unique_ptr<AtspiAccessible, Unref>;

std::string takeString(gchar* text) {
  if (!text) return {};
  std::string out(text);
  g_free(text);
  return out;
}

void clear(GError*& error) {
  if (error) g_error_free(error);
  error = nullptr;
}

bool hasState(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  bool has = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return has;
}

std::string camelRole(const std::string& name) {
  std::string out = "AX";
  bool upper = true;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

class AtspiElement final : public AccessibleElement {
 public:
  explicit AtspiElement(Ref accessible) : a_(std::move(accessible)) {}

  std::string role() override {
    std::lock_guard lock(atspiMutex());
    GError* error = nullptr;
    std::string name = takeString(atspi_accessible_get_role_name(a_.get(), &error));
    clear(error);
    if (name == "push button") return "AXButton";
    if (name == "toggle button" || name == "check box" || name == "check menu item") return "AXCheckBox";
    if (name == "radio button") return "AXRadioButton";
    if (name == "combo box") return "AXPopUpButton";
    if (name == "push button menu" || name == "menu button") return "AXMenuButton";
    if (name == "entry" || name == "password text") return "AXTextField";
    if (name == "text") return hasState(a_.get(), ATSPI_STATE_MULTI_LINE) ? "AXTextArea" : "AXTextField";
    if (name == "link") return "AXLink";
    return name.empty() ? std::string() : camelRole(name);
  }

  std::string subrole() override {
    std::lock_guard lock(atspiMutex());
    GError* error = nullptr;
    AtspiRole role = atspi_accessible_get_role(a_.get(), &error);
    clear(error);
    return role == ATSPI_ROLE_PASSWORD_TEXT ? "AXSecureTextField" : "";
  }

  std::optional<std::string> title() override {
    std::lock_guard lock(atspiMutex());
    GError* error = nullptr;
    auto text = takeString(atspi_accessible_get_name(a_.get(), &error));
    clear(error);
    return nonEmpty(std::move(text));
  }

  std::optional<std::string> description() override {
    std::lock_guard lock(atspiMutex());
    GError* error = nullptr;
    auto text = takeString(atspi_accessible_get_description(a_.get(), &error));
    clear(error);
    return nonEmpty(std::move(text));
  }

  std::optional<std::string> value() override {
    std::lock_guard lock(atspiMutex());
    AtspiText* text = atspi_accessible_get_text_iface(a_.get());
    if (!text) return std::nullopt;
    GError* error = nullptr;
    gint count = atspi_text_get_character_count(text, &error);
    std::string out;
    if (!error && count > 0) out = takeString(atspi_text_get_text(text, 0, count, &error));
    clear(error);
    g_object_unref(text);
    return nonEmpty(std::move(out));
  }

  std::optional<AccessibleFrame> frame() override {
    std::lock_guard lock(atspiMutex());
    AtspiComponent* component = atspi_accessible_get_component_iface(a_.get());
    if (!component) return std::nullopt;
    GError* error = nullptr;
    AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
    g_object_unref(component);
    std::optional<AccessibleFrame> out;
    if (rect && !error && rect->width >= 0 && rect->height >= 0) {
      out = AccessibleFrame{.x = double(rect->x), .y = double(rect->y), .width = double(rect->width),
                            .height = double(rect->height)};
    }
    clear(error);
    if (rect) g_free(rect);
    return out;
  }

  std::vector<std::shared_ptr<AccessibleElement>> children() override {
    std::lock_guard lock(atspiMutex());
    std::vector<std::shared_ptr<AccessibleElement>> out;
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(a_.get(), &error);
    if (error) {
      clear(error);
      return out;
    }
    for (gint i = 0; i < count; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(a_.get(), i, &error);
      clear(error);
      if (child) out.push_back(std::make_shared<AtspiElement>(Ref(child)));
    }
    return out;
  }

  bool press() override {
    std::lock_guard lock(atspiMutex());
    AtspiAction* action = atspi_accessible_get_action_iface(a_.get());
    if (!action) return false;
    GError* error = nullptr;
    gint count = atspi_action_get_n_actions(action, &error);
    clear(error);
    bool done = false;
    for (const char* wanted : {"click", "press", "activate"}) {
      for (gint i = 0; i < count && !done; ++i) {
        std::string name = takeString(atspi_action_get_action_name(action, i, &error));
        clear(error);
        if (name != wanted) continue;
        done = atspi_action_do_action(action, i, &error);
        if (error) done = false;
        clear(error);
        break;
      }
      if (done) break;
    }
    g_object_unref(action);
    return done;
  }

  AtspiAccessible* raw() const { return a_.get(); }

 private:
  static std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
  }
  Ref a_;
};

class AtspiAccessibility final : public Accessibility {
 public:
  AtspiAccessibility() = default;

  // Connects on first use, so that making the object costs nothing where nobody asks.
  bool ready() {
    if (!ensureInitialised()) return false;
    static std::once_flag once;
    std::call_once(once, [] { atspi_set_timeout(100, kStartupGraceMs); });
    return true;
  }

  bool trusted() override {
    std::lock_guard lock(atspiMutex());
    if (!ready()) return false;
    Ref desktop(atspi_get_desktop(0));
    return desktop != nullptr;
  }

  void setReadTimeout(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(atspiMutex());
    if (!ready()) return;
    atspi_set_timeout(static_cast<int>(timeout.count()), kStartupGraceMs);
  }

  std::shared_ptr<AccessibleElement> focusedElement(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(atspiMutex());
    if (!ready()) return nullptr;
    atspi_set_timeout(static_cast<int>(timeout.count()), kStartupGraceMs);
    Ref window = activeWindow(nullptr);
    std::shared_ptr<AccessibleElement> found;
    if (window) {
      int budget = kFocusSearchBudget;
      found = findFocused(window.get(), 0, budget);
    }
    atspi_set_timeout(100, kStartupGraceMs);
    return found;
  }

  std::shared_ptr<AccessibleElement> elementAt(double x, double y) override {
    std::lock_guard lock(atspiMutex());
    if (!ready()) return nullptr;
    Ref current = windowAt(x, y);
    if (!current) return nullptr;
    // GTK answers with the direct child under the point: descend until nothing is deeper.
    for (int depth = 0; depth < 32; ++depth) {
      AtspiComponent* component = atspi_accessible_get_component_iface(current.get());
      if (!component) break;
      GError* error = nullptr;
      AtspiAccessible* deeper = atspi_component_get_accessible_at_point(component, static_cast<gint>(x),
                                                                        static_cast<gint>(y), ATSPI_COORD_TYPE_SCREEN,
                                                                        &error);
      g_object_unref(component);
      clear(error);
      if (!deeper || deeper == current.get()) {
        if (deeper) g_object_unref(deeper);
        break;
      }
      current.reset(deeper);
    }
    return std::make_shared<AtspiElement>(std::move(current));
  }

  std::optional<FrontApplication> frontApplication() override {
    std::lock_guard lock(atspiMutex());
    if (!ready()) return std::nullopt;
    Ref app;
    Ref window = activeWindow(&app);
    if (!app) return std::nullopt;
    FrontApplication front;
    GError* error = nullptr;
    front.name = takeString(atspi_accessible_get_name(app.get(), &error));
    clear(error);
    front.pid = static_cast<pid_t>(atspi_accessible_get_process_id(app.get(), &error));
    clear(error);
    if (window) front.window = std::make_shared<AtspiElement>(std::move(window));
    return front;
  }

 private:
  static constexpr int kFocusSearchBudget = 4000;

  // The ACTIVE window of any application (and its application); else the first showing window
  // of the last application that has one.
  Ref activeWindow(Ref* applicationOut) {
    Ref desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    GError* error = nullptr;
    gint apps = atspi_accessible_get_child_count(desktop.get(), &error);
    clear(error);
    Ref fallbackApp, fallbackWindow;
    for (gint i = 0; i < apps; ++i) {
      Ref app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
      clear(error);
      if (!app) continue;
      gint windows = atspi_accessible_get_child_count(app.get(), &error);
      clear(error);
      for (gint j = 0; j < windows; ++j) {
        Ref window(atspi_accessible_get_child_at_index(app.get(), j, &error));
        clear(error);
        if (!window) continue;
        if (hasState(window.get(), ATSPI_STATE_ACTIVE)) {
          if (applicationOut) *applicationOut = std::move(app);
          return window;
        }
        if (!fallbackWindow && hasState(window.get(), ATSPI_STATE_SHOWING)) {
          fallbackWindow = std::move(window);
          fallbackApp.reset(static_cast<AtspiAccessible*>(g_object_ref(app.get())));
        }
      }
    }
    if (applicationOut) *applicationOut = std::move(fallbackApp);
    return fallbackWindow;
  }

  // The showing top-level window whose extents hold the point; the active one first.
  Ref windowAt(double x, double y) {
    Ref active = activeWindow(nullptr);
    if (active && contains(active.get(), x, y)) return active;
    Ref desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    GError* error = nullptr;
    gint apps = atspi_accessible_get_child_count(desktop.get(), &error);
    clear(error);
    for (gint i = 0; i < apps; ++i) {
      Ref app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
      clear(error);
      if (!app) continue;
      gint windows = atspi_accessible_get_child_count(app.get(), &error);
      clear(error);
      for (gint j = 0; j < windows; ++j) {
        Ref window(atspi_accessible_get_child_at_index(app.get(), j, &error));
        clear(error);
        if (window && hasState(window.get(), ATSPI_STATE_SHOWING) && contains(window.get(), x, y)) return window;
      }
    }
    return nullptr;
  }

  static bool contains(AtspiAccessible* a, double x, double y) {
    AtspiComponent* component = atspi_accessible_get_component_iface(a);
    if (!component) return false;
    GError* error = nullptr;
    gboolean inside = atspi_component_contains(component, static_cast<gint>(x), static_cast<gint>(y),
                                               ATSPI_COORD_TYPE_SCREEN, &error);
    g_object_unref(component);
    bool ok = !error && inside;
    clear(error);
    return ok;
  }

  std::shared_ptr<AccessibleElement> findFocused(AtspiAccessible* a, int depth, int& budget) {
    if (depth > 32 || budget-- <= 0) return nullptr;
    if (depth > 0 && hasState(a, ATSPI_STATE_FOCUSED)) {
      return std::make_shared<AtspiElement>(Ref(static_cast<AtspiAccessible*>(g_object_ref(a))));
    }
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(a, &error);
    clear(error);
    for (gint i = 0; i < count; ++i) {
      Ref child(atspi_accessible_get_child_at_index(a, i, &error));
      clear(error);
      if (!child) continue;
      // Hidden parts of the tree (closed menus, other pages) hold no focus.
      if (!hasState(child.get(), ATSPI_STATE_SHOWING)) continue;
      if (auto found = findFocused(child.get(), depth + 1, budget)) return found;
    }
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<Accessibility> Accessibility::atspi() { return std::make_shared<AtspiAccessibility>(); }

}  // namespace mobrel::platform
