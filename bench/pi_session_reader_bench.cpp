// The Pi session reader over the desktop's list: 200 session files of about 1 MB each (one
// project folder per ten sessions). BM_PiSessionScanCold reads the list with a new source
// every time (every file read and parsed), BM_PiSessionScanCached with one source whose
// summaries are all current (one directory walk and one status per file), and
// BM_PiSessionFirst64KiB reads only the first 64 KiB of each file, the floor of any reader
// that looks into every file. Goal: the cached scan costs under 5% of a cold one.
#include "connectors/pi-hermes/pi_session_reader.hpp"
#include "connectors/pi-hermes/turn_support.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace mobrel::connectors::pi;

constexpr int kFiles = 200;
constexpr std::size_t kFileBytes = 1024 * 1024;

double now() { return mobrel::connectors::pihermes::secondsSince1970(std::chrono::system_clock::now()); }

// The folder of session files, written once per process and removed at its end.
class SessionFolder {
 public:
  static SessionFolder& shared() {
    static SessionFolder folder;
    return folder;
  }
  const mobrel::kit::PiPaths& paths() const { return paths_; }
  const std::vector<fs::path>& files() const { return files_; }
  ~SessionFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  SessionFolder() {
    root_ = fs::temp_directory_path() / ("mobrel-pi-bench-" + std::to_string(std::random_device()()));
    paths_.agentDirectory = root_ / "agent";
    const std::string answer(400, 'a');
    const std::string question(200, 'q');
    for (int i = 0; i < kFiles; ++i) {
      const fs::path folder = paths_.sessionsDirectory() / ("--home-u-project" + std::to_string(i / 10) + "--");
      fs::create_directories(folder);
      const std::string id = "01a2839b-b78a-715d-92ac-" + std::to_string(100000000000 + i);
      const fs::path path = folder / ("2026-12-17T10-45-50-092Z_" + id + ".jsonl");
      std::ofstream out(path, std::ios::binary);
      out << R"({"type":"session","version":3,"id":")" << id
          << R"(","timestamp":"2026-12-17T10:45:50.092Z","cwd":"/home/u/project)" << i / 10 << "\"}\n";
      std::size_t written = 200;
      std::string parent = "null";
      for (int n = 0; written < kFileBytes; ++n) {
        const std::string entryId = "e" + std::to_string(n);
        std::string line = R"({"type":"message","id":")" + entryId + R"(","parentId":)" + parent +
                           R"(,"timestamp":"2026-12-17T10:46:00.000Z","message":{"role":")" +
                           (n % 2 ? "assistant" : "user") + R"(","content":[{"type":"text","text":")" +
                           (n % 2 ? answer : question) + "\"}]" + (n % 2 ? R"(,"stopReason":"stop")" : "") + "}}\n";
        out << line;
        written += line.size();
        parent = "\"" + entryId + "\"";
      }
      files_.push_back(path);
    }
  }
  fs::path root_;
  mobrel::kit::PiPaths paths_;
  std::vector<fs::path> files_;
};

void BM_PiSessionScanCold(benchmark::State& state) {
  const auto& folder = SessionFolder::shared();
  for (auto _ : state) {
    PiSessionSource source(folder.paths(), now);
    auto sessions = source.readSnapshot("agent");
    benchmark::DoNotOptimize(sessions);
    if (sessions.tasks.size() != kFiles) state.SkipWithError("not every session was listed");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_PiSessionScanCold)->Unit(benchmark::kMillisecond);

void BM_PiSessionScanCached(benchmark::State& state) {
  const auto& folder = SessionFolder::shared();
  PiSessionSource source(folder.paths(), now);
  (void)source.readSnapshot("agent");
  for (auto _ : state) {
    auto sessions = source.readSnapshot("agent");
    benchmark::DoNotOptimize(sessions);
    if (source.lastParsedCount() != 0) state.SkipWithError("a file was parsed again");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_PiSessionScanCached)->Unit(benchmark::kMillisecond);

void BM_PiSessionFirst64KiB(benchmark::State& state) {
  const auto& folder = SessionFolder::shared();
  std::string buffer(64 * 1024, '\0');
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& path : folder.files()) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      ::close(fd);
      if (n > 0) total += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_PiSessionFirst64KiB)->Unit(benchmark::kMillisecond);

}  // namespace
