// The stand-in relay that `scripts/run` starts (mobrel-test-relay, a process of its own with its
// state file) under a steady load like a phone's: in every cycle the agent sends a task update
// and a command result on its link, and through a preview tunnel the phone sends a request of
// 64 KiB and the agent answers 1 MiB. The relay's resident size is read after every block of
// cycles; the goal is that it levels off: the growth over the second half of the run stays
// under a tenth of what the cycles carried in that half. The relay keeps the newest 4096 events
// of an agent (two a cycle here): a run of more than 2048 cycles shows the level once that log is
// full (the last quarter's growth).
//
// MOBREL_BENCH_RELAY names another relay executable (an older build, for a figure before a
// change); MOBREL_BENCH_RELAY_CYCLES the cycles of a run (default 400).
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelProtocol/pair_sealer.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/protocol_version.hpp"
#include "MobrelProtocol/relay_bodies.hpp"
#include "MobrelProtocol/relay_frames.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::size_t kRequestBytes = 64 * 1024;
constexpr std::size_t kAnswerBytes = 1024 * 1024;

double residentMiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

int cycleCount() {
  if (const char* text = std::getenv("MOBREL_BENCH_RELAY_CYCLES"); text && std::atoi(text) > 0) return std::atoi(text);
  return 400;
}

struct RelayRun {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  fs::path folder;
  pid_t pid = -1;
  int output = -1;
  std::string baseURL;

  RelayRun() {
    folder = fs::temp_directory_path() / ("mobrel-relay-load-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const char* chosen = std::getenv("MOBREL_BENCH_RELAY");
    const std::string executable = chosen && *chosen ? chosen : MOBREL_TEST_RELAY_EXECUTABLE;
    const std::string state = (folder / "relay.json").string();
    int pipe[2];
    if (::pipe(pipe) != 0) throw std::runtime_error("no pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe[1], 1);
      ::close(pipe[0]);
      ::execl(executable.c_str(), "mobrel-test-relay", "--state", state.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe[1]);
    output = pipe[0];
    for (char c = 0; ::read(output, &c, 1) == 1 && c != '\n';) baseURL.push_back(c);
    if (baseURL.empty()) throw std::runtime_error("the relay did not start: " + executable);
    thread = std::thread([this] { io.run(); });
  }
  ~RelayRun() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(output);
    work.reset();
    io.stop();
    thread.join();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  template <class T>
  T block(kit::Awaitable<T> awaitable) {
    return asio::co_spawn(io, std::move(awaitable), asio::use_future).get();
  }
};

protocol::TaskRecord taskRecord(int i) {
  protocol::TaskRecord r;
  r.id = "codex:thread-" + std::to_string(i % 20);
  r.agentId = "agent";
  r.source = protocol::TaskSource::codex;
  r.title = "A steady task";
  r.projectPath = "/home/bench/project";
  r.projectName = "project";
  r.status = protocol::TaskStatus::completed;
  r.origin = protocol::TaskOrigin::watch;
  r.lastMessage = std::string(400, 'm');
  r.startedAt = "2026-01-01T00:00:00Z";
  r.updatedAt = "2026-01-01T00:00:00Z";
  return r;
}

void BM_RelayResidentUnderSteadyLoad(benchmark::State& state) {
  const int cycles = cycleCount();
  const int blocks = 8;
  for (auto _ : state) {
    RelayRun relay;
    const core::RelayAPI api(relay.baseURL, std::make_shared<core::UncachedURLSession>(relay.io.get_executor()));
    const auto registration = relay.block(api.registerAgent());
    const auto claim = relay.block(api.claim(protocol::PairClaimRequest{.code = registration.code}));
    const core::RelayAPI::Headers agentHeaders{{"Authorization", "Bearer " + registration.agentToken},
                                               {"X-Agent-Id", registration.agentId},
                                               {std::string(protocol::ProtocolVersion::header),
                                                std::string(protocol::ProtocolVersion::current)}};
    const auto created = relay.block(api.perform("POST", {"agent", "previews"}, {}, std::string("{}"),
                                                 core::RelayAPI::jsonContentType, agentHeaders));
    const std::string previewId =
        std::string(boost::json::parse(created.body).as_object().at("previewId").as_string());
    auto transport = std::make_shared<kit::BeastWebSocketTransport>(relay.io.get_executor());
    const std::string ws = "ws" + relay.baseURL.substr(4);
    auto link = relay.block(transport->connect(ws + "/agent/ws", agentHeaders));
    relay.block(link->send(std::string(protocol::AgentReadyFrame::fallbackText)));
    (void)relay.block(link->receive());  // hello
    auto tunnel = std::dynamic_pointer_cast<kit::BeastWebSocketConnection>(
        relay.block(transport->connect(ws + "/agent/previews/" + previewId + "/tunnel", agentHeaders)));
    auto phone = std::dynamic_pointer_cast<kit::BeastWebSocketConnection>(relay.block(transport->connect(
        ws + "/client/previews/" + previewId + "/tunnel", core::RelayAPI::pairHeaders(claim.pairId, claim.clientToken))));

    protocol::PairSealer sealer(protocol::PairKey::generate());
    protocol::Snapshot snapshot;
    snapshot.generatedAt = "2026-01-01T00:00:00Z";
    relay.block(link->send(protocol::ProtocolJSON::encode(
        protocol::AgentFrame(sealer.sealEvent(protocol::Event::makeSnapshot(snapshot), registration.agentId)))));
    const std::string request(kRequestBytes, 'q');
    const std::string answer(kAnswerBytes, 'a');
    auto cycle = [&](int i) -> kit::Awaitable<void> {
      co_await link->send(protocol::ProtocolJSON::encode(
          protocol::AgentFrame(sealer.sealEvent(protocol::Event::makeTaskUpdated(taskRecord(i)), registration.agentId))));
      protocol::CommandResult result{.commandId = "cmd-" + std::to_string(i), .ok = true, .finishedAt = "2026-01-01T00:00:00Z"};
      co_await link->send(protocol::ProtocolJSON::encode(
          protocol::AgentFrame(sealer.sealEvent(protocol::Event::makeCommandResult(result), registration.agentId))));
      co_await phone->sendData(request);
      (void)co_await tunnel->receiveData();
      co_await tunnel->sendData(answer);
      (void)co_await phone->receiveData();
    };
    std::vector<double> resident{residentMiB(relay.pid)};
    for (int b = 0; b < blocks; ++b) {
      relay.block([&]() -> kit::Awaitable<int> {
        for (int i = b * cycles / blocks; i < (b + 1) * cycles / blocks; ++i) co_await cycle(i);
        co_return 0;
      }());
      resident.push_back(residentMiB(relay.pid));
    }
    const double carriedMiB = static_cast<double>(kRequestBytes + kAnswerBytes) / (1024.0 * 1024.0);
    state.counters["cycles"] = cycles;
    state.counters["start_MiB"] = resident.front();
    state.counters["half_MiB"] = resident[blocks / 2];
    state.counters["end_MiB"] = resident.back();
    state.counters["second_half_growth_per_cycle_MiB"] =
        (resident.back() - resident[blocks / 2]) / (cycles - cycles / 2);
    state.counters["last_quarter_growth_per_cycle_MiB"] =
        (resident.back() - resident[blocks * 3 / 4]) / (cycles - cycles * 3 / 4);
    state.counters["carried_per_cycle_MiB"] = carriedMiB;
    tunnel->close();
    phone->close();
    link->close();
  }
}
BENCHMARK(BM_RelayResidentUnderSteadyLoad)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace MOBREL_UNITY_ID
