// Glass-to-glass latency of the remote-control screen: a frame counter drawn on an Xvfb display
// (testing/frame_counter, each change with its CLOCK_REALTIME draw time) is captured, encoded
// and sealed by the real remote-control server, fetched from 127.0.0.1 by the real page in
// headless Chromium, opened, decoded with WebCodecs and drawn; the page driver
// (testing/remote-page/glass_to_glass.mjs) reads the counter back off the canvas right after
// each decoded frame is drawn, with the time then. Latency = that time minus the draw time.
//
// The page streams at its default 10 fps and 1280 wide. The counter changes every 103 ms, so
// its phase against the capture's 100 ms sweeps the whole capture interval about three times
// over 100 frames: the figures average over every moment at which a change can land, as the
// changes of a real screen do. Counters: median, p95 and max in ms, frames measured.
// MOBREL_GLASS_FRAMES sets the frames measured (100 unless given), MOBREL_GLASS_INTERVAL_MS
// the counter's step (103 unless given; below 100 the screen changes faster than the stream's
// frame rate, as a video does, and a change can wait for the next frame slot).
#include "MobrelAgentCore/remote-control/remote_control_server.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "testing/process_run.hpp"
#include "testing/x_session.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
namespace asio = boost::asio;
namespace json = boost::json;

constexpr int kPatternX = 16, kPatternY = 16, kPatternBlock = 24;

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// counter -> draw time (ms), from the frame counter's log.
std::map<unsigned, double> drawTimes(const std::filesystem::path& log) {
  std::map<unsigned, double> out;
  std::ifstream in(log);
  unsigned counter = 0;
  double ms = 0;
  while (in >> counter >> ms) out[counter] = ms;
  return out;
}

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(std::min<double>(sorted.size() - 1, p * (sorted.size() - 1) + 0.5));
  return sorted[index];
}

void BM_GlassToGlass(benchmark::State& state) {
  std::string why;
  auto x = testing::XSession::start({.width = 1280, .height = 720}, &why);
  if (!x) {
    state.SkipWithError(why.c_str());
    return;
  }
  x->run("xsetroot", {"-solid", "#3060A0"});
  const auto dir = std::filesystem::temp_directory_path() / ("mobrel-glass-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto log = dir / "counter.log";
  const char* intervalText = std::getenv("MOBREL_GLASS_INTERVAL_MS");
  const std::string interval = intervalText && std::atoi(intervalText) > 0 ? std::to_string(std::atoi(intervalText)) : "103";
  auto counter = x->launch(MOBREL_FRAME_COUNTER, {"--out", log.string(), "--interval-ms", interval, "--x",
                                                  std::to_string(kPatternX), "--y", std::to_string(kPatternY),
                                                  "--block", std::to_string(kPatternBlock)});

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::array<std::uint8_t, 32> raw{};
  raw.fill(7);
  const protocol::PairKey pair(raw);
  auto sealing = std::make_shared<core::RemoteControlSealing>();
  sealing->configure("agent-glass", pair);
  auto server = core::makeDesktopRemoteControlServer(io.get_executor(), sealing, std::make_shared<core::WorkspaceArm>());
  std::thread thread([&] { io.run(); });
  const auto port = asio::co_spawn(io, server->start(), asio::use_future).get();
  const auto purposeKey = pair.key(protocol::PairKey::Purpose::remoteControl);

  const char* framesText = std::getenv("MOBREL_GLASS_FRAMES");
  const int frames = framesText && std::atoi(framesText) > 0 ? std::atoi(framesText) : 100;
  constexpr int kWarmUp = 5;  // the stream's first frames show counters drawn before it began
  json::object options{{"url", "http://127.0.0.1:" + std::to_string(port) + "/"},
                       {"key", protocol::Base64URL::encode(protocol::ByteView(purposeKey))},
                       {"agentId", "agent-glass"},
                       {"frames", frames + kWarmUp},
                       {"x", kPatternX},
                       {"y", kPatternY},
                       {"block", kPatternBlock},
                       {"timeoutMs", 30000 + frames * 400}};
  std::vector<std::string> environment{"PATH=" + environmentValue("PATH"), "HOME=" + environmentValue("HOME")};
  for (const char* name : {"MOBREL_PEERS_DIR", "XDG_CACHE_HOME", "MOBREL_CHROMIUM"}) {
    if (std::getenv(name)) environment.push_back(std::string(name) + "=" + environmentValue(name));
  }
  const auto script = std::filesystem::path(MOBREL_SOURCE_DIR) / "testing/remote-page/glass_to_glass.mjs";
  testing::ProcessRun run;
  for (auto _ : state) run = testing::runProcess({"node", script.string(), json::serialize(options)}, environment);

  asio::co_spawn(io, server->stop(), asio::use_future).get();
  work.reset();
  io.stop();
  thread.join();
  core::RemoteControlServer::waitForBlockingWork();
  counter->signal(SIGTERM);
  const auto drawn = drawTimes(log);
  std::filesystem::remove_all(dir);

  json::object result;
  try {
    auto out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    result = json::parse(out.substr(out.rfind('\n') + 1)).as_object();
  } catch (const std::exception&) {
    state.SkipWithError(("no result from the page driver: " + run.out + run.err).c_str());
    return;
  }
  if (result.contains("missing") || result.contains("error")) {
    state.SkipWithError(json::serialize(result).c_str());
    return;
  }
  std::vector<double> latencies;
  const auto& samples = result.at("samples").as_array();
  for (std::size_t i = kWarmUp; i < samples.size(); ++i) {
    const auto& sample = samples[i].as_array();
    const auto it = drawn.find(static_cast<unsigned>(sample.at(0).to_number<std::int64_t>()));
    if (it != drawn.end()) latencies.push_back(sample.at(1).to_number<double>() - it->second);
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["frames"] = static_cast<double>(latencies.size());
  state.counters["median_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
  state.counters["max_ms"] = latencies.empty() ? 0 : latencies.back();
  state.counters["decoded"] = result.at("decoded").to_number<double>();
  state.counters["unreadable"] = result.at("unreadable").to_number<double>();
}

BENCHMARK(BM_GlassToGlass)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
