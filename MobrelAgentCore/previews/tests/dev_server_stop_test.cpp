// The stop of a dev server ends everything the server started, whatever session or group it
// moved to: checked with real processes that leave the server's group.
#include "MobrelAgentCore/previews/dev_server_supervisor.hpp"
#include "platform/process_tree.hpp"
#include "testing/loopback_port.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
