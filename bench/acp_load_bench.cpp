// A session/load replay of 10,000 updates through the ACP connector (line framing, the
// JSON-RPC peer, decoding, the session state and its transcript), against parsing the same
// lines alone. Goal: the connector within 2x of the bare parse. The agent is an in-memory
// process that answers from prepared lines handed out in 64 KiB chunks, as a pipe would, so
// the figure is the connector's and not a child's start-up. The resident memory after the
// replays is reported as the counter rss_mib.
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/store/worktree_resolver.hpp"
#include "connectors/acp/acp_connector.hpp"
#include "connectors/codex/codex_process.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <fstream>
#include <thread>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
using connectors::acp::AcpConnector;
using kit::Awaitable;
using kit::JSONValue;

// A multiple of 4, so the four update kinds in replayLines come 2,500 times each. Both benchmarks
// also use it as their item count, which keeps their items-per-second figures comparable.
constexpr int kUpdates = 10000;
constexpr std::size_t kChunk = 64 * 1024;

// Builds the whole session as newline-terminated JSON-RPC notifications, cycling through user
// text, tool call, tool result and agent text by i % 4.
std::string replayLines() {
  std::string out;
  for (int i = 0; i < kUpdates; ++i) {
    JSONValue update;
    switch (i % 4) {
      case 0:
        update = JSONValue::object({{"sessionUpdate", "user_message_chunk"},
                                    {"content", JSONValue::object({{"type", "text"}, {"text", "prompt number " + std::to_string(i)}})}});
        break;
      case 1:
        update = JSONValue::object({{"sessionUpdate", "tool_call"}, {"toolCallId", "call_" + std::to_string(i)},
                                    {"title", "exec_command"}, {"status", "completed"},
                                    {"rawInput", JSONValue::object({{"cmd", "ls -la /tmp/project"}})}});
        break;
      case 2:
        // The id is i - 1 so that the result belongs to the call on the line before: i = 2 gives
        // "call_1", which case 1 has just announced.
        update = JSONValue::object({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "call_" + std::to_string(i - 1)},
                                    {"status", "completed"}, {"rawOutput", "Process exited with code 0\nOutput:\nfile-a\nfile-b\n"}});
        break;
      default:
        update = JSONValue::object({{"sessionUpdate", "agent_message_chunk"},
                                    {"content", JSONValue::object({{"type", "text"}, {"text", "an answer of some length, part " + std::to_string(i)}})}});
        break;
    }
    // JSON escapes the line breaks inside rawOutput, so each message stays on one line. The
    // parse-only benchmark and the connector's line framing both depend on that.
    out += JSONValue::object({{"jsonrpc", "2.0"}, {"method", "session/update"},
                              {"params", JSONValue::object({{"sessionId", "s1"}, {"update", std::move(update)}})}})
               .jsonText();
    out += '\n';
  }
  return out;
}

const std::string& replay() {
  // Built once, at first use. Initialisation of a local static is thread-safe, which matters
  // because the agent gets here on the io thread and the parse benchmark on its own.
  static const std::string lines = replayLines();
  return lines;
}

// An agent process in memory: answers initialize and session/load (with the replay first).
class MemoryAgent final : public connectors::codex::CodexProcessHandle {
 public:
  explicit MemoryAgent(const kit::Executor&) {}
  Awaitable<std::optional<std::string>> nextChunk() override { co_return co_await output_.pop(); }
  // Plays the agent's side of the conversation: each write must hold one complete request with an
  // id and a method. The reply goes into output_, where nextChunk picks it up, and repeats the
  // request's id so that the peer can match it.
  Awaitable<void> writeStdin(std::string bytes) override {
    auto request = JSONValue::parse(bytes);
    const JSONValue id = *request["id"];
    const std::string method = *request["method"]->stringValue();
    std::string answer;
    if (method == "initialize") {
      answer = JSONValue::object({{"jsonrpc", "2.0"}, {"id", id},
                                  {"result", JSONValue::object({{"protocolVersion", 1},
                                                                {"agentCapabilities", JSONValue::object({{"loadSession", true}})}})}})
                   .jsonText();
    } else if (method == "session/load") {
      const std::string& lines = replay();
      // Chunks are cut by size and not at line ends, so a message can be split over two of them
      // and must be joined again by the reader. The last chunk is just shorter. All of them are
      // pushed before the answer below, so the load completes after its updates.
      for (std::size_t at = 0; at < lines.size(); at += kChunk) co_await output_.push(lines.substr(at, kChunk));
      answer = JSONValue::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", JSONValue::object()}}).jsonText();
    } else {
      // Any other method gets an empty result, so no request is left waiting for a reply.
      answer = JSONValue::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", JSONValue::object()}}).jsonText();
    }
    co_await output_.push(answer + "\n");
  }
  // Finishes the output before raising the flag, so that waitForExit can't report an exit while
  // the queue is still open.
  void terminate() noexcept override {
    output_.finish();
    exited_ = true;
  }
  Awaitable<connectors::codex::CodexProcessExit> waitForExit() override {
    while (!exited_) co_await kit::RealClock::shared()->sleep(std::chrono::milliseconds(1));
    co_return connectors::codex::CodexProcessExit{0, std::nullopt};
  }

 private:
  kit::AsyncQueue<std::string> output_{1 << 20};
  // Atomic because terminate and waitForExit need not run on the same thread.
  std::atomic<bool> exited_{false};
};

class MemoryLauncher final : public connectors::codex::CodexProcessLauncher {
 public:
  // Makes a new agent for each launch, so a queue finished by terminate is never used again.
  std::shared_ptr<connectors::codex::CodexProcessHandle> launch(const kit::Executor& executor) override {
    return std::make_shared<MemoryAgent>(executor);
  }
};

// The second field of statm is the resident size in pages: 25,600 pages of 4,096 bytes give 100
// MiB.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_AcpLoadReplayThroughConnector(benchmark::State& state) {
  boost::asio::io_context io;
  // Keeps io.run() from returning while no coroutine is pending, as between two iterations.
  auto work = boost::asio::make_work_guard(io);
  // The io_context needs a thread of its own because the benchmark thread blocks on futures below.
  std::thread runner([&] { io.run(); });
  auto clock = kit::RealClock::shared();
  auto registry = std::make_shared<kit::ConnectorRegistry>(std::vector<kit::ConnectorDescriptor>{});
  // The id "bench" has to agree with the record's connectorId, the agent spec and the middle part
  // of the task id. The last part, "s1", is the sessionId in the replayed lines.
  registry->setAcpEntries({kit::ConnectorRegistry::AcpEntry{.id = "bench", .displayName = "Bench"}});
  const auto home = std::filesystem::temp_directory_path();
  auto store = kit::TaskStore::create(kit::TaskStore::Options{
      .identity = kit::AgentIdentity("agent-1", "Mac", "1.0"),
      .host = kit::HostIdentity::current(),
      .connectors = registry,
      .outsideProjects = kit::OutsideProjectRule{.homeDirectory = home.string()},
      .worktrees = std::make_shared<kit::WorktreeResolver>(std::nullopt, [clock] { return clock->now(); }),
      .clock = clock,
      .executor = io.get_executor(),
  });
  protocol::TaskRecord record{};
  record.id = "acp:bench:s1";
  record.source = protocol::TaskSource::acp;
  record.title = "bench";
  record.projectPath = home.string();
  record.projectName = "tmp";
  record.status = protocol::TaskStatus::completed;
  record.origin = protocol::TaskOrigin::desktop;
  record.startedAt = record.updatedAt = "2026-01-01T00:00:00Z";
  record.connectorId = "bench";
  (void)store->upsertAndPublish(record, false);
  connectors::acp::AcpAgentSpec spec{.id = "bench", .name = "Bench", .executable = "/bin/true"};
  auto connector = AcpConnector::create(AcpConnector::Options{
      .spec = spec,
      .store = store,
      .launcher = [](const connectors::acp::AcpLaunchRequest&) { return std::make_shared<MemoryLauncher>(); },
      .clock = clock,
      .executor = io.get_executor(),
  });
  for (auto _ : state) {
    // The coroutine uses the lambda's captures after it suspends, so the lambda must be a named
    // local that outlives the get() below.
    auto read = [&]() -> Awaitable<std::size_t> {
      auto page = co_await connector->readMessages("acp:bench:s1", 40);
      co_return page.entries.size();
    };
    benchmark::DoNotOptimize(boost::asio::co_spawn(io, read(), boost::asio::use_future).get());
    state.PauseTiming();
    // Stops the agent with the timer paused, so that the next read starts from a new launch and
    // the stop isn't counted.
    boost::asio::co_spawn(io, connector->stopProcess(), boost::asio::use_future).get();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
  // Read before the shutdown, while the connector and the store are still alive.
  state.counters["rss_mib"] = residentMiB();
  // The shutdown needs the io thread, so it comes before the guard is released. After that run()
  // may end by itself; the loop gives it up to 500 x 10 ms = 5 s before stop() forces it, and only
  // then is the thread joined.
  boost::asio::co_spawn(io, connector->shutdown(), boost::asio::use_future).get();
  connector.reset();
  work.reset();
  for (int i = 0; i < 500 && !io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  io.stop();
  runner.join();
}
// Wall time is used because the work happens on the io thread, which the benchmark thread's CPU
// time would miss.
BENCHMARK(BM_AcpLoadReplayThroughConnector)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AcpLoadReplayParseOnly(benchmark::State& state) {
  const std::string& lines = replay();
  for (auto _ : state) {
    std::size_t start = 0;
    while (start < lines.size()) {
      // Each line ends in a newline, so the search always succeeds, and after the last line start
      // equals lines.size().
      const std::size_t end = lines.find('\n', start);
      benchmark::DoNotOptimize(JSONValue::parse(std::string_view(lines).substr(start, end - start)));
      start = end + 1;
    }
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
}
BENCHMARK(BM_AcpLoadReplayParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
