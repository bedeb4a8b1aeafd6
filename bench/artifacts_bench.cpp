// Artifacts: sealing and uploading a 1, 5 and 10 MiB file to the loopback test relay through
// the relay REST client (read through the checked descriptor, sealed, PUT), with the peak
// resident growth of this process against the file size (goal: under 3x the file; the test
// relay runs as a process of its own); and
// transcoding an 8000x6000 JPEG of about 40 MiB to 2048 px, time and peak resident growth,
// against `vipsthumbnail` of the same file as a child process (goal: within 1.5x its time).
#include "MobrelAgentCore/artifacts/image_transcoder.hpp"
#include "MobrelAgentCore/artifacts/regular_file.hpp"
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "testing/process_run.hpp"
#include "testing/relay/test_relay.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// The peak resident size since the last reset, in bytes.
std::int64_t peakResident() {
  // The kernel gives the value in kB. stoll skips the blanks after the label and stops at the
  // unit, so "VmHWM:  2048 kB" becomes 2,097,152 bytes. Without such a line the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}
// Reads the present size in the same way, as the baseline that the peak is compared with.
std::int64_t currentResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}
// Writing 5 makes Linux set the peak back to the current resident size. The temporary stream is
// flushed and closed at the end of the statement, so the reset is done before the measured work
// begins.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

fs::path benchFolder() {
  // The process id keeps two runs at the same time out of each other's folder.
  auto folder = fs::temp_directory_path() / ("mobrel-artifacts-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  return folder;
}

void BM_SealAndUploadFile(benchmark::State& state) {
  // The argument is in MiB: 5 becomes 5,242,880 bytes.
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  const auto folder = benchFolder();
  const auto path = folder / ("file-" + std::to_string(state.range(0)) + ".bin");
  {
    // The fixed seed gives the same file in each run. The size is a whole number of MiB, so it
    // divides evenly into 8-byte words. The block frees the words before anything is measured.
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> words(size / 8);
    for (auto& word : words) word = random();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  // The relay runs as a process of its own, so that only this side's memory is measured.
  int out[2];
  // Carries the relay's standard output back to this process, which learns the address from it.
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  // The io thread is already running, so between fork and exec the child may make only
  // async-signal-safe calls: no allocation, no locks.
  const pid_t relayPid = ::fork();
  if (relayPid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(MOBREL_TEST_RELAY_EXECUTABLE, "mobrel-test-relay", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The relay's first output line is its URL. Reading it byte by byte up to the newline also makes
  // this side wait until the relay has printed it.
  std::string relayURL;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') relayURL.push_back(c);
  const core::RelayAPI api(relayURL, std::make_shared<core::UncachedURLSession>(io.get_executor()));
  const auto registration = asio::co_spawn(io, api.registerAgent(), asio::use_future).get();
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  const core::RelayCredentials credentials{.relayURL = relayURL,
                                           .agentId = registration.agentId,
                                           .agentToken = registration.agentToken,
                                           .pairKey = protocol::Base64URL::encode(key)};
  double worstGrowth = 0;
  int n = 0;
  for (auto _ : state) {
    // The baseline is taken and the peak reset before the file is read, so the growth covers the
    // file's bytes as well as the sealing and the upload.
    const auto before = currentResident();
    resetPeak();
    // Read anew in each iteration because the upload takes the buffer over by move.
    auto bytes = core::RegularFile::open(path.string())->readUpTo(size);
    asio::co_spawn(io, api.uploadArtifact("bench-" + std::to_string(n++), std::move(bytes), credentials), asio::use_future)
        .get();
    // Keeps the worst iteration and not the average. A rise from 40 to 52 MiB is a growth of 12
    // MiB, which for a 5 MiB file is reported as 2.4.
    worstGrowth = std::max(worstGrowth, static_cast<double>(peakResident() - before));
  }
  state.counters["peakGrowthOverFile"] = worstGrowth / static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  ::kill(relayPid, SIGTERM);
  ::waitpid(relayPid, nullptr, 0);
  ::close(out[0]);
  // Runs after the last future has completed, so stopping the context cuts off no upload.
  work.reset();
  io.stop();
  thread.join();
  fs::remove_all(folder);
}
// With a fixed iteration count the function isn't called again to find one, so the file and the
// relay are set up once for each size.
BENCHMARK(BM_SealAndUploadFile)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

const fs::path& largeJPEG() {
  static const fs::path path = [] {
    const auto file = fs::temp_directory_path() / "mobrel-artifacts-bench-8000x6000.jpg";
    // The picture stays in the temporary folder, so later runs skip the slow generation. Delete it
    // by hand after changing the recipe below.
    if (!fs::exists(file)) {
      // One band of noise is joined three times to make a colour image. Noise compresses badly,
      // which together with Q=100 gives the large file wanted here.
      const auto run = testing::runProcess(
          {"sh", "-c", "vips gaussnoise /tmp/mobrel-bench-noise.v 8000 6000 --sigma 60 && vips bandjoin "
                       "\"/tmp/mobrel-bench-noise.v /tmp/mobrel-bench-noise.v /tmp/mobrel-bench-noise.v\" "
                       "/tmp/mobrel-bench-rgb.v && vips colourspace /tmp/mobrel-bench-rgb.v '" + file.string() +
                       "[Q=100]' srgb; rm -f /tmp/mobrel-bench-noise.v /tmp/mobrel-bench-rgb.v"},
          {"PATH=/usr/bin:/bin"});
      if (run.status != 0) throw std::runtime_error("fixture: " + run.err);
    }
    return file;
  }();
  return path;
}

void BM_TranscodeLargeJPEG(benchmark::State& state) {
  const auto& path = largeJPEG();
  // Read outside the loop, so neither the time nor the growth includes loading the file. The limit
  // is 128 MiB.
  const auto bytes = core::RegularFile::open(path.string())->readUpTo(std::size_t{128} << 20);
  double worstGrowth = 0;
  for (auto _ : state) {
    const auto before = currentResident();
    resetPeak();
    const auto out = core::ImageTranscoder::transcode(bytes, std::string("image/jpeg"));
    // The longer side must come out at exactly 2048, as 8000x6000 scales to 2048x1536. Otherwise
    // the comparison with vipsthumbnail would be between different jobs.
    if (std::max(out.width, out.height) != 2048) throw std::runtime_error("wrong size");
    worstGrowth = std::max(worstGrowth, static_cast<double>(peakResident() - before));
  }
  state.counters["fileMiB"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["peakGrowthMiB"] = worstGrowth / (1 << 20);
}
BENCHMARK(BM_TranscodeLargeJPEG)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_VipsthumbnailLargeJPEG(benchmark::State& state) {
  const auto& path = largeJPEG();
  const auto out = fs::temp_directory_path() / "mobrel-artifacts-bench-thumb.jpg";
  long worstRSS = 0;
  for (auto _ : state) {
    // A new process for each iteration, so its start-up is part of the measured time.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/vipsthumbnail", "vipsthumbnail", path.c_str(), "--size", "2048",
              ("--output=" + out.string() + "[Q=80,strip]").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    // Filled by wait4 for this one child, so each iteration has its own peak.
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    // Also catches a failed exec, which ends the child with status 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("vipsthumbnail failed");
    worstRSS = std::max(worstRSS, usage.ru_maxrss);
  }
  // Linux gives ru_maxrss in KiB, so 204,800 is reported as 200 MiB.
  state.counters["childPeakMiB"] = static_cast<double>(worstRSS) / 1024;
  fs::remove(out);
}
BENCHMARK(BM_VipsthumbnailLargeJPEG)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
