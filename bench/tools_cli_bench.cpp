// The agent tools against a running tool service: a whole `mobrel list` process per iteration
// next to `curl` posting the same route (the goal: mobrel within 1.5x of curl), and MCP
// tools/call round trips per second through one `mobrel mcp` process. No pass mark here: the
// figures are compared by whoever runs the benchmark.
#include "MobrelAgentCore/artifacts/artifact_service.hpp"
#include "MobrelAgentCore/tools-service/local_tool_api.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"

#include "testing/process_run.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Runs a tool service inside the benchmark process and times clients that reach it over loopback
// from child processes. Each benchmark builds its own Service before the timed loop, so starting
// the server is not part of the figures. The two list benchmarks start a fresh process per
// iteration and count non-zero exits, while the MCP one starts a single child up front and times
// the traffic over its pipes. The child learns the service's address and the task token from its
// environment or, for curl, from its arguments. The work happens outside the benchmark thread, so
// the results are taken in wall time.
extern char** environ;

namespace MOBREL_UNITY_ID {

namespace asio = boost::asio;
using namespace mobrel;

struct Service {
  asio::io_context io;
  // Keeps `io.run()` from returning while nothing is queued, as when the threads first start. It
  // is built from `io`, so it must stay declared after it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<kit::LocalHookServer> server;
  std::uint16_t port = 0;
  std::string token;

  Service() {
    // The threads must run before the `.get()` calls below: those block this thread, and the
    // coroutines they wait for need another thread to run them.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    auto registry = kit::TaskContextRegistry::make(io.get_executor());
    auto store = kit::TaskStore::create(kit::TaskStore::Options{
        .identity = kit::AgentIdentity("agent-1", "Mac", "1"),
        .host = kit::HostIdentity::current(),
        .connectors = std::make_shared<kit::ConnectorRegistry>(std::vector<kit::ConnectorDescriptor>{}),
        .outsideProjects = kit::OutsideProjectRule{.homeDirectory = "/tmp"},
        .clock = kit::RealClock::shared(),
        .executor = io.get_executor()});
    // Five links on task "t1", the task the token below is issued for, so that a list call has
    // entries to return.
    for (int i = 0; i < 5; ++i) {
      store->attachArtifact("t1", protocol::Artifact{.id = "a" + std::to_string(i), .kind = protocol::ArtifactKind::link,
                                                     .title = "Link " + std::to_string(i), .createdAt = "2026-01-01T00:00:00Z",
                                                     .url = "https://example.com/" + std::to_string(i)});
    }
    token = asio::co_spawn(io, registry->token("t1"), asio::use_future).get();
    core::LocalToolAPI api(core::LocalToolAPI::Fields{
        .registry = registry,
        .store = store,
        .isPaired = []() -> kit::Awaitable<bool> { co_return true; },
        .executor = io.get_executor()});
    server = api.makeServer(std::nullopt);
    // The port is known once `start()` has finished, so `url()` is meaningful only after this
    // line.
    port = asio::co_spawn(io, server->start(), asio::use_future).get();
  }
  ~Service() {
    // The server is stopped while the threads still run. `io.stop()` then makes `run()` return
    // even with handlers pending, and the joins must come last but before the members go, since
    // destroying a joinable std::thread ends the process.
    server->stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The `mobrel` under test: MOBREL_BENCH_CLI names another build of it (a Release one: this
// folder's is built with the sanitizers, whose start-up cost dwarfs the tool's own).
std::string cli() {
  // A variable that is set but empty counts as unset.
  const char* other = std::getenv("MOBREL_BENCH_CLI");
  return other && *other ? other : MOBREL_CLI_EXECUTABLE;
}

// Runs a process with its output thrown away; its exit status.
int runQuiet(std::vector<std::string> argv, std::vector<std::string> env) {
  return mobrel::testing::runProcess(std::move(argv), std::move(env), mobrel::testing::ProcessOutput::discarded).status;
}

void BM_MobrelListProcess(benchmark::State& state) {
  Service service;
  const std::vector<std::string> env{"MOBREL_TOOLS_URL=" + service.url(), "MOBREL_TASK_TOKEN=" + service.token};
  std::int64_t failures = 0;
  for (auto _ : state) failures += runQuiet({cli(), "list"}, env) == 0 ? 0 : 1;
  // Anything above 0 means that the timings include runs that failed, which may be much shorter
  // than a real list.
  state.counters["failures"] = static_cast<double>(failures);
}
// Wall time, because the CPU time of this process leaves out what the child spends.
BENCHMARK(BM_MobrelListProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlListProcess(benchmark::State& state) {
  Service service;
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env{std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  std::int64_t failures = 0;
  for (auto _ : state) {
    // `-f` turns an HTTP error status into a non-zero exit, so a refused request is counted as a
    // failure instead of passing as a fast success. `--noproxy "*"` keeps a configured proxy out
    // of the measured path.
    failures += runQuiet({"curl", "-sf", "--noproxy", "*", "-X", "POST", "-H", "Authorization: Bearer " + service.token,
                          "-H", "Content-Type: application/json", "--data", "{}", service.url() + "/v1/share/list"},
                         env) == 0
                    ? 0
                    : 1;
  }
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_CurlListProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// One `mobrel mcp`; each iteration sends a batch of tools/call lines and reads every reply.
void BM_MCPToolCallRoundTrips(benchmark::State& state) {
  Service service;
  int toChild[2], fromChild[2];
  // With O_CLOEXEC the child loses the four original descriptors at exec and keeps only the copies
  // made by dup2, which do not carry the flag. Otherwise it would hold the write end of its own
  // input and never see the end of it.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{cli(), "mcp"};
  std::vector<std::string> env{"MOBREL_TOOLS_URL=" + service.url(), "MOBREL_TASK_TOKEN=" + service.token};
  // These arrays point into the strings of `argv` and `env`, so neither vector may change before
  // the spawn; the closing nullptr is how posix_spawn finds the end of each.
  std::vector<char*> cargv{argv[0].data(), argv[1].data(), nullptr};
  std::vector<char*> cenv{env[0].data(), env[1].data(), nullptr};
  pid_t pid = 0;
  ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
  // The child has its own copies by now. The parent must close its write end of the reply pipe
  // too, or a read would block forever instead of reporting the end once the child has exited.
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  const int batch = static_cast<int>(state.range(0));
  // The batch is built once and sent again in each iteration. Ids therefore repeat, which does no
  // harm here because replies are counted, not matched to their requests.
  std::string lines;
  for (int i = 0; i < batch; ++i) {
    lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"list_shares","arguments":{}}})" "\n";
  }
  std::string pending;
  std::int64_t replies = 0;
  for (auto _ : state) {
    // The whole batch is written before any reply is read. At 16 calls it is about 1.5 KB, well
    // within what a pipe takes in one piece.
    if (::write(toChild[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) break;
    int seen = 0;
    char buffer[65536];
    while (seen < batch) {
      const auto n = ::read(fromChild[0], buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t at;
      // One newline ends one reply, and a read may stop anywhere. If "A\nB\nC" arrives, `seen`
      // grows by 2 and "C" stays in `pending` until a later read completes it.
      while ((at = pending.find('\n')) != std::string::npos) {
        pending.erase(0, at + 1);
        ++seen;
      }
    }
    replies += seen;
  }
  ::close(toChild[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fromChild[0]);
  // Counts the replies that arrived, not the calls sent, so a batch cut short by a closed pipe
  // does not raise the rate.
  state.SetItemsProcessed(replies);
}
BENCHMARK(BM_MCPToolCallRoundTrips)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
