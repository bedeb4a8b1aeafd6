// The workspace's two heavy paths. Reading a 200 MB file through the sealed read stream (the
// router's writer sealing 256 KiB packets on the blocking executor, the phone's half opening
// each block) against `cat` of the same file into a pipe: goal at least a third of cat's MB/s.
// Listing a folder of 100,000 entries: goal under 1 s and under 64 MiB of peak growth.
#include "MobrelAgentCore/workspace/workspace_blocking_executor.hpp"
#include "MobrelAgentCore/workspace/workspace_endpoints.hpp"
#include "MobrelProtocol/Sealing/sealer.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "testing/workspace_phone.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 200u * 1000 * 1000;
constexpr int kEntries = 100'000;

fs::path benchRoot() {
  static const fs::path root = [] {
    auto path = fs::temp_directory_path() / ("mobrel-bench-workspace-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path / "many");
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    std::ofstream out(path / "big.bin", std::ios::binary);
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileBytes - written)));
    }
    for (int i = 0; i < kEntries; ++i) std::ofstream(path / "many" / ("entry-" + std::to_string(i) + ".txt"));
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("mobrel-bench-workspace-" + std::to_string(::getpid()))); });
    return path;
  }();
  return root;
}

protocol::PairKey benchKey() {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(5);
  return protocol::PairKey(raw);
}

// A memory figure of this process from /proc/self/status ("VmRSS", "VmHWM"), in MiB.
double statusMiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_WorkspaceReadStream(benchmark::State& state) {
  const auto root = benchRoot();
  boost::asio::io_context io;
  auto sealing = std::make_shared<core::RemoteControlSealing>();
  sealing->configure("agent", benchKey());
  core::WorkspaceEndpoints endpoints({.sealing = sealing,
                                      .arm = std::make_shared<core::WorkspaceArm>(),
                                      .files = core::WorkspaceFiles([](const std::string&) {}),
                                      .uploads = std::make_shared<core::WorkspaceUploads>(),
                                      .executor = std::make_shared<core::WorkspaceBlockingExecutor>(),
                                      .status = []() -> kit::Awaitable<protocol::WorkspaceStatus> { co_return protocol::WorkspaceStatus{}; }});
  testing::WorkspacePhone phone("agent", benchKey());
  const auto purpose = benchKey().key(protocol::PairKey::Purpose::remoteControl);
  const protocol::Sealer opener{protocol::ByteView(purpose)};
  for (auto _ : state) {
    const auto request = phone.seal("/fs/read", boost::json::object{{"path", (root / "big.bin").string()}});
    auto future = boost::asio::co_spawn(
        io,
        [&]() -> kit::Awaitable<std::size_t> {
          auto response = co_await endpoints.route({.method = "POST", .path = "/fs/read", .body = request.body});
          std::size_t bytes = 0;
          std::int64_t part = 0;
          co_await std::get<core::WorkspaceHTTPResponse::Stream>(response.value)
              .writer([&](protocol::Bytes block) -> kit::Awaitable<bool> {
                const auto label = protocol::SealingContext::remoteControlResponsePart("agent", *request.channel,
                                                                                      request.stamp, part++);
                bytes += opener.openData(protocol::ByteView(block).subspan(4), label).size() - 1;
                co_return true;
              });
          co_return bytes;
        },
        boost::asio::use_future);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(future.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_WorkspaceReadStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatIntoPipe(benchmark::State& state) {
  const auto root = benchRoot();
  const std::string command = "cat '" + (root / "big.bin").string() + "'";
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::size_t total = 0;
    while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) total += n;
    ::pclose(pipe);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CatIntoPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkspaceList100k(benchmark::State& state) {
  const auto root = benchRoot();
  const core::WorkspaceFiles files([](const std::string&) {});
  double growth = 0;
  for (auto _ : state) {
    const double before = statusMiB("VmRSS");
    resetPeak();
    auto listing = files.list((root / "many").string(), false);
    benchmark::DoNotOptimize(listing);
    growth = std::max(growth, statusMiB("VmHWM") - before);
  }
  state.counters["peak_growth_MiB"] = growth;
}
BENCHMARK(BM_WorkspaceList100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
