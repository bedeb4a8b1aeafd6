// Finding a DeepSeek Harness web host on a crowded machine: DshWebLocator::findInstances over
// a /proc of files holding 5,000 other processes of the user, each with a 64 KiB environment
// (one file hard-linked into every process folder, so the tree costs little disk), the way the
// connector polls while DeepSeek Harness is installed and its web host is not running
// (BM_DshLocateAmongCrowd/0), and with one web host among them (/1). Time per poll, the peak
// resident growth of one poll over the size before it (`peak_growth_MiB`, the largest of the
// run's polls) and the process's resident size after them (`resident_MiB`). Goal: the peak
// growth stays under a few MiB, whatever the number of other processes.
#include "connectors/deepseek-harness/dsh_web_locator.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace mobrel::connectors::dsh;

constexpr int kOtherProcesses = 5000;
constexpr std::size_t kEnvironmentBytes = 64 * 1024;
constexpr int kHostPid = 90000;

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string nulJoined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += part + '\0';
  return out;
}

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

class CrowdedProc {
 public:
  static CrowdedProc& shared() {
    static CrowdedProc proc;
    return proc;
  }
  const fs::path& root() const { return root_; }
  const std::string& home() const { return home_; }
  ~CrowdedProc() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The web host's folder, listening on a loopback port (its fd link and a row of net/tcp).
  void addHost(bool present) {
    const auto folder = root_ / std::to_string(kHostPid);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (!present) return;
    fs::create_directories(folder / "fd");
    writeBytes(folder / "cmdline", nulJoined({"/usr/bin/node", "/usr/lib/node_modules/@deepseek-ai/dsh/lib/bin.js", "web"}));
    writeBytes(folder / "environ", nulJoined({"HOME=/home/u", "DSH_HOME=" + home_}));
    fs::create_symlink("socket:[777001]", folder / "fd" / "3");
  }

 private:
  CrowdedProc() {
    root_ = fs::temp_directory_path() / ("mobrel-dsh-proc-bench-" + std::to_string(std::random_device()()));
    home_ = (root_ / "home" / ".dsh").string();
    fs::create_directories(root_ / "shared");
    fs::create_directories(root_ / "net");
    // A typical environment, padded to 64 KiB with long variables; HOME and DSH_HOME among them.
    std::vector<std::string> environment{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/home/u", "DSH_HOME=" + home_,
                                         "LANG=C.UTF-8"};
    std::size_t bytes = 0;
    for (const auto& entry : environment) bytes += entry.size() + 1;
    for (int i = 0; bytes < kEnvironmentBytes; ++i) {
      auto entry = "VARIABLE_" + std::to_string(i) + "=" +
                   std::string(std::min<std::size_t>(1000, kEnvironmentBytes - bytes), 'v');
      bytes += entry.size() + 1;
      environment.push_back(std::move(entry));
    }
    auto environ = nulJoined(environment);
    environ.resize(kEnvironmentBytes);
    writeBytes(root_ / "shared" / "environ", environ);
    const std::vector<std::vector<std::string>> commands = {
        {"/bin/bash"}, {"/usr/bin/vim", "notes.md"}, {"node", "server.js", "web"}, {"sleep", "1000"}};
    for (std::size_t i = 0; i < commands.size(); ++i) {
      writeBytes(root_ / "shared" / ("cmdline" + std::to_string(i)), nulJoined(commands[i]));
    }
    for (int i = 0; i < kOtherProcesses; ++i) {
      const auto folder = root_ / std::to_string(1000 + i);
      fs::create_directories(folder / "fd");
      fs::create_hard_link(root_ / "shared" / ("cmdline" + std::to_string(i % commands.size())), folder / "cmdline");
      fs::create_hard_link(root_ / "shared" / "environ", folder / "environ");
    }
    writeBytes(root_ / "net" / "tcp",
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 777001 1 0\n");
  }

  fs::path root_;
  std::string home_;
};

void BM_DshLocateAmongCrowd(benchmark::State& state) {
  auto& proc = CrowdedProc::shared();
  const bool hostRuns = state.range(0) != 0;
  proc.addHost(hostRuns);
  const SystemDshProcessListing listing(proc.root(), ::getuid());
  double growth = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const double before = statusMiB("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const auto instances = DshWebLocator::findInstances(proc.home(), listing);
    growth = std::max(growth, statusMiB("VmHWM") - before);
    found = instances.size();
    benchmark::DoNotOptimize(instances);
  }
  if (found != (hostRuns ? 1u : 0u)) state.SkipWithError("the locator found the wrong hosts");
  state.counters["peak_growth_MiB"] = growth;
  // What stays resident after the polls: memory a poll took and the allocator kept.
  state.counters["resident_MiB"] = statusMiB("VmRSS");
  state.counters["processes"] = kOtherProcesses;
}
BENCHMARK(BM_DshLocateAmongCrowd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace MOBREL_UNITY_ID
