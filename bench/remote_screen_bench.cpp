// The screen pipeline under Xvfb, stage by stage: the MIT-SHM grab of the whole display, the
// BGRA to I420 conversion plus H.264 compression (one libx264 session, zero-latency baseline),
// and the sealing of one frame-sized packet, at 1280x720 and 1920x1080. The display shows
// ffmpeg's testsrc2 pattern when ffplay is there (a static root colour otherwise). Counters:
// frames per second of the stage and the CPU time per frame (ms) of this process.
//
// BM_ScreenPipelineAgainstFfmpeg runs the whole pipeline (the encoder's capture thread at 30
// fps, conversion, H.264, the server's packet bytes and sealing) for a few seconds, then, on
// the same display and for the same seconds, ffmpeg's x11grab with libx264 ultrafast and
// zero-latency as a child process, three ways:
//   - "same": the work ours does: I420, one encoder thread, the baseline profile, the same
//     average bitrate with the same rate buffer, the same key frame interval. This is the
//     comparison the goal is read against (`cpu_ratio_same`, `fps_ratio_same`).
//   - as ffmpeg chooses: 4:4:4 colour (High 4:4:4, which a browser's baseline decoder cannot
//     play), constant quality, its own thread pool;
//   - I420 only, otherwise as ffmpeg chooses.
// Each side's frames per second and CPU per frame come with the X server's CPU per frame during
// that side's seconds (both grab through MIT-SHM, which costs the server a copy).
// MOBREL_SCREEN_BENCH_SECONDS sets the seconds (10 unless given).
#include "MobrelAgentCore/remote-control/remote_control_sealing.hpp"
#include "MobrelAgentCore/remote-control/remote_control_server.hpp"
#include "MobrelAgentCore/remote-control/screen_stream_encoder.hpp"
#include "platform/h264_compressor.hpp"
#include "platform/screen_capture.hpp"
#include "testing/process_run.hpp"
#include "testing/x_session.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace MOBREL_UNITY_ID {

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

// User plus system CPU seconds of a running process (the X server), from /proc.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int benchSeconds() {
  const char* text = std::getenv("MOBREL_SCREEN_BENCH_SECONDS");
  const int seconds = text ? std::atoi(text) : 10;
  return seconds > 0 ? seconds : 10;
}

enum class FfmpegEncoding { asItChooses, i420, sameAsOurs };

// The stream settings ours uses at a width (runOurs): 30 fps, 2 or 4 Mbit/s.
int ourBitrate(int width) { return width >= 1920 ? 4'000'000 : 2'000'000; }

struct SideFigures {
  double frames = 0;
  double cpuSeconds = 0;
  double serverCpuSeconds = 0;
};

// Our encoder at 30 fps for `seconds`, every packet made into its stream bytes and sealed.
SideFigures runOurs(const testing::XSession& x, int width, int seconds, int framesPerSecond = 30) {
  auto sealing = std::make_shared<core::RemoteControlSealing>();
  std::array<std::uint8_t, 32> raw{};
  raw.fill(7);
  sealing->configure("agent", protocol::PairKey(raw));
  core::ScreenStreamEncoder encoder([name = x.display()] { return platform::ScreenCapture::x11(name); },
                                    platform::H264Compressor::x264());
  // Frames are counted over `seconds` from the first one, as ffmpeg's -t counts seconds of
  // its stream; the CPU counted includes the start, as ffmpeg's does.
  std::mutex mutex;
  std::condition_variable first;
  std::vector<std::chrono::steady_clock::time_point> frameTimes;
  std::atomic<std::size_t> sealedBytes{0};
  const auto label = std::string("mobrel.v1.remote-control|agent|bench|0");
  const double cpu = selfCpuSeconds(), server = processCpuSeconds(x.serverPid());
  encoder.start({.displayID = 1, .width = width, .framesPerSecond = framesPerSecond, .bitrate = ourBitrate(width)},
                [&](const core::ScreenStreamEncoder::Packet& packet) {
                  auto block = sealing->sealBinary(core::RemoteControlServer::packetBytes(packet), label);
                  sealedBytes += block.size();
                  if (!std::holds_alternative<core::ScreenStreamEncoder::Frame>(packet)) return;
                  std::lock_guard lock(mutex);
                  frameTimes.push_back(std::chrono::steady_clock::now());
                  first.notify_all();
                });
  std::chrono::steady_clock::time_point start;
  {
    std::unique_lock lock(mutex);
    const bool started = first.wait_for(lock, std::chrono::seconds(10), [&] { return !frameTimes.empty(); });
    if (started) start = frameTimes.front();
    lock.unlock();
    if (!started) {
      encoder.stop();
      return {};
    }
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  encoder.stop();
  benchmark::DoNotOptimize(sealedBytes.load());
  const auto end = start + std::chrono::seconds(seconds);
  const auto frames = std::count_if(frameTimes.begin(), frameTimes.end(), [&](auto t) { return t < end; });
  return {static_cast<double>(frames), selfCpuSeconds() - cpu, processCpuSeconds(x.serverPid()) - server};
}

// ffmpeg's x11grab into libx264 ultrafast / zerolatency, thrown away, for `seconds` of input.
SideFigures runFfmpeg(const testing::XSession& x, int width, int height, int seconds, FfmpegEncoding encoding) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-progress",
                                "pipe:1", "-f", "x11grab", "-video_size", std::to_string(width) + "x" + std::to_string(height),
                                "-framerate", "30", "-i", x.display(), "-t", std::to_string(seconds), "-c:v", "libx264",
                                "-preset", "ultrafast", "-tune", "zerolatency"};
  if (encoding != FfmpegEncoding::asItChooses) argv.insert(argv.end(), {"-pix_fmt", "yuv420p"});
  if (encoding == FfmpegEncoding::sameAsOurs) {
    // The x264 session ours opens: one thread, baseline, ABR at the bitrate with the VBV
    // ceiling at the bitrate and a half-second buffer, a key frame every two seconds.
    const int bitrate = ourBitrate(width);
    argv.insert(argv.end(), {"-threads", "1", "-profile:v", "baseline", "-b:v", std::to_string(bitrate), "-maxrate",
                             std::to_string(bitrate), "-bufsize", std::to_string(bitrate / 2), "-g", "60"});
  }
  argv.insert(argv.end(), {"-f", "null", "-"});
  const char* path = std::getenv("PATH");
  const double server = processCpuSeconds(x.serverPid());
  auto run = testing::runProcess(argv, {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "DISPLAY=" + x.display()});
  SideFigures figures{0, run.cpuSeconds, processCpuSeconds(x.serverPid()) - server};
  if (run.status != 0) return figures;
  // The progress report repeats "frame=N"; the last one counts.
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("frame=", 0) == 0) figures.frames = std::stod(line.substr(6));
  }
  return figures;
}

void BM_ScreenPipelineAgainstFfmpeg(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  auto display = startDisplay(width, height, state);
  if (!display.session) return;
  const int seconds = benchSeconds();
  SideFigures ours, same, ffmpeg, ffmpeg420;
  for (auto _ : state) {
    ours = runOurs(*display.session, width, seconds);
    same = runFfmpeg(*display.session, width, height, seconds, FfmpegEncoding::sameAsOurs);
    ffmpeg = runFfmpeg(*display.session, width, height, seconds, FfmpegEncoding::asItChooses);
    ffmpeg420 = runFfmpeg(*display.session, width, height, seconds, FfmpegEncoding::i420);
  }
  if (same.frames == 0 || ffmpeg.frames == 0 || ours.frames == 0) {
    state.SkipWithError("a side produced no frames (is ffmpeg installed?)");
    return;
  }
  auto perFrame = [](double secondsOfCpu, double frames) { return secondsOfCpu * 1000.0 / std::max(frames, 1.0); };
  const double oursPerFrame = perFrame(ours.cpuSeconds, ours.frames);
  state.counters["ours_fps"] = ours.frames / seconds;
  state.counters["ours_cpu_ms_per_frame"] = oursPerFrame;
  state.counters["ours_xvfb_ms_per_frame"] = perFrame(ours.serverCpuSeconds, ours.frames);
  state.counters["ffmpeg_same_fps"] = same.frames / seconds;
  state.counters["ffmpeg_same_cpu_ms_per_frame"] = perFrame(same.cpuSeconds, same.frames);
  state.counters["ffmpeg_same_xvfb_ms_per_frame"] = perFrame(same.serverCpuSeconds, same.frames);
  state.counters["ffmpeg_fps"] = ffmpeg.frames / seconds;
  state.counters["ffmpeg_cpu_ms_per_frame"] = perFrame(ffmpeg.cpuSeconds, ffmpeg.frames);
  state.counters["ffmpeg420_fps"] = ffmpeg420.frames / seconds;
  state.counters["ffmpeg420_cpu_ms_per_frame"] = perFrame(ffmpeg420.cpuSeconds, ffmpeg420.frames);
  // Above 1: ours is faster (fps) or cheaper (CPU) than ffmpeg's. The "same" pair is the
  // like-for-like one; the other two say how far ffmpeg's own defaults are from that work.
  state.counters["fps_ratio_same"] = ours.frames / same.frames;
  state.counters["cpu_ratio_same"] = perFrame(same.cpuSeconds, same.frames) / oursPerFrame;
  state.counters["cpu_ratio_as_ffmpeg_chooses"] = perFrame(ffmpeg.cpuSeconds, ffmpeg.frames) / oursPerFrame;
  state.counters["cpu_ratio_420"] = perFrame(ffmpeg420.cpuSeconds, ffmpeg420.frames) / oursPerFrame;
}

// A still 1080p screen (a solid root, nothing moving) streamed at the page's 10 fps: the
// frames a second it still costs and this process's CPU per second.
void BM_ScreenPipelineStill(benchmark::State& state) {
  std::string why;
  auto x = testing::XSession::start({.width = 1920, .height = 1080}, &why);
  if (!x) {
    state.SkipWithError(why.c_str());
    return;
  }
  x->run("xsetroot", {"-solid", "#3060A0"});
  const int seconds = benchSeconds();
  SideFigures still;
  for (auto _ : state) still = runOurs(*x, 1920, seconds, 10);
  state.counters["ours_fps"] = still.frames / seconds;
  state.counters["ours_cpu_ms_per_second"] = still.cpuSeconds * 1000.0 / seconds;
  state.counters["xvfb_cpu_ms_per_second"] = still.serverCpuSeconds * 1000.0 / seconds;
}

BENCHMARK(BM_ScreenCapture)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ScreenConvertAndEncode)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->MinTime(3);
// A delta frame at 2 Mbit/s and 10 fps is about 25 KB; a 1080p key frame a few hundred.
BENCHMARK(BM_ScreenSeal)->Arg(25'000)->Arg(300'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScreenPipelineAgainstFfmpeg)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ScreenPipelineStill)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
