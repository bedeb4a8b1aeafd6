// AT-SPI over D-Bus (GDBus) behind the accessibility interface.
//
// The accessibility bus is reached through a connection of our own, made from the session bus
// named in the environment at the time: when that connection closes (the accessibility bus
// restarted) or the environment names another session bus, the next call connects anew.
// libatspi cannot do this: it stays bound to the first bus of the process, and its caches of
// applications outlive a reconnection.
#include "platform/accessibility.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace mobrel::platform {

namespace {

using namespace std::chrono_literals;

// Applications that are still starting are given this long before the read time-out applies.
constexpr std::chrono::milliseconds kStartupGrace{2000};
// Once an application's startup grace has run out, this is the floor for each call until
// setReadTimeout replaces it.
constexpr std::chrono::milliseconds kDefaultReadTimeout{100};
// Asking the session bus for the accessibility bus and connecting to it.
constexpr int kConnectTimeoutMs = 1000;
// After a failed connection, calls answer "not available" for this long before trying again.
constexpr std::chrono::milliseconds kReconnectPause{1000};

constexpr std::string_view kRegistry = "org.a11y.atspi.Registry";
constexpr std::string_view kRootPath = "/org/a11y/atspi/accessible/root";
// The path AT-SPI uses for "no object"; children() and reference() drop it, so that no caller
// holds an element standing for nothing.
constexpr std::string_view kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kAction = "org.a11y.atspi.Action";
// Sent with every extents and point query, so that positions are in screen coordinates and not
// relative to a window.
constexpr std::uint32_t kCoordScreen = 0;

// The values are bit positions in the state set read by hasState, not masks, and must match
// AT-SPI's own numbering.
enum class State : unsigned { active = 1, focused = 12, multiLine = 17, showing = 25 };

// Owns one reference to a GVariant and drops it at the end of its scope. The constructor takes
// over a reference without adding one, so it must not be given a borrowed variant. Null stands for
// a failed call: test before reading.
struct VariantRef {
  GVariant* v = nullptr;
  VariantRef() = default;
  explicit VariantRef(GVariant* value) : v(value) {}
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
  VariantRef(VariantRef&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  ~VariantRef() {
    if (v) g_variant_unref(v);
  }
  explicit operator bool() const { return v != nullptr; }
};

// A variable set to the empty string counts as unset. The value is copied because a later change
// of the environment may invalidate what getenv returned.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// One connection to one accessibility bus; calls on it fail once it has closed.
class Bus {
 public:
  Bus(GDBusConnection* connection, std::string session) : connection_(connection), session_(std::move(session)) {}
  // Runs when the last holder lets go, which may be an element and not AtspiAccessibility: each
  // AtspiElement shares ownership of its Bus.
  ~Bus() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  bool open() const { return !g_dbus_connection_is_closed(connection_); }
  // The session bus address this connection was derived from, not the address of the accessibility
  // bus; desktop() compares it with the environment to notice a change.
  const std::string& session() const { return session_; }

  void setReadTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    readTimeout_ = timeout;
  }

  // A method call with the read time-out (longer for an application seen only lately);
  // nothing when it fails or does not answer in time.
  VariantRef call(const std::string& name, const std::string& path, const char* interface, const char* method,
                  GVariant* parameters, const char* replyType) {
    GError* error = nullptr;
    // Consumes the floating variant made by g_variant_new, so callers never unref their
    // parameters. When a reply type is given, an answer of another type comes back as an error,
    // which is why callers can unpack a non-null reply with a fixed format.
    GVariant* reply = g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface, method,
                                                  parameters, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutFor(name), nullptr, &error);
    if (error) g_error_free(error);
    return VariantRef(reply);
  }

  // A property's value (the variant's content), nothing when it cannot be read.
  VariantRef property(const std::string& name, const std::string& path, const char* interface, const char* property) {
    auto reply = call(name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property),
                      "(v)");
    if (!reply) return {};
    GVariant* inner = nullptr;
    // "v" hands out a new reference to the content, so the result outlives `reply`. The content
    // has whatever type the application sent; callers check it before reading.
    g_variant_get(reply.v, "(v)", &inner);
    return VariantRef(inner);
  }

  // The bus daemon answers this, not the application, so it works for an application that is busy
  // or hung.
  std::optional<std::uint32_t> processOf(const std::string& name) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!reply) return std::nullopt;
    std::uint32_t pid = 0;
    g_variant_get(reply.v, "(u)", &pid);
    return pid;
  }

 private:
  // The longer of the read time-out and what is left of the grace. With 100 ms set, a name first
  // seen 500 ms ago gets max(100, 1500) = 1500 ms; at 1950 ms the remaining 50 loses to 100, and
  // after 2000 ms the remainder is negative and 100 stays.
  int timeoutFor(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // try_emplace leaves an existing entry alone, so the grace runs from the first call to a name
    // and is not renewed by later ones.
    auto [it, added] = firstSeen_.try_emplace(name, now);
    const auto graceLeft = std::chrono::duration_cast<std::chrono::milliseconds>(kStartupGrace - (now - it->second));
    return static_cast<int>(std::max(readTimeout_, graceLeft).count());
  }

  GDBusConnection* connection_;
  std::string session_;
  // Guards readTimeout_ and firstSeen_. timeoutFor releases it before the blocking D-Bus call
  // starts, so a slow application does not hold up setReadTimeout.
  std::mutex mutex_;
  std::chrono::milliseconds readTimeout_ = kDefaultReadTimeout;
  std::map<std::string, std::chrono::steady_clock::time_point> firstSeen_;
};

// The accessibility bus's address: the environment's override, else what the session bus
// named in the environment now says.
std::optional<std::string> accessibilityBusAddress(const std::string& session) {
  // With the override set, the session bus is not contacted at all.
  if (auto address = environment("AT_SPI_BUS_ADDRESS")) return address;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      session.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_error_free(error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                kConnectTimeoutMs, nullptr, &error);
  std::optional<std::string> address;
  if (reply) {
    const gchar* text = nullptr;
    // "&s" borrows the string from `reply`, so it has to be copied into `address` before the
    // unref.
    g_variant_get(reply, "(&s)", &text);
    if (text && *text) address = text;
    g_variant_unref(reply);
  } else {
    g_error_free(error);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return address;
}

// Null both when the address cannot be learnt and when the connection fails; desktop() treats the
// two alike.
std::shared_ptr<Bus> connect(const std::string& session) {
  auto address = accessibilityBusAddress(session);
  if (!address) return nullptr;
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    g_error_free(error);
    return nullptr;
  }
  // When the bus goes away the connection closes, and the next call connects anew.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return std::make_shared<Bus>(connection, session);
}

// The fallback for roles that role() does not map: separators vanish and the letter after each is
// raised, so "page tab list" becomes "AXPageTabList".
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

// Turns empty text into no value, so that an unset title and an empty one look the same to
// callers.
std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// One object of one application: its bus name and object path.
class AtspiElement final : public AccessibleElement, public std::enable_shared_from_this<AtspiElement> {
 public:
  // Makes no call: an element is only an address on a bus. Each query asks the application anew,
  // and if the object has gone meanwhile, the query simply comes back empty.
  AtspiElement(std::shared_ptr<Bus> bus, std::string name, std::string path)
      : bus_(std::move(bus)), name_(std::move(name)), path_(std::move(path)) {}

  const std::string& busName() const { return name_; }
  const std::string& path() const { return path_; }

  // Empty when the call fails; role() passes that on, and trusted() takes it as a registry that
  // does not answer.
  std::string roleName() {
    auto reply = bus_->call(name_, path_, kAccessible, "GetRoleName", nullptr, "(s)");
    if (!reply) return {};
    const gchar* text = nullptr;
    g_variant_get(reply.v, "(&s)", &text);
    return text ? text : "";
  }

  bool hasState(State state) {
    auto reply = bus_->call(name_, path_, kAccessible, "GetState", nullptr, "(au)");
    if (!reply) return false;
    // This is a new reference, and `bits` points into its data, so it may be released only after
    // the bit has been tested.
    GVariant* words = g_variant_get_child_value(reply.v, 0);
    gsize count = 0;
    const auto* bits = static_cast<const std::uint32_t*>(g_variant_get_fixed_array(words, &count, sizeof(std::uint32_t)));
    const auto bit = static_cast<unsigned>(state);
    // Each word holds 32 states: showing (25) is bit 25 of word 0, and a state numbered 40 would
    // be bit 8 of word 1. The count is checked first, so a short or empty array reads as "not set"
    // and is never overrun.
    const bool has = bit / 32 < count && (bits[bit / 32] & (1u << (bit % 32))) != 0;
    g_variant_unref(words);
    return has;
  }

  // Names are matched exactly. Only "text" costs a second call, and if that one fails it counts as
  // single-line. An unreadable role stays empty instead of becoming a bare "AX".
  std::string role() override {
    const std::string name = roleName();
    if (name == "push button") return "AXButton";
    if (name == "toggle button" || name == "check box" || name == "check menu item") return "AXCheckBox";
    if (name == "radio button") return "AXRadioButton";
    if (name == "combo box") return "AXPopUpButton";
    if (name == "push button menu" || name == "menu button") return "AXMenuButton";
    if (name == "entry" || name == "password text") return "AXTextField";
    if (name == "text") return hasState(State::multiLine) ? "AXTextArea" : "AXTextField";
    if (name == "link") return "AXLink";
    return name.empty() ? std::string() : camelRole(name);
  }

  // role() reports a password field as a plain AXTextField; this is what tells the two apart.
  std::string subrole() override { return roleName() == "password text" ? "AXSecureTextField" : ""; }

  std::optional<std::string> title() override { return stringProperty(kAccessible, "Name"); }
  std::optional<std::string> description() override { return stringProperty(kAccessible, "Description"); }

  // Takes two calls, the length and then the text from 0 up to it, so characters added in between
  // may be missing. An empty text, an object without text and a failed call all give no value.
  std::optional<std::string> value() override {
    auto count = bus_->property(name_, path_, kText, "CharacterCount");
    if (!count || !g_variant_is_of_type(count.v, G_VARIANT_TYPE_INT32)) return std::nullopt;
    const gint32 characters = g_variant_get_int32(count.v);
    if (characters <= 0) return std::nullopt;
    auto reply = bus_->call(name_, path_, kText, "GetText", g_variant_new("(ii)", 0, characters), "(s)");
    if (!reply) return std::nullopt;
    const gchar* text = nullptr;
    g_variant_get(reply.v, "(&s)", &text);
    return nonEmpty(text ? text : "");
  }

  std::optional<AccessibleFrame> frame() override {
    auto reply = bus_->call(name_, path_, kComponent, "GetExtents", g_variant_new("(u)", kCoordScreen), "((iiii))");
    if (!reply) return std::nullopt;
    gint32 x = 0, y = 0, width = 0, height = 0;
    g_variant_get(reply.v, "((iiii))", &x, &y, &width, &height);
    // A negative size is taken as "no frame", while a size of zero passes.
    if (width < 0 || height < 0) return std::nullopt;
    return AccessibleFrame{.x = double(x), .y = double(y), .width = double(width), .height = double(height)};
  }

  // A failure, a value of another type and a negative count all become 0, so that loops over the
  // children do not run.
  int childCount() {
    auto count = bus_->property(name_, path_, kAccessible, "ChildCount");
    if (!count || !g_variant_is_of_type(count.v, G_VARIANT_TYPE_INT32)) return 0;
    return std::max(0, static_cast<int>(g_variant_get_int32(count.v)));
  }

  // Null for a failed call or the null object. The tree can change after childCount(), so loops
  // skip a null child and go on.
  std::shared_ptr<AtspiElement> childAt(int index) {
    auto reply = bus_->call(name_, path_, kAccessible, "GetChildAtIndex", g_variant_new("(i)", index), "((so))");
    return reference(reply, "((so))");
  }

  // All children in one round trip.
  std::vector<std::shared_ptr<AccessibleElement>> children() override {
    std::vector<std::shared_ptr<AccessibleElement>> out;
    auto reply = bus_->call(name_, path_, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (!reply) return out;
    GVariantIter* items = nullptr;
    g_variant_get(reply.v, "(a(so))", &items);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    // The & formats borrow the strings from the reply, so there is nothing to free; the element
    // copies them. The bus name is taken from each item, as a child may live on another connection
    // than its parent.
    while (g_variant_iter_loop(items, "(&s&o)", &name, &path)) {
      if (name && *name && std::string_view(path) != kNullPath) out.push_back(std::make_shared<AtspiElement>(bus_, name, path));
    }
    g_variant_iter_free(items);
    return out;
  }

  // The point is cut toward zero, 10.9 becoming 10, exactly as in contains(), so both ask about
  // the same pixel.
  std::shared_ptr<AtspiElement> atPoint(double x, double y) {
    auto reply = bus_->call(name_, path_, kComponent, "GetAccessibleAtPoint",
                            g_variant_new("(iiu)", static_cast<gint32>(x), static_cast<gint32>(y), kCoordScreen),
                            "((so))");
    return reference(reply, "((so))");
  }

  // Also false when the call fails, so windowAt passes over a window that does not answer.
  bool contains(double x, double y) {
    auto reply = bus_->call(name_, path_, kComponent, "Contains",
                            g_variant_new("(iiu)", static_cast<gint32>(x), static_cast<gint32>(y), kCoordScreen), "(b)");
    if (!reply) return false;
    gboolean inside = FALSE;
    g_variant_get(reply.v, "(b)", &inside);
    return inside;
  }

  bool press() override {
    auto count = bus_->property(name_, path_, kAction, "NActions");
    if (!count || !g_variant_is_of_type(count.v, G_VARIANT_TYPE_INT32)) return false;
    const gint32 actions = g_variant_get_int32(count.v);
    std::vector<std::string> names;
    for (gint32 i = 0; i < actions; ++i) {
      auto reply = bus_->call(name_, path_, kAction, "GetName", g_variant_new("(i)", i), "(s)");
      const gchar* text = nullptr;
      if (reply) g_variant_get(reply.v, "(&s)", &text);
      // A name that cannot be read is kept as an empty entry: the position in `names` is the
      // action index sent to DoAction, and leaving one out would shift all later ones.
      names.emplace_back(text ? text : "");
    }
    // The order here decides, not the application's: with the actions {"press", "click"}, "click"
    // is found first and action 1 is run.
    for (const char* wanted : {"click", "press", "activate"}) {
      const auto it = std::find(names.begin(), names.end(), wanted);
      if (it == names.end()) continue;
      auto reply = bus_->call(name_, path_, kAction, "DoAction",
                              g_variant_new("(i)", static_cast<gint32>(it - names.begin())), "(b)");
      gboolean done = FALSE;
      if (reply) g_variant_get(reply.v, "(b)", &done);
      // The first match settles the result; if it fails, the remaining names are not tried, so one
      // press never runs two actions.
      return done;
    }
    return false;
  }

  std::optional<pid_t> processId() {
    auto pid = bus_->processOf(name_);
    if (!pid) return std::nullopt;
    return static_cast<pid_t>(*pid);
  }

 private:
  std::optional<std::string> stringProperty(const char* interface, const char* name) {
    auto value = bus_->property(name_, path_, interface, name);
    // g_variant_get_string may only be used on a string variant, and the type was chosen by the
    // application.
    if (!value || !g_variant_is_of_type(value.v, G_VARIANT_TYPE_STRING)) return std::nullopt;
    return nonEmpty(g_variant_get_string(value.v, nullptr));
  }

  // The object a reply of one (so) names; none for the null object.
  std::shared_ptr<AtspiElement> reference(const VariantRef& reply, const char* type) {
    if (!reply) return nullptr;
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    // Without & in the format, GLib allocates both strings. Each way out therefore frees them,
    // after the element has made its copies.
    g_variant_get(reply.v, type, &name, &path);
    if (!name || !path || !*name || std::string_view(path) == kNullPath) {
      g_free(const_cast<gchar*>(name));
      g_free(const_cast<gchar*>(path));
      return nullptr;
    }
    auto element = std::make_shared<AtspiElement>(bus_, name, path);
    g_free(const_cast<gchar*>(name));
    g_free(const_cast<gchar*>(path));
    return element;
  }

  std::shared_ptr<Bus> bus_;
  std::string name_;
  std::string path_;
};

// Each query starts at desktop(), which checks or renews the connection, and then walks from the
// registry to applications, windows and their contents. Elements handed out keep the Bus they were
// made on, so after a reconnection the old ones fail and must be looked up again.
class AtspiAccessibility final : public Accessibility {
 public:
  // An open connection does not show that the registry is running, so its role name is fetched as
  // a real round trip.
  bool trusted() override {
    auto d = desktop();
    return d && !d->roleName().empty();
  }

  // Stored for the next connection and applied to the present one. This takes the Bus's mutex
  // while holding our own; Bus never takes them the other way round.
  void setReadTimeout(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(mutex_);
    readTimeout_ = timeout;
    if (bus_) bus_->setReadTimeout(timeout);
  }

  // `timeout` limits each single call, not the whole search, and an application still in its
  // startup grace gets longer. It is set on the shared Bus, so calls made through other elements
  // meanwhile use it too.
  std::shared_ptr<AccessibleElement> focusedElement(std::chrono::milliseconds timeout) override {
    auto d = desktop();
    if (!d) return nullptr;
    auto bus = currentBus();
    bus->setReadTimeout(timeout);
    std::shared_ptr<AccessibleElement> found;
    if (auto window = activeWindow(*d, nullptr)) {
      int budget = kFocusSearchBudget;
      found = findFocused(*window, 0, budget);
    }
    // Reads the stored setting now instead of putting back a value saved earlier, so a
    // setReadTimeout made during the search is kept.
    bus->setReadTimeout(readTimeout());
    return found;
  }

  std::shared_ptr<AccessibleElement> elementAt(double x, double y) override {
    auto d = desktop();
    if (!d) return nullptr;
    auto current = windowAt(*d, x, y);
    if (!current) return nullptr;
    // GTK answers with the direct child under the point: descend until nothing is deeper.
    for (int depth = 0; depth < 32; ++depth) {
      auto deeper = current->atPoint(x, y);
      // An object that names itself is the deepest one. The limit of 32 steps ends the loop if two
      // objects keep naming each other.
      if (!deeper || (deeper->busName() == current->busName() && deeper->path() == current->path())) break;
      current = std::move(deeper);
    }
    return current;
  }

  // Nothing only when no window was found. An unreadable name becomes "" and an unknown process 0,
  // so a pid of 0 must not be used as a real one.
  std::optional<FrontApplication> frontApplication() override {
    auto d = desktop();
    if (!d) return std::nullopt;
    std::shared_ptr<AtspiElement> app;
    auto window = activeWindow(*d, &app);
    if (!app) return std::nullopt;
    FrontApplication front;
    front.name = app->title().value_or("");
    front.pid = app->processId().value_or(0);
    front.window = std::move(window);
    return front;
  }

 private:
  // Upper limit on the elements visited in one search; each costs several round trips, so a huge
  // tree would otherwise keep the caller waiting.
  static constexpr int kFocusSearchBudget = 4000;

  std::chrono::milliseconds readTimeout() {
    std::lock_guard lock(mutex_);
    return readTimeout_;
  }

  std::shared_ptr<Bus> currentBus() {
    std::lock_guard lock(mutex_);
    return bus_;
  }

  // The registry's root, on a bus connected now if the last one closed or the session changed;
  // none where no session bus and display are named or the accessibility bus cannot be reached.
  std::shared_ptr<AtspiElement> desktop() {
    const auto session = environment("DBUS_SESSION_BUS_ADDRESS");
    if (!session || session->starts_with("disabled:") || !environment("DISPLAY")) return nullptr;
    // Held while connecting as well, so concurrent callers wait for one attempt instead of each
    // starting their own.
    std::lock_guard lock(mutex_);
    if (!bus_ || !bus_->open() || bus_->session() != *session) {
      // Drops only our share: elements from before keep the old Bus alive until they go.
      bus_.reset();
      const auto now = std::chrono::steady_clock::now();
      // The pause counts from the start of the last attempt, successful or not: after one at 0 ms,
      // a call at 400 ms gets null and one at 1000 ms tries again. A changed session address is
      // tried at once.
      if (lastAttempt_ && lastSession_ == *session && now - *lastAttempt_ < kReconnectPause) return nullptr;
      lastAttempt_ = now;
      lastSession_ = *session;
      bus_ = connect(*session);
      if (!bus_) return nullptr;
      // A new Bus starts with the default, so the time-out chosen earlier has to be handed over.
      bus_->setReadTimeout(readTimeout_);
    }
    return std::make_shared<AtspiElement>(bus_, std::string(kRegistry), std::string(kRootPath));
  }

  // The ACTIVE window of any application (and its application); else the first showing window
  // of the last application that has one.
  std::shared_ptr<AtspiElement> activeWindow(AtspiElement& desktop, std::shared_ptr<AtspiElement>* applicationOut) {
    std::shared_ptr<AtspiElement> fallbackApp, fallbackWindow;
    const int apps = desktop.childCount();
    for (int i = 0; i < apps; ++i) {
      auto app = desktop.childAt(i);
      if (!app) continue;
      const int windows = app->childCount();
      for (int j = 0; j < windows; ++j) {
        auto window = app->childAt(j);
        if (!window) continue;
        if (window->hasState(State::active)) {
          if (applicationOut) *applicationOut = std::move(app);
          return window;
        }
        // Only the first showing window is remembered; the search goes on, since an active window
        // may still follow in a later application.
        if (!fallbackWindow && window->hasState(State::showing)) {
          fallbackWindow = std::move(window);
          fallbackApp = app;
        }
      }
    }
    if (applicationOut) *applicationOut = std::move(fallbackApp);
    return fallbackWindow;
  }

  // The showing top-level window whose extents hold the point; the active one first.
  std::shared_ptr<AtspiElement> windowAt(AtspiElement& desktop, double x, double y) {
    // Where windows overlap, several may contain the point. The active one is asked first; the
    // others are taken in the registry's order, which says nothing about stacking.
    auto active = activeWindow(desktop, nullptr);
    if (active && active->contains(x, y)) return active;
    const int apps = desktop.childCount();
    for (int i = 0; i < apps; ++i) {
      auto app = desktop.childAt(i);
      if (!app) continue;
      const int windows = app->childCount();
      for (int j = 0; j < windows; ++j) {
        auto window = app->childAt(j);
        if (window && window->hasState(State::showing) && window->contains(x, y)) return window;
      }
    }
    return nullptr;
  }

  // Depth-first search for the focused element. `budget` is one counter for the whole search,
  // passed by reference, so a large subtree uses up what its later siblings could have had.
  std::shared_ptr<AccessibleElement> findFocused(AtspiElement& a, int depth, int& budget) {
    if (depth > 32 || budget-- <= 0) return nullptr;
    // The window itself (depth 0) is never the answer, only something inside it. shared_from_this
    // needs the element to be owned by a shared_ptr, as those from childAt are.
    if (depth > 0 && a.hasState(State::focused)) return a.shared_from_this();
    const int count = a.childCount();
    for (int i = 0; i < count; ++i) {
      auto child = a.childAt(i);
      if (!child) continue;
      // Hidden parts of the tree (closed menus, other pages) hold no focus.
      if (!child->hasState(State::showing)) continue;
      if (auto found = findFocused(*child, depth + 1, budget)) return found;
    }
    return nullptr;
  }

  // Guards the four members below. It is not recursive, and desktop(), currentBus() and
  // readTimeout() each lock it, so none of them may be called while it is held.
  std::mutex mutex_;
  std::shared_ptr<Bus> bus_;
  std::chrono::milliseconds readTimeout_ = kDefaultReadTimeout;
  std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
  std::string lastSession_;
};

}  // namespace

std::shared_ptr<Accessibility> Accessibility::atspi() { return std::make_shared<AtspiAccessibility>(); }

}  // namespace mobrel::platform
