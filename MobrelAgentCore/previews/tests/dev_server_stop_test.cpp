// The stop of a dev server ends everything the server started, whatever session, group,
// environment or PID namespace it moved to: checked with real processes that leave the
// server's group, clear or overwrite their environment, or leave for a namespace of their own.
#include "MobrelAgentCore/previews/dev_server_supervisor.hpp"
#include "MobrelAgentCore/previews/preview_relay_api.hpp"
#include "platform/process_tree.hpp"
#include "testing/loopback_port.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::runCo;

// Every live process whose working folder is `folder` or lies in it (what a server started
// there and did not move elsewhere), held.
std::vector<platform::HeldProcess> runningIn(const fs::path& folder) {
  std::vector<platform::HeldProcess> out;
  const auto root = fs::canonical(folder);
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (pid == ::getpid()) continue;
    auto held = platform::HeldProcess::hold(pid);
    if (!held) continue;
    std::error_code linkError;
    const auto cwd = fs::read_symlink(it->path() / "cwd", linkError);
    if (linkError) continue;
    const auto [rootEnd, cwdAt] = std::mismatch(root.begin(), root.end(), cwd.begin(), cwd.end());
    if (rootEnd != root.end()) continue;
    const auto stat = platform::readProcessStat(pid);
    if (stat && stat->alive() && held->signal(0) == 0) out.push_back(std::move(*held));
  }
  return out;
}

// Still running: not reaped, and not an ended process waiting for its parent.
bool running(const platform::HeldProcess& process) {
  if (process.signal(0) != 0) return false;
  const auto stat = platform::readProcessStat(process.pid());
  return stat && stat->alive();
}

std::string describe(const std::vector<platform::HeldProcess>& processes) {
  std::ostringstream out;
  for (const auto& process : processes) {
    const auto comm = platform::readProcFile("/proc/" + std::to_string(process.pid()) + "/comm").value_or("?\n");
    out << process.pid() << " " << comm;
  }
  return out.str();
}

class DevServerStopTest : public ::testing::Test {
 protected:
  DevServerStopTest() {
    folder = fs::temp_directory_path() / ("mobrel-devserver-stop-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    launcher.shellPath = "/bin/sh";
    launcher.reaperPath = MOBREL_CLI_EXECUTABLE;
    launcher.startupTimeout = 15;
    launcher.terminationGrace = 0.5;
  }
  ~DevServerStopTest() override {
    for (auto& process : runningIn(folder)) (void)process.signal(SIGKILL);
    fs::remove_all(folder);
  }

  std::shared_ptr<DevServerHandle> launch(const std::string& command, int port, std::optional<fs::path> cwd = std::nullopt) {
    std::shared_ptr<DevServerHandle> handle;
    runCo(io, [&]() -> asio::awaitable<void> {
      handle = co_await launcher.launch(command, cwd.value_or(folder), port, std::nullopt);
    });
    return handle;
  }

  void stop(const std::shared_ptr<DevServerHandle>& handle) {
    runCo(io, [&]() -> asio::awaitable<void> { co_await handle->stop(); });
  }

  std::string server(int port) const { return "exec python3 -m http.server --bind 127.0.0.1 " + std::to_string(port); }

  fs::path write(const std::string& name, const std::string& text) const {
    const auto path = folder / name;
    std::ofstream(path) << text;
    return path;
  }

  asio::io_context io;
  fs::path folder;
  DevServerLauncher launcher;
};

// A helper that leaves for a session of its own and ignores SIGTERM: stopped and killed once
// the grace has passed, as the rest of the server.
TEST_F(DevServerStopTest, EndsWhatTheServerStartedInASessionOfItsOwn) {
  const int port = testing::unusedLoopbackPort();
  const auto pidFile = folder / "helper-pid";
  const std::string helper = "setsid -f sh -c 'trap \"\" TERM; echo $$ > " + pidFile.string() + ".tmp; mv " +
                             pidFile.string() + ".tmp " + pidFile.string() + "; exec sleep 300'";
  auto handle = launch(helper + "; " + server(port), port);
  ASSERT_TRUE(handle);
  std::optional<platform::HeldProcess> held;
  runCo(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await testing::eventually([&] { return fs::exists(pidFile); })) << "the helper never started";
  });
  pid_t helperPid = 0;
  std::ifstream(pidFile) >> helperPid;
  ASSERT_GT(helperPid, 0);
  held = platform::HeldProcess::hold(helperPid);
  ASSERT_TRUE(held);
  const auto stat = platform::readProcessStat(helperPid);
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->session, handle->processGroup()) << "the helper left the server's session";
  EXPECT_NE(stat->group, handle->processGroup());

  const auto started = runningIn(folder);
  EXPECT_GE(started.size(), 2u) << describe(started);
  stop(handle);
  EXPECT_FALSE(running(*held)) << "the helper in a session of its own outlived the stop";
  for (const auto& process : started) EXPECT_FALSE(running(process)) << describe(started);
  EXPECT_TRUE(runningIn(folder).empty()) << describe(runningIn(folder));
}

// fakeroot starts its faked daemon in a session of its own, and ends it only on its own exit or
// interrupt, not on SIGTERM: the server's stop ends it too.
TEST_F(DevServerStopTest, EndsFakerootsDaemon) {
  if (::access("/usr/bin/fakeroot", X_OK) != 0) GTEST_SKIP() << "fakeroot is not installed";
  const int port = testing::unusedLoopbackPort();
  auto handle = launch("fakeroot python3 -m http.server --bind 127.0.0.1 " + std::to_string(port), port);
  ASSERT_TRUE(handle);
  const auto started = runningIn(folder);
  bool daemon = false;
  for (const auto& process : started) {
    const auto comm = platform::readProcFile("/proc/" + std::to_string(process.pid()) + "/comm").value_or("");
    const auto stat = platform::readProcessStat(process.pid());
    if (comm.starts_with("faked") && stat && stat->session != handle->processGroup()) daemon = true;
  }
  EXPECT_TRUE(daemon) << "no faked in a session of its own: " << describe(started);
  stop(handle);
  for (const auto& process : started) EXPECT_FALSE(running(process)) << describe(started);
  EXPECT_TRUE(runningIn(folder).empty()) << describe(runningIn(folder));
}

// Each server has a mark of its own: the stop of one leaves another (and what that one
// started in a session of its own) running.
TEST_F(DevServerStopTest, OneServersStopLeavesAnotherRunning) {
  fs::create_directories(folder / "a");
  fs::create_directories(folder / "b");
  const int portA = testing::unusedLoopbackPort();
  auto a = launch(server(portA), portA, folder / "a");
  ASSERT_TRUE(a);
  const int portB = testing::unusedLoopbackPort();
  auto b = launch("setsid -f sleep 300; " + server(portB), portB, folder / "b");
  ASSERT_TRUE(b);
  runCo(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await testing::eventually([&] { return runningIn(folder / "b").size() >= 2; }));
  });
  const auto startedB = runningIn(folder / "b");
  stop(a);
  EXPECT_TRUE(runningIn(folder / "a").empty()) << describe(runningIn(folder / "a"));
  for (const auto& process : startedB) EXPECT_TRUE(running(process)) << describe(startedB);
  runCo(io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await DevServerLauncher::isListening(portB)); });
  stop(b);
  EXPECT_TRUE(runningIn(folder / "b").empty()) << describe(runningIn(folder / "b"));
}

// Whether the server's mark can find the process: it carries it in its environment, in this
// PID namespace.
bool markFinds(pid_t pid) {
  const auto environment = platform::readProcFile("/proc/" + std::to_string(pid) + "/environ").value_or("");
  std::error_code error;
  const auto theirs = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error);
  const auto ours = fs::read_symlink("/proc/self/ns/pid", error);
  return environment.find(std::string(DevServerLauncher::markVariable) + "=") != std::string::npos && theirs == ours;
}

// Daemons that leave the server's session and take its port along, each beyond the reach of
// the mark (their environment written over, cleared, or in a PID namespace of their own): the
// stop ends every one of them, and the port is free after it.
TEST_F(DevServerStopTest, EndsWhatTheMarkCannotFindAndFreesThePort) {
  // Perl writes a long $0 over its arguments and the environment after them.
  write("daemon.pl", R"PL(use POSIX; use IO::Socket::INET;
my $port = shift;
exit 0 if fork; POSIX::setsid(); exit 0 if fork;
$0 = "retitled-daemon " . ("x" x 4000);
my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $port, Listen => 5, ReuseAddr => 1) or die "$!";
while (my $c = $s->accept) { close $c }
)PL");
  // As setproctitle does: the environment's memory is taken for the title.
  write("retitle.py", R"PY(import ctypes, os, socket, sys
port = int(sys.argv[1])
if os.fork(): os._exit(0)
os.setsid()
if os.fork(): os._exit(0)
fields = open("/proc/self/stat").read().rsplit(")", 1)[1].split()
start, end = int(fields[47]), int(fields[48])
ctypes.memset(start, ord(" "), end - start - 1)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(5)
while True: s.accept()[0].close()
)PY");
  const std::string unshareCommand = ::geteuid() == 0 ? "unshare -fp" : "unshare -fpr";
  struct Case {
    std::string name;
    std::string helper;  // started with the port's number after it
  };
  std::vector<Case> cases = {
      {"a Perl daemon retitling itself", "perl daemon.pl"},
      {"a setproctitle-style daemon", "/usr/bin/python3 retitle.py"},
      {"env -i setsid -f", "env -i /usr/bin/setsid -f /usr/bin/python3 -m http.server --bind 127.0.0.1"},
  };
  if (std::system((unshareCommand + " true >/dev/null 2>&1").c_str()) == 0) {
    // Its unshare, in a session of its own, carries the mark; the server it starts is in a PID
    // namespace of its own.
    cases.push_back({"unshare -fp", "setsid -f " + unshareCommand + " /usr/bin/python3 -m http.server --bind 127.0.0.1"});
  } else {
    std::cout << "[  SKIPPED ] the PID namespace case: this kernel refuses `" << unshareCommand << "`\n";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testing::unusedLoopbackPort();
    auto handle = launch(c.helper + " " + std::to_string(port) + "; exec sleep 300", port);
    ASSERT_TRUE(handle);
    const auto started = runningIn(folder);
    bool beyondTheMark = false;
    for (const auto& process : started) beyondTheMark = beyondTheMark || !markFinds(process.pid());
    EXPECT_TRUE(beyondTheMark) << "every process carries the mark: " << describe(started);
    stop(handle);
    for (const auto& process : started) EXPECT_FALSE(running(process)) << describe(started);
    EXPECT_TRUE(runningIn(folder).empty()) << describe(runningIn(folder));
    runCo(io, [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await DevServerLauncher::isListening(port)); });
  }
}

// A process of the tree that kills the reaper hands what is below it on; the mark still finds
// what carries it, and a command's own assignment of the mark's name cannot change it.
TEST_F(DevServerStopTest, TheMarkStillFindsWhatLeftAKilledReaper) {
  const auto pidFile = folder / "helper-pid";
  write("serve.sh", "setsid -f sh -c 'echo $$ > " + pidFile.string() + ".tmp; mv " + pidFile.string() + ".tmp " +
                        pidFile.string() + "; exec sleep 300'\n" +
                        "while [ ! -e " + pidFile.string() + " ]; do sleep 0.05; done\nkill -KILL $PPID\nexec sleep 300\n");
  fs::permissions(folder / "serve.sh", fs::perms(0755));
  const int port = testing::unusedLoopbackPort();
  std::string failure;
  runCo(io, [&]() -> asio::awaitable<void> {
    try {
      (void)co_await launcher.launch(std::string(DevServerLauncher::markVariable) + "=x ./serve.sh", folder, port,
                                     std::nullopt);
    } catch (const PreviewError& error) {
      failure = error.what();
    }
  });
  EXPECT_NE(failure.find("被信号 9 终止"), std::string::npos) << failure;
  pid_t helperPid = 0;
  std::ifstream(pidFile) >> helperPid;
  ASSERT_GT(helperPid, 0);
  auto held = platform::HeldProcess::hold(helperPid);
  if (held) EXPECT_FALSE(running(*held)) << "the helper outlived its server's end";
  EXPECT_TRUE(runningIn(folder).empty()) << describe(runningIn(folder));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
