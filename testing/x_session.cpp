#include "testing/x_session.hpp"

#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "testing/process_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

extern char** environ;

namespace mobrel::testing {

namespace {

std::optional<std::string> which(const std::string& program) {
  // A program named by its path (a helper of the build) is taken as it is.
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::vector<std::string> dirs;
  std::stringstream in(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(in, dir, ':');) dirs.push_back(dir);
  return kit::PlatformPath::findExecutable(program, dirs);
}

// Reads one line from a child's pipe, waiting at most `timeout`.
std::optional<std::string> readLine(kit::ChildProcess::Pipe& pipe, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{.fd = pipe.native_handle(), .events = POLLIN};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (::poll(&pfd, 1, std::max(left, 1)) <= 0) continue;
    char c;
    ssize_t n = ::read(pipe.native_handle(), &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

std::optional<std::string> getenvString(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

}  // namespace

std::unique_ptr<XSession> XSession::start(Options options, std::string* whyNot) {
  auto xvfb = which("Xvfb");
  auto daemon = which("dbus-daemon");
  if (!xvfb || !daemon) {
    if (whyNot) *whyNot = "Xvfb or dbus-daemon is not installed (scripts/setup installs them)";
    return nullptr;
  }
  auto session = std::make_unique<XSession>();
  session->oldDisplay_ = getenvString("DISPLAY");
  session->oldBus_ = getenvString("DBUS_SESSION_BUS_ADDRESS");
  session->oldRuntime_ = getenvString("XDG_RUNTIME_DIR");
  std::string pattern = (std::filesystem::temp_directory_path() / "mobrel-xsession-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    if (whyNot) *whyNot = "cannot make a runtime folder";
    return nullptr;
  }
  session->runtimeDir_ = pattern;
  setenv("XDG_RUNTIME_DIR", session->runtimeDir_.c_str(), 1);
  session->bus_process_ = kit::spawnProcess(
      session->io_.get_executor(),
      {.executable = *daemon, .arguments = {"--session", "--nofork", "--nopidfile", "--print-address=1"},
       .stdio = {.input = kit::Stdio::null, .output = kit::Stdio::pipe, .error = kit::Stdio::inherit}});
  auto address = readLine(*session->bus_process_->standardOutput(), std::chrono::seconds(10));
  if (!address || address->empty()) {
    if (whyNot) *whyNot = "dbus-daemon printed no address";
    return nullptr;
  }
  session->bus_ = *address;
  // Xvfb picks the first free display number; one started at the same moment by another test
  // can take it between Xvfb's check and its lock, and the loser exits at once: start again.
  std::optional<std::string> number;
  for (int attempt = 0; attempt < 3 && (!number || number->empty()); ++attempt) {
    session->server_ = kit::spawnProcess(
        session->io_.get_executor(),
        {.executable = *xvfb,
         .arguments = {"-displayfd", "1", "-screen", "0",
                       std::to_string(options.width) + "x" + std::to_string(options.height) + "x24", "-nolisten",
                       "tcp", "-noreset"},
         .stdio = {.input = kit::Stdio::null, .output = kit::Stdio::pipe, .error = kit::Stdio::null}});
    number = readLine(*session->server_->standardOutput(), std::chrono::seconds(10));
  }
  if (!number || number->empty()) {
    if (whyNot) *whyNot = "Xvfb printed no display number";
    return nullptr;
  }
  session->display_ = ":" + *number;
  setenv("DISPLAY", session->display_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", session->bus_.c_str(), 1);
  return session;
}

XSession::~XSession() {
  launched_.clear();  // each is killed and reaped
  server_.reset();
  bus_process_.reset();
  restore("DISPLAY", oldDisplay_);
  restore("DBUS_SESSION_BUS_ADDRESS", oldBus_);
  restore("XDG_RUNTIME_DIR", oldRuntime_);
  if (!runtimeDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(runtimeDir_, ignored);
  }
}

std::map<std::string, std::string> XSession::environment() const {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["DISPLAY"] = display_;
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_;
  env["XDG_RUNTIME_DIR"] = runtimeDir_;
  env.erase("NO_AT_BRIDGE");
  env["GTK_A11Y"] = "atspi";
  return env;
}

std::shared_ptr<kit::ChildProcess> XSession::launch(const std::string& program, std::vector<std::string> arguments,
                                                    std::vector<std::pair<std::string, std::string>> extra,
                                                    kit::Stdio output) {
  auto path = which(program);
  if (!path) throw std::runtime_error(program + " is not installed");
  auto env = environment();
  for (auto& [k, v] : extra) env[k] = v;
  auto child = kit::spawnProcess(io_.get_executor(),
                                 {.executable = *path, .arguments = std::move(arguments), .environment = env,
                                  .stdio = {.input = kit::Stdio::null, .output = output,
                                            .error = kit::Stdio::null}});
  launched_.push_back(child);
  return child;
}

XSession::Run XSession::run(const std::string& program, std::vector<std::string> arguments) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env;
  for (auto& [k, v] : environment()) env.push_back(k + "=" + v);
  auto result = runProcess(std::move(argv), std::move(env));
  return {.status = result.status, .out = result.out};
}

bool XSession::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<unsigned long> XSession::waitForWindow(const std::string& name, std::chrono::milliseconds timeout) {
  std::optional<unsigned long> found;
  waitUntil(
      [&] {
        auto r = run("xdotool", {"search", "--onlyvisible", "--name", "^" + name + "$"});
        if (r.status != 0 || r.out.empty()) return false;
        found = std::stoul(r.out);
        return true;
      },
      timeout);
  return found;
}

}  // namespace mobrel::testing
