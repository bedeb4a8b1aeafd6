// Whole-process cost of the wrapper in pass-through: `codex --version` through the
// mobrel-codex-bridge executable against the real codex alone. Goal: the wrapped run takes
// under 1.1x the bare one.
// The real codex is the pinned one that scripts/setup puts in the test-peers cache.
#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "connectors/codex/codex_paths.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
namespace asio = boost::asio;

// Finds the codex to measure. An executable named by MOBREL_CODEX_BINARY wins; if it is unset,
// empty or not executable, the cache folders are tried, and nullopt means none was found.
std::optional<std::string> realCodex() {
  if (const char* given = std::getenv("MOBREL_CODEX_BINARY"); given && *given && kit::PlatformPath::isExecutable(given)) {
    return std::string(given);
  }
  // The order is the priority: the first root that holds a codex is used. With only HOME=/home/u
  // set, the single root is /home/u/.cache/mobrel-test-peers.
  std::vector<std::string> roots;
  if (const char* peers = std::getenv("MOBREL_PEERS_DIR"); peers && *peers) roots.emplace_back(peers);
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) roots.push_back(std::string(cache) + "/mobrel-test-peers");
  if (const char* home = std::getenv("HOME"); home && *home) roots.push_back(std::string(home) + "/.cache/mobrel-test-peers");
  for (const std::string& root : roots) {
    if (auto native = connectors::codex::CodexPaths::npmVendorExecutable(root + "/node_modules/@openai/codex")) return native;
  }
  return std::nullopt;
}

// Starts the program, waits for its exit and throws unless it succeeded. Both benchmarks time this
// same function, so its own cost is in both figures.
void runToEnd(const std::string& executable, const std::map<std::string, std::string>& environment) {
  asio::io_context io;
  // All three streams go to null, so no time is spent on carrying output.
  auto child = kit::spawnProcess(io.get_executor(), kit::SpawnOptions{.executable = executable,
                                                                      .arguments = {"--version"},
                                                                      .environment = environment,
                                                                      .stdio = {.input = kit::Stdio::null,
                                                                                .output = kit::Stdio::null,
                                                                                .error = kit::Stdio::null}});
  // Stays -1 if waiting fails, so that case throws below just like a non-zero exit.
  int status = -1;
  asio::co_spawn(io, child->wait(), [&](std::exception_ptr error, kit::ExitStatus exit) {
    if (!error) status = exit.value;
  });
  // Returns once the wait has completed. The handler runs inside this call, on this thread, so its
  // reference to status is valid.
  io.run();
  if (status != 0) throw std::runtime_error(executable + " --version failed");
}

// Passes on four variables and leaves out those that are unset, so other settings of the calling
// shell can't affect one run and not the other.
std::map<std::string, std::string> baseEnvironment() {
  std::map<std::string, std::string> environment;
  for (const char* name : {"PATH", "HOME", "LANG", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  return environment;
}

void BM_CodexVersionAlone(benchmark::State& state) {
  const auto codex = realCodex();
  if (!codex) return state.SkipWithError("the real codex is not installed (run scripts/setup)");
  const auto environment = baseEnvironment();
  for (auto _ : state) runToEnd(*codex, environment);
}
BENCHMARK(BM_CodexVersionAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CodexVersionThroughWrapper(benchmark::State& state) {
  const auto codex = realCodex();
  if (!codex) return state.SkipWithError("the real codex is not installed (run scripts/setup)");
  auto environment = baseEnvironment();
  // Hands the wrapper the same binary that the bare benchmark runs, so the difference between the
  // two is the wrapper's cost.
  environment["MOBREL_CODEX_REAL_CLI"] = *codex;
  environment["MOBREL_LOG_LEVEL"] = "off";
#ifdef MOBREL_CODEX_BRIDGE_EXECUTABLE
  for (auto _ : state) runToEnd(MOBREL_CODEX_BRIDGE_EXECUTABLE, environment);
#else
  // Without the executable's path from the build, the benchmark still compiles and reports why it
  // didn't run.
  state.SkipWithError("the mobrel-codex-bridge executable was not built");
#endif
}
// Wall time, because the work is done in child processes.
BENCHMARK(BM_CodexVersionThroughWrapper)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
