// The working changes of a repository with 100,000 tracked files of which 1,000 are changed
// (900 edited, 50 deleted, 50 new), read by the working-changes reader, against what git
// itself needs to show the same: `git status --porcelain` plus `git diff --stat` of the same
// repository, run in the same process through the same runner. Goal: the reader within 1.5x.
// The repository is made once, in a temporary folder, before the first benchmark.
#include "MobrelAgentCore/git/working_changes_reader.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
namespace fs = std::filesystem;

constexpr int kFiles = 100'000;
constexpr int kPerFolder = 500;

template <class T>
T runOn(boost::asio::io_context& io, std::function<kit::Awaitable<T>()> body) {
  auto future = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

std::string fileName(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "d%03d/file%06d.txt", i / kPerFolder, i);
  return name;
}

struct Repository {
  fs::path root;
  core::GitRunner run = core::makeGitRunner({.timeout = std::chrono::seconds(600), .timeoutMessage = "timeout",
                                             .candidates = {"/usr/bin/git"}});

  Repository() {
    root = fs::temp_directory_path() / ("mobrel-bench-changes-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (int i = 0; i < kFiles; ++i) {
      const auto path = root / fileName(i);
      if (i % kPerFolder == 0) fs::create_directories(path.parent_path());
      std::ofstream(path) << "line one of " << i << "\nline two\nline three\n";
    }
    git({"init", "-q", "-b", "main"});
    git({"add", "-A"});
    git({"-c", "user.name=b", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "files"});
    for (int i = 0; i < 900; ++i) std::ofstream(root / fileName(i * 100 + 7), std::ios::app) << "an added line\n";
    for (int i = 0; i < 50; ++i) fs::remove(root / fileName(i * 1000 + 55));
    fs::create_directories(root / "new");
    for (int i = 0; i < 50; ++i) std::ofstream(root / ("new/n" + std::to_string(i) + ".txt")) << "new\n";
    // As a user's repository is: an index whose entries are not racily clean (written in the
    // same second as the files), so neither side re-reads every file's contents.
    ::sleep(1);
    git({"update-index", "-q", "--refresh"}, true);  // exits 1: some files are changed
  }
  ~Repository() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  core::GitOutput git(std::vector<std::string> arguments, bool mayFail = false) {
    boost::asio::io_context io;
    auto out = runOn<core::GitOutput>(io, [&]() { return run(arguments, root.string()); });
    if (out.status != 0 && !mayFail) throw std::runtime_error("git failed while making the benchmark repository");
    return out;
  }
};

Repository& repository() {
  static Repository repo;
  return repo;
}

void BM_WorkingChangesReader(benchmark::State& state) {
  if (!fs::exists("/usr/bin/git")) {
    state.SkipWithError("git is not installed");
    return;
  }
  auto& repo = repository();
  core::WorkingChangesReader reader{.run = core::WorkingChangesReader::defaultRunner(),
                                    .now = [] { return std::chrono::system_clock::now(); }};
  boost::asio::io_context io;
  std::int64_t total = 0;
  for (auto _ : state) {
    auto changes = runOn<protocol::WorkingChanges>(io, [&]() { return reader.read(repo.root.string(), std::nullopt); });
    total = changes.totalFiles;
    benchmark::DoNotOptimize(changes);
  }
  state.counters["files"] = static_cast<double>(total);
}
BENCHMARK(BM_WorkingChangesReader)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GitStatusPlusDiffStat(benchmark::State& state) {
  if (!fs::exists("/usr/bin/git")) {
    state.SkipWithError("git is not installed");
    return;
  }
  auto& repo = repository();
  auto run = core::WorkingChangesReader::defaultRunner();
  boost::asio::io_context io;
  for (auto _ : state) {
    runOn<int>(io, [&]() -> kit::Awaitable<int> {
      const auto status = co_await run({"status", "--porcelain"}, repo.root.string());
      const auto stat = co_await run({"diff", "--stat"}, repo.root.string());
      benchmark::DoNotOptimize(status);
      benchmark::DoNotOptimize(stat);
      co_return 0;
    });
  }
}
BENCHMARK(BM_GitStatusPlusDiffStat)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
