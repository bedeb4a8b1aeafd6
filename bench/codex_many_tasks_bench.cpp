// 100 Codex tasks, one after another, through one real pinned `codex app-server` (offline,
// against the loopback fake model), each thread with the task's `mobrel` MCP server as the
// connector gives it. Counted are the processes under the app-server and its resident size and
// open descriptors: after the first task, at the most while the tasks ran, right after the last,
// and once the connector's idle delay and the app-server's own close have passed. The goal:
// then the app-server runs no more than a small fixed number of processes (no task is running
// or waiting any more), and a follow-up to the first task, long unloaded, is answered.
//
// The argument is the connector's idle delay in seconds; 0 stands for "never", what the
// connector did before it unloaded idle threads. MOBREL_BENCH_CODEX_TASKS sets the number of
// tasks (default 100). Skipped without the pinned Codex (scripts/setup installs it).
#include "connectors/codex/codex_connector.hpp"
#include "connectors/codex/tests/codex_peer_support.hpp"

#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "testing/connector_test_support.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
using namespace mobrel::connectors::codex;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using mobrel::testing::FakeModelServer;
namespace peer = mobrel::connectors::codex::testing::peer;

int taskCount() {
  if (const char* text = std::getenv("MOBREL_BENCH_CODEX_TASKS"); text && std::atoi(text) > 0) return std::atoi(text);
  return 100;
}

std::size_t openDescriptors(int pid) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

void BM_CodexTasksThroughOneAppServer(benchmark::State& state) {
  const auto codex = peer::pinnedCodex();
  if (!codex) {
    state.SkipWithError(peer::kPinnedCodexMissing);
    return;
  }
  const int tasks = taskCount();
  const auto delay = state.range(0) == 0 ? std::chrono::hours(24 * 365) : std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    mobrel::testing::TempDirectory dir("codex-many-tasks");
    const fs::path home = dir.path() / "home";
    const fs::path project = home / "project";
    fs::create_directories(project);
    auto model = FakeModelServer::start(io.get_executor(), [](const FakeModelServer::Request& request, std::size_t) {
      return FakeModelServer::textAnswer(request.body.find("Come back") != std::string::npos ? "Back again" : "Done");
    });
    const auto environment = peer::offlineCodexHome(home, home / ".codex", model->baseURL());
    auto launcher = std::make_shared<peer::RecordingLauncher>(
        CodexSubprocessLauncher(*codex, std::vector<std::string>{"app-server"}, environment, project));
    auto clock = kit::RealClock::shared();
    auto server = std::make_shared<CodexAppServer>(
        io.get_executor(), launcher, CodexAppServer::Configuration{.clientVersion = "0.0.1", .requestTimeout = 60}, clock);
    auto store = mobrel::testing::makeTestStore(
        io.get_executor(), clock,
        mobrel::testing::singleConnectorRegistry(protocol::ConnectorKind::codex, "Codex"), home);
    auto contexts = kit::TaskContextRegistry::make(io.get_executor());
    const kit::AgentToolsConfiguration tools{.cliPath = MOBREL_CLI_EXECUTABLE, .toolsURL = "http://127.0.0.1:9"};
    std::atomic<bool> ready{false};
    auto connector = CodexConnector::create(CodexConnector::Options{
        .server = server,
        .store = store,
        .clock = clock,
        .statusObserver = [&ready](const CodexConnector::Status& s) {
          if (s.phase == CodexConnector::Status::Phase::ready()) ready = true;
        },
        .tools = [tools] { return std::optional<kit::AgentToolsConfiguration>(tools); },
        .registry = contexts,
        .executor = io.get_executor(),
        .unloadDelay = delay,
    });
    auto block = [&io](auto body) { return asio::co_spawn(io, std::move(body), asio::use_future).get(); };
    auto completed = [&store](std::string id, std::optional<std::string> message) {
      return [store, id, message]() -> kit::Awaitable<void> {
        co_await mobrel::testing::eventually(
            [&] {
              auto t = store->task(id);
              return t && t->status == protocol::TaskStatus::completed && !store->isLiveOwned(id) &&
                     (!message || t->lastMessage == message);
            },
            "task " + id, std::chrono::seconds(120));
      };
    };
    block([&]() -> kit::Awaitable<void> {
      co_await connector->start();
      co_await mobrel::testing::eventually([&] { return ready.load(); }, "the app-server", std::chrono::seconds(60));
    });
    const int appServer = launcher->lastPid();
    std::vector<std::string> ids;
    std::size_t mostProcesses = 0;
    double firstMiB = 0, mostMiB = 0;
    std::size_t firstFds = 0, mostFds = 0;
    for (int i = 0; i < tasks; ++i) {
      const auto outcome = block([&]() -> kit::Awaitable<kit::ConnectorOutcome> {
        co_return co_await connector->startTask(project.string(), "Task " + std::to_string(i), {});
      });
      ids.push_back(outcome.taskId);
      block(completed(outcome.taskId, std::nullopt)());
      mostProcesses = std::max(mostProcesses, peer::descendantsOf(appServer).size());
      const double mib = static_cast<double>(peer::residentKiB(appServer)) / 1024.0;
      mostMiB = std::max(mostMiB, mib);
      mostFds = std::max(mostFds, openDescriptors(appServer));
      if (i == 0) {
        firstMiB = mib;
        firstFds = openDescriptors(appServer);
      }
    }
    const std::size_t lastProcesses = peer::descendantsOf(appServer).size();
    // The connector's delay, then the app-server's own close of the unsubscribed threads.
    const bool never = state.range(0) == 0;
    const auto settle = never ? std::chrono::steady_clock::duration(std::chrono::seconds(10))
                              : std::chrono::steady_clock::duration(delay + peer::kThreadCloseWait);
    const auto deadline = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < deadline && peer::descendantsOf(appServer).size() > 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const std::size_t settledProcesses = peer::descendantsOf(appServer).size();
    const double settledMiB = static_cast<double>(peer::residentKiB(appServer)) / 1024.0;
    const std::size_t settledFds = openDescriptors(appServer);

    // A follow-up to the first task, unloaded long ago.
    bool answered = false;
    try {
      block([&]() -> kit::Awaitable<void> { (void)co_await connector->followUp(ids.front(), "Come back", {}); });
      block(completed(ids.front(), std::string("Back again"))());
      answered = true;
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
    }
    state.counters["tasks"] = tasks;
    state.counters["procs_most"] = static_cast<double>(mostProcesses);
    state.counters["procs_after_last"] = static_cast<double>(lastProcesses);
    state.counters["procs_settled"] = static_cast<double>(settledProcesses);
    state.counters["rss_first_MiB"] = firstMiB;
    state.counters["rss_most_MiB"] = mostMiB;
    state.counters["rss_settled_MiB"] = settledMiB;
    state.counters["fds_first"] = static_cast<double>(firstFds);
    state.counters["fds_most"] = static_cast<double>(mostFds);
    state.counters["fds_settled"] = static_cast<double>(settledFds);
    state.counters["follow_up_answered"] = answered ? 1 : 0;

    block([&]() -> kit::Awaitable<void> { co_await connector->stop(); });
    model->stop();
    connector.reset();
    work.reset();
    for (auto& thread : threads) thread.join();
  }
}
BENCHMARK(BM_CodexTasksThroughOneAppServer)->Arg(0)->Arg(CodexConnector::idleUnloadDelay.count())->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace MOBREL_UNITY_ID
