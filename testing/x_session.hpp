// A private X display and session bus for tests of the screen, input and accessibility
// layers: Xvfb on a free display number (-noreset, so that the root colour outlives the
// clients) and a dbus-daemon of its own, both owned children that end with the session.
//
// While a session lives, this process's DISPLAY and DBUS_SESSION_BUS_ADDRESS name them (the
// accessibility library reads the bus from the environment), and `launch` starts test windows
// (zenity, gtk3-widget-factory) inside them. Each session has an XDG_RUNTIME_DIR of its own, where
// the accessibility bus puts its socket, so that sessions of tests running at once stay apart. Nothing outlives the test: no autolaunched bus,
// no server left running.
#pragma once

#include "MobrelConnectorKit/transports/child_process.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::testing {

class XSession {
 public:
  struct Options {
    int width = 1280;
    int height = 720;
  };
  // Starts both; nullopt (with the reason in `whyNot`) when Xvfb or dbus-daemon is missing.
  static std::unique_ptr<XSession> start(Options options, std::string* whyNot);
  XSession() = default;
  ~XSession();

  const std::string& display() const { return display_; }  // ":N"
  const std::string& busAddress() const { return bus_; }
  // The X server's process (for benchmarks that count what a grab costs it).
  pid_t serverPid() const { return server_ ? server_->pid() : -1; }

  // Starts a program (looked up on PATH unless named by its path) with this session's display
  // and bus; its standard output goes to /dev/null unless `output` asks for a pipe.
  std::shared_ptr<kit::ChildProcess> launch(const std::string& program, std::vector<std::string> arguments,
                                            std::vector<std::pair<std::string, std::string>> extraEnvironment = {},
                                            kit::Stdio output = kit::Stdio::null);
  // Runs a program to its end (xsetroot, xdotool, xwininfo) and gives its exit status and output.
  struct Run {
    int status = -1;
    std::string out;
  };
  Run run(const std::string& program, std::vector<std::string> arguments);

  // Polls `done` every 20 ms until it holds or `timeout` passes.
  static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // The id of a visible window whose title is `name`, once one is mapped (xdotool search).
  std::optional<unsigned long> waitForWindow(const std::string& name, std::chrono::milliseconds timeout);

 private:
  std::map<std::string, std::string> environment() const;
  boost::asio::io_context io_;
  std::shared_ptr<kit::ChildProcess> bus_process_;
  std::shared_ptr<kit::ChildProcess> server_;
  std::vector<std::shared_ptr<kit::ChildProcess>> launched_;
  std::string display_;
  std::string bus_;
  std::optional<std::string> oldDisplay_, oldBus_, oldRuntime_;
  std::string runtimeDir_;
};

}  // namespace mobrel::testing
