// The screen pipeline under Xvfb, stage by stage: the MIT-SHM grab of the whole display, the
// BGRA to I420 conversion plus H.264 compression (one libx264 session, zero-latency baseline),
// and the sealing of one frame-sized packet, at 1280x720 and 1920x1080. The display shows
// ffmpeg's testsrc2 pattern when ffplay is there (a static root colour otherwise). Counters:
// frames per second of the stage and the CPU time per frame (ms) of this process.
#include "MobrelAgentCore/remote-control/remote_control_sealing.hpp"
#include "platform/h264_compressor.hpp"
#include "platform/screen_capture.hpp"
#include "testing/x_session.hpp"

#include <benchmark/benchmark.h>

#include <ctime>
#include <thread>

namespace {

using namespace mobrel;

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Display {
  std::unique_ptr<testing::XSession> session;
  std::shared_ptr<kit::ChildProcess> pattern;
};

Display startDisplay(int width, int height, benchmark::State& state) {
  std::string why;
  Display d{testing::XSession::start({.width = width, .height = height}, &why), nullptr};
  if (!d.session) {
    state.SkipWithError(why.c_str());
    return d;
  }
  try {
    d.pattern = d.session->launch("ffplay", {"-loglevel", "quiet", "-fs", "-f", "lavfi", "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30"},
                                  {{"SDL_AUDIODRIVER", "dummy"}});
    std::this_thread::sleep_for(std::chrono::seconds(2));
  } catch (const std::exception&) {
    d.session->run("xsetroot", {"-solid", "#3060A0"});
  }
  return d;
}

void report(benchmark::State& state, double cpuStart) {
  const double frames = static_cast<double>(state.iterations());
  state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_frame"] = (cpuSeconds() - cpuStart) * 1000.0 / std::max(frames, 1.0);
}

void BM_ScreenCapture(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  auto display = startDisplay(width, height, state);
  if (!display.session) return;
  auto capture = platform::ScreenCapture::x11();
  auto bounds = capture->displays().at(0);
  const double cpu = cpuSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(capture->grab(bounds, platform::CursorShown::yes));
  report(state, cpu);
}

void BM_ScreenConvertAndEncode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  auto display = startDisplay(width, height, state);
  if (!display.session) return;
  auto capture = platform::ScreenCapture::x11();
  auto bounds = capture->displays().at(0);
  auto session = platform::H264Compressor::x264()->makeSession(
      {.width = width, .height = height, .framesPerSecond = 30, .bitrate = width >= 1920 ? 4'000'000 : 2'000'000});
  // Fresh pictures of the moving pattern, grabbed outside the timing.
  std::vector<platform::ScreenImage> pictures;
  for (int i = 0; i < 30; ++i) {
    pictures.push_back(capture->grab(bounds, platform::CursorShown::no));
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  std::int64_t index = 0;
  const double cpu = cpuSeconds();
  for (auto _ : state) {
    ++index;
    benchmark::DoNotOptimize(session->encode(pictures[index % pictures.size()], index, index == 1 ? platform::ForceKeyframe::yes : platform::ForceKeyframe::no));
  }
  report(state, cpu);
}

void BM_ScreenSeal(benchmark::State& state) {
  core::RemoteControlSealing sealing;
  std::array<std::uint8_t, 32> raw{};
  raw.fill(7);
  sealing.configure("agent", protocol::PairKey(raw));
  protocol::Bytes packet(static_cast<std::size_t>(state.range(0)), 0x5A);
  const double cpu = cpuSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(sealing.sealBinary(packet, std::string("label")));
  report(state, cpu);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_ScreenCapture)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ScreenConvertAndEncode)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->MinTime(3);
// A delta frame at 2 Mbit/s and 10 fps is about 25 KB; a 1080p key frame a few hundred.
BENCHMARK(BM_ScreenSeal)->Arg(25'000)->Arg(300'000)->Unit(benchmark::kMicrosecond);

}  // namespace
